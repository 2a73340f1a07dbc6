#include "protocol/ready.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/wire.h"
#include "link/channels.h"
#include "protocol/answers.h"

namespace qm {
namespace {
constexpr std::uint32_t kRetryPauseMs = 50;
}

bool answerMatchesMap(const BootloaderCommand& answer, const MemoryMap& map) {
    if (answer.packetDataSize() != map.bytesPerPacket) return false;
    const std::uint8_t family = answer.familyCode();
    const std::uint8_t width = family == 2 ? 2 : (family == 1 || family == 3) ? 1 : 0;
    if (width == 0 || width != map.bytesPerAddress) return false;
    std::uint8_t count = 0;
    for (std::size_t k = 0; k < kQueryRegionRecords; ++k) {
        const std::uint8_t* record = answer.regionRecord(k);
        if (record[0] == REGION_LIST_END) break;
        if (!map.memoryRegions || count >= map.memoryRegionsDetected) return false;
        const MemoryRegion& entry = map.memoryRegions[count];
        if (record[0] != entry.type || std::memcmp(record + 1, entry.address.b, 4) != 0 ||
            std::memcmp(record + 5, entry.size.b, 4) != 0)
            return false;
        ++count;
    }
    return count == map.memoryRegionsDetected;
}

bool waitUntilReady(Session& s, std::uint32_t boundMs, bool afterErase) {
    const std::string since = afterErase ? " of its erase" : "";
    platform::Platform& os = s.link.os();
    s.report(Stage::WaitForDevice, 0, 1);
    link::ScopedHandle writeChannel, readChannel;
    if (const std::uint32_t code = link::openWriteChannel(s.link, writeChannel); code != 0)
        return s.failWithCode(ErrorKind::WriteChannel,
                              "waiting for the device failed: the write channel to " + s.pathText() + " would not open",
                              code);
    if (const std::uint32_t code = link::openReadChannel(s.link, readChannel); code != 0)
        return s.failWithCode(ErrorKind::ReadChannel,
                              "waiting for the device failed: the read channel to " + s.pathText() + " would not open",
                              code);

    BootloaderCommand query{};
    query.command = CMD_QUERY;
    BootloaderCommand answer{};
    const std::uint32_t start = os.tickCount();
    const auto left = [&]() -> std::uint32_t {
        const std::uint32_t spent = os.tickCount() - start;
        return spent >= boundMs ? 0 : boundMs - spent;
    };
    std::uint32_t lastCode = 0;
    bool written = false;
    // Write the query, again only when the write itself failed (a busy device
    // takes no report); then read until its answer comes. A query given up
    // while the system still carries it may be answered later: the answer to
    // any of this wait's queries will do (the device's map is the same in
    // each); answers owed to earlier exchanges are passed over.
    if (const std::uint32_t code = drainDelivered(s, readChannel); code != 0)
        return s.failWithCode(ErrorKind::Read, "waiting for the device failed: its answers could not be read", code);
    std::uint32_t leftInFlight = 0;
    const auto oweTheRest = [&] {
        for (; leftInFlight > 0; --leftInFlight) s.oweAnswer(CMD_QUERY);
    };
    while (!written) {
        if (s.cancelled()) return oweTheRest(), s.failCancelled();
        const std::uint32_t remaining = left();
        if (remaining == 0)
            return oweTheRest(),
                   s.fail(ErrorKind::NotReady, "the device did not take a query within " + std::to_string(boundMs) +
                                                   " ms" + since + " (last: " +
                                                   withCode(os.describeError(lastCode), lastCode) + ")");
        const std::uint32_t before = os.tickCount();
        lastCode = link::writeReport(s.link, writeChannel, query,
                                     std::min(remaining, platform::kReportTransferTimeoutMs));
        written = lastCode == 0;
        if (!written && s.link.writeLeftInFlight) ++leftInFlight;
        // A write refused at once (rather than after a wait) is tried again a
        // little later, not in a tight loop.
        if (!written && os.tickCount() - before < kRetryPauseMs) os.sleep(kRetryPauseMs);
    }
    ++leftInFlight;  // the one written, until its answer (or another query's) is read
    for (;;) {
        if (s.cancelled()) return oweTheRest(), s.failCancelled();
        const std::uint32_t remaining = left();
        if (remaining == 0)
            return oweTheRest(), s.fail(ErrorKind::NotReady,
                                        "the device did not answer within " + std::to_string(boundMs) + " ms" + since);
        const std::uint32_t before = os.tickCount();
        if (readAnswerTo(s, readChannel, CMD_QUERY, answer, std::min(remaining, platform::kReportTransferTimeoutMs)) == 0)
            break;
        if (os.tickCount() - before < kRetryPauseMs) os.sleep(kRetryPauseMs);
    }
    --leftInFlight;
    oweTheRest();
    if (!answerMatchesMap(answer, s.map))
        return s.fail(ErrorKind::MapChanged,
                      afterErase ? "the device answered another memory map after its erase than before it; nothing was "
                                   "programmed"
                                 : "the device answered another memory map than its query gave; nothing was sent to it");
    s.report(Stage::WaitForDevice, 1, 1);
    return true;
}

}  // namespace qm
