// The firmware update and the reset request of the contract: find the device,
// check both channels open, query its memory map, load the HEX file,
// erase/program/verify, reset.

#include "host/contract.h"

#include "host/steps.h"
#include "link/channels.h"
#include "link/search.h"
#include "protocol/commands.h"
#include "protocol/query.h"
#include "protocol/sequence.h"

namespace qm::host {
namespace {

ContractState theContract;

bool search(ContractState& c) {
    Session& s = c.session;
    c.Status = tryToFindHidDeviceFromVidPid(s.link);
    if (!c.Status)
        s.fail(ErrorKind::NotFound,
               "the bootloader device was not found: no HID interface with vendor 04d8 and product 003c is present "
               "(is the device in bootloader mode, and may this user open it?)");
    return c.Status;
}

// Both channels are opened, in this order, whatever the first one gave, and
// closed again without any transfer.
bool presenceCheck(ContractState& c) {
    Session& s = c.session;
    link::ScopedHandle write, read;
    QM_TRACE(s.trace, "Before WriteHandleToMyDevice ");
    s.ErrorStatusWrite = link::openWriteChannel(s.link, write);
    QM_TRACE(s.trace, "Before ReadHandleToMyDevice ");
    s.ErrorStatusRead = link::openReadChannel(s.link, read);
    const bool attached = s.ErrorStatusWrite == 0 && s.ErrorStatusRead == 0;
    write.close();
    read.close();
    if (s.ErrorStatusWrite != 0)
        s.failWithCode(ErrorKind::WriteChannel, "the device's write channel (" + s.pathText() + ") would not open",
                       s.ErrorStatusWrite);
    else if (s.ErrorStatusRead != 0)
        s.failWithCode(ErrorKind::ReadChannel, "the device's read channel (" + s.pathText() + ") would not open",
                       s.ErrorStatusRead);
    return attached;
}

// The reset the contract sends when it stops before the erase, told in the
// failure's sentence.
void refuseBeforeErase(Session& s) {
    const Error why = s.lastError;
    resetDevice(s);
    const bool sent = s.resetResult == RESULT_SUCCESS;
    s.lastError = why;
    s.lastError.message += sent ? "; the device was told to reset" : "; the reset could not be sent either";
}

bool runUpdate(ContractState& c, const char* hexFileToUse) {
    Session& s = c.session;
    platform::Platform& os = s.link.os();
    s.lastError = Error{};

    if (!s.map.resetMemoryMap()) return s.fail(ErrorKind::NoMemory, "the updater ran out of memory before it started");
    s.map.bytesPerAddress = 0;

    QM_TRACE(s.trace, "looking for the device in bootload mode");
    os.sleep(5000);
    if (!search(c)) return false;
    QM_TRACE(s.trace, "found device in bootload");

    if (!presenceCheck(c)) return false;

    QM_TRACE(s.trace, "Before QueryDevice");
    os.sleep(2500);
    queryDevice(s);
    QM_TRACE(s.trace, "After QueryDevice");

    // Nothing has been erased yet: without a memory map and geometry the rest
    // of the update can use, or with a file that cannot be loaded or places
    // nothing in this device (erasing would leave it empty), the contract
    // tells the device to reset at once, and the sentence says so.
    if (!queryUsable(s) || !loadFirmware(s, hexFileToUse) || !somethingToProgram(s, hexFileToUse)) {
        refuseBeforeErase(s);
        return false;
    }

    QM_TRACE(s.trace, "**** Before  ProgramDevice");
    // Erase, program, verify and reset, with the contract's waits and its
    // reset after a failure.
    class Trace final : public SequenceObserver {
    public:
        explicit Trace(Session& s) : s_(s) {}
        void passed(UpdateStep step) override {
            if (step == UpdateStep::Verify) QM_TRACE(s_.trace, "**** After ProgramDevice --  success");
        }

    private:
        Session& s_;
    } trace(s);
    const SequenceRules rules = contractRules();
    Reached reached = Reached::Untouched;
    UpdateSequence sequence(s, rules, reached, &trace);
    return sequence.run().ok;
}

}  // namespace

ContractState& contract() { return theContract; }

void issueDeviceReset(ContractState& c) {
    Session& s = c.session;
    s.lastError = Error{};
    QM_TRACE(s.trace, "inside the firmware update dll - IssueDeviceReset");
    platform::Platform& os = s.link.os();
    os.sleep(5000);
    os.sleep(5000);
    if (search(c)) resetDevice(s);
}

bool performFirmwareUpdate(ContractState& c, const char* hexFileToUse) {
    try {
        return runUpdate(c, hexFileToUse);
    } catch (...) {
        return c.session.fail(ErrorKind::Internal, "the updater met an internal error");
    }
}

}  // namespace qm::host
