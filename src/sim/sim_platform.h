#pragma once
// The simulated operating system: a list of attached HID interfaces,
// bootloader devices behind device paths, channels and events with counters,
// fault injection, and a clock that is either virtual (tests: every wait
// advances it at once, to the next event) or real (demonstrations). A session
// runs over it like over any backend; the contract's exports run over it once
// it is installed with qm::platform::install(). One instance may serve
// several sessions on several threads.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/bootloader_model.h"

namespace qm::sim {

// The Windows last-error codes the simulated system gives.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// --- Clock ------------------------------------------------------------------
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t nowUs() const = 0;
    // Lets time pass until `us` (no-op when it has already passed).
    virtual void waitUntilUs(std::uint64_t us) = 0;
    // What Sleep(0) does: a virtual clock moves on by a small step.
    virtual void yield() = 0;
    // Whether waiting costs real time (then the platform lets go of its lock).
    virtual bool real() const = 0;
};

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::uint64_t yieldStepUs = 20) : step_(yieldStepUs) {}
    std::uint64_t nowUs() const override { return now_; }
    void waitUntilUs(std::uint64_t us) override {
        if (us > now_) now_ = us;
    }
    void yield() override { now_ += step_; }
    bool real() const override { return false; }
    void setUs(std::uint64_t us) { now_ = us; }

private:
    std::uint64_t now_ = 0;
    std::uint64_t step_;
};

class RealClock final : public Clock {
public:
    RealClock();
    // A clock whose zero is `originUs` of the steady clock (see steadyNowUs()),
    // so that several clocks tell one time.
    explicit RealClock(std::uint64_t originUs) : origin_(originUs) {}
    static std::uint64_t steadyNowUs();
    std::uint64_t nowUs() const override;
    void waitUntilUs(std::uint64_t us) override;
    void yield() override;
    bool real() const override { return true; }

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

// --- Hub -----------------------------------------------------------------------
// A full-speed hub that several devices share: all of them together get at most
// `budget` interrupt transactions (one report, either way) per 1 ms frame; a
// single transaction translator manages about 15. Each device still has its
// own pacing (Timing) on top. The devices on one hub must tell time alike: all
// on virtual clocks that start together, or on real clocks with the hub's
// origin. Thread-safe; its lock is taken last.
class Hub {
public:
    static constexpr unsigned kDefaultBudget = 15;
    explicit Hub(unsigned budget = kDefaultBudget);
    unsigned budget() const { return budget_; }
    // Zero of the steady clock for real clocks on this hub (RealClock(originUs)).
    std::uint64_t originUs() const { return origin_; }
    // The earliest time not before `us` whose frame has a transaction left;
    // the transaction is taken.
    std::uint64_t reserve(std::uint64_t us);
    // Transactions taken so far.
    std::uint64_t transactions() const;

private:
    const unsigned budget_;
    const std::uint64_t origin_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, unsigned> used_;  // frame number -> transactions taken
    std::uint64_t latestFrame_ = 0;
    std::uint64_t taken_ = 0;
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
    // How long the device stays busy after an erase: it takes no report until
    // then, so a write waits for it (and fails when its bound passes first).
    // A pipelined write to a busy device reaches it only when it takes the
    // report; one given up before that never does.
    std::uint64_t busyAfterEraseUs = 0;
    // Writes block as a USB node's do: while the device is busy a blocking
    // write holds its caller until the device takes the report or the
    // system's own bound (kReportTransferTimeoutMs) passes, whatever shorter
    // bound the caller asked for; a pipelined write still in flight at that
    // bound completes with ERROR_TIMEOUT, its report not delivered. Off: a
    // write gives up at the caller's bound.
    bool blockingWrites = false;
    // Answers still on their way when the last read channel closes are not
    // lost: they reach the next read channel opened, in the order the device
    // sends them (as a real node's answers to requests abandoned by a cancel
    // or a timeout arrive late). Answers already delivered are lost at that
    // close either way.
    bool lateAnswers = false;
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
    // Pipelined reads that complete with this error code instead of a report
    // (0-based number of the pipelined read).
    std::map<std::size_t, std::uint32_t> readErrorStatus;
    // Pipelined writes that complete with this error code; their report
    // never reaches the device (0-based number of the pipelined write).
    std::map<std::size_t, std::uint32_t> writeErrorStatus;
    // Sees each report the device received with the answers the model made
    // for it, and may change, drop or add answers before they are numbered
    // and queued (a device that answers wrongly or sends reports of its own).
    std::function<void(const Report& received, std::vector<Report>& answers)> rewriteAnswers;
};

// The simulated bootloader's USB vendor and product id, as its device
// descriptor gives them (the host's search looks for the same: link/search.h).
inline constexpr std::uint16_t kBootloaderUsbVendorId = 0x04D8;
inline constexpr std::uint16_t kBootloaderUsbProductId = 0x003C;

// Who the device says it is on the USB.
struct Identity {
    std::uint16_t vendorId = kBootloaderUsbVendorId;
    std::uint16_t productId = kBootloaderUsbProductId;
    std::uint16_t revision = 0x0001;
    std::string serialNumber;
    std::string portPath;
};

class SimDevice {
public:
    explicit SimDevice(DeviceConfig config) : model_(std::move(config)) {}

