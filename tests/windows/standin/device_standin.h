#pragma once
// A bootloader device for the real Win32 I/O path, run in a thread of a test
// host. It makes wine's (or Windows') SetupAPI list a present HID device with
// the bootloader's hardware ids, links the device path the search returns to a
// named pipe, and serves every opening of that path from a pool of
// message-mode pipe instances. Reports are answered by the same device model
// the simulated platform uses, and the wire log has the same form.
//
// The server side of a pipe cannot see the access a client asked for. The
// library always opens its write channel first and only the write channel
// delivers reports, so the channel that writes is taken as a write channel and
// its answers go to the opening that came right after it (the read channel).
// Pipe clients are connected to the listening instances in the order they were
// armed, which gives that order.
//
// Everything it registers is volatile and removed again, and the link lives as
// long as its handle: stop() (or the destructor) leaves the system as it was.

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/bootloader_model.h"
#include "sim/sim_platform.h"

namespace qm::standin {

struct Options {
    explicit Options(sim::DeviceConfig config) : device(std::move(config)) {}

    sim::DeviceConfig device;
    // Stop answering after this many answers (the model still takes every report).
    std::optional<std::size_t> answerLimit;
    // Register the device but leave its path unlinked: every opening fails.
    bool linkPath = true;
    // A second device, listed ahead of ours, whose HardwareID value is missing.
    bool brokenDeviceAhead = false;
};

// Device path the search returns for the stand-in (wine rebuilds it in lower case
// from the instance id).
extern const wchar_t kDevicePath[];
// Registry keys (under HKEY_LOCAL_MACHINE) the stand-in creates and removes.
std::vector<std::wstring> registryKeys(bool withDeviceAhead);

class DeviceStandin {
public:
    explicit DeviceStandin(Options options);
    ~DeviceStandin();
    DeviceStandin(const DeviceStandin&) = delete;
    DeviceStandin& operator=(const DeviceStandin&) = delete;

    // Registers the device, links its path and starts serving. False (and
    // error() says why) when any step failed; everything done so far is undone.
    bool start();
    // Stops serving, closes every pipe instance and the link, deletes the keys.
    void stop();
    const std::string& error() const { return error_; }

    // Safe while serving; everything is final after stop().
    std::vector<sim::WireEntry> wireLog() const;
    std::vector<sim::Report> received() const;
    std::vector<sim::Report> answersSent() const;
    // Copy of the device memory model as it stands.
    sim::BootloaderModel model() const;
    std::size_t connections() const { return connections_.load(); }
    // Messages that were not one 65-byte report, and answers whose write into
    // the pipe failed: both are faults of the run.
    std::size_t malformedMessages() const { return malformed_.load(); }
    std::size_t failedAnswerWrites() const { return failedAnswers_.load(); }
    // Server-side failures while serving (pipe calls that should not fail).
    std::string serveError() const;

private:
    struct Instance;

    bool registerDevice();
    void unregisterDevice();
    bool createLink();
    bool createPipes();
    void serve();
    void arm(Instance& in);
    void onConnected(Instance& in);
    void startRead(Instance& in);
    void onReadDone(Instance& in, DWORD error, DWORD bytes);
    void rearm(Instance& in);
    void flushAnswers();
    bool sendAnswer(Instance& to, const sim::Report& answer);
    std::uint64_t nowUs() const;
    void fail(const std::string& what, DWORD code);
    void serveFault(const std::string& what, DWORD code);

    Options options_;
    std::wstring pipeName_;
    std::string error_;
    bool registered_ = false;
    HANDLE link_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    std::vector<Instance*> instances_;
    std::thread server_;
    bool running_ = false;

    // Server thread state.
    std::uint64_t nextArm_ = 0;
    std::optional<std::uint64_t> lastWriterArm_;
    LARGE_INTEGER origin_{}, frequency_{};

    mutable std::mutex mutex_;  // guards device_ and serveError_
    sim::SimDevice device_;
    std::string serveError_;
    std::atomic<std::size_t> connections_{0}, malformed_{0}, failedAnswers_{0};
};

}  // namespace qm::standin
