// The update from images already loaded (qm_update_loaded) against the whole
// update: the same sequence on the wire, the same waits for NULL and QM_INIT
// options, what it refuses before anything is sent, and the configuration
// regions left out by the load staying untouched.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "example_device.h"
#include "host/simulated.h"
#include "quillmere/session.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using test::commands;
using test::inside;

// Every session in this file opens a path from here, so two devices can be open in one test
// without sharing a received list. Keys such as "family=9" or "answers=1" set up the simulated
// device behind the path; an empty string asks for the default one.
std::string uniquePath(const std::string& keys = "") { return test::uniqueSimPath("seq", keys); }

// The static local is written on the first call and lives until the program ends, so the path
// taken from the returned reference stays valid in every test that uses it.
const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

// Owns the session: the destructor closes it, so a copy would close the same handle twice, which
// is why copying is deleted. The sim member reaches the device and system behind the same path,
// letting a test read what was received or inject a failure.
struct Opened {
    qm_session* session = nullptr;
    host::SimulatedDevice sim;
    explicit Opened(const std::string& path) {
        // The failure check here is an EXPECT because googletest's ASSERT macros return from the
        // enclosing function and cannot be used in a constructor.
        char error[256] = "";
        EXPECT_EQ(qm_open(path.c_str(), &session, error, sizeof error), QM_OK) << error;
        sim = inside(path);
    }
    ~Opened() { qm_close(session); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    // Brings a session to the point where qm_update_loaded is accepted. The query's own status is
    // returned if it fails, and the load is then not tried; the flags go to the load, not to the
    // update that follows.
    qm_status queryAndLoad(std::uint32_t flags = 0) {
        qm_status st = qm_query(session, nullptr);
        if (st != QM_OK) return st;
        qm_load_options o = QM_INIT(qm_load_options);
        o.flags = flags;
        return qm_load_hex(session, exampleFile().path().c_str(), &o, nullptr);
    }
    qm_device_state state() const {
        qm_device_state s = QM_DEVICE_UNTOUCHED;
        qm_get_device_state(session, &s);
        return s;
    }
};

// --- What it refuses, with nothing sent ---------------------------------------------------

struct Refusal {
    const char* name;
    std::function<void(Opened&)> before;  // what the host did first
    // The call under test. It runs after the received reports have been counted, so anything it
    // sends shows up as a difference.
    std::function<qm_status(Opened&)> call;
    qm_status status;
};

qm_status loaded(Opened& o, const qm_update_options* options) { return qm_update_loaded(o.session, options); }

// The first five rows have no usable images when the update is asked for: never loaded, failed to
// load, or loaded and then overtaken by another exchange with the device. They end in
// QM_ERR_WRONG_STATE. The last two have good images and a bad option, so they must report the
// argument instead.
const Refusal kRefusals[] = {
    {"no_query", [](Opened&) {}, [](Opened& o) { return loaded(o, nullptr); }, QM_ERR_WRONG_STATE},
    {"query_without_a_load", [](Opened& o) { qm_query(o.session, nullptr); },
     [](Opened& o) { return loaded(o, nullptr); }, QM_ERR_WRONG_STATE},
    {"a_load_that_failed",
     [](Opened& o) {
         qm_query(o.session, nullptr);
         // The record's bytes 04 00 00 00 01 02 03 04 add up to 0x0E, so its checksum would have
         // to be F2; F0 makes the load fail. A failed load must not leave the session looking
         // loaded.
         const test::TempFile bad(":0400000001020304F0\r\n");
         EXPECT_EQ(qm_load_hex(o.session, bad.path().c_str(), nullptr, nullptr), QM_ERR_HEX_FILE);
     },
     [](Opened& o) { return loaded(o, nullptr); }, QM_ERR_WRONG_STATE},
    {"a_load_then_a_region_read",
     [](Opened& o) {
         EXPECT_EQ(o.queryAndLoad(), QM_OK);
         // Both calls succeed, yet the read ends the loaded state, so a host must load again
         // before it updates.
         EXPECT_EQ(qm_read_region(o.session, 1), QM_OK);
     },
     [](Opened& o) { return loaded(o, nullptr); }, QM_ERR_WRONG_STATE},
    {"a_load_then_a_query",
     [](Opened& o) {
         EXPECT_EQ(o.queryAndLoad(), QM_OK);
         // A second query also discards the loaded state, even though the device has not changed
         // in between.
         EXPECT_EQ(qm_query(o.session, nullptr), QM_OK);
     },
     [](Opened& o) { return loaded(o, nullptr); }, QM_ERR_WRONG_STATE},
    {"load_flags", [](Opened& o) { EXPECT_EQ(o.queryAndLoad(), QM_OK); },
     [](Opened& o) {
         qm_update_options options = QM_INIT(qm_update_options);
         // Load flags can only steer a load, and this call performs none. The images are ready
         // here, so the refusal comes from the option alone.
         options.load_flags = QM_HEX_STRICT;
         return loaded(o, &options);
     },
     QM_ERR_INVALID_ARGUMENT},
    {"unknown_waits", [](Opened& o) { EXPECT_EQ(o.queryAndLoad(), QM_OK); },
     [](Opened& o) {
         qm_update_options options = QM_INIT(qm_update_options);
         const int two = 2;
         // The bytes are copied in because converting an integer outside an enumeration's range is
         // undefined behaviour in C++, while the library still has to refuse such a value when a C
         // caller passes it.
         std::memcpy(&options.waits, &two, sizeof two);
         return loaded(o, &options);
     },
     QM_ERR_INVALID_ARGUMENT},
};

class RefusedBeforeTheErase : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedBeforeTheErase, SendsNothingButWhatTheHostAskedBefore) {
    const Refusal& c = GetParam();
    Opened o(uniquePath());
    c.before(o);
    // The preparation may itself have sent queries and region reads, so the comparison is with
    // this count and not with zero.
    const std::size_t before = o.sim.device->received().size();
    EXPECT_EQ(c.call(o), c.status) << qm_last_error(o.session);
    EXPECT_EQ(o.sim.device->received().size(), before) << "nothing sent, not even a reset";
    // Queries and region reads in the preparation also leave the state untouched.
    EXPECT_EQ(o.state(), QM_DEVICE_UNTOUCHED);
    EXPECT_NE(std::string(qm_last_error(o.session)), "");
}

