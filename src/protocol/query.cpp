#include "protocol/query.h"

#include <cstring>

#include "host/library_state.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "protocol/report.h"

namespace qm {
namespace {

// familyCode -> bytesPerAddress; 0 means "not a family this library knows",
// which leaves bytesPerAddress as it was.
std::uint8_t bytesPerAddressOfFamily(std::uint8_t familyCode) {
    switch (familyCode) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 1;
    default: return 0;
    }
}

// Every region the response can list has a slot in the table, so no answer can
// name a region that the update would leave out (and then erase unprogrammed).
static_assert(kQueryRegionRecords <= kMemoryRegionSlots);

// Copies the region records of the response into the table, all six that the
// report has room for or up to the first REGION_LIST_END; after a sixth record
// no end marker is needed. Nothing in a record is checked: the users of the
// map judge it through memoryMapUsable().
void takeRegionRecords(const _BOOTLOADER_COMMAND& response) {
    // Without a table there is nowhere to put the records: the map stays empty
    // and memoryMapUsable() refuses it.
    if (!memoryRegions) return;
    for (std::size_t k = 0; k < kQueryRegionRecords; ++k) {
        const std::uint8_t* record = response.regionRecord(k);
        if (record[0] == REGION_LIST_END) break;
        _MEMORY_REGION& entry = memoryRegions[k];
        entry.type = record[0];
        std::memcpy(entry.address.b, record + 1, sizeof entry.address.b);
        std::memcpy(entry.size.b, record + 5, sizeof entry.size.b);
        ++memoryRegionsDetected;
    }
}

}  // namespace

void QueryDevice() {
    _BOOTLOADER_COMMAND request;
    _BOOTLOADER_COMMAND response;
    request.clear();
    response.clear();
    memoryRegionsDetected = 0;

    link::ScopedHandle writeChannel;
    link::ScopedHandle readChannel;

    ErrorStatusWrite = link::openWriteChannel(writeChannel);
    if (ErrorStatusWrite != 0) {
        // The images of the previous query stay as they are.
        QueryThreadResults = RESULT_WRITE_ERROR;
        progressStatus = 100;
        return;
    }
    ErrorStatusRead = link::openReadChannel(readChannel);
    if (ErrorStatusRead != 0) {
        QueryThreadResults = RESULT_READ_ERROR;
        writeChannel.close();
        progressStatus = 100;
        return;
    }

    progressStatus = 10;
    request.reportId = 0;
    request.command = CMD_QUERY;
    if (link::writeReport(writeChannel, request) != 0) {
        QueryThreadResults = RESULT_WRITE_ERROR;
    } else {
        progressStatus = 50;
        if (link::readReport(readChannel, response) != 0) {
            QueryThreadResults = RESULT_READ_ERROR;
        } else {
            progressStatus = 90;
            // Bytes 0 and 1 of the response (report id, command) are not looked at.
            takeRegionRecords(response);
            if (const std::uint8_t b = bytesPerAddressOfFamily(response.familyCode())) bytesPerAddress = b;
            bytesPerPacket = response.packetDataSize();
            QueryThreadResults = RESULT_SUCCESS;
        }
    }

    writeChannel.close();
    readChannel.close();
    progressStatus = 100;

    // After a failed exchange the count is 0: the rebuild only releases the images.
    rebuildMemoryRegions();
}

}  // namespace qm
