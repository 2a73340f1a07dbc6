#include "image/hex_loader.h"

#include <cerrno>
#include <cstring>

#include "image/hex_input.h"
#include "image/hex_records.h"
#include "image/hex_text.h"
#include "image/memory_map.h"

namespace qm {
namespace {

bool load(MemoryMap& map, HexByteSource& source, HexLoadReport& report, std::uint64_t cap, HexHashing hashing) {
    HexChunkInput input(source, report, cap, hashing);
    if (!input.ready()) {
        report.error = HexError::ReadFailed;
        report.systemError = ENOMEM;
        return false;
    }
    HexRecordDecoder decoder(map, report);
    TextEncoding encoding = TextEncoding::Utf8;
    bool encodingKnown = false;
    std::uint8_t* chunk = input.acquire();
    std::size_t carried = 0;  // bytes kept just in front of `chunk`

    for (;;) {
        std::size_t got = 0;
        if (!input.read(chunk, got)) {
            report.error = HexError::ReadFailed;
            report.line = report.lines = decoder.line();
            input.finish();
            return false;
        }
        const bool final = got == 0;
        const std::uint8_t* begin = chunk - carried;
        std::size_t available = carried + got;
        std::size_t used = 0;
        if (!encodingKnown && available < 4 && !final) {
            // Not enough yet to tell the byte-order mark: all of it carried.
        } else {
            if (!encodingKnown) {
                const std::size_t mark = detectEncoding(begin, available, encoding);
                begin += mark;
                available -= mark;
                encodingKnown = true;
            }
            bool stop = false;
            used = decoder.decode(encoding, begin, available, final, stop);
            if (stop) break;
            if (final) {
                decoder.endOfText();
                break;
            }
        }
        // At most a character cut in two (3 bytes), or the first bytes before
        // the mark is known, go in front of the next chunk.
        carried = available - used;
        std::uint8_t* next = input.acquire();
        std::memmove(next - carried, begin + used, carried);
        chunk = next;
    }
    if (!decoder.failed()) {
        // The rest after the end-of-file record: read and hashed only. A read
        // error or the cap there leaves the load as it was decided.
        std::size_t got = 0;
        while (report.endOfFileRecord && input.read(input.acquire(), got) && got > 0) {
        }
        report.systemError = 0;
    }
    input.finish();
    return !decoder.failed();
}

}  // namespace

bool loadHexRecords(MemoryMap& map, HexByteSource& source, HexLoadReport& report, std::uint64_t maxInputBytes,
                    HexHashing hashing) {
    report = {};
    bool ok = false;
    try {
        ok = load(map, source, report, maxInputBytes, hashing);
    } catch (...) {  // no memory for the range records; nothing else in the load throws
        report.error = HexError::ReadFailed;
        report.systemError = ENOMEM;
        ok = false;
    }
    report.conflictingData = report.conflictingBytes > 0;
    return ok;
}

bool loadHexFromMemory(MemoryMap& map, const void* text, std::size_t size, HexLoadReport& report,
                       HexHashing hashing) {
    HexMemorySource source(text, text ? size : 0);
    return loadHexRecords(map, source, report, kMaxHexTextBytes, hashing);
}

bool openHexFile(MemoryMap& map, const char* hexFileToOpen, HexLoadReport& report, bool utf8, HexHashing hashing,
                 const std::atomic<bool>* cancel) {
    report = {};
    HexFileSource file;
    file.setCancel(cancel);
    if (!file.open(hexFileToOpen, utf8)) {
        report.error = HexError::OpenFailed;
        report.systemError = file.lastError();
        return false;
    }
    return loadHexRecords(map, file, report, kMaxHexTextBytes, hashing);
}

}  // namespace qm
