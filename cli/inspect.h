#pragma once
// `quillmere inspect FILE.hex`: what a HEX file holds, without a device; and
// with a memory map (--map FILE from `info --json`, or the simulation options)
// what an update would program and drop per region.

#include <string>

#include "flows.h"
#include "options.h"
#include "sink.h"

namespace qm::cli {

// Fills `outcome` (its facts for --json) and `text` (for standard output).
void inspectFile(const Options& options, Sink& sink, Outcome& outcome, std::string& text);

}  // namespace qm::cli
