#pragma once
// The simulated operating system: a list of present HID interfaces, bootloader
// devices behind device paths, channels and events with counters, fault
// injection, and a clock that is either virtual (tests: Sleep advances it at
// once) or real (demonstrations). Install it with qm::platform::install().

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/bootloader_model.h"

namespace qm::sim {

// --- Clock ------------------------------------------------------------------
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t nowUs() const = 0;
    // Lets time pass until `us` (no-op when it has already passed).
    virtual void waitUntilUs(std::uint64_t us) = 0;
    // What Sleep(0) does: a virtual clock moves on by a small step.
    virtual void yield() = 0;
};

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::uint64_t yieldStepUs = 20) : step_(yieldStepUs) {}
    std::uint64_t nowUs() const override { return now_; }
    void waitUntilUs(std::uint64_t us) override {
        if (us > now_) now_ = us;
    }
    void yield() override { now_ += step_; }
    void setUs(std::uint64_t us) { now_ = us; }

private:
    std::uint64_t now_ = 0;
    std::uint64_t step_;
};

class RealClock final : public Clock {
public:
    RealClock();
    std::uint64_t nowUs() const override;
    void waitUntilUs(std::uint64_t us) override;
    void yield() override;

private:
    std::uint64_t origin_;
};

// --- Wire log -------------------------------------------------------------------
enum class Direction { ToDevice, FromDevice };
struct WireEntry {
    std::uint64_t timeUs;
    Direction direction;
    platform::Access channel;  // the channel that carried it
    bool overlapped;
    Report bytes;
};

// --- Device -------------------------------------------------------------------
struct Timing {
    // Delay between a request reaching the device and its answer being readable.
    std::uint64_t answerLatencyUs = 0;
    // Time one report transfer takes (USB full speed: one report per 1 ms frame).
    std::uint64_t reportIntervalUs = 0;
    // How much later than its transfer the platform reports an overlapped write
    // as complete (the device may have answered it by then).
    std::uint64_t writeCompletionLagUs = 0;
};

struct AnswerBehaviour {
    // Stop answering after this many answers have been produced (never answer: 0).
    std::optional<std::size_t> answerLimit;
    // Extra delay of the answer with this 0-based number; answers are readable
    // in the order of their ready times, so uneven delays reorder them.
    std::function<std::uint64_t(std::size_t)> extraLatencyUs;
    // Every answer with this 0-based number is sent twice.
    std::set<std::size_t> duplicateAnswers;
    // Reports the device sends on its own, after the answer with this number.
    std::map<std::size_t, Report> unsolicitedAfter;
    // Overlapped reads that complete with this error status instead of a report
    // (0-based number of the overlapped read).
    std::map<std::size_t, std::uintptr_t> readErrorStatus;
    // Overlapped writes that complete with this error status; their report
    // never reaches the device (0-based number of the overlapped write).
    std::map<std::size_t, std::uintptr_t> writeErrorStatus;
    // Sees each report the device received with the answers the model made
    // for it, and may change, drop or add answers before they are numbered
    // and queued (a device that answers wrongly or sends reports of its own).
    std::function<void(const Report& received, std::vector<Report>& answers)> rewriteAnswers;
};

class SimDevice {
public:
    explicit SimDevice(DeviceConfig config) : model_(std::move(config)) {}

    BootloaderModel& model() { return model_; }
    const BootloaderModel& model() const { return model_; }
    Timing timing;
    AnswerBehaviour behaviour;

    // Off: nothing is logged (large devices in benchmarks; received() is empty).
    bool keepWireLog = true;
    const std::vector<WireEntry>& wireLog() const { return log_; }
    void clearWireLog() { std::vector<WireEntry>().swap(log_); }
    // Reports written to the device, in order (all of them, whatever command).
    std::vector<Report> received() const;

