// The session API as a host program sees it, over simulated devices reached by
// sim: paths (their simulated systems looked at from inside where the test
// needs the wire or the device's memory).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "example_device.h"
#include "hex_writer.h"
#include "host/simulated.h"
#include "image/hex_loader.h"
#include "quillmere/session.h"
#include "quillmere/version.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using test::commands;
using test::inside;

// A simulated device stays reachable by its name after a session on it has closed, so a test that
// reused another's name would meet the memory and the wire log that test left. `keys` describes
// the device in the KEY=VALUE&KEY=VALUE form of a sim: path; with no keys the test gets the
// default device.
std::string uniquePath(const std::string& keys = "") { return test::uniqueSimPath("api", keys); }

// The example firmware of the default simulated device, as a file.
const test::TempFile& exampleFile() {
    // Made on the first call and kept until the process ends, so the tests share one file and a
    // path taken from it stays valid through a test.
    static const test::TempFile file(example::exampleHexText());
    return file;
}

// `content` maps a byte address to the run of bytes that starts there. Bytes outside those runs
// are not looked at, so a test that cares about blank memory checks it itself. The addresses are
// byte addresses: on a device with two bytes per address they are twice the device address. A
// failed ASSERT leaves this helper, not the test that called it.
void expectDeviceHolds(const sim::SimDevice& device, const hex::Content& content) {
    for (const auto& [at, bytes] : content)
        for (std::size_t k = 0; k < bytes.size(); ++k)
            ASSERT_EQ(device.model().readByte(at + k), bytes[k]) << "byte address " << at + k;
}

// Owns one session for the length of a test and closes it in the destructor, which also runs when
// an ASSERT ended the test early. qm_close() accepts null, so a test that opened nothing is fine.
// A test that closes the session itself must set the pointer back to null, or it would be closed
// twice.
class Api : public ::testing::Test {
protected:
    ~Api() override { qm_close(session); }

    // Opens `path`; the test fails when it does not open.
    void open(const std::string& path) {
        // The text shows in the failure message if qm_open() fails without writing a reason.
        char error[256] = "unset";
        // On failure this returns from open() alone: the test is marked as failed, but its body
        // goes on after the call.
        ASSERT_EQ(qm_open(path.c_str(), &session, error, sizeof error), QM_OK) << error;
        ASSERT_NE(session, nullptr);
    }
    qm_session* session = nullptr;
};

TEST(ApiBasics, VersionAndStatusNames) {
    // Major, minor and patch are packed into one number with 8 bits each for minor and patch:
    // 1.2.3 would be 0x010203. That keeps versions comparable as plain integers while minor and
    // patch stay below 256.
    EXPECT_EQ(qm_version(), (unsigned{QUILLMERE_VERSION_MAJOR} << 16) | (unsigned{QUILLMERE_VERSION_MINOR} << 8) |
                                unsigned{QUILLMERE_VERSION_PATCH});
    EXPECT_STREQ(qm_status_name(QM_OK), "QM_OK");
    EXPECT_STREQ(qm_status_name(QM_ERR_DEVICE_CHANGED), "QM_ERR_DEVICE_CHANGED");
    // A number that is no status still yields a printable name, so a host can put the result into
    // a message without a check for null.
    EXPECT_STREQ(qm_status_name(999), "QM_ERR_UNKNOWN");
    // A null session is reported as an invalid argument by the calls that return a status, and the
    // two calls that release something simply return.
    EXPECT_EQ(qm_last_error_detail(nullptr, nullptr), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qm_update(nullptr, "x.hex", nullptr, nullptr), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qm_cancel(nullptr), QM_ERR_INVALID_ARGUMENT);
    qm_close(nullptr);
    qm_device_list_free(nullptr);
}

// --- sim: paths ---------------------------------------------------------------------------

struct BadPath {
    // One path that must be refused, with a fragment of the expected reason. A path refused for a
    // different reason therefore fails the test as well.
    const char* path;
    const char* says;  // part of the sentence
};

class BadSimPath : public ::testing::TestWithParam<BadPath> {};

