#pragma once
// The state of one device session: the link to the device, its memory map
// and images, the result code each device operation leaves, and the error of
// the last failure. Every operation of the protocol takes the session it
// works on; nothing is kept anywhere else, so sessions on different devices
// are independent.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "common/error.h"
#include "common/trace.h"
#include "common/wire.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "link/device_link.h"
#include "platform/platform.h"

namespace qm {

inline constexpr std::uint8_t RESULT_SUCCESS = 1;
inline constexpr std::uint8_t RESULT_WRITE_ERROR = 2;
inline constexpr std::uint8_t RESULT_READ_ERROR = 3;
inline constexpr std::uint8_t RESULT_VERIFY_ERROR = 4;
inline constexpr std::uint8_t RESULT_ERASING = 5;
inline constexpr std::uint8_t RESULT_PROGRAMMING = 6;
inline constexpr std::uint8_t RESULT_NOT_STARTED = 255;

// How the read-back learns that its transfers completed.
enum class Waiting : std::uint8_t {
    Polling,     // every cycle tests the records and yields with Sleep(0) (the contract's loop)
    OnPlatform,  // a cycle with nothing to do waits on the platform until a transfer completes
};

// Where an operation stands, for a host's progress display.
enum class Stage : std::uint8_t { Query, Erase, Program, Verify, Read, Reset, WaitForDevice };

class ProgressSink {
public:
    virtual void progress(Stage stage, std::uint64_t done, std::uint64_t total) = 0;

protected:
    ~ProgressSink() = default;
};

struct Session {
    // Unbound: link.bind() before the first operation.
    Session();
    explicit Session(platform::Platform& os);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    DeviceLink link;
    MemoryMap map;
    Trace trace;

    // The codes of the last opening of each channel, and of the last reset,
    // erase and query (RESULT_*), which their callers look at.
    std::uint32_t ErrorStatusWrite = 0;
    std::uint32_t ErrorStatusRead = 0;
    std::uint8_t resetResult = 0;
    std::uint8_t eraseResult = 0;
    std::uint8_t queryResult = 0;

    // The last failure, described whole, and what the last HEX load saw.
    Error lastError;
    HexLoadReport hexReport;

    // The session path's choices; the contract keeps the defaults.
    Waiting waiting = Waiting::Polling;
    ProgressSink* progress = nullptr;
    const std::atomic<bool>* cancelRequested = nullptr;
    // A failure of a device that has gone (deviceGone()) is Unplugged, told
    // as such, rather than the failure of the step it met.
    bool namesUnplug = false;
    // The session path tells answers apart from their requests. HID reports
    // carry no sequence number, and after a cancel, a timeout or a failure
    // the answers to abandoned requests still come, late: a query takes only
    // an answer of the query's command, a read-back drops an answer that
    // repeats, byte for byte, one already received (a device or system that
    // delivers a report twice) and one owed to an abandoned request, and
    // every exchange first drains the answers already delivered. Any other
    // answer nobody asked for still fails the read-back, and so does one that
    // repeats an answered request with other bytes.
    bool answersToldApart = false;
    // Requests whose answers may still come: written (or left in flight with
    // the system) by an exchange that ended before their answer was read. A
    // device answers in order, so an owed answer comes ahead of those of later
    // requests; one that has not come within kOwedForMs (twice the transfer
    // bound: the system's own bound for a write it carries, and then some) is
    // not expected any more.
    struct OwedAnswer {
        std::uint8_t command;
        std::uint32_t address;  // read requests: what was asked for
        std::uint8_t length;
        std::uint32_t sinceMs;  // tick of the platform when it was owed
    };
    static constexpr std::size_t kOwedKept = 64;
    static constexpr std::uint32_t kOwedForMs = 2 * platform::kReportTransferTimeoutMs;
    std::deque<OwedAnswer> owedAnswers;
    void oweAnswer(std::uint8_t command, std::uint32_t address = 0, std::uint8_t length = 0);
    // Whether `answer` is one of the owed answers (then it is owed no more).
    // A query's answer is told by its command alone, a read's also by its
    // address and length.
    bool settlesOwedAnswer(const BootloaderCommand& answer);
    // What reached the device, for the session's device state: program
    // reports written by the last sendImages() (end markers included).
    std::uint64_t programReportsWritten = 0;

    bool cancelled() const { return cancelRequested && cancelRequested->load(std::memory_order_relaxed); }
    void report(Stage stage, std::uint64_t done, std::uint64_t total) {
        if (progress) progress->progress(stage, done, total);
    }

    // Records a failure and returns false, for `return fail(...)`.
    bool fail(ErrorKind kind, std::string message);
    // A failure explained by a code of the platform: "<what>: <system text> (error N)".
    bool failWithCode(ErrorKind kind, const std::string& what, std::uint32_t code);
    bool failCancelled();
    // The device path, for messages.
    std::string pathText() const;
};

}  // namespace qm
