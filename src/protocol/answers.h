#pragma once
// Answers that belong to their request, on the session path. HID reports
// carry no sequence number: after a cancel, a timeout or a failed exchange,
// the answers to abandoned requests still come, late, and must never stand
// in for the answer to a later request.

#include <cstdint>
#include <memory>

#include "common/wire.h"
#include "link/channels.h"
#include "protocol/session.h"

namespace qm {

// Session path: takes every answer already delivered on `readChannel` (reads
// with a bound of 0) before a new request goes out; answers owed to
// abandoned requests are settled by them. 0, or the code of a read that
// failed otherwise than for want of a report (the channel cannot be read).
// The contract reads nothing here.
std::uint32_t drainDelivered(Session& s, const link::ScopedHandle& readChannel);

// Reads the answer to a request of `command` within `boundMs`. On the session
// path an answer of another command, and one owed to a request an earlier
// exchange gave up (which the device sends first), are late: passed over,
// within the same bound. 0 or the read's code.
std::uint32_t readAnswerTo(Session& s, const link::ScopedHandle& readChannel, std::uint8_t command,
                           BootloaderCommand& answer, std::uint32_t boundMs = platform::kReportTransferTimeoutMs);

// Answers still owed when a session ends are kept for the device path (of
// the same platform), and a session opened later on that path takes them
// over: a late answer to a closed session's request is not a new session's.
// `system` is what keeps the platform alive when it is not the process's own
// (a simulated system): once it is gone, so is what was kept for it.
void keepOwedAnswers(const Session& s, const std::shared_ptr<const void>& system);
void takeOwedAnswers(Session& s);

}  // namespace qm