TEST_P(BadSimPath, IsRefusedWithItsReasonInTheCallersBuffer) {
    // A value that is neither null nor a real session: the check for null below passes only if the
    // failing qm_open() has written the pointer itself.
    qm_session* session = reinterpret_cast<qm_session*>(1);
    char error[200];
    EXPECT_EQ(qm_open(GetParam().path, &session, error, sizeof error), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
    EXPECT_NE(std::string(error).find(GetParam().says), std::string::npos) << error;
}

// The rows break the grammar at different depths: the name, the KEY=VALUE form, the key, and the
// value of a known key. For instance region=1:0x400 has two of the three parts TYPE:ADDRESS:SIZE,
// and family=two is not a number.
INSTANTIATE_TEST_SUITE_P(Grammar, BadSimPath,
                         ::testing::Values(BadPath{"sim:", "NAME is"}, BadPath{"sim:a b", "NAME is"},
                                           BadPath{"sim:x?family", "not KEY=VALUE"},
                                           BadPath{"sim:x?family=two", "bad family"},
                                           BadPath{"sim:x?region=1:0x400", "TYPE:ADDRESS:SIZE"},
                                           BadPath{"sim:x?pacing=usb-high-speed", "pacing is"},
                                           BadPath{"sim:x?colour=blue", "unknown key 'colour'"},
                                           BadPath{"sim:x?clock=fast", "clock is"},
                                           BadPath{"sim:x?answers=some", "bad answers"},
                                           BadPath{"sim:x?identity=hidden", "identity is readable or unreadable"},
                                           BadPath{"sim:x?refuse-channel=both", "refuse-channel is read or write"}));

TEST(ApiSimulated, ErrorBufferIsCutAtAWholeCharacterAndAlwaysEnded) {
    qm_session* session = nullptr;
    char error[8];
    // Leaves no zero byte in the buffer, so the length measured below can be less than 8 only if
    // the call has put an end inside the buffer. The name in the path is made of two-byte UTF-8
    // characters, and the sentence about it does not fit in 8 bytes.
    std::memset(error, 'x', sizeof error);
    EXPECT_EQ(qm_open("sim:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", &session, error, sizeof error), QM_ERR_INVALID_ARGUMENT);
    EXPECT_LT(std::strlen(error), sizeof error);
    EXPECT_EQ(qm_open("sim:?", &session, nullptr, 0), QM_ERR_INVALID_ARGUMENT) << "a null buffer is allowed";
}

TEST_F(Api, TheSameNameReachesTheSameDeviceAndOtherKeysAreRefused) {
    const std::string path = uniquePath("family=1&packet=58&region=1:0x100000:0x400");
    // The region starts at 0x100000, where the example file has no data. The update below
    // therefore ends with nothing to program, which shows that the keys of this path, not the
    // defaults, shaped the device.
    open(path);
    ASSERT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_NOTHING_TO_PROGRAM)
        << qm_last_error(session);

    // The bare name states no keys, so it reaches the device made above instead of being compared
    // with its keys.
    const std::string name = path.substr(0, path.find('?'));
    hex::Content firmware;
    firmware[0x100100] = {1, 2, 3, 4};
    const test::TempFile file(hex::write(firmware));
    qm_session* second = nullptr;
    char error[200];
    ASSERT_EQ(qm_open(name.c_str(), &second, error, sizeof error), QM_OK) << error;
    ASSERT_EQ(qm_update(second, file.path().c_str(), nullptr, nullptr), QM_OK) << qm_last_error(second);
    qm_close(second);
    // The first session sees what the second programmed.
    ASSERT_EQ(qm_query(session, nullptr), QM_OK);
    // Fills the first session's image from the device. The first session has not loaded the second
    // file, so the bytes found below can have come only through the device they share.
    ASSERT_EQ(qm_read(session), QM_OK);
    const std::uint8_t* image = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(qm_get_image(session, 0, &image, &size), QM_OK);
    ASSERT_EQ(size, 0x400u);
    // The image starts at the region's first address, so the bytes at 0x100100 are at offset
    // 0x100100 - 0x100000 = 0x100. The size of 0x400 checked above fits one byte per address.
    EXPECT_EQ(std::vector<std::uint8_t>(image + 0x100, image + 0x104), (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Naming other keys for a device that exists is an error: the device is neither changed nor
    // replaced by a second one of that name.
    EXPECT_EQ(qm_open((name + "?family=2").c_str(), &second, error, sizeof error), QM_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(error).find("exists with other keys"), std::string::npos) << error;
}

TEST(ApiSimulated, ListingIncludesTheDeclaredDevicesWithTheirIdentity) {
    const std::string path = uniquePath("serial=SN-1&port=2-3.1");
    char error[200];
    ASSERT_EQ(qm_declare_simulated_device(path.c_str(), error, sizeof error), QM_OK) << error;
    ASSERT_EQ(qm_declare_simulated_device(path.c_str(), error, sizeof error), QM_OK) << "declaring again is nothing";
    qm_device_list* list = nullptr;
    ASSERT_EQ(qm_list_devices(QM_LIST_SIMULATED, &list, error, sizeof error), QM_OK) << error;
    const std::string name = path.substr(0, path.find('?'));
    const qm_device_info* found = nullptr;
    // Devices declared by other tests of this process may be in the list too, so the entry is
    // looked up by name, and no number of entries is expected. The listed path is the name without
    // its keys.
    for (std::size_t i = 0; i < qm_device_list_count(list); ++i)
        if (name == qm_device_list_item(list, i)->path) found = qm_device_list_item(list, i);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->serial_number, "SN-1");
    EXPECT_STREQ(found->port_path, "2-3.1");
    EXPECT_EQ(found->vendor_id, 0x04D8);
    EXPECT_EQ(found->product_id, 0x003C);
    EXPECT_EQ(found->simulated, 1);
    // The index just past the end gives null, so a caller may also walk the list until it meets
    // null.
    EXPECT_EQ(qm_device_list_item(list, qm_device_list_count(list)), nullptr);
    // `found` points into the list and must not be used after this.
    qm_device_list_free(list);

    // Attached devices: this machine may have none, but listing works.
    ASSERT_EQ(qm_list_devices(QM_LIST_ATTACHED, &list, error, sizeof error), QM_OK) << error;
    // What is plugged into the machine is unknown, so the loop may run zero times; it checks that
    // no simulated device slips into a listing of attached ones.
    for (std::size_t i = 0; i < qm_device_list_count(list); ++i) EXPECT_EQ(qm_device_list_item(list, i)->simulated, 0);
    qm_device_list_free(list);
}

TEST(ApiSimulated, OpeningANodeThatIsNoBootloaderFails) {
    qm_session* session = nullptr;
    char error[200];
    // A path without the sim: prefix is taken as a device node of the system. A missing node is
    // reported as not found, unlike a malformed sim: path, which is an invalid argument.
    EXPECT_EQ(qm_open("/dev/null-no-such-device", &session, error, sizeof error), QM_ERR_NOT_FOUND);
    EXPECT_NE(std::string(error).find("no bootloader device is attached at /dev/null-no-such-device"),
              std::string::npos)
        << error;
}

// --- The whole update ------------------------------------------------------------------

TEST_F(Api, UpdateWithReadyWaitsProgramsVerifiesAndResets) {
    const std::string path = uniquePath();
    open(path);
    const host::SimulatedDevice sim = inside(path);
    std::vector<std::pair<qm_stage, bool>> seen;  // stage, finished
    // The callback keeps a report only when the stage or its finished state differs from the last
    // one kept. Reports of 0, 10 and 40 out of 40 thus become two entries, unfinished and
    // finished, and the expected list does not depend on how often a stage reports. The lambda
    // captures nothing, as it has to convert to a C function pointer; `seen` reaches it through
    // the context.
    qm_set_progress(session, [](void* context, qm_stage stage, uint64_t done, uint64_t total) {
        auto& out = *static_cast<std::vector<std::pair<qm_stage, bool>>*>(context);
        const bool finished = done == total;
        if (out.empty() || out.back() != std::make_pair(stage, finished)) out.emplace_back(stage, finished);
    }, &seen);

    qm_hex_report report = QM_INIT(qm_hex_report);
    // Time is read from the simulated system, so the bound below measures the waits the library
    // asked for and not the speed of the machine that runs the test.
    const std::uint64_t startUs = sim.system->nowUs();
    ASSERT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, &report), QM_OK) << qm_last_error(session);
    // A call that succeeds leaves an empty error text behind.
    EXPECT_STREQ(qm_last_error(session), "");
    expectDeviceHolds(*sim.device, example::firmwareFor(example::defaultDevice()));
    EXPECT_EQ(report.error, QM_HEX_OK);
    // The terms add up to 5136 bytes, the data of the example firmware that falls inside the
    // device's regions.
    EXPECT_EQ(report.bytes_placed, 512u + 3000 + 1200 + 400 + 24);
    EXPECT_LT(sim.system->nowUs() - startUs, 1'000'000u) << "no fixed waits";
    EXPECT_EQ(commands(*sim.device, CMD_ERASE), 1u);
    EXPECT_TRUE(sim.device->received().back()[1] == CMD_RESET) << "the reset comes last";
    qm_device_state state;
    ASSERT_EQ(qm_get_device_state(session, &state), QM_OK);
    EXPECT_EQ(state, QM_DEVICE_RESET);

    using S = std::pair<qm_stage, bool>;
    // The order is part of the contract: the wait comes between the erase and the first packet,
    // and the reset follows a finished verify. Each stage appears as a pair, so a stage that never
    // reported its start or its end would change the list.
    const std::vector<S> stages = {{QM_STAGE_QUERY, false},  {QM_STAGE_QUERY, true},    {QM_STAGE_ERASE, false},
                                   {QM_STAGE_ERASE, true},   {QM_STAGE_WAIT, false},    {QM_STAGE_WAIT, true},
                                   {QM_STAGE_PROGRAM, false}, {QM_STAGE_PROGRAM, true}, {QM_STAGE_VERIFY, false},
                                   {QM_STAGE_VERIFY, true},  {QM_STAGE_RESET, false},   {QM_STAGE_RESET, true}};
    EXPECT_EQ(seen, stages);
}

