// The library's two entry points. Nothing thrown inside ever leaves them: the
// host sees a normal return, and false from the update.

#include "quillmere.h"

#include "host/library_state.h"
#include "host/trace.h"
#include "link/search.h"
#include "platform/platform.h"
#include "protocol/commands.h"

extern "C" QUILLMERE_API void QUILLMERE_CALL IssueDeviceReset(void) {
    try {
        QM_TRACE("inside the firmware update dll - IssueDeviceReset");
        auto& os = qm::platform::current();
        os.sleep(5000);
        os.sleep(5000);
        qm::Status = qm::TryToFindHIDDeviceFromVIDPID();
        if (qm::Status) qm::ResetDevice();
    } catch (...) {
        // Reports nothing to the host by design; Status/ResetThreadResults tell.
    }
}
