/*
 * Maps the outcome of a session call to the process's exit status and names device states for
 * output. The three-argument exitCodeFor looks at the device's state first and otherwise falls
 * through to the two-argument one, whose switch asks permissionDenied about the I/O failures.
 */
#include "exit_codes.h"

#include <cerrno>

namespace qm::cli {

int exitCodeFor(qm_status status, const qm_error_detail& detail) {
    switch (status) {
        case QM_OK: return kExitOk;
        case QM_ERR_CANCELLED: return kExitInterrupted;
        case QM_ERR_NOT_FOUND: return kExitNoDevice;
        case QM_ERR_OPEN:
        case QM_ERR_WRITE:
        case QM_ERR_READ:
        case QM_ERR_TRANSFER:
        case QM_ERR_NO_ANSWER:
        case QM_ERR_UNPLUGGED:  // 1.0 names these I/O failures apart; same exit code as before
        case QM_ERR_IDENTITY:
        // The system code decides for this whole group: EACCES behind a failed open gives 77, any
        // other cause 74.
        case QM_ERR_NOT_READY: return permissionDenied(detail) ? kExitPermission : kExitIo;
        case QM_ERR_BAD_ANSWER:
        case QM_ERR_UNUSABLE_DEVICE:
        case QM_ERR_MAP_CHANGED:
        case QM_ERR_DEVICE_CHANGED: return kExitProtocol;
        // A detail code has meaning only within its code space, so both are compared: an
        // unreadable file gives 66, bad content 65.
        case QM_ERR_HEX_FILE:
            return detail.code_space == QM_CODE_HEX_FILE &&
                           (detail.code == QM_HEX_OPEN_FAILED || detail.code == QM_HEX_READ_FAILED)
                       ? kExitNoInput
                       : kExitBadInput;
        case QM_ERR_NOTHING_TO_PROGRAM: return kExitBadInput;
        case QM_ERR_VERIFY: return kExitVerifyMismatch;
        case QM_ERR_OUTPUT_FILE: return kExitCannotCreate;
        case QM_ERR_INVALID_ARGUMENT:
        case QM_ERR_AMBIGUOUS: return kExitUsage;
        default: return kExitSoftware;
    }
}

// A failed write with the device already verified gives 75 instead of 74; a cancelled call stays
// 130 whatever the state.
int exitCodeFor(qm_status status, const qm_error_detail& detail, qm_device_state state) {
    // Everything was sent and read back equal: only the reset is missing.
    if (status != QM_OK && status != QM_ERR_CANCELLED && state == QM_DEVICE_VERIFIED) return kExitNotReset;
    return exitCodeFor(status, detail);
}

// The spaces are kept apart because numbers overlap: 5 is access denied on Win32 but EIO as a
// Linux errno.
bool permissionDenied(const qm_error_detail& d) {
    return (d.code_space == QM_CODE_ERRNO && (d.code == EACCES || d.code == EPERM)) ||
           (d.code_space == QM_CODE_WIN32 && d.code == 5);
}

const char* stateName(qm_device_state state) {
    switch (state) {
        case QM_DEVICE_UNTOUCHED: return "untouched";
        case QM_DEVICE_ERASED: return "erased";
        case QM_DEVICE_PARTLY_PROGRAMMED: return "partly programmed";
        case QM_DEVICE_PROGRAMMED: return "programmed";
        case QM_DEVICE_VERIFIED: return "verified";
        case QM_DEVICE_VERIFY_FAILED: return "verify failed";
        case QM_DEVICE_RESET: return "reset";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}

}  // namespace qm::cli
