#include "protocol/query.h"

#include <cstring>

#include "common/wire.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "protocol/answers.h"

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
void takeRegionRecords(MemoryMap& map, const BootloaderCommand& response) {
    // Without a table there is nowhere to put the records: the map stays empty
    // and memoryMapUsable() refuses it.
    if (!map.memoryRegions) return;
    for (std::size_t k = 0; k < kQueryRegionRecords; ++k) {
        const std::uint8_t* record = response.regionRecord(k);
        if (record[0] == REGION_LIST_END) break;
        MemoryRegion& entry = map.memoryRegions[k];
        entry.type = record[0];
        std::memcpy(entry.address.b, record + 1, sizeof entry.address.b);
        std::memcpy(entry.size.b, record + 5, sizeof entry.size.b);
        ++map.memoryRegionsDetected;
    }
}

}  // namespace

void queryDevice(Session& s) {
    BootloaderCommand request;
    BootloaderCommand response;
    request.clear();
    response.clear();
    MemoryMap& map = s.map;
    map.memoryRegionsDetected = 0;
    s.report(Stage::Query, 0, 1);

    link::ScopedHandle writeChannel;
    link::ScopedHandle readChannel;

    s.ErrorStatusWrite = link::openWriteChannel(s.link, writeChannel);
    if (s.ErrorStatusWrite != 0) {
        // The images of the previous query stay as they are.
        s.queryResult = RESULT_WRITE_ERROR;
        s.failWithCode(ErrorKind::WriteChannel,
                       "the device query failed: the write channel to " + s.pathText() + " would not open",
                       s.ErrorStatusWrite);
        return;
    }
    s.ErrorStatusRead = link::openReadChannel(s.link, readChannel);
    if (s.ErrorStatusRead != 0) {
        s.queryResult = RESULT_READ_ERROR;
        writeChannel.close();
        s.failWithCode(ErrorKind::ReadChannel,
                       "the device query failed: the read channel to " + s.pathText() + " would not open",
                       s.ErrorStatusRead);
        return;
    }

    request.reportId = 0;
    request.command = CMD_QUERY;
    if (s.cancelled()) {
        s.queryResult = RESULT_WRITE_ERROR;
        s.failCancelled();
    } else if (const std::uint32_t drained = drainDelivered(s, readChannel); drained != 0) {
        s.queryResult = RESULT_READ_ERROR;
        s.failWithCode(ErrorKind::Read, "the device query failed: the device's answers could not be read", drained);
    } else if (const std::uint32_t code = link::writeReport(s.link, writeChannel, request); code != 0) {
        s.queryResult = RESULT_WRITE_ERROR;
        if (s.link.writeLeftInFlight) s.oweAnswer(CMD_QUERY);
        s.failWithCode(ErrorKind::Write, "the device query failed: the query report could not be written", code);
    } else {
        if (const std::uint32_t readCode = readAnswerTo(s, readChannel, CMD_QUERY, response); readCode != 0) {
            s.queryResult = RESULT_READ_ERROR;
            s.oweAnswer(CMD_QUERY);
            s.failWithCode(ErrorKind::Read, "the device query failed: the device did not answer the query", readCode);
        } else {
            // The contract looks at neither byte 0 nor byte 1 of the response
            // (report id, command); the session path took an answer of the
            // query's command.
            takeRegionRecords(map, response);
            if (const std::uint8_t b = bytesPerAddressOfFamily(response.familyCode())) map.bytesPerAddress = b;
            map.bytesPerPacket = response.packetDataSize();
            s.queryResult = RESULT_SUCCESS;
        }
    }

    writeChannel.close();
    readChannel.close();

    // After a failed exchange the count is 0: the rebuild only releases the images.
    map.rebuildMemoryRegions();
    if (s.queryResult == RESULT_SUCCESS) s.report(Stage::Query, 1, 1);
}

}  // namespace qm
