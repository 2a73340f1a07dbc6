// The project's simulated bootloader (src/sim: the model of its memory and
// commands, with the device's own pacing and answer queue) for the test page's
// WebHID stand-in (webhid-standin.js). The stand-in tells the time, in
// microseconds of the page's clock; this file never waits.

#include <emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "sim/sim_platform.h"

namespace {

std::unique_ptr<qm::sim::SimDevice> device;

qm::sim::Report toReport(const std::uint8_t* bytes) {
    qm::sim::Report r{};
    std::memcpy(r.data(), bytes, r.size());
    return r;
}

std::uint64_t us(double t) { return t <= 0 ? 0 : static_cast<std::uint64_t>(t); }

}  // namespace

// The platform layer's default backend, which nothing here uses: the
// simulated system itself.
qm::platform::Platform& qm::platform::nativePlatform() {
    static qm::sim::SimPlatform unused;
    return unused;
}

extern "C" {

// A new device: family (1, 2, 3), payload bytes per packet, `count` regions
// given as type, address, size triples, and its timing in microseconds.
EMSCRIPTEN_KEEPALIVE int sd_create(int family, int packet, const std::uint32_t* regions, int count,
                                   double reportIntervalUs, double answerLatencyUs, double busyAfterEraseUs) {
    qm::sim::DeviceConfig config;
    config.familyCode = static_cast<std::uint8_t>(family);
    config.packetDataSize = static_cast<std::uint8_t>(packet);
    for (int i = 0; i < count; ++i)
        config.regions.push_back({static_cast<std::uint8_t>(regions[3 * i]), regions[3 * i + 1], regions[3 * i + 2]});
    device = std::make_unique<qm::sim::SimDevice>(config);
    device->keepWireLog = false;
    device->timing.reportIntervalUs = us(reportIntervalUs);
    device->timing.answerLatencyUs = us(answerLatencyUs);
    device->timing.busyAfterEraseUs = us(busyAfterEraseUs);
    return 0;
}

// The device stops answering after this many answers.
EMSCRIPTEN_KEEPALIVE void sd_answer_limit(int answers) {
    if (device) device->behaviour.answerLimit = static_cast<std::size_t>(answers);
}

// When a report written at `atUs` is taken (later while it is busy erasing).
EMSCRIPTEN_KEEPALIVE double sd_ready_for_write(double atUs) {
    return device ? static_cast<double>(device->readyForWriteUs(us(atUs))) : atUs;
}

// One 65-byte report (report id first) reaches the device at `atUs`.
EMSCRIPTEN_KEEPALIVE void sd_deliver(const std::uint8_t* report, double atUs) {
    if (device) device->deliver(toReport(report), us(atUs), false);
}

// The next answer readable at `atUs` into `out` (65 bytes): 1, or 0 for none.
EMSCRIPTEN_KEEPALIVE int sd_take(std::uint8_t* out, double atUs) {
    if (!device) return 0;
    const auto answer = device->takeAnswer(us(atUs), false);
    if (!answer) return 0;
    std::memcpy(out, answer->data(), answer->size());
    return 1;
}

// When the next answer becomes readable; -1 when none is queued.
EMSCRIPTEN_KEEPALIVE double sd_next_answer() {
    if (!device) return -1;
    const auto at = device->nextAnswerTime();
    return at ? static_cast<double>(*at) : -1;
}

EMSCRIPTEN_KEEPALIVE int sd_read_byte(double byteAddress) {
    return device ? device->model().readByte(static_cast<std::uint64_t>(byteAddress)) : -1;
}

EMSCRIPTEN_KEEPALIVE void sd_write_byte(double byteAddress, int value) {
    if (device) device->model().writeByte(static_cast<std::uint64_t>(byteAddress), static_cast<std::uint8_t>(value));
}

EMSCRIPTEN_KEEPALIVE int sd_bytes_per_address() { return device ? static_cast<int>(device->model().bytesPerAddress()) : 0; }
EMSCRIPTEN_KEEPALIVE int sd_erases() { return device ? static_cast<int>(device->model().eraseCount()) : 0; }
EMSCRIPTEN_KEEPALIVE int sd_resets() { return device ? static_cast<int>(device->model().resetCount()) : 0; }
EMSCRIPTEN_KEEPALIVE int sd_programs() { return device ? static_cast<int>(device->model().programCount()) : 0; }

}  // extern "C"
