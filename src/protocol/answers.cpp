#include "protocol/answers.h"

namespace qm {
namespace {
// A node that delivers more reports than this at once is not draining: the
// exchange goes on and tells the rest apart as they come.
constexpr int kMostDrained = 256;
}  // namespace

std::uint32_t drainDelivered(Session& s, const link::ScopedHandle& readChannel) {
    if (!s.answersToldApart) return 0;
    BootloaderCommand late{};
    for (int n = 0; n < kMostDrained; ++n) {
        const std::uint32_t code = link::readReport(s.link, readChannel, late, 0);
        if (code != 0) return timedOut(s.link.os(), code) ? 0 : code;
        s.settlesOwedAnswer(late);
    }
    return 0;
}

std::uint32_t readAnswerTo(Session& s, const link::ScopedHandle& readChannel, std::uint8_t command,
                           BootloaderCommand& answer, std::uint32_t boundMs) {
    if (!s.answersToldApart) return link::readReport(s.link, readChannel, answer, boundMs);
    platform::Platform& os = s.link.os();
    const std::uint32_t start = os.tickCount();
    for (;;) {
        const std::uint32_t spent = os.tickCount() - start;
        const std::uint32_t code = link::readReport(s.link, readChannel, answer, spent >= boundMs ? 0 : boundMs - spent);
        if (code != 0) return code;
        if (!s.settlesOwedAnswer(answer) && answer.command == command) return 0;
        if (os.tickCount() - start >= boundMs) return timeoutCode(os);
    }
}

}  // namespace qm
