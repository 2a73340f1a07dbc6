// The HEX load's failures as a host sees them (the read that fails, the size
// cap, no memory) and its hashing on helper threads, against a reference.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#ifdef __linux__
#include <dirent.h>
#endif
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "host/steps.h"
#include "image/hex_loader.h"
#include "quillmere/session.h"

namespace qm {
namespace {

// Checks how loading a HEX file fails and how its text is hashed while it is read. bigHex() makes
// valid text of a chosen size and mapFor() a memory map that has to be large enough for it; the
// load then takes the text from memory or from a byte source. The sources here fail, or count
// threads, at a chosen read, which lets a test look at the load while it is under way. The outcome
// is read from the load's report, from the message that hexFileError() makes of it, or, for a real
// file, through the C interface.
TEST(HexFileError, EachReasonIsSaidInItsOwnWords) {
    const struct {
        HexError error;
        // An errno value that gives the reason for a failed open or read. With 0 the message ends
        // without a reason, and a number without wording of its own is shown as it is.
        int systemError;
        // Only a part of the message, searched for anywhere in it; the file name is checked
        // separately.
        const char* says;
    } cases[] = {
        {HexError::OpenFailed, ENOENT, "could not be opened: there is no such file"},
        {HexError::OpenFailed, EACCES, "could not be opened: permission denied"},
        {HexError::OpenFailed, EISDIR, "could not be opened: it is a directory"},
        {HexError::OpenFailed, EINVAL, "could not be opened: it is not a file or a pipe"},
        {HexError::ReadFailed, EIO, "could not be read to its end: input/output error"},
        {HexError::ReadFailed, ETIMEDOUT, "could not be read to its end: nothing arrived from it for 60 s"},
        {HexError::ReadFailed, EFBIG, "larger than any device's memory could need (1 GiB of text)"},
        {HexError::ReadFailed, ENOMEM, "could not be read to its end: out of memory"},
        {HexError::ReadFailed, 0, "could not be read to its end"},
        {HexError::ReadFailed, 12345, "system error 12345"},
        {HexError::BadChecksum, 0, "line 7: the record's checksum does not match"},
        {HexError::NoColon, 0, "line 7: a record does not start with ':'"},
        {HexError::TooShort, 0, "line 7: the record is shorter than its byte count says"},
        {HexError::BadCharacter, 0, "line 7: the record holds a character that is not a hexadecimal digit"},
        {HexError::MixedAddressing, 0, "refused at f.hex, line 7: it mixes extended segment and extended linear"},
        {HexError::SegmentOverrun, 0, "refused at f.hex, line 7: a data record runs past the end of its 64 KiB segment"},
        {HexError::AddressOverrun, 0, "line 7: a data record runs past the end of the 32-bit address space"},
    };
    for (const auto& c : cases) {
        HexLoadReport report;
        report.error = c.error;
        report.systemError = c.systemError;
        // Set for every case, though only the errors in a record's content are expected to name
        // the line.
        report.line = 7;
        const Error e = host::hexFileError(report, "f.hex");
        EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("f.hex"), std::string::npos) << e.message;
        EXPECT_EQ(e.kind, ErrorKind::HexFile);
        EXPECT_EQ(e.code, static_cast<std::uint32_t>(c.error));
    }
}

// A file of `records` data records of 32 bytes from address 0, whose
// position shows in the bytes (so that no two chunks are alike).
std::string bigHex(std::size_t records) {
    std::string out;
    // A data record takes 76 characters: the colon, 8 digits of count, address and type, 64 of
    // data, 2 of checksum, and the newline.
    out.reserve(records * 76 + 64);
    char line[96];
    // No upper half of an address has this value, so the first record is always preceded by an
    // extended linear address record.
    std::uint32_t upper = 0xFFFFFFFF;
    for (std::size_t r = 0; r < records; ++r) {
        const std::uint32_t address = static_cast<std::uint32_t>(r * 32);
        // A data record holds only 16 address bits, so each 64 KiB needs a new upper half: record
        // 2048 is at 0x10000, where upper goes from 0 to 1.
        if ((address >> 16) != upper) {
            upper = address >> 16;
            // The checksum makes all bytes of a record add up to 0 modulo 256. For upper = 1 the
            // sum is 2 + 4 + 0 + 1 = 7 and the checksum 0xF9, which gives ":020000040001F9".
            const unsigned sum = (0x02 + 0x04 + (upper >> 8) + (upper & 0xFF)) & 0xFF;
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", static_cast<unsigned>(upper), (0x100 - sum) & 0xFF);
            out += line;
        }
        // Starts with the byte count 0x20 and both address bytes; the record type is 0 and adds
        // nothing.
        unsigned sum = 0x20 + ((address >> 8) & 0xFF) + (address & 0xFF);
        std::snprintf(line, sizeof line, ":20%04X00", static_cast<unsigned>(address & 0xFFFF));
        out += line;
        for (int k = 0; k < 32; ++k) {
            // Each record starts 7 higher than the one before and climbs by 13: record 1 begins
            // 07, 14, 21 in hexadecimal.
            const unsigned b = (static_cast<unsigned>(r) * 7 + static_cast<unsigned>(k) * 13) & 0xFF;
            sum += b;
            std::snprintf(line, sizeof line, "%02X", b);
            out += line;
        }
        // The outer mask matters when the sum is 0: 0x100 would otherwise be printed with three
        // digits.
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
    }
    return out + ":00000001FF\n";
}

// One region from address 0 with one byte per address, so its size in address units is also its
// size in bytes. The rebuild comes last, after the fields that describe the region are set.
void mapFor(MemoryMap& m, std::uint32_t bytes) {
    EXPECT_TRUE(m.resetMemoryMap());
    m.memoryRegions[0].type = 1;
    m.memoryRegions[0].address = 0;
    m.memoryRegions[0].size = bytes;
    m.memoryRegionsDetected = 1;
    m.bytesPerAddress = 1;
    m.bytesPerPacket = 56;
    m.rebuildMemoryRegions();
}

TEST(HexHashing, HelperThreadsGiveTheDigestsOfTheCallersThreadAndOfZlib) {
    // About 3.6 MiB of text: the first MiB is hashed inline, the rest on the helpers.
    const std::string text = bigHex(48 * 1024);
    // Guards the test itself: a text of 1 MiB or less would never reach the helpers, and the
    // comparison would prove nothing.
    ASSERT_GT(text.size(), 3u << 20);
    HexLoadReport threaded, inline_;
    MemoryMap a, b;
    mapFor(a, 48 * 1024 * 32);
    mapFor(b, 48 * 1024 * 32);
    ASSERT_TRUE(loadHexFromMemory(a, text.data(), text.size(), threaded, HexHashing::HelperThreads));
    ASSERT_TRUE(loadHexFromMemory(b, text.data(), text.size(), inline_, HexHashing::OnCallerThread));
    // zlib is the outside reference for the CRC. The SHA-256 has none here; it is only compared
    // between the two ways of hashing.
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    EXPECT_EQ(threaded.crc32, crc);
    EXPECT_EQ(inline_.crc32, crc);
    EXPECT_EQ(threaded.sha256, inline_.sha256);
    EXPECT_EQ(threaded.inputBytes, text.size());
    EXPECT_EQ(threaded.bytesPlaced, 48u * 1024 * 32);
    // The way of hashing must not change what is placed in the device memory either.
    EXPECT_EQ(std::memcmp(a.getMemoryRegion(0), b.getMemoryRegion(0), 48 * 1024 * 32), 0);
}

// A source that fails after `chunks` reads: with an error code, or by
// running out of memory (an exception), with the helpers already running.
class FailingSource final : public HexByteSource {
public:
    // Keeps a reference to the text, not a copy, so the text has to outlive the source.
    FailingSource(const std::string& text, std::size_t chunks, bool throws) : text_(text), left_(chunks), throws_(throws) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        // Cleared first, so that a failing read hands over no bytes.
        got = 0;
        if (left_ == 0) {
            if (throws_) throw std::bad_alloc();
            return false;
        }
        --left_;
        // At the end of the text this is 0 and the read still succeeds: the end is an empty read,
        // while false means an error.
        got = std::min(capacity, text_.size() - at_);
        std::memcpy(buffer, text_.data() + at_, got);
        at_ += got;
        return true;
    }
    // What the load is expected to report after a read returned false. When the read throws
    // instead, the ENOMEM has to come from the load itself.
    int lastError() const override { return EIO; }

private:
    const std::string& text_;
    std::size_t at_ = 0, left_;
    bool throws_;
};

