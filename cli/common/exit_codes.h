#pragma once
// Exit statuses of quillmere, for scripts. Where one fits, the code is the one
// of BSD's sysexits.h, so that the usual meaning applies.

#include <quillmere/session.h>

namespace qm::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,          // anything not listed below
    kExitSomeFailed = 2,       // several devices: only some failed, or they failed in different ways
    kExitVerifyMismatch = 3,   // the device's memory differs from the file
    kExitRecordFailed = 4,     // the device was updated (see its state), but the --log line could not be appended
    kExitUsage = 64,           // bad command line, or a device choice is needed
    kExitBadInput = 65,        // the HEX file is malformed, incomplete, or places nothing (or, with --strict, drops bytes)
    kExitNoInput = 66,         // the input file cannot be opened or read
    kExitNoDevice = 69,        // no bootloader found (or none appeared while waiting)
    kExitSoftware = 70,        // an internal error
    kExitCannotCreate = 73,    // an output file cannot be written, or exists (make-example without --force)
    kExitIo = 74,              // a transfer with the device failed, it stopped answering or was unplugged
    kExitNotReset = 75,        // programmed and verified, but the reset did not reach the device: reset or replug it
    kExitProtocol = 76,        // the device answered what the updater cannot use, or changed
    kExitPermission = 77,      // the device node may not be opened
    kExitInterrupted = 130     // Ctrl-C (SIGINT)
};

// The exit status for a failed session call: `status` with the system code
// behind it. A failure that left the device verified is kExitNotReset
// (exitCodeFor(status, detail, state)).
int exitCodeFor(qm_status status, const qm_error_detail& detail);
int exitCodeFor(qm_status status, const qm_error_detail& detail, qm_device_state state);
// True when the detail is a refused permission (errno EACCES/EPERM, Win32 5).
bool permissionDenied(const qm_error_detail& detail);
// "untouched", "erased", "partly programmed", "programmed", "verify failed",
// "verified" (not reset), "reset" (verified, then reset): the device's state
// as lines, tables and JSON name it.
const char* stateName(qm_device_state state);

}  // namespace qm::cli