    BootloaderModel& model() { return model_; }
    const BootloaderModel& model() const { return model_; }
    Timing timing;
    AnswerBehaviour behaviour;
    Identity identity;
    // Openings are refused with "access denied" until this long after the
    // device was attached (the system still granting access to a new node).
    std::uint64_t accessDeniedForUs = 0;
    std::uint64_t attachedAtUs = 0;
    // The hub the device shares with others, if any: every report to it and
    // every answer from it takes a transaction of the hub's frames.
    std::shared_ptr<Hub> hub;
    // Pulled out of the USB (SimPlatform::unplug()).
    bool unplugged = false;

    // Off: nothing is logged (large devices in benchmarks; received() is empty).
    bool keepWireLog = true;
    const std::vector<WireEntry>& wireLog() const { return log_; }
    void clearWireLog() { std::vector<WireEntry>().swap(log_); }
    // Reports written to the device, in order (all of them, whatever command).
    std::vector<Report> received() const;
    // Keep at least the last this many entries of the wire log, and at most
    // twice as many (0: all of them).
    std::size_t wireLogLimit = 0;

    // Transport side (used by the platform).
    void deliver(const Report& report, std::uint64_t atUs, bool overlapped);
    // Next answer readable at `atUs`, if any; removes it and logs it.
    std::optional<Report> takeAnswer(std::uint64_t atUs, bool overlapped);
    // Time at which the next answer becomes readable, if one is queued.
    std::optional<std::uint64_t> nextAnswerTime() const;
    // Unread answers are lost (the last read channel closed at `atUs`); with
    // late answers only those already delivered by then.
    void dropAnswers(std::uint64_t atUs);
    // When the device takes the next report written at `atUs`.
    std::uint64_t readyForWriteUs(std::uint64_t atUs) const { return atUs < busyUntilUs_ ? busyUntilUs_ : atUs; }
    // When a transaction wanted at `atUs` gets onto the bus: at once without a
    // hub, else in the hub's first frame with room (which it takes).
    std::uint64_t busSlotUs(std::uint64_t atUs) { return hub ? hub->reserve(atUs) : atUs; }

private:
    struct Pending {
        std::uint64_t readyUs;
        Report report;
    };
    void enqueue(const Report& r, std::uint64_t readyUs, std::uint64_t extraUs);
    void log(WireEntry entry);