// The row names become test names. googletest takes only ASCII letters, digits and underscores
// there and requires them to be unique, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedBeforeTheErase, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// The whole update stops before the erase for a file or a device it cannot
// update, and sends nothing after the query: no reset either.
struct WholeRefusal {
    const char* name;
    // Passed to uniquePath to shape the simulated device; empty for the default device.
    const char* keys;
    const char* text;        // the HEX text (nullptr: the example file)
    std::uint32_t flags;
    qm_status status;
};

// The default device's program memory starts at unit 0x400, which is byte 0x800 at two bytes per
// address. The record at byte 0 therefore lands nowhere, and the one at 0x0800 lands on the first
// program byte. In the third row the type 4 record sets the upper half to 0x01F0, giving byte
// 0x1F00000, unit 0xF80000: configuration, which the flag then leaves out. The fourth row has a
// byte that fits, but the flag turns the stray record into a refusal of the whole file.
const WholeRefusal kWholeRefusals[] = {
    {"bad_checksum", "", ":0400000001020304F0\r\n", 0, QM_ERR_HEX_FILE},
    {"nothing_for_this_device", "", ":0400000001020304F2\r\n:00000001FF\r\n", 0, QM_ERR_NOTHING_TO_PROGRAM},
    {"only_configuration_left_out", "",
     ":0200000401F009\r\n:0400000001020304F2\r\n:00000001FF\r\n",
     QM_HEX_LEAVE_OUT_UNVERIFIED, QM_ERR_NOTHING_TO_PROGRAM},
    {"refused_as_asked", "", ":0400000001020304F2\r\n:0408000001020304EA\r\n:00000001FF\r\n", QM_HEX_REFUSE_OUTSIDE,
     QM_ERR_HEX_FILE},
    {"unknown_family", "family=9", nullptr, 0, QM_ERR_UNUSABLE_DEVICE},
};

class WholeUpdateRefused : public ::testing::TestWithParam<WholeRefusal> {};