TEST_F(Api, UpdateWithFixedWaitsTakesTheContractsWaits) {
    const std::string path = uniquePath();
    open(path);
    const host::SimulatedDevice sim = inside(path);
    qm_update_options fixed = QM_INIT(qm_update_options);
    fixed.waits = QM_WAITS_FIXED;
    const std::uint64_t startUs = sim.system->nowUs();
    ASSERT_EQ(qm_update(session, exampleFile().path().c_str(), &fixed, nullptr), QM_OK) << qm_last_error(session);
    const std::uint64_t spent = sim.system->nowUs() - startUs;
    // The same update took less than 1 s of simulated time with ready waits. The range leaves 1 s
    // for the transfers on top of the fixed waits, so a wait left out or taken twice by more than
    // that is noticed.
    EXPECT_GE(spent, 17'500'000u);
    EXPECT_LT(spent, 18'500'000u);
    expectDeviceHolds(*sim.device, example::firmwareFor(example::defaultDevice()));
}

// A device busy after its erase for 0, 3, 7 and 12 s: writes wait for it and
// fail after 5 s; the query is written again only when a write failed.
class BusyAfterErase : public Api, public ::testing::WithParamInterface<unsigned> {};

TEST_P(BusyAfterErase, ReadyWaitsTakeAsLongAsTheDeviceNeeds) {
    // With writes that fail after 5 s, 0 and 3000 ms are covered by the first write of the query,
    // 7000 ms needs a second one, and 12000 ms a third, the earlier ones having failed at about 5
    // and 10 s.
    const unsigned busyMs = GetParam();
    const std::string path = uniquePath("busy-after-erase=" + std::to_string(busyMs) + "&pacing=usb-full-speed");
    open(path);
    const host::SimulatedDevice sim = inside(path);
    ASSERT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << qm_last_error(session);
    expectDeviceHolds(*sim.device, example::firmwareFor(example::defaultDevice()));

    // After the erase the device received one query (failed writes never
    // reached it), answered once, and the program packets came after.
    const auto& log = sim.device->wireLog();
    // The log holds both directions, so the direction is tested before the command: byte 1 of an
    // answer could equal the erase command as well.
    const auto erase = std::find_if(log.begin(), log.end(), [](const sim::WireEntry& e) {
        return e.direction == sim::Direction::ToDevice && e.bytes[1] == CMD_ERASE;
    });
    // Checked before stepping on, since std::next() of the end iterator is undefined.
    ASSERT_NE(erase, log.end());
    const auto next = std::next(erase);
    ASSERT_NE(next, log.end());
    EXPECT_EQ(next->bytes[1], CMD_QUERY);
    // The query must arrive when the device is done and within 10 ms of it. For 7000 ms that is
    // from 7,000,000 to just under 7,010,000 us after the erase, so a library that merely slept
    // for a longer fixed time would fail.
    EXPECT_GE(next->timeUs - erase->timeUs, std::uint64_t{busyMs} * 1000) << "taken when the device was done";
    EXPECT_LT(next->timeUs - erase->timeUs, std::uint64_t{busyMs} * 1000 + 10'000);
    EXPECT_EQ(commands(*sim.device, CMD_QUERY), 2u) << "the map query and the one after the erase";
    // The answer follows the query directly in the log, so no further query and no program packet
    // was received before the device had answered.
    EXPECT_EQ(std::next(next)->direction, sim::Direction::FromDevice);
}

INSTANTIATE_TEST_SUITE_P(Seconds, BusyAfterErase, ::testing::Values(0u, 3000u, 7000u, 12000u));

TEST_F(Api, ADeviceBusyBeyondTheBoundEndsTheUpdateWithoutAReset) {
    // Busy for 40 s, longer than the 30 s that a ready wait lasts when the caller gives no
    // options.
    const std::string path = uniquePath("busy-after-erase=40000");
    open(path);
    const host::SimulatedDevice sim = inside(path);
    const std::uint64_t startUs = sim.system->nowUs();
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_NOT_READY);
    // The message names the bound that ran out, so a user can tell a slow device from a lost one.
    EXPECT_NE(std::string(qm_last_error(session)).find("30000 ms"), std::string::npos) << qm_last_error(session);
    const std::uint64_t spent = sim.system->nowUs() - startUs;
    EXPECT_GE(spent, 30'000'000u);
    EXPECT_LT(spent, 31'000'000u);
    EXPECT_EQ(commands(*sim.device, CMD_RESET), 0u) << "the device stays in its bootloader";
    qm_device_state state;
    qm_get_device_state(session, &state);
    // The state tells the host that the old firmware is gone although the call failed. Without a
    // reset the bootloader keeps running and the update can be repeated.
    EXPECT_EQ(state, QM_DEVICE_ERASED);

    // Once the device is done, the same update succeeds.
    sim.device->timing.busyAfterEraseUs = 0;
    sim.system->sleep(10'000);
    // The update starts from the beginning and erases again, which is why the busy time was set to
    // 0 above: another 40 s would run into the same 30 s bound.
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << qm_last_error(session);
}

TEST_F(Api, NeitherAFailedVerifyAfterTheEraseNorABadFileBeforeItSendsAReset) {
    const std::string path = uniquePath();
    open(path);
    const host::SimulatedDevice sim = inside(path);
    // Changes an answer after the device has built it, so the memory itself is right and the
    // read-back wrong. Flipping a bit makes the byte differ whatever its value was, where a fixed
    // value might happen to match.
    sim.device->behaviour.rewriteAnswers = [](const sim::Report& in, std::vector<sim::Report>& out) {
        // Report byte 62: payload index 53 of a 56-byte answer, a byte of firmware.
        if (in[1] == CMD_READ_DATA && !out.empty()) out[0][62] ^= 0x10;
    };
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_VERIFY);
    EXPECT_EQ(commands(*sim.device, CMD_RESET), 0u);
    qm_device_state state;
    qm_get_device_state(session, &state);
    EXPECT_EQ(state, QM_DEVICE_VERIFY_FAILED);
    qm_error_detail detail = QM_INIT(qm_error_detail);
    ASSERT_EQ(qm_last_error_detail(session, &detail), QM_OK);
    EXPECT_EQ(detail.status, QM_ERR_VERIFY);
    EXPECT_GT(detail.at, 0u) << "the differing device address";

    sim.device->behaviour.rewriteAnswers = nullptr;
    // The bytes of this record, 04 00 00 00 01 02 03 04, add up to 0x0E, so the right checksum is
    // 0x100 - 0x0E = 0xF2. The F0 in its place makes the first line fail.
    const test::TempFile bad(":0400000001020304F0\r\n");
    qm_hex_report report = QM_INIT(qm_hex_report);
    EXPECT_EQ(qm_update(session, bad.path().c_str(), nullptr, &report), QM_ERR_HEX_FILE);
    EXPECT_EQ(report.error, QM_HEX_BAD_CHECKSUM);
    EXPECT_EQ(report.error_line, 1u);
    ASSERT_EQ(qm_last_error_detail(session, &detail), QM_OK);
    // `at` has no fixed meaning: after the failed verify it was a device address, and here it is a
    // line of the file. The reader has to look at the kind of failure before using it.
    EXPECT_EQ(detail.code_space, QM_CODE_HEX_FILE);
    EXPECT_EQ(detail.at, 1u);
    // Still the one erase of the first update. The file is checked before anything destructive is
    // sent, so a bad file costs the device nothing.
    EXPECT_EQ(commands(*sim.device, CMD_ERASE), 1u) << "nothing erased for a bad file";
    EXPECT_EQ(commands(*sim.device, CMD_RESET), 0u) << "nothing sent for a bad file";
}

