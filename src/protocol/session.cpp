/*
 * Turns failures into the session's one error record and keeps the queue of answers that abandoned
 * requests may still bring. Every failure call replaces lastError whole and returns false, so a
 * caller can return its result directly. Owed answers are stamped with the platform's tick count,
 * join at the back and expire from the front, which works because the queue is in order of time.
 */
#include "protocol/session.h"

#include <utility>

#include "common/text.h"


namespace qm {

// The map keeps a pointer into this same object, so a session that changed its address would leave
// the map tracing into the old one.
Session::Session() { map.trace = &trace; }

Session::Session(platform::Platform& os) : link(os) { map.trace = &trace; }

bool Session::fail(ErrorKind kind, std::string message) {
    lastError = Error{};
    lastError.kind = kind;
    lastError.message = std::move(message);
    return false;
}

// The checks run from the most specific explanation to the plainest: cancel, swapped node,
// unplugged, unreadable identity, then the caller's own kind. The first two return before the code
// and its space are recorded.
bool Session::failWithCode(ErrorKind kind, const std::string& what, std::uint32_t code) {
    platform::Platform& os = link.os();
    lastError = Error{};
    if (code == kCancelledCode) return failCancelled();
    if (link.swapped) {
        // The node is another device now: nothing was sent to it.
        lastError.kind = ErrorKind::DeviceChanged;
        lastError.message = what + ": " + pathText() + " is no longer the device this session was opened on";
        if (!link.found.serialNumber.empty() || !link.found.portPath.empty())
            lastError.message += " (now serial number '" + escapeDeviceText(link.found.serialNumber) + "', port '" +
                                 escapeDeviceText(link.found.portPath) + "')";
        return false;
    }
    lastError.space = os.codeSpace();
    lastError.code = code;
    if (namesUnplug && deviceGone(link, code)) {
        lastError.kind = ErrorKind::Unplugged;
        lastError.message = what + ": the device was unplugged or reset (" + withCode(os.describeError(code), code) + ")";
        return false;
    }
    if (link.identityUnreadable) {
        // Who is behind the node cannot be told: not the same as another device.
        lastError.kind = ErrorKind::Identity;
        lastError.message = what + ": the identity of the device at " + pathText() +
                            " could not be read, so it cannot be checked (" + withCode(os.describeError(code), code) +
                            ")";
        return false;
    }
    lastError.kind = kind;
    lastError.message = what + ": " + withCode(os.describeError(code), code);
    return false;
}

void Session::oweAnswer(std::uint8_t command, std::uint32_t address, std::uint8_t length) {
    if (!answersToldApart) return;
    if (owedAnswers.size() == kOwedKept) owedAnswers.pop_front();
    owedAnswers.push_back(OwedAnswer{command, address, length, link.os().tickCount()});
}

bool Session::settlesOwedAnswer(const BootloaderCommand& answer) {
    // The unsigned difference stays right when the 32-bit tick wraps: owed at 0xFFFFFF00 and
    // looked at 0x100 gives 0x200, 512 ms.
    const std::uint32_t now = link.os().tickCount();
    while (!owedAnswers.empty() && now - owedAnswers.front().sinceMs > kOwedForMs) owedAnswers.pop_front();
    for (auto it = owedAnswers.begin(); it != owedAnswers.end(); ++it) {
        if (it->command != answer.command) continue;
        if (it->command == CMD_READ_DATA && (it->address != answer.address.get() || it->length != answer.length))
            continue;
        // One answer settles one entry, so the same request abandoned twice absorbs two answers.
        owedAnswers.erase(it);
        return true;
    }
    return false;
}

bool Session::failCancelled() { return fail(ErrorKind::Cancelled, "cancelled"); }

std::string Session::pathText() const { return link.devicePath; }

}  // namespace qm
