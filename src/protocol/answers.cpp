#include "protocol/answers.h"

#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qm {
namespace {
// A node that delivers more reports than this at once is not draining: the
// exchange goes on and tells the rest apart as they come.
constexpr int kMostDrained = 256;

// Owed answers of sessions that ended, by platform and device path.
using PathKey = std::pair<const platform::Platform*, std::string>;
struct Kept {
    std::deque<Session::OwedAnswer> owed;
    bool ownSystem;                     // the platform is kept alive by `system`
    std::weak_ptr<const void> system;
};
std::mutex keptLock;
std::map<PathKey, Kept>& kept() {
    static std::map<PathKey, Kept> all;
    return all;
}
}  // namespace

void keepOwedAnswers(const Session& s, const std::shared_ptr<const void>& system) {
    if (!s.answersToldApart) return;
    const std::lock_guard<std::mutex> lock(keptLock);
    std::map<PathKey, Kept>& all = kept();
    // What was kept for systems that have gone since goes too.
    for (auto it = all.begin(); it != all.end();)
        it = it->second.ownSystem && it->second.system.expired() ? all.erase(it) : std::next(it);
    const PathKey key{&s.link.os(), s.link.devicePath};
    if (s.owedAnswers.empty()) {
        all.erase(key);
        return;
    }
    all[key] = Kept{s.owedAnswers, system != nullptr, system};
}

void takeOwedAnswers(Session& s) {
    const std::lock_guard<std::mutex> lock(keptLock);
    const auto it = kept().find(PathKey{&s.link.os(), s.link.devicePath});
    if (it == kept().end()) return;
    if (!it->second.ownSystem || !it->second.system.expired()) s.owedAnswers = std::move(it->second.owed);
    kept().erase(it);
}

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
