#include "protocol/session.h"

#include <utility>

#include "common/text.h"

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
    lastError.kind = kind;
    lastError.space = os.codeSpace();
    lastError.code = code;
    lastError.message = what + ": " + withCode(os.describeError(code), code);
    return false;
}

bool Session::failCancelled() { return fail(ErrorKind::Cancelled, "cancelled"); }

std::string Session::pathText() const { return utf16ToUtf8(link.devicePath()); }

}  // namespace qm