TEST(HexHashing, AReadThatFailsWhileTheHelpersRunEndsTheLoadAndJoinsThem) {
    const std::string text = bigHex(48 * 1024);
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "out of memory" : "read error");
        MemoryMap m;
        mapFor(m, 48 * 1024 * 32);
        HexLoadReport report;
        // The text makes about 55 chunks, so the failure at the next read strikes in the middle of
        // the load, not at its end.
        FailingSource source(text, 40, throws);  // past the 16 chunks hashed inline
        // The exception must not leave the load: running out of memory ends in false and a filled
        // report, just as a read error does.
        EXPECT_FALSE(loadHexRecords(m, source, report, kMaxHexTextBytes, HexHashing::HelperThreads));
        EXPECT_EQ(report.error, HexError::ReadFailed);
        EXPECT_EQ(report.systemError, throws ? ENOMEM : EIO);
        EXPECT_GT(report.bytesPlaced, 0u) << "what was read before is placed";
    }
}

#ifdef __linux__
// The threads of this process, as the kernel lists them.
std::size_t threadsNow() {
    // Each thread has an entry of its own in that directory; names with a leading dot are the
    // directory links. The result is 0 if the directory cannot be opened, which the test below
    // rules out before it compares.
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Hands out the text and counts the process's threads at its first read and
// at a read well past the chunks hashed on the caller's thread.
class ThreadCountingSource final : public HexByteSource {
public:
    explicit ThreadCountingSource(const std::string& text) : text_(text) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        if (reads_ == 0) atStart = threadsNow();
        // The 40th read comes after the 16 chunks hashed inline and before the text ends, so
        // helpers that were asked for are running by then.
        if (++reads_ == 40) later = threadsNow();
        got = std::min(capacity, text_.size() - at_);
        std::memcpy(buffer, text_.data() + at_, got);
        at_ += got;
        return true;
    }
    // A count stays 0 if its read never happens, and the comparison with the earlier count then
    // fails.
    std::size_t atStart = 0, later = 0;

private:
    const std::string& text_;
    std::size_t at_ = 0, reads_ = 0;
};

