/*
 * Turns the parts of an Error into text: a fixed name for its kind, a sentence with the system's
 * code appended, and a number in hexadecimal. The three functions share no state and do not call
 * one another.
 */
#include "common/error.h"

#include <cstdio>

namespace qm {

const char* kindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::None: return "None";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::WriteChannel: return "WriteChannel";
    case ErrorKind::ReadChannel: return "ReadChannel";
    case ErrorKind::Write: return "Write";
    case ErrorKind::Read: return "Read";
    case ErrorKind::TransferStatus: return "TransferStatus";
    case ErrorKind::Watchdog: return "Watchdog";
    case ErrorKind::BadAnswer: return "BadAnswer";
    case ErrorKind::Verify: return "Verify";
    case ErrorKind::UnusableDevice: return "UnusableDevice";
    case ErrorKind::NoMemory: return "NoMemory";
    case ErrorKind::HexFile: return "HexFile";
    case ErrorKind::NothingToProgram: return "NothingToProgram";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::DeviceChanged: return "DeviceChanged";
    case ErrorKind::NotReady: return "NotReady";
    case ErrorKind::MapChanged: return "MapChanged";
    case ErrorKind::OutputFile: return "OutputFile";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::WrongState: return "WrongState";
    case ErrorKind::Internal: return "Internal";
    case ErrorKind::Ambiguous: return "Ambiguous";
    case ErrorKind::Unplugged: return "Unplugged";
    case ErrorKind::Identity: return "Identity";
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler that
    // checks enum switches can point out a newly added kind.
    return "?";
}

// withCode("Access is denied.", 5) gives "Access is denied. (error 5)"; with an empty text it
// gives "error 5".
std::string withCode(const std::string& systemText, std::uint32_t code) {
    const std::string number = "error " + std::to_string(code);
    // A code the system has no text for is shown once.
    if (systemText.empty() || systemText == number) return number;
    return systemText + " (" + number + ")";
}

std::string hexNumber(std::uint64_t value) {
    // The longest result is "0x", 16 digits and the terminator, 19 characters, so 24 cannot be
    // overrun.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace qm
