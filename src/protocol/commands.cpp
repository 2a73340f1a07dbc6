#include "protocol/commands.h"

#include "host/library_state.h"
#include "link/channels.h"

namespace qm {
namespace {

std::uint8_t sendSingleCommand(std::uint8_t command) {
    _BOOTLOADER_COMMAND report;
    report.clear();
    link::ScopedHandle channel;
    ErrorStatusWrite = link::openWriteChannel(channel);
    if (ErrorStatusWrite != 0) return RESULT_WRITE_ERROR;
    report.reportId = 0;
    report.command = command;
    return link::writeReport(channel, report) == 0 ? RESULT_SUCCESS : RESULT_WRITE_ERROR;
}

}  // namespace

void ResetDevice() { ResetThreadResults = sendSingleCommand(CMD_RESET); }

void EraseDevice() { EraseThreadResults = sendSingleCommand(CMD_ERASE); }

}  // namespace qm