TEST_F(Api, AnAnswerAfterTheEraseThatDescribesAnotherMapStopsTheUpdate) {
    // The query answer: packet size at byte 2, family at 3, 9-byte regions
    // from byte 4 (type, address, size), the list ended by type 0xFF.
    const struct {
        // Each row changes one field of the answer and leaves the rest as the device gave it. The
        // second region starts at byte 4 + 9 = 13: its type is at 13 and its address at 14 to 17,
        // so r[4 + 9 + 3] is an address byte. Writing 0xFF at 13 ends the list after one region.
        const char* name;
        void (*change)(sim::Report&);
    } cases[] = {
        {"another packet size", [](sim::Report& r) { r[2] = 58; }},
        {"fewer regions", [](sim::Report& r) { r[4 + 9] = 0xFF; }},
        {"a region of another size", [](sim::Report& r) { r[4 + 5] ^= 1; }},
        {"a region of another type", [](sim::Report& r) { r[4] = 2; }},
        {"a region at another address", [](sim::Report& r) { r[4 + 1] ^= 0x10; }},
        {"the second region at another address", [](sim::Report& r) { r[4 + 9 + 3] ^= 1; }},
        {"another bytes per address (family 1)", [](sim::Report& r) { r[3] = 1; }},
        {"another bytes per address (family 3)", [](sim::Report& r) { r[3] = 3; }},
        {"an unknown family (bytes per address 0)", [](sim::Report& r) { r[3] = 0; }},
        {"another unknown family", [](sim::Report& r) { r[3] = 7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the session of the previous round, or does nothing in the first one. The pointer
        // is cleared at once, so a failing open() below cannot lead the fixture to close the old
        // session again.
        qm_close(session);
        session = nullptr;
        const std::string path = uniquePath();
        open(path);
        const host::SimulatedDevice sim = inside(path);
        int queries = 0;
        sim.device->behaviour.rewriteAnswers = [&queries, &c](const sim::Report& in, std::vector<sim::Report>& out) {
            // The first query must pass unchanged, as it gives the map that the later answer is
            // compared with. The count goes up only for queries, because the command is tested
            // first.
            if (in[1] == CMD_QUERY && ++queries == 2) c.change(out[0]);  // the answer after the erase
        };
        EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_MAP_CHANGED);
        // The erase has already happened by then, so the update has to stop before the first
        // packet: addresses worked out from the old map may be wrong for what now answers.
        EXPECT_EQ(commands(*sim.device, CMD_PROGRAM), 0u);
        EXPECT_EQ(commands(*sim.device, CMD_RESET), 0u);
        sim.device->behaviour.rewriteAnswers = nullptr;  // it refers to this iteration's locals
    }
}

TEST_F(Api, NoAnswerOfTheWaitAfterTheEraseIsLeftForTheReadBack) {
    const std::string path = uniquePath("pacing=usb-full-speed");
    open(path);
    const host::SimulatedDevice sim = inside(path);
    // The device answers the query after the erase twice (answer 1: the first
    // is the memory map's query); the second answer must not reach the verify.
    sim.device->behaviour.duplicateAnswers = {1};
    // Were the extra answer left waiting, the verify could take it for the reply to its first read
    // and compare a memory map with firmware. Success shows that it was dropped.
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << qm_last_error(session);
    expectDeviceHolds(*sim.device, example::firmwareFor(example::defaultDevice()));
}

// --- Step by step ---------------------------------------------------------------------

TEST_F(Api, StepsNeedAQueryFirstAndKeepTheDeviceState) {
    const std::string path = uniquePath();
    open(path);
    // Without a query the session has no memory map, and both programming and loading a file
    // depend on one. The message tells the caller which step is missing.
    EXPECT_EQ(qm_program(session), QM_ERR_WRONG_STATE);
    EXPECT_NE(std::string(qm_last_error(session)).find("query it first"), std::string::npos);
    EXPECT_EQ(qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_WRONG_STATE);

    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK) << qm_last_error(session);
    EXPECT_EQ(map.bytes_per_address, 2);
    EXPECT_EQ(map.bytes_per_packet, 56);
    ASSERT_EQ(map.region_count, 2u);
    EXPECT_EQ(map.regions[0].address, 0x400u);
    // Sizes count device addresses, not bytes: with two bytes per address, 0x5400 addresses hold
    // 0xA800 bytes.
    EXPECT_EQ(map.regions[0].size, 0x5400u);
    EXPECT_EQ(map.regions[1].type, QM_REGION_UNVERIFIED);

    qm_device_state state;
    // Reads the state anew at each use, so the checks below follow the session through its steps
    // instead of comparing an old copy.
    const auto stateIs = [&](qm_device_state want) {
        qm_get_device_state(session, &state);
        return state == want;
    };
    EXPECT_TRUE(stateIs(QM_DEVICE_UNTOUCHED));
    ASSERT_EQ(qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    ASSERT_EQ(qm_erase(session), QM_OK);
    EXPECT_TRUE(stateIs(QM_DEVICE_ERASED));
    ASSERT_EQ(qm_wait_ready(session, 0), QM_OK) << qm_last_error(session);
    ASSERT_EQ(qm_program(session), QM_OK);
    EXPECT_TRUE(stateIs(QM_DEVICE_PROGRAMMED));
    ASSERT_EQ(qm_verify(session), QM_OK);
    EXPECT_TRUE(stateIs(QM_DEVICE_VERIFIED));

    // Saved as HEX, read by the loader into a fresh map: the device's memory.
    const std::string saved = exampleFile().path() + ".saved.hex";
    ASSERT_EQ(qm_save_hex(session, saved.c_str()), QM_OK) << qm_last_error(session);
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[200];
    ASSERT_EQ(qm_check_hex(saved.c_str(), &map, nullptr, &report, error, sizeof error), QM_OK) << error;
    // No byte was dropped, so whatever the saved file holds lies inside the regions the device
    // reported.
    EXPECT_EQ(report.bytes_dropped, 0u);
    MemoryMap check;
    ASSERT_TRUE(check.resetMemoryMap());
    // The map is built by hand from the values the query returned and shares no memory with the
    // session, so the bytes compared below can only have come from the saved file. The fields are
    // set before the regions are rebuilt, and the file is loaded after that.
    check.bytesPerAddress = 2;
    check.bytesPerPacket = 56;
    check.memoryRegionsDetected = 2;
    for (int i = 0; i < 2; ++i) {
        check.memoryRegions[i].type = map.regions[i].type;
        check.memoryRegions[i].address = map.regions[i].address;
        check.memoryRegions[i].size = map.regions[i].size;
    }
    check.rebuildMemoryRegions();
    HexLoadReport loaded;
    ASSERT_TRUE(openHexFile(check, saved.c_str(), loaded, true));
    const host::SimulatedDevice sim = inside(path);
    for (std::uint8_t i = 0; i < 2; ++i) {
        const std::uint8_t* image = check.getMemoryRegion(i);
        // The size is doubled because it counts addresses of two bytes. Both regions are compared
        // in full, also the one marked as unverified.
        EXPECT_EQ(std::vector<std::uint8_t>(image, image + map.regions[i].size * 2), sim.device->model().regionBytes(i));
    }
#if !defined(_WIN32)
    // srec_cat (Debian's srecord) reads the saved file as the device holds its
    // program memory; blank bytes are left out of the file, so it fills them.
    const std::string bin = saved + ".bin";
    // HEX files use byte addresses, so the region from 0x400 with 0x5400 addresses becomes 0xA800
    // bytes from 0x800.
    const std::uint32_t first = map.regions[0].address * 2, bytes = map.regions[0].size * 2;
    char command[512];
    // srec_cat applies its filters from left to right: the data is cut to the region, moved down
    // to start at 0, and then filled. The fill range therefore counts from 0 and not from the
    // region's address, and the output is exactly as long as the region.
    std::snprintf(command, sizeof command,
                  "srec_cat '%s' -intel -crop 0x%X 0x%X -offset -0x%X -fill 0xFF 0 0x%X -o '%s' -binary 2>/dev/null",
                  saved.c_str(), first, first + bytes, first, bytes, bin.c_str());
    // A machine without srec_cat fails here, as the shell then returns a status other than 0.
    ASSERT_EQ(std::system(command), 0) << command;
    std::ifstream in(bin, std::ios::binary);
    const std::vector<std::uint8_t> decoded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<std::uint8_t> memory = sim.device->model().regionBytes(0);
    // Has to hold before the loop, which uses one index for both vectors.
    ASSERT_EQ(decoded.size(), memory.size());
    for (std::size_t k = 0; k < memory.size(); ++k) {
        // The test goes by byte address, so `first` is added to the index. With first = 0x800, the
        // first byte skipped is 0x803, of the form 4n + 3.
        if (qm::isFillerByte(2, std::uint64_t{first} + k)) continue;  // read as 0x00 on the device, left out as blank
        ASSERT_EQ(decoded[k], memory[k]) << "byte " << k;
    }
    std::remove(bin.c_str());
#endif
    std::remove(saved.c_str());
    // The folder does not exist, so the file cannot be created; this is reported apart from faults
    // of the device or of an input file.
    EXPECT_EQ(qm_save_hex(session, "/nonexistent-folder/out.hex"), QM_ERR_OUTPUT_FILE);

    ASSERT_EQ(qm_reset(session), QM_OK);
    EXPECT_EQ(inside(path).device->received().back()[1], CMD_RESET);
}

// With two bytes per address the device does not store the high byte of an
// odd address (byte addresses 4n + 3). Which image byte that is depends on the
// device address, not on the offset in the region's image: for a region that
// starts at an odd address it is image offset 1, 5, ...
struct TwoByteUnitCase {
    // A region of four addresses, placed at an odd or an even start and filled wholly or in part,
    // so that a rule based on image offsets and one based on device addresses give different
    // results in some rows.
    const char* name;
    std::uint32_t start;  // first address unit of the only region
    bool sparse;          // the file gives only a few bytes
};
void PrintTo(const TwoByteUnitCase& c, std::ostream* os) { *os << c.name; }
class TwoByteUnits : public Api, public ::testing::WithParamInterface<TwoByteUnitCase> {};

TEST_P(TwoByteUnits, ProgrammingVerifyAndSavingAgreeOnTheUnstoredByte) {
    const TwoByteUnitCase& c = GetParam();
    // Four addresses of two bytes make 8 bytes, which fit one packet of 8.
    const std::string path = uniquePath("family=2&packet=8&region=1:" + std::to_string(c.start) + ":4");
    const std::uint32_t first = c.start * 2;  // 8 bytes from here
    hex::Content firmware;
    if (c.sparse) {
        // Neither byte is one the device leaves unstored: from 0x202 they are at 0x202 and 0x206,
        // from 0x200 at 0x200 and 0x204. The firmware can therefore be compared with the memory as
        // it stands.
        firmware[first] = {0x11};
        firmware[first + 4] = {0x55};
    } else {
        std::vector<std::uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        // For first = 0x202 this clears offsets 1 and 5 (0x203 and 0x207), for first = 0x200
        // offsets 3 and 7. With other values in the file, expectDeviceHolds() would fail on bytes
        // the device cannot keep.
        for (std::uint32_t k = 0; k < 8; ++k)
            if ((first + k) % 4 == 3) bytes[k] = 0x00;  // as the device reads it back
        firmware[first] = bytes;
    }
    const test::TempFile file(hex::write(firmware));
    open(path);
    qm_update_options options = QM_INIT(qm_update_options);
    options.waits = QM_WAITS_READY;
    ASSERT_EQ(qm_update(session, file.path().c_str(), &options, nullptr), QM_OK) << qm_last_error(session);
    const host::SimulatedDevice sim = inside(path);
    expectDeviceHolds(*sim.device, firmware);
    for (std::uint32_t k = 0; k < 8; ++k) {  // what the file does not give stays blank
        // With the full file there is no blank byte to check, so the loop skips all eight. With
        // the sparse one, six remain: the unstored ones read as 0x00 and the others as erased,
        // 0xFF.
        if (!c.sparse || k == 0 || k == 4) continue;
        EXPECT_EQ(sim.device->model().readByte(first + k), (first + k) % 4 == 3 ? 0x00 : 0xFF) << k;
    }

    // A file that differs from the device in one stored byte fails the verify
    // (the byte at 4n + 1, which an offset rule takes for the unstored one when
    // the region starts at an odd address); one that differs only in an
    // unstored byte passes.
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    // A start of 0x202 gives stored = 0x205 and unstored = 0x203; a start of 0x200 gives 0x201 and
    // 0x203. In the odd case the two are at offsets 3 and 1, the reverse of the even case.
    const std::uint32_t stored = (first % 4 == 0) ? first + 1 : first + 3;     // byte address 4n + 1
    const std::uint32_t unstored = (first % 4 == 0) ? first + 3 : first + 1;   // byte address 4n + 3
    hex::Content differs = firmware, fillerOnly = firmware;
    // Derived from what the device holds now, so the file is sure to differ there.
    differs[stored] = {static_cast<std::uint8_t>(sim.device->model().readByte(stored) ^ 0x5A)};
    fillerOnly[unstored] = {0x99};
    const test::TempFile differsFile(hex::write(differs)), fillerOnlyFile(hex::write(fillerOnly));
    ASSERT_EQ(qm_load_hex(session, differsFile.path().c_str(), nullptr, nullptr), QM_OK);
    EXPECT_EQ(qm_verify(session), QM_ERR_VERIFY);
    // The message gives a device address, hence the halving: byte 0x205 is reported as address
    // 0x102, and byte 0x201 as 0x100.
    EXPECT_NE(std::string(qm_last_error(session)).find("device address " + hexNumber(stored / 2)), std::string::npos)
        << qm_last_error(session);
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    ASSERT_EQ(qm_load_hex(session, fillerOnlyFile.path().c_str(), nullptr, nullptr), QM_OK);
    // The file has 0x99 where the device reads back 0x00. Counting that as a difference would make
    // correct firmware fail, as the device cannot store the byte.
    EXPECT_EQ(qm_verify(session), QM_OK) << qm_last_error(session);

    // Read back and saved: every stored byte is in the file.
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    ASSERT_EQ(qm_read(session), QM_OK);
    const std::string saved = file.path() + ".saved.hex";
    ASSERT_EQ(qm_save_hex(session, saved.c_str()), QM_OK) << qm_last_error(session);
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    ASSERT_EQ(qm_load_hex(session, saved.c_str(), nullptr, nullptr), QM_OK);
    // Changes the memory behind the session's back, after the saved file has been loaded. The
    // verify has to notice, which it would not if saving and loading had lost track of this byte
    // or treated it as unstored.
    sim.device->model().writeByte(stored, static_cast<std::uint8_t>(sim.device->model().readByte(stored) ^ 1));
    EXPECT_EQ(qm_verify(session), QM_ERR_VERIFY) << "the saved file lacks byte " << hexNumber(stored);
    std::remove(saved.c_str());
}

INSTANTIATE_TEST_SUITE_P(RegionStart, TwoByteUnits,
                         ::testing::Values(TwoByteUnitCase{"OddStartFullFile", 0x101, false},
                                           TwoByteUnitCase{"OddStartSparseFile", 0x101, true},
                                           TwoByteUnitCase{"EvenStartFullFile", 0x100, false},
                                           TwoByteUnitCase{"EvenStartSparseFile", 0x100, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Verify and read report their progress inside a region, at least every 1 %
// of the stage, so that a large device does not look hung.
TEST_F(Api, VerifyAndReadReportProgressAtLeastEveryPercent) {
    open(uniquePath());
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    // Collects the reports of one stage at a time; the loop below assigns a new value in place, so
    // the address given to qm_set_progress() stays right for both stages.
    struct Seen {
        qm_stage stage;
        std::vector<std::uint64_t> done;
        std::uint64_t total = 0;
    } seen{QM_STAGE_VERIFY, {}, 0};
    qm_set_progress(
        session,
        [](void* context, qm_stage stage, uint64_t done, uint64_t total) {
            auto* s = static_cast<Seen*>(context);
            // Reports of other stages are left out, since their counts and totals would break the
            // comparison of neighbouring entries.
            if (stage != s->stage) return;
            s->done.push_back(done);
            s->total = total;
        },
        &seen);
    for (const qm_stage stage : {QM_STAGE_VERIFY, QM_STAGE_READ}) {
        seen = Seen{stage, {}, 0};
        ASSERT_EQ(stage == QM_STAGE_VERIFY ? qm_verify(session) : qm_read(session), QM_OK) << qm_last_error(session);
        // The first region alone has 0x5400 * 2 = 43008 bytes. A total this large makes the limit
        // of 1 % span several packets, so the check on the steps means something.
        ASSERT_GT(seen.total, 40000u);
        ASSERT_GE(seen.done.size(), 50u) << "stage " << stage;  // per region, the region alone was one report
        EXPECT_EQ(seen.done.front(), 0u);
        EXPECT_EQ(seen.done.back(), seen.total);
        for (std::size_t k = 1; k < seen.done.size(); ++k) {
            EXPECT_GE(seen.done[k], seen.done[k - 1]);
            // A report can come only after a whole packet, so a step may pass 1 % by up to one
            // packet. With a total of 50,000 and 56 bytes per packet the limit would be 500 + 56 =
            // 556.
            EXPECT_LE(seen.done[k] - seen.done[k - 1], seen.total / 100 + map.bytes_per_packet) << "report " << k;
        }
    }
}

TEST(ApiCheck, AHexFileIsCheckedAgainstAMemoryMapWithoutAnyDevice) {
    // Filled in by hand, as a host would do from a stored description of a device. The region
    // covers 0x800 up to, but not including, 0xC00.
    qm_memory_map map = QM_INIT(qm_memory_map);
    map.bytes_per_address = 1;
    map.bytes_per_packet = 58;
    map.region_count = 1;
    map.regions[0] = {1, 0x800, 0x400};
    hex::Content inside;
    inside[0x900] = {1, 2, 3};
    inside[0x2000] = {9, 9};  // outside every region: dropped
    const test::TempFile good(hex::write(inside));
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[200];
    ASSERT_EQ(qm_check_hex(good.path().c_str(), &map, nullptr, &report, error, sizeof error), QM_OK) << error;
    EXPECT_EQ(report.bytes_placed, 3u);
    EXPECT_EQ(report.bytes_dropped, 2u);
    EXPECT_EQ(report.end_of_file_record, 1);
    EXPECT_EQ(report.conflicting_data, 0);
    ASSERT_EQ(report.placed_range_count, 1u);
    EXPECT_EQ(report.placed[0].first, 0x900u);
    // The end of a range is the address after its last byte: three bytes from 0x900 end at 0x903.
    EXPECT_EQ(report.placed[0].end, 0x903u);
    ASSERT_EQ(report.dropped_range_count, 1u);
    EXPECT_EQ(report.dropped[0].first, 0x2000u);
    EXPECT_EQ(report.dropped[0].end, 0x2002u);

    const test::TempFile malformed(":020000040000FA\n0400000011223344FF\n");
    EXPECT_EQ(qm_check_hex(malformed.path().c_str(), &map, nullptr, &report, error, sizeof error), QM_ERR_HEX_FILE);
    EXPECT_EQ(report.error, QM_HEX_NO_COLON);
    EXPECT_EQ(report.error_line, 2u);
    EXPECT_NE(std::string(error).find("line 2"), std::string::npos) << error;

    hex::Content elsewhere;
    // The file is well formed, but none of its data falls inside the region. Dropping some bytes,
    // as above, is accepted and reported; dropping all of them is an error.
    elsewhere[0x100000] = {1};
    const test::TempFile other(hex::write(elsewhere));
    EXPECT_EQ(qm_check_hex(other.path().c_str(), &map, nullptr, &report, error, sizeof error), QM_ERR_NOTHING_TO_PROGRAM);

    map.bytes_per_packet = 0;
    EXPECT_EQ(qm_check_hex(good.path().c_str(), &map, nullptr, &report, error, sizeof error), QM_ERR_UNUSABLE_DEVICE);
    map.region_count = 7;
    // The packet size is still 0 from the check before, so this result also shows that a bad
    // region count is refused ahead of an unusable packet size.
    EXPECT_EQ(qm_check_hex(good.path().c_str(), &map, nullptr, &report, error, sizeof error), QM_ERR_INVALID_ARGUMENT);
}

// --- Opening, identity, cancelling -----------------------------------------------------------

TEST(ApiOpen, ANodeThatRefusesAccessJustAfterItAppearedIsTriedAgainForTwoSeconds) {
    const std::string soon = uniquePath("access-denied=1500");
    qm_session* session = nullptr;
    char error[200];
    ASSERT_EQ(qm_open(soon.c_str(), &session, error, sizeof error), QM_OK) << error;
    // The session opens only once the refusals have ended, at 1.5 s on the clock of the simulated
    // system.
    EXPECT_GE(inside(soon).system->nowUs(), 1'500'000u);
    qm_close(session);

    const std::string late = uniquePath("access-denied=3000");
    EXPECT_EQ(qm_open(late.c_str(), &session, error, sizeof error), QM_ERR_OPEN);
    EXPECT_NE(std::string(error).find("Access is denied"), std::string::npos) << error;
    const std::uint64_t gaveUpAt = inside(late).system->nowUs();
    EXPECT_GE(gaveUpAt, 2'000'000u);
    // The extra 0.2 s leaves room for the last attempt and the pause before it. A library that
    // kept trying would have succeeded at 3 s instead of failing.
    EXPECT_LT(gaveUpAt, 2'200'000u) << "tried again only while the node is new";
}

TEST_F(Api, ASwappedDeviceEndsTheCallAndGetsNothing) {
    const std::string path = uniquePath("serial=FIRST");
    open(path);
    ASSERT_EQ(qm_query(session, nullptr), QM_OK);
    const host::SimulatedDevice sim = inside(path);
    // Another bootloader is behind the same path now.
    auto other = sim.system->attach(sim.path, example::defaultDevice());
    // Both devices are built from the same default description, so the serial number set here is
    // what tells them apart.
    other->identity.serialNumber = "SECOND";
    EXPECT_EQ(qm_erase(session), QM_ERR_DEVICE_CHANGED);
    EXPECT_NE(std::string(qm_last_error(session)).find("SECOND"), std::string::npos) << qm_last_error(session);
    // The change is noticed before anything is written: the new device has not received so much as
    // a query, let alone the erase that was asked for.
    EXPECT_TRUE(other->received().empty());
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_DEVICE_CHANGED);
    EXPECT_TRUE(other->received().empty()) << "not even a reset";
    // The session's own device back behind the path: it goes on.
    sim.system->attach(sim.path, example::defaultDevice())->identity.serialNumber = "FIRST";
    // This is a new simulated device with the old serial number, so the session knows its device
    // by identity, and the earlier refusals have not made the session unusable.
    EXPECT_EQ(qm_query(session, nullptr), QM_OK) << qm_last_error(session);
}

TEST_F(Api, CancelEndsTheRunningCallAtTheNextReportAndIsCleared) {
    const std::string path = uniquePath();
    open(path);
    // Cancelled from the progress callback, as another thread or a signal would.
    struct Context {
        qm_session* session;
        int programReports = 0;
    } context{session};
    qm_set_progress(session, [](void* c, qm_stage stage, uint64_t, uint64_t) {
        auto& ctx = *static_cast<Context*>(c);
        // Counts only reports of the program stage, so the request falls in the middle of
        // programming, after the erase. The comparison is with exactly 20, so it is made once.
        if (stage == QM_STAGE_PROGRAM && ++ctx.programReports == 20) qm_cancel(ctx.session);
    }, &context);
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_CANCELLED);
    qm_device_state state;
    qm_get_device_state(session, &state);
    // Some packets have been written and others not, which is why the device gets no reset: it
    // would leave the bootloader with incomplete firmware.
    EXPECT_EQ(state, QM_DEVICE_PARTLY_PROGRAMMED);
    EXPECT_EQ(commands(*inside(path).device, CMD_RESET), 0u);

    // With the callback gone, only a request left over from the first update could end the second
    // one.
    qm_set_progress(session, nullptr, nullptr);
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << "the request was cleared";

    // A request made between calls ends the next call at its first report.
    qm_cancel(session);
    // One request ends one call: this query uses it up, and the same query right after it passes.
    EXPECT_EQ(qm_query(session, nullptr), QM_ERR_CANCELLED);
    EXPECT_EQ(qm_query(session, nullptr), QM_OK);
}

}  // namespace
}  // namespace qm
