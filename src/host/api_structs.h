#pragma once
// The session API's structs and codes from and to the library's own: status,
// stage, state and HEX error codes, the caller's memory map, the HEX report,
// the error detail, a device's information and the update options. Each
// function fills a whole struct of the current layout; the struct rules
// (struct_rules.h) hand it to the caller as the caller's size allows.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "host/steps.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "platform/platform.h"
#include "protocol/sequence.h"
#include "protocol/session.h"
#include "quillmere/session.h"

namespace qm::api {

inline constexpr std::uint32_t kMaxReadyBoundMs = 3'600'000;

qm_status statusOf(ErrorKind kind);
qm_code_space spaceOf(CodeSpace space);
qm_stage stageOf(Stage stage);
qm_device_state stateOf(Reached reached);
qm_hex_error hexErrorOf(HexError e);

// Copies `message` into the caller's buffer, cut at a whole UTF-8 character.
void copyMessage(const std::string& message, char* error, std::size_t size);

// The report of a load into `out` (nothing when null), given out by the
// struct rules; a refusal the options asked for is its error.
void fillReport(const HexLoadReport& from, host::Refusal refusal, qm_hex_report* out);

// A memory map of the caller's, for a check without a device: false with `e`
// when it cannot be used.
bool mapFrom(const qm_memory_map& map, MemoryMap& m, Error& e);

// The session's memory map as the caller sees it.
void mapToCaller(const MemoryMap& m, qm_memory_map& out);

// The detail of an error (its status, code space, code and place).
void errorDetailOf(const Error& e, qm_error_detail& out);

// A device's information, without its strings (the list points them at its
// own copies).
qm_device_info deviceInfoOf(const platform::HidInterface& hid, bool simulated);

// The update options as a call takes them: NULL is what QM_INIT gives (the
// ready waits). False (and the session's error) for options the library does
// not take; `load`: whether the call loads a file (else load flags have
// nothing to apply to).
struct UpdateSettings {
    bool fixed = false;
    std::uint32_t readyBoundMs = 0;
    std::uint32_t loadFlags = 0;
};

bool takeUpdateOptions(Session& core, const qm_update_options* options, bool load, UpdateSettings& out);

}  // namespace qm::api