TEST(HexHashing, HelperThreadsRunOnlyWhenAskedForAndEndWithTheLoad) {
    const std::string text = bigHex(48 * 1024);  // about 55 chunks
    for (const HexHashing hashing : {HexHashing::HelperThreads, HexHashing::OnCallerThread}) {
        const bool helpers = hashing == HexHashing::HelperThreads;
        SCOPED_TRACE(helpers ? "helper threads" : "caller's thread");
        MemoryMap m;
        mapFor(m, 48 * 1024 * 32);
        HexLoadReport report;
        ThreadCountingSource source(text);
        // Counted right before the load, so threads that the process already has do not matter;
        // only the difference is checked.
        const std::size_t before = threadsNow();
        ASSERT_TRUE(loadHexRecords(m, source, report, kMaxHexTextBytes, hashing));
        ASSERT_GT(source.atStart, 0u);
        EXPECT_EQ(source.atStart, before) << "the first MiB is hashed on the caller's thread";
        // Two more threads with helpers, and none when the caller's thread does all the hashing.
        EXPECT_EQ(source.later, before + (helpers ? 2 : 0));
        EXPECT_EQ(threadsNow(), before) << "the helpers are joined before the load returns";
    }
}
#endif

TEST(HexInputCap, TextBeyondTheCapIsRefusedWithoutBeingTaken) {
    const std::string text = bigHex(4096);  // about 300 KiB
    // Both sides of the limit: a cap of exactly the text's size lets it through, and one byte less
    // refuses it.
    for (const std::uint64_t cap : {std::uint64_t{text.size()}, std::uint64_t{text.size() - 1}}) {
        MemoryMap m;
        mapFor(m, 4096 * 32);
        HexLoadReport report;
        // Allows far more reads than this text needs, so the source never fails by itself and a
        // refusal can only come from the cap.
        FailingSource source(text, 1000, false);
        const bool ok = loadHexRecords(m, source, report, cap, HexHashing::HelperThreads);
        EXPECT_EQ(ok, cap == text.size());
        EXPECT_EQ(report.systemError, ok ? 0 : EFBIG);
        // Holds in both cases: the byte that goes past the cap is not counted as input.
        EXPECT_LE(report.inputBytes, cap);
        const Error e = host::hexFileError(report, "big.hex");
        if (!ok) {
            // The wording belongs to EFBIG, not to the cap passed in, so it speaks of 1 GiB even
            // for this small one.
            EXPECT_NE(e.message.find("1 GiB of text"), std::string::npos) << e.message;
        }
    }
}

#ifdef __linux__
// A file that opens and then cannot be read (the kernel refuses a read of
// this process's memory at address 0): the check says so, with the reason.
TEST(HexReadError, OfARealFileIsTheFilesAndSaysWhy) {
    qm_memory_map map = QM_INIT(qm_memory_map);
    map.region_count = 1;
    // A plain, valid region, so that the check gets as far as the file.
    map.regions[0] = {1, 0, 0x1000};
    map.bytes_per_address = 1;
    map.bytes_per_packet = 56;
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[256] = "";
    EXPECT_EQ(qm_check_hex("/proc/self/mem", &map, nullptr, &report, error, sizeof error), QM_ERR_HEX_FILE) << error;
    // Tells the failed read from a failed open, since opening this file succeeds.
    EXPECT_EQ(report.error, QM_HEX_READ_FAILED);
    EXPECT_NE(std::string(error).find("could not be read to its end: input/output error"), std::string::npos) << error;
}
#endif

}  // namespace
}  // namespace qm
