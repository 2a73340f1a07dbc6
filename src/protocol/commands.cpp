/*
 * Sends a reset or erase as one report on a freshly opened write channel and reads no answer, so
 * success means only that the report was written.
 */
#include "protocol/commands.h"

#include "link/channels.h"

namespace qm {
namespace {

std::uint8_t sendSingleCommand(Session& s, std::uint8_t command, const char* what) {
    BootloaderCommand report;
    report.clear();
    link::ScopedHandle channel;
    s.ErrorStatusWrite = link::openWriteChannel(s.link, channel);
    if (s.ErrorStatusWrite != 0) {
        s.failWithCode(ErrorKind::WriteChannel, "the write channel to " + s.pathText() + " would not open",
                       s.ErrorStatusWrite);
        return RESULT_WRITE_ERROR;
    }
    // Last chance to stop before the report goes out; a cancel also yields RESULT_WRITE_ERROR,
    // with ErrorStatusWrite still 0.
    if (s.cancelled()) return s.failCancelled(), RESULT_WRITE_ERROR;
    report.reportId = 0;
    report.command = command;
    // This code goes only to failWithCode; ErrorStatusWrite keeps the opening's 0.
    if (const std::uint32_t code = link::writeReport(s.link, channel, report); code != 0) {
        s.failWithCode(ErrorKind::Write, std::string("the ") + what + " report could not be written", code);
        return RESULT_WRITE_ERROR;
    }
    return RESULT_SUCCESS;
}

}  // namespace

void resetDevice(Session& s) { s.resetResult = sendSingleCommand(s, CMD_RESET, "reset"); }

void eraseDevice(Session& s) { s.eraseResult = sendSingleCommand(s, CMD_ERASE, "erase"); }

}  // namespace qm