    BootloaderModel model_;
    std::vector<WireEntry> log_;
    std::deque<Pending> queue_;
    std::uint64_t lastReadyUs_ = 0;
    std::uint64_t busyUntilUs_ = 0;
    std::size_t answersProduced_ = 0;
};

// --- Attached HID interfaces ----------------------------------------------------------
struct HidInterface {
    std::string path;
    Identity identity;
    // false: the system cannot tell this interface's ids; it is not listed.
    bool idsReadable = true;
};

// --- Faults -----------------------------------------------------------------------
struct OpenAttempt {
    platform::Access access;
    platform::ChannelMode mode;
    std::size_t number;  // 0-based count of openings so far
};

struct Faults {
    // A non-zero code makes every listing (and so the contract's search) fail.
    std::uint32_t listFails = 0;
    // Returns a non-zero last-error code to make an opening fail.
    std::function<std::uint32_t(const OpenAttempt&)> open;
    // The Nth (1-based) report write / read fails with the code; blocking and
    // pipelined starts are counted together.
    std::size_t failWriteNumber = 0;
    std::uint32_t failWriteCode = kErrorGenFailure;
    std::size_t failReadNumber = 0;
    std::uint32_t failReadCode = kErrorGenFailure;
    // A non-zero code makes every identify() fail with it: the system cannot
    // tell who is behind an open channel.
    std::uint32_t identifyFails = 0;
};

// --- The platform ---------------------------------------------------------------------
class SimPlatform final : public platform::Platform {
    using Lock = std::unique_lock<std::recursive_mutex>;
    mutable std::recursive_mutex mutex_;

public:
    // Virtual clock unless another one is given.
    explicit SimPlatform(std::unique_ptr<Clock> clock = nullptr);
    ~SimPlatform() override;

    std::vector<HidInterface> interfaces;
    Faults faults;

    // Puts a bootloader device behind `path`; returns it.
    std::shared_ptr<SimDevice> attach(const std::string& path, DeviceConfig config);
    void detach(const std::string& path);
    // The device behind `path` is pulled out: it leaves the listing, and every
    // transfer on a channel open to it fails from now on with
    // kErrorDeviceNotConnected. A report being delivered as it happens (from
    // a behaviour hook) still arrives.
    void unplug(const std::string& path);
    std::shared_ptr<SimDevice> device(const std::string& path) const;
    // What `device` has received so far, read under the platform's lock: for
    // a thread that looks while sessions on other threads use the device.
    std::vector<Report> receivedNow(const SimDevice& device) const {
        const Lock lock(mutex_);
        return device.received();
    }
    // One attached interface with the bootloader's ids and a device.
    std::shared_ptr<SimDevice> addBootloader(DeviceConfig config,
                                             const std::string& path = "\\\\?\\hid#vid_04d8&pid_003c#sim#0");

    Clock& clock() { return *clock_; }
    std::uint64_t nowUs() const {
        const Lock lock(mutex_);
        return clock_->nowUs();
    }
    std::uint64_t nowMs() const { return nowUs() / 1000; }
    // Each Sleep(ms) call with a time, in order: the most recent kWaitRecord
    // of them. Sleep(0), once per polling cycle, is only counted.
    static constexpr std::size_t kWaitRecord = 4096;
    std::vector<std::uint32_t> sleeps() const {
        const Lock lock(mutex_);
        return {sleeps_.begin(), sleeps_.end()};
    }
    std::uint64_t yields() const {
        const Lock lock(mutex_);
        return yields_;
    }
    // All the time Sleep was asked to wait, in milliseconds.
    std::uint64_t sleptMs() const {
        const Lock lock(mutex_);
        return sleptMs_;
    }

    std::size_t openChannels() const;
    std::size_t openEvents() const;
    std::size_t channelsOpened() const { return opens_; }
    std::size_t reportWrites() const { return writes_; }
    std::size_t reportReads() const { return reads_; }
    // Access and mode of every channel opened so far.
    const std::vector<OpenAttempt>& openings() const { return openLog_; }
    // Writes and reads in flight at once, the most seen.
    std::size_t maxWritesInFlight() const { return maxWritesInFlight_; }
    std::size_t maxReadsInFlight() const { return maxReadsInFlight_; }
    // Times a wait for transfers was made, and how many of them the virtual
    // clock ended early at a transfer's completion.
    std::size_t transferWaits() const { return transferWaits_; }

