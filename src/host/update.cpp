// The firmware update: find the device, check both channels open, query its
// memory map, load the HEX file, erase/program/verify, reset.

#include "host/update.h"

#include "host/library_state.h"
#include "host/trace.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "link/search.h"
#include "platform/platform.h"
#include "protocol/commands.h"
#include "protocol/program.h"
#include "protocol/query.h"
#include "quillmere.h"

namespace qm {
namespace {

UpdateStage stage = UpdateStage::NotRun;

// Both channels are opened, in this order, whatever the first one gave, and
// closed again without any transfer.
bool presenceCheck() {
    link::ScopedHandle write, read;
    QM_TRACE("Before WriteHandleToMyDevice ");
    ErrorStatusWrite = link::openWriteChannel(write);
    QM_TRACE("Before ReadHandleToMyDevice ");
    ErrorStatusRead = link::openReadChannel(read);
    MyDeviceAttachedStatus = ErrorStatusWrite == 0 && ErrorStatusRead == 0;
    write.close();
    read.close();
    return MyDeviceAttachedStatus;
}

bool runUpdate(const char* hexFileToUse) {
    auto& os = platform::current();

    if (!resetMemoryMap()) return stage = UpdateStage::NoMemoryMapTable, false;
    bytesPerAddress = 0;
    bootloaderState = 255;
    ProgramThreadResults = RESULT_NOT_STARTED;

    QM_TRACE("looking for the device in bootload mode");
    os.sleep(5000);
    Status = TryToFindHIDDeviceFromVIDPID();
    if (!Status) return stage = UpdateStage::DeviceSearch, false;
    QM_TRACE("found device in bootload");

    if (!presenceCheck()) return stage = UpdateStage::PresenceCheck, false;

    QM_TRACE("Before QueryDevice");
    os.sleep(2500);
    QueryDevice();
    QM_TRACE("After QueryDevice");

    // Nothing has been erased yet. Without a memory map and geometry the rest
    // of the update can use, stop here and leave the device as it is.
    if (QueryThreadResults != RESULT_SUCCESS || !memoryMapUsable()) {
        stage = UpdateStage::Query;
        ResetDevice();
        return false;
    }

    if (!OpenHexFile(hexFileToUse)) {
        stage = UpdateStage::HexFile;
        ResetDevice();
        return false;
    }
    // A file made for another device can load cleanly and still place nothing
    // in this one; erasing would then leave the device empty.
    if (hexLoadDiagnostics().bytesPlaced == 0) {
        stage = UpdateStage::NothingToProgram;
        ResetDevice();
        return false;
    }

    QM_TRACE("**** Before  ProgramDevice");
    if (ProgramDevice()) {
        QM_TRACE("**** After ProgramDevice --  success");
        os.sleep(5000);
        ResetDevice();
        stage = UpdateStage::Succeeded;
        return true;
    }
    stage = UpdateStage::Programming;
    os.sleep(10000);
    ResetDevice();
    return false;
}

}  // namespace

UpdateStage lastUpdateStage() { return stage; }

}  // namespace qm

extern "C" QUILLMERE_API bool QUILLMERE_CALL PerformFirmwareUpdate(const char* hexFileToUse) {
    try {
        return qm::runUpdate(hexFileToUse);
    } catch (...) {
        qm::stage = qm::UpdateStage::Fault;
        return false;
    }
}