TEST_P(WholeUpdateRefused, SendsNothingAfterTheQuery) {
    const WholeRefusal& c = GetParam();
    // Both entry points must refuse alike. Each pass opens a new device, so the second does not
    // see the first one's reports.
    for (const bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "from memory" : "from a file");
        Opened o(uniquePath(c.keys));
        const std::string text = c.text ? c.text : example::exampleHexText();
        const test::TempFile file(text);
        qm_update_options options = QM_INIT(qm_update_options);
        options.load_flags = c.flags;
        const qm_status st = fromMemory ? qm_update_memory(o.session, text.data(), text.size(), &options, nullptr)
                                        : qm_update(o.session, file.path().c_str(), &options, nullptr);
        EXPECT_EQ(st, c.status) << qm_last_error(o.session);
        // Byte 1 of a received report is its command. An erase, a program report or a reset would
        // each fail this check.
        for (const auto& r : o.sim.device->received()) EXPECT_EQ(r[1], CMD_QUERY) << "only the query";
        EXPECT_EQ(o.state(), QM_DEVICE_UNTOUCHED);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeUpdateRefused, ::testing::ValuesIn(kWholeRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// --- One sequence ------------------------------------------------------------------------

TEST(UpdateLoaded, SendsWhatTheWholeUpdateSendsAfterItsLoad) {
    // Two separate devices, one for each way of updating, so their received lists can be compared
    // whole.
    Opened whole(uniquePath()), stepwise(uniquePath());
    qm_update_options ready = QM_INIT(qm_update_options);
    ASSERT_EQ(qm_update(whole.session, exampleFile().path().c_str(), &ready, nullptr), QM_OK)
        << qm_last_error(whole.session);
    ASSERT_EQ(stepwise.queryAndLoad(), QM_OK);
    ASSERT_EQ(qm_update_loaded(stepwise.session, &ready), QM_OK) << qm_last_error(stepwise.session);
    // Compares every report byte for byte and in order, including the query at the start. An extra
    // query or a different packet split in qm_update_loaded would show here.
    EXPECT_EQ(whole.sim.device->received(), stepwise.sim.device->received());
    EXPECT_EQ(stepwise.state(), QM_DEVICE_RESET);
    EXPECT_EQ(stepwise.sim.device->received().back()[1], CMD_RESET);
}

// NULL options and QM_INIT give the same waits; QM_WAITS_FIXED those of the
// contract library (for the whole update also the 7500 ms before the query).
struct Waits {
    const char* name;
    // True runs qm_update, which does its own query and load; false runs qm_update_loaded after
    // both have been done.
    bool whole;
    int options;  // 0: NULL, 1: QM_INIT, 2: QM_INIT with QM_WAITS_FIXED, 3: a struct of zeros
    // The least simulated time the call must take, in microseconds.
    std::uint64_t waitedUs;
};

// The fixed waits come to 17.5 s for the whole update and to 10 s once loaded, the difference
// being the 7.5 s before the query. A zeroed struct selects the fixed waits, whereas NULL and
// QM_INIT select none, so zeros and NULL are not interchangeable.
const Waits kWaits[] = {
    {"update_null", true, 0, 0},
    {"update_init", true, 1, 0},
    {"update_fixed", true, 2, 17'500'000},
    {"update_zeros_as_a_1_0_program_built_them", true, 3, 17'500'000},
    {"loaded_null", false, 0, 0},
    {"loaded_init", false, 1, 0},
    {"loaded_fixed", false, 2, 10'000'000},
};

class UpdateWaits : public ::testing::TestWithParam<Waits> {};

TEST_P(UpdateWaits, AreThoseTheOptionsAskFor) {
    const Waits& c = GetParam();
    Opened o(uniquePath());
    // Done before the clock is read, so the time of the query and load is not counted against
    // qm_update_loaded.
    if (!c.whole) {
        ASSERT_EQ(o.queryAndLoad(), QM_OK);
    }
    qm_update_options options = QM_INIT(qm_update_options);
    if (c.options == 2) options.waits = QM_WAITS_FIXED;
    if (c.options == 3) {
        std::memset(&options, 0, sizeof options);
        // The memset has also cleared the size that QM_INIT filled in, so it is set again; the
        // other fields stay zero.
        options.struct_size = sizeof options;
    }
    const qm_update_options* given = c.options == 0 ? nullptr : &options;
    const std::uint64_t start = o.sim.system->nowUs();
    const qm_status st = c.whole ? qm_update(o.session, exampleFile().path().c_str(), given, nullptr)
                                 : qm_update_loaded(o.session, given);
    ASSERT_EQ(st, QM_OK) << qm_last_error(o.session);
    const std::uint64_t spent = o.sim.system->nowUs() - start;
    EXPECT_GE(spent, c.waitedUs);
    // Leaves under one second for all other work: update_fixed passes from 17,500,000 up to
    // 18,499,999 microseconds.
    EXPECT_LT(spent, c.waitedUs + 1'000'000) << "no wait beyond those";
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateWaits, ::testing::ValuesIn(kWaits),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(UpdateLoaded, AConfigurationLeftOutByTheLoadIsNeitherProgrammedNorAddressed) {
    // The default simulated device: program memory at 0x400 and the
    // configuration region 3:0xF80000:0xC.
    Opened o(uniquePath());
    ASSERT_EQ(o.queryAndLoad(QM_HEX_LEAVE_OUT_UNVERIFIED), QM_OK) << qm_last_error(o.session);
    ASSERT_EQ(qm_update_loaded(o.session, nullptr), QM_OK) << qm_last_error(o.session);
    const sim::BootloaderModel& model = o.sim.device->model();
    // Model addresses count bytes, two to each device address: the region runs from 0x1F00000 up
    // to, but not including, 0x1F00018, which is 24 bytes.
    const std::uint64_t configFirst = 0xF80000ull * 2, configEnd = configFirst + 0xC * 2;
    std::size_t programReports = 0;
    for (const auto& r : o.sim.device->received()) {
        if (r[1] != CMD_PROGRAM && r[1] != CMD_PROGRAM_END) continue;
        ++programReports;
        // The address is little-endian in bytes 2 to 5 and counts device addresses, not bytes,
        // hence the comparison with 0xF80000. The top byte is widened first because a uint8_t
        // promotes to int, and a value of 0x80 or more shifted by 24 would reach the sign bit.
        const std::uint32_t at = r[2] | (r[3] << 8) | (r[4] << 16) | (std::uint32_t{r[5]} << 24);
        EXPECT_LT(at, 0xF80000u) << "a report addresses the configuration region";
    }
    // Without this the loop above would also pass if no program report had been sent.
    EXPECT_GT(programReports, 0u);
    for (std::uint64_t b = configFirst; b < configEnd; ++b)
        EXPECT_EQ(model.readByte(b), model.blankValue(b)) << "byte address " << b << " was erased and never written";
    // The rest of the file is on the device.
    for (const auto& [at, bytes] : example::firmwareFor(example::defaultDevice())) {
        // Blocks that start in the configuration region were left out by the load, so only the
        // blocks before it are expected on the device.
        if (at >= configFirst) continue;
        for (std::size_t k = 0; k < bytes.size(); ++k) ASSERT_EQ(model.readByte(at + k), bytes[k]) << at + k;
    }
}

// --- Devices that cannot be reached -------------------------------------------------------

// A device whose identity cannot be read, or one of whose channels will not
// open, is not opened: the caller learns which, and nothing is sent.
TEST(OpenRefused, NamesWhatCouldNotBeDone) {
    const struct {
        const char* keys;
        qm_status status;
        const char* says;
    } cases[] = {
        {"identity=unreadable", QM_ERR_IDENTITY, "identity of the device at"},
        {"refuse-channel=write", QM_ERR_OPEN, "write channel"},
        {"refuse-channel=read", QM_ERR_OPEN, "read channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string path = uniquePath(c.keys);
        // Starts as a non-null value, so the null check below proves that qm_open cleared the
        // handle on failure instead of leaving it alone.
        qm_session* session = reinterpret_cast<qm_session*>(1);
        char error[256] = "";
        EXPECT_EQ(qm_open(path.c_str(), &session, error, sizeof error), c.status) << error;
        EXPECT_EQ(session, nullptr);
        EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
        EXPECT_TRUE(inside(path).device->received().empty());
    }
}

// A device that falls silent before the erase is never erased: the query or
// the configuration region's read fails, and the device stays untouched.
TEST(SilentDevice, BeforeTheEraseIsLeftUntouchedByEveryPath) {
    // With no answers the query itself fails. With one, the query uses it up, the region read gets
    // none, and a whole update on the same session then fails too. The status checked at the end
    // is the query's in the first case and the update's in the second.
    for (const std::size_t answers : {0u, 1u}) {
        SCOPED_TRACE(answers);
        Opened o(uniquePath("answers=" + std::to_string(answers)));
        qm_status st = qm_query(o.session, nullptr);
        if (answers == 1) {
            EXPECT_EQ(st, QM_OK);
            st = qm_read_region(o.session, 1);
            EXPECT_EQ(st, QM_ERR_NO_ANSWER) << qm_last_error(o.session);
            EXPECT_NE(std::string(qm_last_error(o.session)).find("region 1"), std::string::npos);
            st = qm_update(o.session, exampleFile().path().c_str(), nullptr, nullptr);
        }
        EXPECT_EQ(st, QM_ERR_READ) << qm_last_error(o.session);
        EXPECT_EQ(commands(*o.sim.device, CMD_ERASE), 0u);
        EXPECT_EQ(o.state(), QM_DEVICE_UNTOUCHED);
    }
}

// --- A device removed mid-update -------------------------------------------------------------

// A transfer fails with the code a system gives for a removal (Windows gives
// several) or for anything else; whether it is told as an unplug is found by
// looking whether the device is still listed, not from the code alone.
TEST(Removal, IsFoundByLookingWhateverTheCode) {
    constexpr std::uint32_t kGenFailure = 31, kNoSuchDevice = 433, kNotConnected = 1167, kFileNotFound = 2;
    // Codes 31 and 433 appear with the device both listed and gone, and only the listing changes
    // the expected status. Code 2 does not speak of a removal at all and still counts as one when
    // the device is gone.
    const struct {
        std::uint32_t code;
        bool listed;
        qm_status status;
    } cases[] = {
        {kGenFailure, false, QM_ERR_UNPLUGGED},  {kNoSuchDevice, false, QM_ERR_UNPLUGGED},
        {kNotConnected, false, QM_ERR_UNPLUGGED}, {kFileNotFound, false, QM_ERR_UNPLUGGED},
        {kGenFailure, true, QM_ERR_WRITE},        {kNoSuchDevice, true, QM_ERR_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.listed ? ", still listed" : ", no longer listed"));
        Opened o(uniquePath());
        if (!c.listed) o.sim.system->interfaces.clear();  // gone from the listing; its channels still open
        // The count depends on the order of writes in the update. If a write is added or removed
        // before the first program report, this number has to follow, or the failure strikes at
        // another step and the erased state expected below no longer holds.
        o.sim.system->faults.failWriteNumber = 4;          // query, erase, ready query, first program report
        o.sim.system->faults.failWriteCode = c.code;
        EXPECT_EQ(qm_update(o.session, exampleFile().path().c_str(), nullptr, nullptr), c.status);
        const std::string said = qm_last_error(o.session);
        EXPECT_EQ(said.find("the device was unplugged or reset") != std::string::npos, !c.listed) << said;
        const std::string number = "error " + std::to_string(c.code);
        EXPECT_NE(said.find(number), std::string::npos) << said;
        // The first and last occurrence are the same position only if the number appears once.
        EXPECT_EQ(said.find(number), said.rfind(number)) << "the code is shown once: " << said;
        EXPECT_EQ(o.state(), QM_DEVICE_ERASED);
        EXPECT_EQ(commands(*o.sim.device, CMD_RESET), 0u);
    }
}

// --- Sentences that match the call ---------------------------------------------------------

TEST(WaitReady, SpeaksOfAnEraseOnlyAfterOne) {
    struct Case {
        const char* name;
        bool erase;
        qm_status status;
    } cases[] = {{"after_the_sessions_erase", true, QM_ERR_NOT_READY}, {"without_an_erase", false, QM_ERR_NOT_READY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(uniquePath());
        ASSERT_EQ(qm_query(o.session, nullptr), QM_OK);
        if (c.erase) {
            ASSERT_EQ(qm_erase(o.session), QM_OK);
        }
        // Set after the query and the erase, so those run normally and only the wait goes
        // unanswered.
        o.sim.device->behaviour.answerLimit = 1;  // the map query's answer only
        EXPECT_EQ(qm_wait_ready(o.session, 2000), c.status);
        const std::string said = qm_last_error(o.session);
        EXPECT_NE(said.find("2000 ms"), std::string::npos) << said;
        // Both cases fail with the same status, so the sentence is what tells them apart: it may
        // mention an erase only if this session did one.
        EXPECT_EQ(said.find("erase") != std::string::npos, c.erase) << said;
    }
}

}  // namespace
}  // namespace qm
