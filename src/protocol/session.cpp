#include "protocol/session.h"

#include <utility>


namespace qm {

Session::Session() { map.trace = &trace; }

Session::Session(platform::Platform& os) : link(os) { map.trace = &trace; }

bool Session::fail(ErrorKind kind, std::string message) {
    lastError = Error{};
    lastError.kind = kind;
    lastError.message = std::move(message);
    return false;
}

bool Session::failWithCode(ErrorKind kind, const std::string& what, std::uint32_t code) {
    platform::Platform& os = link.os();
    lastError = Error{};
    if (link.swapped) {
        // The node is another device now: nothing was sent to it.
        lastError.kind = ErrorKind::DeviceChanged;
        lastError.message = what + ": " + pathText() + " is no longer the device this session was opened on";
        if (!link.found.serialNumber.empty() || !link.found.portPath.empty())
            lastError.message += " (now serial number '" + link.found.serialNumber + "', port '" +
                                 link.found.portPath + "')";
        return false;
    }
    lastError.kind = kind;
    lastError.space = os.codeSpace();
    lastError.code = code;
    lastError.message = what + ": " + withCode(os.describeError(code), code);
    return false;
}

bool Session::failCancelled() { return fail(ErrorKind::Cancelled, "cancelled"); }

std::string Session::pathText() const { return link.devicePath; }

}  // namespace qm
