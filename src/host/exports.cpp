// The library's two entry points, over the process-wide contract session.
// Nothing thrown inside ever leaves them: the host sees a normal return, and
// false from the update.

#include "quillmere.h"

#include "host/contract.h"
#include "platform/platform.h"

extern "C" QUILLMERE_API void QUILLMERE_CALL IssueDeviceReset(void) {
    try {
        qm::host::ContractState& c = qm::host::contract();
        c.session.link.bind(qm::platform::current());
        qm::host::issueDeviceReset(c);
    } catch (...) {
        // Reports nothing to the host by design; the presence and resetResult tell.
    }
}

extern "C" QUILLMERE_API bool QUILLMERE_CALL PerformFirmwareUpdate(const char* hexFileToUse) {
    try {
        qm::host::ContractState& c = qm::host::contract();
        c.session.link.bind(qm::platform::current());
        return qm::host::performFirmwareUpdate(c, hexFileToUse);
    } catch (...) {
        return false;
    }
}