    // Transport side (used by the platform).
    void deliver(const Report& report, std::uint64_t atUs, bool overlapped);
    // Next answer readable at `atUs`, if any; removes it and logs it.
    std::optional<Report> takeAnswer(std::uint64_t atUs, bool overlapped);
    // Time at which the next answer becomes readable, if one is queued.
    std::optional<std::uint64_t> nextAnswerTime() const;
    // Unread answers are lost (the last read channel closed).
    void dropAnswers();

private:
    struct Pending {
        std::uint64_t readyUs;
        Report report;
    };
    void enqueue(const Report& r, std::uint64_t readyUs, std::uint64_t extraUs);

    BootloaderModel model_;
    std::vector<WireEntry> log_;
    std::deque<Pending> queue_;
    std::uint64_t lastReadyUs_ = 0;
    std::size_t answersProduced_ = 0;
};

// --- Present HID interfaces ----------------------------------------------------------
struct HidInterface {
    std::vector<std::u16string> hardwareIds;  // REG_MULTI_SZ strings, in order
    std::u16string path;
    bool hardwareIdReadable = true;  // false: the property cannot be read (error 13)
};

// --- Faults -----------------------------------------------------------------------
enum class SearchStep { GetClassDevs, EnumInterface, EnumDeviceInfo, PropertySize, PropertyRead, DetailSize, DetailRead };

struct OpenAttempt {
    platform::Access access;
    platform::ChannelMode mode;
    std::size_t number;  // 0-based count of openings so far
};

struct Faults {
    // A search step that fails at the given member index (GetClassDevs: any).
    std::optional<std::pair<SearchStep, std::uint32_t>> searchStep;
    std::uint32_t searchStepError = platform::kErrorGenFailure;
    // Returns a non-zero last-error code to make an opening fail.
    std::function<std::uint32_t(const OpenAttempt&)> open;
    // The Nth (1-based) report write / read fails with the code; blocking and
    // overlapped starts are counted together.
    std::size_t failWriteNumber = 0;
    std::uint32_t failWriteCode = platform::kErrorGenFailure;
    std::size_t failReadNumber = 0;
    std::uint32_t failReadCode = platform::kErrorGenFailure;
};

// --- The platform ---------------------------------------------------------------------
class SimPlatform final : public platform::Platform {
public:
    // Virtual clock unless another one is given.
    explicit SimPlatform(std::unique_ptr<Clock> clock = nullptr);
    ~SimPlatform() override;

    std::vector<HidInterface> interfaces;
    Faults faults;

    // Puts a bootloader device behind `path`; returns it.
    std::shared_ptr<SimDevice> attach(const std::u16string& path, DeviceConfig config);
    void detach(const std::u16string& path);
    std::shared_ptr<SimDevice> device(const std::u16string& path) const;
    // One present interface with the bootloader's hardware ids and a device.
    std::shared_ptr<SimDevice> addBootloader(DeviceConfig config,
                                             const std::u16string& path = u"\\\\?\\hid#vid_04d8&pid_003c#sim#0");

    Clock& clock() { return *clock_; }
    std::uint64_t nowUs() const { return clock_->nowUs(); }
    std::uint64_t nowMs() const { return clock_->nowUs() / 1000; }
    // Each Sleep(ms) call with a time, in order: the most recent kWaitRecord
    // of them. Sleep(0), once per polling cycle, is only counted.
    static constexpr std::size_t kWaitRecord = 4096;
    std::vector<std::uint32_t> sleeps() const { return {sleeps_.begin(), sleeps_.end()}; }
    std::uint64_t yields() const { return yields_; }
    // All the time Sleep was asked to wait, in milliseconds.
    std::uint64_t sleptMs() const { return sleptMs_; }

    std::size_t openChannels() const { return channels_.size(); }
    std::size_t openEvents() const { return events_.size(); }
    std::size_t openSets() const { return sets_.size(); }
    std::size_t channelsOpened() const { return opens_; }
    std::size_t reportWrites() const { return writes_; }
    std::size_t reportReads() const { return reads_; }
    // Access and mode of every channel opened so far.
    const std::vector<OpenAttempt>& openings() const { return openLog_; }
    // Writes and reads in flight at once, the most seen.
    std::size_t maxWritesInFlight() const { return maxWritesInFlight_; }
    std::size_t maxReadsInFlight() const { return maxReadsInFlight_; }

