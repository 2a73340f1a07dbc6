#pragma once
// Pieces of the session's images both update flows need.

#include <string>

#include <quillmere/session.h>

namespace qm::cli {

// Whether the load placed a byte in a configuration region (of the type
// QM_REGION_UNVERIFIED).
bool setsConfiguration(const qm_memory_map& map, const qm_hex_report& report);

// The loaded file without its configuration values, as HEX text: the placed
// bytes of every verified region, from the session's images. Held in memory:
// no temporary file.
std::string textWithoutConfig(qm_session* session, const qm_memory_map& map, const qm_hex_report& report);

}  // namespace qm::cli