    // Platform interface.
    std::uint32_t listHidInterfaces(std::vector<platform::HidInterface>& out, bool details) override;
    std::uint32_t identify(platform::Handle channel, platform::HidInterface& out) override;
    std::optional<std::uint32_t> nodeAgeMs(const std::string& path) override;
    bool isPermissionDenied(std::uint32_t code) const override { return code == kErrorAccessDenied; }

    std::uint32_t openChannel(const std::string& path, platform::Access access, platform::ChannelMode mode,
                              platform::Handle& out) override;
    std::uint32_t writeReport(platform::Handle channel, const std::uint8_t* report, std::uint32_t timeoutMs) override;
    std::uint32_t readReport(platform::Handle channel, std::uint8_t* report, std::uint32_t timeoutMs) override;
    void closeHandle(platform::Handle handle) override;

    platform::Handle createEvent() override;
    void setEvent(platform::Handle event) override;
    std::uint32_t startWrite(platform::Handle channel, const std::uint8_t* report,
                             platform::Transfer& transfer) override;
    std::uint32_t startRead(platform::Handle channel, std::uint8_t* report, platform::Transfer& transfer) override;
    bool isComplete(platform::Transfer& transfer) override;
    void waitForTransfers(platform::Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) override;
    bool abandon(platform::Transfer& transfer) override;

    void sleep(std::uint32_t ms) override;
    std::uint32_t tickCount() override;
    std::string describeError(std::uint32_t code) override;
    // The simulated system speaks Windows' last-error codes.
    CodeSpace codeSpace() const override { return CodeSpace::Win32; }

private:
    struct Channel {
        std::string path;
        platform::Access access;
        platform::ChannelMode mode;
        std::shared_ptr<SimDevice> device;
        std::uint64_t busyUntilUs = 0;  // pacing of this channel's transfers
    };
    struct InFlight {
        platform::Transfer* transfer;
        std::uint64_t completeAtUs;  // writes; reads complete when an answer is there
        std::optional<std::uint32_t> error;
        // A write to a busy device: its report, delivered at `deliverAtUs`
        // unless the write is given up first.
        std::optional<Report> undelivered;
        std::uint64_t deliverAtUs = 0;
        std::shared_ptr<SimDevice> device;
        std::uint64_t channelBusyBeforeUs = 0;  // the channel's pacing before it, restored when it is given up
    };
    Channel* channel(platform::Handle h, platform::Access access);
    static bool gone(const Channel& ch);
    bool writeFaultDue(std::uint32_t& code);
    bool readFaultDue(std::uint32_t& code);
    void pump();
    void countInFlight();
    // Lets time pass until `us`; a real clock waits without the lock.
    void waitUntil(Lock& lock, std::uint64_t us);
    std::optional<std::uint64_t> nextEventUs(platform::Transfer* const* transfers, std::size_t count) const;

    std::unique_ptr<Clock> clock_;
    std::map<std::string, std::shared_ptr<SimDevice>> devices_;
    std::map<platform::Handle, Channel> channels_;
    std::set<platform::Handle> events_;
    std::vector<InFlight> inFlight_;
    // Writes given up that a blocking node's writer still carries.
    struct Carried {
        Report report;
        std::uint64_t deliverAtUs;
        std::shared_ptr<SimDevice> device;
    };
    std::vector<Carried> carried_;
    std::deque<std::uint32_t> sleeps_;
    std::uint64_t yields_ = 0, sleptMs_ = 0;
    std::vector<OpenAttempt> openLog_;
    platform::Handle nextHandle_ = 0x100;
    std::size_t opens_ = 0, writes_ = 0, reads_ = 0, pipelinedReads_ = 0, pipelinedWrites_ = 0;
    std::size_t maxWritesInFlight_ = 0, maxReadsInFlight_ = 0, transferWaits_ = 0;
};

// Installs a platform for the contract's exports for the lifetime of the object (tests).
class ScopedPlatform {
public:
    explicit ScopedPlatform(platform::Platform& p) { platform::install(&p); }
    ~ScopedPlatform() { platform::install(nullptr); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace qm::sim