    // Platform interface.
    platform::DevInfoSet getClassDevs(const platform::Guid& classGuid, std::uint32_t flags) override;
    bool enumDeviceInterfaces(platform::DevInfoSet set, const platform::Guid& classGuid, std::uint32_t index,
                              platform::InterfaceRecord& record) override;
    bool enumDeviceInfo(platform::DevInfoSet set, std::uint32_t index, platform::DeviceRecord& record) override;
    bool getDeviceRegistryProperty(platform::DevInfoSet set, platform::DeviceRecord& record, std::uint32_t property,
                                   std::uint8_t* buffer, std::uint32_t bufferSize,
                                   std::uint32_t* requiredSize) override;
    bool getDeviceInterfaceDetail(platform::DevInfoSet set, platform::InterfaceRecord& record,
                                  std::uint8_t* detail, std::uint32_t detailSize,
                                  std::uint32_t* requiredSize) override;
    void destroyDeviceInfoList(platform::DevInfoSet set) override;
    std::uint32_t lastError() override { return lastError_; }

    std::uint32_t openChannel(const char16_t* path, platform::Access access, platform::ChannelMode mode,
                              platform::Handle& out) override;
    std::uint32_t writeReport(platform::Handle channel, const std::uint8_t* report) override;
    std::uint32_t readReport(platform::Handle channel, std::uint8_t* report) override;
    void closeHandle(platform::Handle handle) override;

    platform::Handle createEvent() override;
    void setEvent(platform::Handle event) override;
    std::uint32_t startWrite(platform::Handle channel, const std::uint8_t* report,
                             platform::Overlapped& record) override;
    std::uint32_t startRead(platform::Handle channel, std::uint8_t* report, platform::Overlapped& record) override;
    bool isComplete(platform::Overlapped& record) override;

    void sleep(std::uint32_t ms) override;
    std::uint32_t tickCount() override;
    std::string describeError(std::uint32_t code) override;

private:
    struct Channel {
        std::u16string path;
        platform::Access access;
        platform::ChannelMode mode;
        std::shared_ptr<SimDevice> device;
        std::uint64_t busyUntilUs = 0;  // pacing of this channel's transfers
    };
    struct InFlight {
        platform::Overlapped* record;
        platform::Handle channel;
        bool isRead;
        std::uint8_t* buffer;
        std::uint64_t completeAtUs;  // writes; reads complete when an answer is there
        std::optional<std::uintptr_t> errorStatus;
    };

    bool stepFails(SearchStep step, std::uint32_t index);
    Channel* channel(platform::Handle h, platform::Access access);
    bool writeFaultDue(std::uint32_t& code);
    bool readFaultDue(std::uint32_t& code);
    void pump();
    void countInFlight();

    std::unique_ptr<Clock> clock_;
    std::map<std::u16string, std::shared_ptr<SimDevice>> devices_;
    std::map<platform::Handle, Channel> channels_;
    std::set<platform::Handle> events_;
    std::set<platform::DevInfoSet> sets_;
    std::vector<InFlight> inFlight_;
    std::deque<std::uint32_t> sleeps_;
    std::uint64_t yields_ = 0, sleptMs_ = 0;
    std::vector<OpenAttempt> openLog_;
    platform::Handle nextHandle_ = 0x100;
    std::uint32_t lastError_ = 0;
    std::size_t opens_ = 0, writes_ = 0, reads_ = 0, overlappedReads_ = 0, overlappedWrites_ = 0;
    std::size_t maxWritesInFlight_ = 0, maxReadsInFlight_ = 0;
};

// Installs a platform for the lifetime of the object (tests).
class ScopedPlatform {
public:
    explicit ScopedPlatform(platform::Platform& p) { platform::install(&p); }
    ~ScopedPlatform() { platform::install(nullptr); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace qm::sim
