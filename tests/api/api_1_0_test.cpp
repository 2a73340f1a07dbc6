// The 1.0 rules of the session API: structs that carry their size, flags and
// enumerations a caller passes, opening by a match, the identity, one region
// read or verified, HEX text from memory, the log callback, the one meaning of
// a file, the device state from what reached the device, a repeated answer,
// and cancelling each long call.

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "example_device.h"
#include "hex_writer.h"
#include "host/contract.h"
#include "host/simulated.h"
#include "host/steps.h"
#include "host/struct_rules.h"
#include "quillmere.h"
#include "quillmere/session.h"
#include "support/sim_fixture.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using test::commands;
using test::inside;

// The keys go behind the '?' of the path and set up the simulated device, such as its serial or
// its port; nameOf() cuts them off again.
std::string uniquePath(const std::string& keys = "") { return test::uniqueSimPath("v1-", keys); }

// The library reports a device by its path without the keys, so comparisons with info.path use
// this form. Without a '?' find() gives npos and the whole path is returned.
std::string nameOf(const std::string& path) { return path.substr(0, path.find('?')); }

// Built on first use and then kept, so data() and size() taken from two calls of this function
// belong to the same string.
const std::string& exampleText() {
    static const std::string text = example::exampleHexText();
    return text;
}
// The static keeps the file on disk after its first use, so the tests that pass its path to the
// library share one file.
const test::TempFile& exampleFile() {
    static const test::TempFile file(exampleText());
    return file;
}
// The same text without its end-of-file record (a download cut at a line end).
std::string withoutEndRecord(std::string text) {
    // Without an end record the expectation fails, but it does not stop: npos then makes substr()
    // return the text whole.
    const std::size_t at = text.rfind(":00000001FF");
    EXPECT_NE(at, std::string::npos);
    return text.substr(0, at);
}

// Each test gets its own fixture object and so its own session. The destructor closes it even when
// an assertion has ended the test early; session is still null there if no open succeeded.
class V1 : public ::testing::Test {
protected:
    ~V1() override { qm_close(session); }
    // ASSERT_EQ ends open() alone, not the test that called it. The buffer starts as "unset", so a
    // failure that wrote no sentence can be told from one that did.
    void open(const std::string& path) {
        char error[256] = "unset";
        ASSERT_EQ(qm_open(path.c_str(), &session, error, sizeof error), QM_OK) << error;
    }
    void openQueried(const std::string& path) {
        open(path);
        ASSERT_EQ(qm_query(session, nullptr), QM_OK) << qm_last_error(session);
    }
    qm_device_state state() const {
        qm_device_state s = QM_DEVICE_UNTOUCHED;
        qm_get_device_state(session, &s);
        return s;
    }
    // Returns a copy, so the text can still be compared after later calls on the session.
    std::string error() const { return qm_last_error(session); }
    qm_session* session = nullptr;
};

// --- struct_size ----------------------------------------------------------------------------

// A caller's struct whose struct_size is `delta` bytes off the struct's 1.0
// size. Bytes it has beyond what this library knows hold `beyond`; bytes
// after the struct_size (not the caller's struct) hold 0xAB, which the library
// must neither read as part of the struct nor write.
template <typename T>
struct Sized {
    // delta is added as a signed int, so -4 gives a size below 1.0's. While T has its 1.0 size,
    // delta 24 makes the first 24 bytes of tail part of the struct and leaves 8 bytes of 0xAB;
    // with -4 or 0 all 32 are 0xAB. With 0x100000 struct_size claims far more than this object
    // owns, so the library has to refuse it before it reads that far.
    Sized(int delta, std::uint8_t beyond)
        : size(static_cast<std::uint32_t>(static_cast<int>(host::SizedStruct<T>::firstSize) + delta)) {
        std::memset(&value, 0, sizeof value);
        for (std::size_t i = 0; i < sizeof tail; ++i) tail[i] = sizeof(T) + i < size ? beyond : 0xAB;
        value.struct_size = size;
    }
    // The bytes past sizeof(T) as the caller left them.
    bool restIntact(std::uint8_t beyond) const {
        // Repeats the constructor's rule byte by byte, so the two conditions must change together.
        for (std::size_t i = 0; i < sizeof tail; ++i)
            if (tail[i] != (sizeof(T) + i < size ? beyond : 0xAB)) return false;
        return true;
    }
    // Kept apart from value.struct_size, which the library could overwrite, so restIntact() still
    // knows the size that was handed in.
    const std::uint32_t size;
    // The struct as the caller's memory holds it, then the bytes that follow.
    struct {
        T value;
        std::uint8_t tail[32];
    } memory{};
    // value and tail refer into this object's own memory. A copy would still refer to the memory
    // of its source, so outcome() takes a Sized by reference.
    T& value = memory.value;
    std::uint8_t (&tail)[32] = memory.tail;
};

// Addresses count 2 bytes each: the region runs from 0x400 up to 0x5800, which is byte 0x800 up to
// 0xB000, and a packet of 56 bytes holds 28 addresses.
qm_memory_map oneRegionMap() {
    qm_memory_map map = QM_INIT(qm_memory_map);
    map.bytes_per_address = 2;
    map.bytes_per_packet = 56;
    map.region_count = 1;
    map.regions[0] = {1, 0x400, 0x5400};
    return map;
}

// The outcome of one call with a struct of a given size.
struct SizedCall {
    qm_status status = QM_OK;
    bool restIntact = true;  // nothing written past sizeof(T), the caller's bytes beyond kept
    bool served = true;      // the fields the library knows were read or filled
    std::string sentence;    // the call's error sentence, where the call leaves one
};

// One row is one call together with the struct under test. call builds a Sized from delta and
// beyond, makes the call and reports through outcome(); from handedIn the test knows what a set
// byte beyond the known fields must lead to.
struct SizeCase {
    const char* name;
    const char* structName;
    bool handedIn;  // the library reads the struct (else it fills it)
    std::function<SizedCall(qm_session*, int delta, std::uint8_t beyond)> call;
};
// GoogleTest finds this function through the argument's namespace and prints the name instead of
// the raw bytes of the row.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
class StructSize : public V1, public ::testing::WithParamInterface<SizeCase> {};

// served counts only when the call succeeded. A refused call need not have filled anything, so it
// passes as served and the test judges its status instead.
template <typename T>
SizedCall outcome(qm_status status, const Sized<T>& sized, std::uint8_t beyond, bool served, std::string sentence) {
    return SizedCall{status, sized.restIntact(beyond), status != QM_OK || served, std::move(sentence)};
}

// The calls go in this order: too small, absurdly large, exact, larger with zeros, larger with a
// set byte. The two refusals come first, so on rows that use the session the served calls also
// show that a refusal leaves it usable.
TEST_P(StructSize, OneZeroSizeIsServedSmallerAndUnknownSetFieldsAreRefused) {
    const SizeCase& c = GetParam();
    openQueried(uniquePath("serial=SIZE"));
    const auto names = [&](const SizedCall& r, const char* what) {
        if (r.sentence.empty()) return;  // calls on a const session leave no sentence
        EXPECT_NE(r.sentence.find(c.structName), std::string::npos) << what << ": " << r.sentence;
        EXPECT_NE(r.sentence.find(what), std::string::npos) << r.sentence;
    };
    SizedCall r = c.call(session, -4, 0);
    EXPECT_EQ(r.status, QM_ERR_INVALID_ARGUMENT) << "smaller than 1.0";
    names(r, "release 1.0");
    r = c.call(session, 0x100000, 0);
    EXPECT_EQ(r.status, QM_ERR_INVALID_ARGUMENT) << "a struct_size beyond any struct's is not read";
    names(r, "beyond any struct");

    r = c.call(session, 0, 0);
    EXPECT_EQ(r.status, QM_OK) << r.sentence;
    EXPECT_TRUE(r.served);
    EXPECT_TRUE(r.restIntact) << "written past the caller's struct_size";

    r = c.call(session, 24, 0);
    EXPECT_EQ(r.status, QM_OK) << "larger, the bytes beyond zero: " << r.sentence;
    EXPECT_TRUE(r.served);
    EXPECT_TRUE(r.restIntact) << "written past what the library knows";

    // The size is the same as before, but the unknown bytes now hold 0x5A. In a struct the library
    // reads they could be a request that it would silently ignore, so it refuses. In a struct it
    // fills they mean nothing to it, so the call succeeds and leaves them alone.
    r = c.call(session, 24, 0x5A);
    if (c.handedIn) {
        EXPECT_EQ(r.status, QM_ERR_INVALID_ARGUMENT) << "a field the library does not know is set";
        names(r, "is not zero");
    } else {
        EXPECT_EQ(r.status, QM_OK) << "what the caller keeps beyond a struct it gets filled is its own";
        EXPECT_TRUE(r.served);
        EXPECT_TRUE(r.restIntact) << "the caller's bytes beyond were overwritten";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StructSize,
    ::testing::Values(
        SizeCase{"query_map", "qm_memory_map", false,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_memory_map> m(d, beyond);
                     const qm_status st = qm_query(s, &m.value);
                     // The simulated device has two regions when its path names none, so a count
                     // of 2 shows that the map was filled.
                     return outcome(st, m, beyond, m.value.region_count == 2, qm_last_error(s));
                 }},
        SizeCase{"load_options", "qm_load_options", true,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_load_options> o(d, beyond);
                     const qm_status st =
                         qm_load_hex_memory(s, exampleText().data(), exampleText().size(), &o.value, nullptr);
                     return outcome(st, o, beyond, true, qm_last_error(s));
                 }},
        SizeCase{"load_report", "qm_hex_report", false,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_hex_report> r(d, beyond);
                     const qm_status st = qm_load_hex(s, exampleFile().path().c_str(), nullptr, &r.value);
                     return outcome(st, r, beyond, r.value.bytes_placed > 0 && r.value.input_bytes > 0,
                                    qm_last_error(s));
                 }},
        SizeCase{"check_map", "qm_memory_map", true,
                 [](qm_session*, int d, std::uint8_t beyond) {
                     Sized<qm_memory_map> m(d, beyond);
                     const qm_memory_map good = oneRegionMap();
                     // The first 4 bytes hold the struct_size under test, so the copy of the valid
                     // map starts behind them. Left at zero, the map would have no region to place
                     // the text in.
                     std::memcpy(reinterpret_cast<char*>(&m.value) + 4, reinterpret_cast<const char*>(&good) + 4,
                                 sizeof good - 4);
                     char error[512] = "";
                     const qm_status st = qm_check_hex_memory(exampleText().data(), exampleText().size(), &m.value,
                                                              nullptr, nullptr, error, sizeof error);
                     return outcome(st, m, beyond, true, error);
                 }},
        SizeCase{"check_options", "qm_load_options", true,
                 [](qm_session*, int d, std::uint8_t beyond) {
                     Sized<qm_load_options> o(d, beyond);
                     const qm_memory_map map = oneRegionMap();
                     char error[512] = "";
                     const qm_status st = qm_check_hex_memory(exampleText().data(), exampleText().size(), &map,
                                                              &o.value, nullptr, error, sizeof error);
                     return outcome(st, o, beyond, true, error);
                 }},
        SizeCase{"check_report", "qm_hex_report", false,
                 [](qm_session*, int d, std::uint8_t beyond) {
                     Sized<qm_hex_report> r(d, beyond);
                     const qm_memory_map map = oneRegionMap();
                     char error[512] = "";
                     const qm_status st =
                         qm_check_hex(exampleFile().path().c_str(), &map, nullptr, &r.value, error, sizeof error);
                     return outcome(st, r, beyond, r.value.bytes_placed > 0, error);
                 }},
        SizeCase{"update_options", "qm_update_options", true,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_update_options> o(d, beyond);
                     o.value.waits = QM_WAITS_READY;
                     const qm_status st =
                         qm_update_memory(s, exampleText().data(), exampleText().size(), &o.value, nullptr);
                     return outcome(st, o, beyond, true, qm_last_error(s));
                 }},
        SizeCase{"update_loaded_options", "qm_update_options", true,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_update_options> o(d, beyond);
                     o.value.waits = QM_WAITS_READY;
                     // qm_update_loaded() programs what an earlier load left in the session, so
                     // the load is repeated for each size. If it fails, QM_ERR_INTERNAL matches
                     // none of the statuses the test expects, and the row fails with the load's
                     // own sentence.
                     if (qm_load_hex_memory(s, exampleText().data(), exampleText().size(), nullptr, nullptr) != QM_OK)
                         return SizedCall{QM_ERR_INTERNAL, true, false, qm_last_error(s)};
                     const qm_status st = qm_update_loaded(s, &o.value);
                     return outcome(st, o, beyond, true, qm_last_error(s));
                 }},
        SizeCase{"update_report", "qm_hex_report", false,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_hex_report> r(d, beyond);
                     const qm_status st =
                         qm_update_memory(s, exampleText().data(), exampleText().size(), nullptr, &r.value);
                     return outcome(st, r, beyond, r.value.end_of_file_record == 1, qm_last_error(s));
                 }},
        SizeCase{"error_detail", "qm_error_detail", false,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     // One millisecond above the hour that qm_wait_ready() accepts is an argument
                     // error, which gives the detail a known status to report:
                     // QM_ERR_INVALID_ARGUMENT.
                     qm_wait_ready(s, 3'600'001);  // a failure to detail
                     Sized<qm_error_detail> e(d, beyond);
                     const qm_status st = qm_last_error_detail(s, &e.value);
                     return outcome(st, e, beyond, e.value.status == QM_ERR_INVALID_ARGUMENT, "");
                 }},
        SizeCase{"identity", "qm_device_info", false,
                 [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_device_info> i(d, beyond);
                     const qm_status st = qm_get_identity(s, &i.value);
                     // The serial is compared only after success, since a refused call may not
                     // have filled it. SIZE is what the test put into the path's keys.
                     return outcome(st, i, beyond, st == QM_OK && std::string(i.value.serial_number) == "SIZE", "");
                 }},
        SizeCase{"match", "qm_match", true, [](qm_session* s, int d, std::uint8_t beyond) {
                     Sized<qm_match> m(d, beyond);
                     // The row opens a second session on the device that s already has open, by
                     // matching the path that s reports for itself.
                     qm_device_info self = QM_INIT(qm_device_info);
                     qm_get_identity(s, &self);
                     m.value.flags = QM_LIST_SIMULATED;
                     m.value.path = self.path;
                     qm_session* other = nullptr;
                     char error[512] = "";
                     const qm_status st = qm_open_match(&m.value, &other, error, sizeof error);
                     // After a refusal other is still null, so qm_close() is called with null on
                     // those rounds.
                     qm_close(other);
                     return outcome(st, m, beyond, other != nullptr, error);
                 }}),
    [](const auto& row) { return std::string(row.param.name); });

// The rules for a struct that grew after its first release (none has yet:
// a stand-in with one field appended to a 1.0 of 8 bytes).
struct Grown {
    // Three fields of 4 bytes, 12 in all. The SizedStruct below puts the first release at 8 bytes,
    // so known belongs to that release and appended to a later one.
    std::uint32_t struct_size;
    std::uint32_t known;
    std::uint32_t appended;
};
}  // namespace
namespace host {
// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed for it and opened again afterwards.
template <>
struct SizedStruct<Grown> {
    // This name opens the refusal sentences that the tests look for, such as "Grown: struct_size 4
    // is smaller than 8".
    static constexpr const char* name = "Grown";
    static constexpr std::uint32_t firstSize = 8;
};
}  // namespace host
namespace {

// Follows one struct in both directions. takeIn() copies a caller's struct in: from size 8 it
// takes known = 7 and leaves appended at 0, although 0xFFFFFFFF follows in memory. giveOut()
// writes no further than the caller's size: known becomes 9, while the size 8 and the third word
// stay.
TEST(GrownStruct, AnOlderCallersStructIsServedAsItKnowsIt) {
    // The older caller owns 8 bytes; what follows is not its struct.
    std::uint32_t older[3] = {8, 7, 0xFFFFFFFF};
    Grown taken{};
    std::string why;
    ASSERT_TRUE(host::takeIn(reinterpret_cast<const Grown*>(older), taken, why)) << why;
    EXPECT_EQ(taken.known, 7u);
    EXPECT_EQ(taken.appended, 0u) << "the appended field takes its default, not the bytes after the caller's struct";

    host::giveOut(reinterpret_cast<Grown*>(older), Grown{12, 9, 5});
    EXPECT_EQ(older[0], 8u) << "the caller's struct_size stays";
    EXPECT_EQ(older[1], 9u);
    EXPECT_EQ(older[2], 0xFFFFFFFFu) << "written past the older caller's struct";

    // With the full 12 bytes the appended field is taken in, which shows that the 0 above came
    // from the caller's size and not from a field that is ignored.
    const Grown whole{12, 3, 4};
    ASSERT_TRUE(host::takeIn(&whole, taken, why)) << why;
    EXPECT_EQ(taken.appended, 4u);

    // Below the 8 bytes of the first release both directions refuse: takeIn() for a struct that is
    // read, and fillable() for one that is about to be filled.
    std::uint32_t smaller[2] = {4, 1};
    EXPECT_FALSE(host::takeIn(reinterpret_cast<const Grown*>(smaller), taken, why));
    EXPECT_NE(why.find("Grown: struct_size 4 is smaller than 8"), std::string::npos) << why;
    EXPECT_FALSE(host::fillable(reinterpret_cast<Grown*>(smaller), why));
}

TEST(GrownStruct, ANewerCallersFieldIsRefusedUnlessZero) {
    // A newer caller's struct: 12 bytes this library knows, 8 more it does not.
    std::uint8_t newer[20] = {};
    const std::uint32_t size = sizeof newer;
    std::memcpy(newer, &size, sizeof size);
    // Byte 4 is the lowest byte of known on a little-endian machine, so known reads as 1.
    newer[4] = 1;
    Grown taken{};
    std::string why;
    EXPECT_TRUE(host::takeIn(reinterpret_cast<const Grown*>(newer), taken, why)) << why;
    EXPECT_EQ(taken.known, 1u);
    // Bytes 12 and 19 are the first and the last of the 8 unknown ones, so a check that starts
    // late or stops early is caught. Each is set back to zero, which leaves one offending byte per
    // round for the sentence to name.
    for (const std::size_t at : {std::size_t{12}, std::size_t{19}}) {
        newer[at] = 0x01;
        EXPECT_FALSE(host::takeIn(reinterpret_cast<const Grown*>(newer), taken, why)) << at;
        EXPECT_NE(why.find("Grown: byte " + std::to_string(at) + " of its 20 is not zero"), std::string::npos) << why;
        newer[at] = 0;
    }
}

// --- Flags and enumerations a caller passes ------------------------------------------------------

TEST_F(V1, UnknownFlagsAndValuesOutsideAnEnumerationAreRefused) {
    openQueried(uniquePath());
    const std::string& t = exampleText();
    qm_load_options load = QM_INIT(qm_load_options);
    qm_update_options update = QM_INIT(qm_update_options);
    qm_match match = QM_INIT(qm_match);
    qm_device_list* list = nullptr;
    // memcpy puts the int into the field without a cast, because casting a value outside the
    // enumeration's range, such as -1, may have no defined result.
    const auto withWaits = [&](int waits) {
        qm_update_options o = QM_INIT(qm_update_options);
        std::memcpy(&o.waits, &waits, sizeof waits);  // as a C caller may store any int
        return qm_update_memory(session, t.data(), t.size(), &o, nullptr);
    };
    // The rows share load, update and match by reference and run in the order of the table. The
    // row with the ready bound therefore clears the load flag that an earlier row set, so that the
    // bound is all that is wrong. Mask 1 << 2 and region index 2 are the first values past the
    // device's two regions.
    const std::vector<std::pair<const char*, std::function<qm_status()>>> refused = {
        {"load flag 0x40", [&] { load.flags = 0x40; return qm_load_hex_memory(session, t.data(), t.size(), &load, nullptr); }},
        {"check flag 0x80000000",
         [&] {
             load.flags = 0x80000000u;
             const qm_memory_map map = oneRegionMap();
             return qm_check_hex_memory(t.data(), t.size(), &map, &load, nullptr, nullptr, 0);
         }},
        {"update load flag 0x40", [&] { update.load_flags = 0x40; return qm_update_memory(session, t.data(), t.size(), &update, nullptr); }},
        {"match flag 4", [&] { match.flags = 4; qm_session* s = nullptr; return qm_open_match(&match, &s, nullptr, 0); }},
        {"list flag 8", [&] { return qm_list_devices(8, &list, nullptr, 0); }},
        {"write flag 2", [&] { return qm_write_hex(session, "unused.hex", 0, 2); }},
        {"write mask beyond the map", [&] { return qm_write_hex(session, "unused.hex", 1u << 2, 0); }},
        {"region index 2", [&] { return qm_read_region(session, 2); }},
        {"waits 2", [&] { return withWaits(2); }},
        {"waits -1", [&] { return withWaits(-1); }},
        {"ready bound above an hour", [&] { update.load_flags = 0; update.ready_bound_ms = 3'600'001; return qm_update_memory(session, t.data(), t.size(), &update, nullptr); }},
        {"wait_ready bound above an hour", [&] { return qm_wait_ready(session, 3'600'001); }},
        {"log level 4", [&] { return qm_set_log(session, nullptr, nullptr, 4); }},
        {"log level -1", [&] { return qm_set_log(session, nullptr, nullptr, -1); }},
    };
    for (const auto& [what, call] : refused) EXPECT_EQ(call(), QM_ERR_INVALID_ARGUMENT) << what;
    EXPECT_EQ(list, nullptr);
    qm_device_state s;
    ASSERT_EQ(qm_get_device_state(session, &s), QM_OK);
    EXPECT_EQ(s, QM_DEVICE_UNTOUCHED) << "nothing refused reached the device";

    // Relies on the statuses being numbered from 0 without gaps and on QM_ERR_IDENTITY being the
    // last. A status appended after it has to take its place in both loops.
    for (int status = 0; status <= QM_ERR_IDENTITY; ++status)
        EXPECT_STRNE(qm_status_name(status), "QM_ERR_UNKNOWN") << status;
    EXPECT_STREQ(qm_status_name(QM_ERR_UNPLUGGED), "QM_ERR_UNPLUGGED");
    for (const int outside : {-1, QM_ERR_IDENTITY + 1, INT_MAX, INT_MIN})
        EXPECT_STREQ(qm_status_name(outside), "QM_ERR_UNKNOWN") << outside;
}

// --- Opening by a match, and the identity ---------------------------------------------------------

TEST(V1Match, OneDeviceIsOpenedNoneIsNotFoundAndSeveralAreRefusedWithTheCandidates) {
    // A match searches the simulated devices by serial, so the serials carry a stamp that keeps
    // them apart from those of other tests. stamp may appear in its own initializer because only
    // its address is taken, not its value.
    const std::string stamp = std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                              std::to_string(reinterpret_cast<std::uintptr_t>(&stamp) & 0xFFFF);
    // b and c share a serial and differ in their port, which makes the serial ambiguous. The port
    // of c holds an escape character that starts a terminal sequence, to see how an error sentence
    // shows it.
    const std::string a = uniquePath("serial=MATCH-A" + stamp + "&port=9-1"),
                      b = uniquePath("serial=TWIN" + stamp + "&port=9-2"),
                      c = uniquePath("serial=TWIN" + stamp + "&port=9-3\x1b[1m");
    for (const auto& p : {a, b, c}) ASSERT_EQ(qm_declare_simulated_device(p.c_str(), nullptr, 0), QM_OK) << p;
    // The rows below keep c_str() pointers into these strings, so the strings must outlive the
    // rows.
    const std::string serialA = "MATCH-A" + stamp, twin = "TWIN" + stamp;

    // A null serial or port, or an empty path, is a field that the match leaves open. The fields
    // that are given must hold together: the serial of a with the port of b finds nothing.
    struct Row {
        const char* name;
        const char* serial;
        const char* port;
        std::string path;
        qm_status expected;
        std::string opens;  // the device opened
    };
    const std::vector<Row> rows = {
        {"by serial", serialA.c_str(), nullptr, "", QM_OK, nameOf(a)},
        {"by port", nullptr, "9-2", "", QM_OK, nameOf(b)},
        {"by path", nullptr, nullptr, nameOf(c), QM_OK, nameOf(c)},
        {"serial and port", twin.c_str(), "9-2", "", QM_OK, nameOf(b)},
        {"serial and another's port", serialA.c_str(), "9-2", "", QM_ERR_NOT_FOUND, ""},
        {"no such serial", "NOBODY-HAS-THIS", nullptr, "", QM_ERR_NOT_FOUND, ""},
        {"ambiguous serial", twin.c_str(), nullptr, "", QM_ERR_AMBIGUOUS, ""},
    };
    for (const Row& row : rows) {
        qm_match match = QM_INIT(qm_match);
        match.flags = QM_LIST_SIMULATED;
        match.serial_number = row.serial;
        match.port_path = row.port;
        match.path = row.path.empty() ? nullptr : row.path.c_str();
        qm_session* session = nullptr;
        char error[512] = "";
        EXPECT_EQ(qm_open_match(&match, &session, error, sizeof error), row.expected) << row.name << ": " << error;
        if (row.expected == QM_OK) {
            qm_device_info info = QM_INIT(qm_device_info);
            ASSERT_EQ(qm_get_identity(session, &info), QM_OK);
            EXPECT_EQ(info.path, row.opens) << row.name;
            EXPECT_EQ(info.vendor_id, 0x04D8);
            EXPECT_EQ(info.product_id, 0x003C);
            EXPECT_EQ(info.simulated, 1);
        } else {
            EXPECT_EQ(session, nullptr);
        }
        // Both twins have to be named, or the caller could not tell which devices to choose
        // between. The escape character must appear in its written-out form and not once as the
        // raw byte.
        if (row.expected == QM_ERR_AMBIGUOUS) {
            const std::string text = error;
            EXPECT_NE(text.find(nameOf(b)), std::string::npos) << text;
            EXPECT_NE(text.find(nameOf(c)), std::string::npos) << text;
            EXPECT_NE(text.find("9-3\\x1B[1m"), std::string::npos) << "the port is escaped: " << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        }
        qm_close(session);
    }
}

TEST_F(V1, TheIdentityIsWhatTheSessionWasOpenedOn) {
    const std::string path = uniquePath("serial=ID-1&port=3-4.2");
    open(path);
    qm_device_info info = QM_INIT(qm_device_info);
    ASSERT_EQ(qm_get_identity(session, &info), QM_OK);
    EXPECT_EQ(std::string(info.path), nameOf(path));
    EXPECT_STREQ(info.serial_number, "ID-1");
    EXPECT_STREQ(info.port_path, "3-4.2");
    EXPECT_EQ(info.has_revision, 1);
    EXPECT_EQ(info.revision, 0x0001);
    EXPECT_EQ(info.struct_size, sizeof info);
    // The expected values above are those of the path's keys. An empty log of received reports
    // shows that they come from the opening and not from a request to the device.
    EXPECT_TRUE(inside(path).device->received().empty()) << "nothing is sent";
    EXPECT_EQ(qm_get_identity(nullptr, &info), QM_ERR_INVALID_ARGUMENT);
}

// --- One region ------------------------------------------------------------------------------------

TEST_F(V1, ARegionIsReadAndVerifiedWithOneRequestPerPacketOfItAlone) {
    const std::string path = uniquePath();
    openQueried(path);
    // The update puts the example firmware into the device, so the verify rows below compare a
    // device and an image that agree.
    ASSERT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << error();
    const host::SimulatedDevice sim = inside(path);
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK);

    struct Row {
        const char* name;
        std::function<qm_status()> call;
        std::uint32_t region;
    };
    // The rows depend on their order: the third loads the firmware image, and the fourth verifies
    // against that same load. The load itself must send nothing, as the loop below accepts read
    // requests alone.
    const std::vector<Row> rows = {
        {"read region 1 (configuration)", [&] { return qm_read_region(session, 1); }, 1},
        {"read region 0", [&] { return qm_read_region(session, 0); }, 0},
        {"verify region 1 (a type that qm_verify() leaves out)", [&] {
             return qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr) == QM_OK
                        ? qm_verify_region(session, 1) : QM_ERR_INTERNAL; }, 1},
        {"verify region 0", [&] { return qm_verify_region(session, 0); }, 0},
    };
    for (const Row& row : rows) {
        // Drops the requests of the rows before, so that the count below is of this row's requests
        // alone.
        sim.device->clearWireLog();
        ASSERT_EQ(row.call(), QM_OK) << row.name << ": " << error();
        const qm_region& r = map.regions[row.region];
        const std::uint32_t unitsPerPacket = map.bytes_per_packet / map.bytes_per_address;
        // Rounds up, so that a last packet used only in part is counted. With 28 addresses a
        // packet, a region of 0x5400 addresses needs 21504 / 28 = 768 requests, and one of 29
        // addresses would need 2.
        const std::size_t packets = (r.size + unitsPerPacket - 1) / unitsPerPacket;
        std::size_t reads = 0;
        for (const auto& report : sim.device->received()) {
            ASSERT_EQ(report[1], CMD_READ_DATA) << row.name << ": nothing but read requests";
            // The request holds the address from byte 2 on, lowest byte first: 00 04 00 00 is
            // 0x400. The top byte is widened before its shift, because 0x80 << 24 does not fit a
            // signed int.
            const std::uint32_t at = report[2] | (report[3] << 8) | (report[4] << 16) | (std::uint32_t{report[5]} << 24);
            EXPECT_GE(at, r.address) << row.name;
            EXPECT_LT(at, r.address + r.size) << row.name;
            ++reads;
        }
        EXPECT_EQ(reads, packets) << row.name;
    }
    // A difference in region 0 is found by its verify, not by region 1's.
    sim.device->model().writeByte(0x400 * 2 + 10, static_cast<std::uint8_t>(sim.device->model().readByte(0x400 * 2 + 10) ^ 1));
    // One bit of byte 0x400 * 2 + 10 = 0x80A has been flipped in the device. It lies in region 0,
    // so region 1 still verifies, and it is the failed verify of region 0 that sets the device
    // state.
    EXPECT_EQ(qm_verify_region(session, 1), QM_OK) << error();
    EXPECT_EQ(qm_verify_region(session, 0), QM_ERR_VERIFY);
    EXPECT_EQ(state(), QM_DEVICE_VERIFY_FAILED);
}

// --- HEX text in memory -------------------------------------------------------------------------------

TEST_F(V1, TextInMemoryLoadsAsTheSameFileDoes) {
    openQueried(uniquePath());
    hex::Content content = example::firmwareFor(example::defaultDevice());
    content[0x2000000] = {1, 2, 3};  // outside the device
    const std::string text = hex::write(content);
    const test::TempFile file(text);

    qm_hex_report fromFile = QM_INIT(qm_hex_report), fromMemory = QM_INIT(qm_hex_report);
    ASSERT_EQ(qm_load_hex(session, file.path().c_str(), nullptr, &fromFile), QM_OK) << error();
    // The pointer from qm_get_image() leads to bytes that the session holds, so they are copied
    // before the second load can replace them.
    std::vector<std::vector<std::uint8_t>> images;
    for (std::uint32_t i = 0; i < 2; ++i) {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(qm_get_image(session, i, &bytes, &size), QM_OK);
        images.emplace_back(bytes, bytes + size);
    }
    ASSERT_EQ(qm_load_hex_memory(session, text.data(), text.size(), nullptr, &fromMemory), QM_OK) << error();
    for (std::uint32_t i = 0; i < 2; ++i) {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(qm_get_image(session, i, &bytes, &size), QM_OK);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), images[i]) << "region " << i;
    }
    // Compares the whole structs, ranges and checksum included, so both have to start from the
    // same QM_INIT.
    EXPECT_EQ(std::memcmp(&fromFile, &fromMemory, sizeof fromFile), 0) << "the same report, field by field";
    // The 3 bytes at 0x2000000 make this count more than zero; otherwise the comparison above
    // would say nothing about dropped data.
    EXPECT_GT(fromFile.bytes_dropped, 0u);

    qm_hex_report checked = QM_INIT(qm_hex_report);
    const qm_memory_map map = oneRegionMap();
    char why[256];
    ASSERT_EQ(qm_check_hex_memory(text.data(), text.size(), &map, nullptr, &checked, why, sizeof why), QM_OK) << why;
    qm_hex_report checkedFile = QM_INIT(qm_hex_report);
    ASSERT_EQ(qm_check_hex(file.path().c_str(), &map, nullptr, &checkedFile, why, sizeof why), QM_OK) << why;
    EXPECT_EQ(std::memcmp(&checked, &checkedFile, sizeof checked), 0);

    // Null with a length is a wrong argument, while an empty text passes as an argument and is
    // then judged as a file.
    EXPECT_EQ(qm_load_hex_memory(session, nullptr, 5, nullptr, nullptr), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qm_load_hex_memory(session, "", 0, nullptr, nullptr), QM_ERR_HEX_FILE) << "no text, no end record";
}

// --- One meaning of a file -------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::string text;
    std::uint32_t flags;
    qm_status expected;
    // QM_HEX_OK goes with QM_OK even when the file has a finding, as long as no flag refuses it.
    qm_hex_error error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class Refusals : public V1, public ::testing::WithParamInterface<RefusalCase> {};

std::string withConflict() {
    hex::Content c = example::firmwareFor(example::defaultDevice());
    hex::Content again;
    // Writes the first address of the firmware a second time with all its bits inverted, so the
    // two values are sure to differ.
    again[c.begin()->first] = {static_cast<std::uint8_t>(c.begin()->second[0] ^ 0xFF)};
    std::string first = hex::write(c);
    // The end record of the first part has to go, or the second part would stand behind the end of
    // the file. The joined text keeps the end record that hex::write() gave the second part.
    first = first.substr(0, first.rfind(":00000001FF"));
    return first + hex::write(again);
}
std::string withOutside() {
    hex::Content c = example::firmwareFor(example::defaultDevice());
    // These two bytes lie beyond the simulated device and beyond the region of oneRegionMap(), so
    // the update and the check must both find them.
    c[0x3000000] = {9, 9};
    return hex::write(c);
}

TEST_P(Refusals, TheSessionPathRefusesWhatTheFlagsRefuseBeforeTheDeviceIsErased) {
    const RefusalCase& c = GetParam();
    const std::string path = uniquePath();
    // No query is made here: qm_update() queries the device itself as the first of its steps.
    open(path);
    const test::TempFile file(c.text);
    qm_update_options options = QM_INIT(qm_update_options);
    options.waits = QM_WAITS_READY;
    options.load_flags = c.flags;
    qm_hex_report report = QM_INIT(qm_hex_report);
    EXPECT_EQ(qm_update(session, file.path().c_str(), &options, &report), c.expected) << error();
    EXPECT_EQ(report.error, c.error);
    const host::SimulatedDevice sim = inside(path);
    // An erase sent for a file that is then refused would leave the device without firmware. A
    // refused file must therefore show no erase command, and an accepted one exactly one.
    EXPECT_EQ(commands(*sim.device, CMD_ERASE), c.expected == QM_OK ? 1u : 0u);

    // The same judgement from a check and from a step-by-step load.
    qm_load_options load = QM_INIT(qm_load_options);
    load.flags = c.flags;
    const qm_memory_map map = oneRegionMap();
    qm_hex_report checked = QM_INIT(qm_hex_report);
    EXPECT_EQ(qm_check_hex_memory(c.text.data(), c.text.size(), &map, &load, &checked, nullptr, 0), c.expected);
    EXPECT_EQ(checked.error, c.error);
    ASSERT_EQ(qm_query(session, nullptr), QM_OK);
    EXPECT_EQ(qm_load_hex(session, file.path().c_str(), &load, nullptr), c.expected);
}

// The same text appears under different flags, so a finding is seen both let through and refused.
// In outside_reported the flag against conflicts lets data outside the device pass, which shows
// that it refuses its own finding only.
INSTANTIATE_TEST_SUITE_P(
    Files, Refusals,
    ::testing::Values(
        RefusalCase{"whole_file", example::exampleHexText(), 0, QM_OK, QM_HEX_OK},
        RefusalCase{"no_end_record", withoutEndRecord(example::exampleHexText()), 0, QM_ERR_HEX_FILE,
                    QM_HEX_NO_END_RECORD},
        RefusalCase{"no_end_record_accepted", withoutEndRecord(example::exampleHexText()),
                    QM_HEX_ACCEPT_NO_END_RECORD, QM_OK, QM_HEX_OK},
        RefusalCase{"no_end_record_strict", withoutEndRecord(example::exampleHexText()), QM_HEX_STRICT,
                    QM_ERR_HEX_FILE, QM_HEX_NO_END_RECORD},
        RefusalCase{"conflict_reported", withConflict(), 0, QM_OK, QM_HEX_OK},
        RefusalCase{"conflict_refused", withConflict(), QM_HEX_REFUSE_CONFLICTS, QM_ERR_HEX_FILE, QM_HEX_CONFLICT},
        RefusalCase{"conflict_strict", withConflict(), QM_HEX_STRICT, QM_ERR_HEX_FILE, QM_HEX_CONFLICT},
        RefusalCase{"outside_reported", withOutside(), QM_HEX_REFUSE_CONFLICTS, QM_OK, QM_HEX_OK},
        RefusalCase{"outside_refused", withOutside(), QM_HEX_REFUSE_OUTSIDE, QM_ERR_HEX_FILE, QM_HEX_OUTSIDE_DEVICE}),
    [](const auto& row) { return std::string(row.param.name); });

// The rule behind the refusals, over reports as the loader fills them (each
// finding with its count and first places), first refusal first.
TEST(V1Refusals, EachFindingIsRefusedOnlyByItsFlagAndNamesItsFirstPlaces) {
    // The report holds a conflict, an unknown record, filler data and dropped bytes at once, so in
    // the rows below the flags alone decide which of them is refused.
    HexLoadReport found;
    found.endOfFileRecord = true;
    found.conflictingBytes = 2;
    found.firstConflicts = {0x1234, 0x1236};
    found.unknownRecords = 1;
    found.firstUnknownLines = {17};
    found.fillerDataBytes = 3;
    found.firstFillerData = {0x803, 0x807, 0x80B};
    found.bytesDropped = 4;
    found.droppedRanges[0] = {0x30000, 0x30004};
    found.droppedRangeCount = 1;
    struct Row {
        std::uint32_t flags;
        host::Refusal expected;
        const char* says;
        std::uint64_t at;
    };
    // Where several flags are set, the rows fix the order: a conflict comes before an unknown
    // record, and that before data outside the device. The strict flags therefore name the
    // conflict at 0x1234, although the report holds other findings too.
    const std::vector<Row> rows = {
        {0, host::Refusal::None, "", 0},
        {host::kAcceptNoEndRecord, host::Refusal::None, "", 0},
        {host::kRefuseConflicts, host::Refusal::Conflict, "0x1234, 0x1236", 0x1234},
        {host::kRefuseUnknownRecords, host::Refusal::UnknownRecord, "line 17", 17},
        {host::kRefuseFillerData, host::Refusal::FillerData, "0x803, 0x807, 0x80B", 0x803},
        {host::kRefuseOutside, host::Refusal::OutsideDevice, "0x30000", 0x30000},
        {QM_HEX_STRICT, host::Refusal::Conflict, "two different values", 0x1234},
        {QM_HEX_REFUSE_UNKNOWN | QM_HEX_REFUSE_OUTSIDE, host::Refusal::UnknownRecord, "unknown type", 17},
    };
    for (const Row& row : rows) {
        Error e;
        EXPECT_EQ(host::refusalOf(found, row.flags, "f.hex", e), row.expected) << row.flags;
        if (row.expected == host::Refusal::None) {
            EXPECT_FALSE(e) << row.flags;
            continue;
        }
        EXPECT_EQ(e.kind, ErrorKind::HexFile);
        EXPECT_EQ(e.space, CodeSpace::HexFile);
        // The number of the refusal is also the code of the error, while at carries the first
        // place, an address or a line: 0x1234 for the conflict, 17 for the unknown record.
        EXPECT_EQ(e.code, static_cast<std::uint32_t>(row.expected));
        EXPECT_EQ(e.at, row.at) << row.flags;
        EXPECT_NE(e.message.find(row.says), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("f.hex"), std::string::npos) << e.message;
    }
    found.endOfFileRecord = false;
    Error e;
    // A missing end record goes ahead even of the conflict. With the accepting flag alone nothing
    // is refused, although the other findings are still in the report.
    EXPECT_EQ(host::refusalOf(found, QM_HEX_STRICT, "f.hex", e), host::Refusal::NoEndRecord) << "checked first";
    EXPECT_EQ(host::refusalOf(found, QM_HEX_ACCEPT_NO_END_RECORD, "f.hex", e), host::Refusal::None);

    // What is not refused is a warning for the host.
    const std::vector<std::string> warnings = host::loadWarnings(found, "f.hex");
    // Four sentences are expected, and the one about bytes that are dropped has to come first.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_NE(warnings[0].find("will not be programmed"), std::string::npos) << warnings[0];
}

TEST(V1Contract, TheExportsKeepLoadingAFileWithoutAnEndRecord) {
    // TestBody() is pure virtual in GoogleTest's Test, so an empty one is needed to create the
    // fixture as a plain object inside another test. The export takes no session; its error is
    // read from the fixture's contract.
    struct Fixture : test::SimTest {
        void TestBody() override {}
    } t;
    t.os.addBootloader(example::defaultDevice());
    const test::TempFile cut(withoutEndRecord(example::exampleHexText()));
    // The session API refuses this same text with QM_HEX_NO_END_RECORD unless a flag accepts it,
    // so the two paths differ here on purpose.
    EXPECT_TRUE(PerformFirmwareUpdate(cut.path().c_str())) << t.contract.session.lastError.message;
}

// --- The log -------------------------------------------------------------------------------------------

struct Logged {
    std::vector<std::pair<qm_log_level, std::string>> lines;
    // A static member function can serve as a C callback, and c is the Logged that was given to
    // qm_set_log(). The text is copied, so the lines can be read after the callback has returned.
    static void QM_CALL take(void* c, qm_log_level level, const char* text) {
        static_cast<Logged*>(c)->lines.emplace_back(level, text);
    }
    // The level must match exactly, and an empty part is found in any text, so has(QM_LOG_ERROR,
    // "") asks whether an error line came at all.
    bool has(qm_log_level level, const std::string& part) const {
        for (const auto& [l, t] : lines)
            if (l == level && t.find(part) != std::string::npos) return true;
        return false;
    }
    // A higher level means more detail, so above QM_LOG_INFO are the debug lines that an info log
    // must not get.
    bool anyAbove(qm_log_level level) const {
        for (const auto& line : lines)
            if (line.first > level) return true;
        return false;
    }
};

TEST_F(V1, TheLogReceivesTheStepsWarningsAndTheErrorAtTheirLevels) {
    open(uniquePath());
    Logged info, errors, debug;
    const test::TempFile spill(withOutside());
    ASSERT_EQ(qm_set_log(session, Logged::take, &info, QM_LOG_INFO), QM_OK);
    // The file has two bytes outside the device. Without flags they are reported and not refused,
    // so the update runs through its steps and still has a warning to log.
    ASSERT_EQ(qm_update(session, spill.path().c_str(), nullptr, nullptr), QM_OK) << error();
    for (const char* step : {"querying", "loading the HEX file", "erasing", "waiting for the device", "programming",
                             "verifying", "resetting"})
        EXPECT_TRUE(info.has(QM_LOG_INFO, step)) << step;
    EXPECT_TRUE(info.has(QM_LOG_WARNING, "will not be programmed"));
    EXPECT_FALSE(info.anyAbove(QM_LOG_INFO));
    EXPECT_FALSE(info.has(QM_LOG_ERROR, ""));

    ASSERT_EQ(qm_set_log(session, Logged::take, &errors, QM_LOG_ERROR), QM_OK);
    // The bytes 04 00 00 00 01 02 03 04 add up to 0x0E, so the right checksum would be 0xF2, and
    // F0 makes the file a bad one.
    const test::TempFile bad(":0400000001020304F0\r\n");
    EXPECT_EQ(qm_update(session, bad.path().c_str(), nullptr, nullptr), QM_ERR_HEX_FILE);
    // At the error level the lines about the steps before the failure are held back, so a single
    // line arrives.
    ASSERT_EQ(errors.lines.size(), 1u);
    EXPECT_EQ(errors.lines[0], std::make_pair(QM_LOG_ERROR, error())) << "the sentence of qm_last_error()";

    ASSERT_EQ(qm_set_log(session, Logged::take, &debug, QM_LOG_DEBUG), QM_OK);
    qm_update_options fixed = QM_INIT(qm_update_options);
    // The fixed waits bring the pause of 5000 ms that the debug line below reports; waiting for
    // ready would not have to last that long.
    fixed.waits = QM_WAITS_FIXED;
    ASSERT_EQ(qm_update(session, exampleFile().path().c_str(), &fixed, nullptr), QM_OK) << error();
    EXPECT_TRUE(debug.has(QM_LOG_DEBUG, "waiting 5000 ms"));

    // A null callback ends the log. debug goes out of scope before the fixture closes the session,
    // so nothing may be written to it any more by then.
    ASSERT_EQ(qm_set_log(session, nullptr, nullptr, QM_LOG_DEBUG), QM_OK);
    const std::size_t before = debug.lines.size();
    ASSERT_EQ(qm_query(session, nullptr), QM_OK);
    EXPECT_EQ(debug.lines.size(), before) << "removed";
}

// --- The device's state, from what reached it ---------------------------------------------------------

struct StateCase {
    const char* name;
    // Sets the device up to fail, then runs the calls; returns the last status.
    std::function<qm_status(qm_session*, const host::SimulatedDevice&)> run;
    qm_status status;
    qm_device_state state;
    const char* says;     // part of the sentence
    const char* notSays;  // not part of it ("" for none)
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
class States : public V1, public ::testing::WithParamInterface<StateCase> {};

TEST_P(States, TheStateAndTheSentenceTellWhatReachedTheDevice) {
    const StateCase& c = GetParam();
    const std::string path = uniquePath();
    open(path);
    EXPECT_EQ(c.run(session, inside(path)), c.status) << error();
    EXPECT_EQ(state(), c.state);
    EXPECT_NE(error().find(c.says), std::string::npos) << error();
    // find("") succeeds at position 0. An empty says therefore matches any sentence, while an
    // empty notSays would make this expectation fail on every row and is skipped.
    if (*c.notSays) {
        EXPECT_EQ(error().find(c.notSays), std::string::npos) << error();
    }
}

// Each step runs only if the one before it succeeded, and the first failure is returned, so an
// error in the set-up shows up as the status of the row.
qm_status stepsUpToProgram(qm_session* s) {
    qm_status st = qm_query(s, nullptr);
    if (st == QM_OK) st = qm_load_hex(s, exampleFile().path().c_str(), nullptr, nullptr);
    if (st == QM_OK) st = qm_erase(s);
    if (st == QM_OK) st = qm_wait_ready(s, 0);
    return st;
}

INSTANTIATE_TEST_SUITE_P(
    Table, States,
    ::testing::Values(
        StateCase{"erase_not_written",
                  [](qm_session* s, const host::SimulatedDevice& d) {
                      d.device->behaviour.rewriteAnswers = nullptr;
                      qm_status st = qm_query(s, nullptr);
                      if (st == QM_OK) st = qm_load_hex(s, exampleFile().path().c_str(), nullptr, nullptr);
                      // failWriteNumber counts from the first write of the simulated system, so
                      // one more than the count so far is the next write. It is set after the
                      // query and the load, whose writes must pass. The state stays untouched
                      // because the erase never arrived.
                      d.system->faults.failWriteNumber = d.system->reportWrites() + 1;  // the erase report
                      return st == QM_OK ? qm_erase(s) : st;
                  },
                  QM_ERR_WRITE, QM_DEVICE_UNTOUCHED, "erase report could not be written", ""},
        StateCase{"unplugged_before_program",
                  [](qm_session* s, const host::SimulatedDevice& d) {
                      const qm_status st = stepsUpToProgram(s);
                      // Unplugging after the erase and its wait, but before the first program
                      // report, leaves the device erased and not partly programmed.
                      d.system->unplug(d.path);
                      return st == QM_OK ? qm_program(s) : st;
                  },
                  QM_ERR_UNPLUGGED, QM_DEVICE_ERASED, "the device was unplugged or reset", "partly programmed"},
        StateCase{"unplugged_mid_program",
                  [](qm_session* s, const host::SimulatedDevice& d) {
                      // The counter is captured by value and lives inside the mutable lambda, so
                      // it keeps counting from report to report. The 30th program report unplugs
                      // the device with 29 already behind it, hence the partly programmed state.
                      int programs = 0;
                      d.device->behaviour.rewriteAnswers = [&d, programs](const sim::Report& in,
                                                                          std::vector<sim::Report>&) mutable {
                          if (in[1] == CMD_PROGRAM && ++programs == 30) d.system->unplug(d.path);
                      };
                      const qm_status st = qm_update(s, exampleFile().path().c_str(), nullptr, nullptr);
                      // The hook holds a reference to d, so it is taken off before this function
                      // returns.
                      d.device->behaviour.rewriteAnswers = nullptr;
                      return st;
                  },
                  QM_ERR_UNPLUGGED, QM_DEVICE_PARTLY_PROGRAMMED, "the device was unplugged or reset", ""},
        StateCase{"verify_difference",
                  [](qm_session* s, const host::SimulatedDevice& d) {
                      // Flips one bit in the read answers on their way to the host, while the
                      // device's memory stays as it was programmed. The host sees only the
                      // answers, so the verify has to fail.
                      d.device->behaviour.rewriteAnswers = [](const sim::Report& in, std::vector<sim::Report>& out) {
                          if (in[1] == CMD_READ_DATA && !out.empty()) out[0][62] ^= 0x10;
                      };
                      const qm_status st = qm_update(s, exampleFile().path().c_str(), nullptr, nullptr);
                      d.device->behaviour.rewriteAnswers = nullptr;
                      return st;
                  },
                  QM_ERR_VERIFY, QM_DEVICE_VERIFY_FAILED, "verify failed", "partly programmed"},
        StateCase{"reset_not_written_after_a_verified_update",
                  [](qm_session* s, const host::SimulatedDevice& d) {
                      // A twin device counts the writes of a whole update: the last is the reset.
                      qm_session* twin = nullptr;
                      const std::string twinPath = d.path + "-twin";
                      if (qm_open(twinPath.c_str(), &twin, nullptr, 0) != QM_OK) return QM_ERR_INTERNAL;
                      const qm_status ok = qm_update(twin, exampleFile().path().c_str(), nullptr, nullptr);
                      const std::size_t writes = inside(twinPath).system->reportWrites();
                      qm_close(twin);
                      if (ok != QM_OK) return QM_ERR_INTERNAL;
                      // The twin's count includes its final reset. If the twin took 800 writes and
                      // this device has had none, write 800 is set to fail: by then the update is
                      // programmed and verified, and only the reset is lost.
                      d.system->faults.failWriteNumber = d.system->reportWrites() + writes;
                      return qm_update(s, exampleFile().path().c_str(), nullptr, nullptr);
                  },
                  QM_ERR_WRITE, QM_DEVICE_VERIFIED, "verified but not reset", ""},
        StateCase{"verified_and_reset",
                  [](qm_session* s, const host::SimulatedDevice&) {
                      return qm_update(s, exampleFile().path().c_str(), nullptr, nullptr);
                  },
                  QM_OK, QM_DEVICE_RESET, "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// --- A repeated answer ---------------------------------------------------------------------------------

TEST_F(V1, ARepeatedAnswerIsDroppedOnTheSessionPathAndFailsTheExports) {
    const std::string path = uniquePath("pacing=usb-full-speed");
    open(path);
    const host::SimulatedDevice sim = inside(path);
    sim.device->behaviour.duplicateAnswers = {5, 40};  // answers of the verify's read requests
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK) << error();
    EXPECT_EQ(state(), QM_DEVICE_RESET);

    struct Fixture : test::SimTest {
        void TestBody() override {}
    } contract;
    auto device = contract.os.addBootloader(example::defaultDevice());
    // Counted this way, answer 5 is the fourth read answer. The export takes its repetition for a
    // wrong answer to the next request and fails, where the session above went on.
    device->behaviour.duplicateAnswers = {5};  // 0: query, 1: the handshake after the erase, then reads
    EXPECT_FALSE(PerformFirmwareUpdate(exampleFile().path().c_str()));
    EXPECT_EQ(contract.contract.session.lastError.kind, ErrorKind::BadAnswer)
        << contract.contract.session.lastError.message;
}

// --- Cancelling each long call -------------------------------------------------------------------------

struct CancelCase {
    const char* name;
    qm_stage at;   // the first progress report of this stage cancels
    std::function<qm_status(qm_session*)> call;
    // The state expected after the cancelled call, which depends on what had reached the device by
    // the first report of the stage.
    qm_device_state state;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
class Cancel : public V1, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, EndsTheCallAtTheNextSliceOfVirtualTime) {
    const CancelCase& c = GetParam();
    // The long busy time after an erase keeps the wait for a ready device going, so that there is
    // a wait to cancel.
    const std::string path = uniquePath("busy-after-erase=20000");
    open(path);
    const host::SimulatedDevice sim = inside(path);
    // The program, verify and read calls run on their own and need a queried device and a loaded
    // image first. The rows that cancel in the wait stage query for themselves.
    if (c.at != QM_STAGE_QUERY && c.at != QM_STAGE_WAIT) {
        ASSERT_EQ(qm_query(session, nullptr), QM_OK);
        ASSERT_EQ(qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    }
    struct Context {
        qm_session* session;
        qm_stage at;
        const sim::SimPlatform* system;
        std::uint64_t cancelledAtUs = 0;
        bool cancelled = false;
    } context{session, c.at, sim.system.get()};
    // A lambda without captures converts to the C callback type, so it gets its data through the
    // pointer to context instead.
    qm_set_progress(session, [](void* p, qm_stage stage, uint64_t, uint64_t) {
        auto& ctx = *static_cast<Context*>(p);
        // Cancels once, at the first report of the stage. qm_cancel() is called from inside the
        // running call and only leaves a request; the call itself returns later, so the clock is
        // read here, before the request.
        if (stage == ctx.at && !ctx.cancelled) {
            ctx.cancelled = true;
            ctx.cancelledAtUs = ctx.system->nowUs();
            qm_cancel(ctx.session);
        }
    }, &context);
    EXPECT_EQ(c.call(session), QM_ERR_CANCELLED) << error();
    // Without a cancel cancelledAtUs would still be 0, and the time difference below would mean
    // nothing.
    ASSERT_TRUE(context.cancelled);
    // The limit is 100 ms of simulated time, far below the 5000 ms of a fixed wait, so a wait that
    // is slept through in one piece fails here.
    EXPECT_LT(sim.system->nowUs() - context.cancelledAtUs, 100'000u) << "virtual time after the cancel";
    EXPECT_EQ(state(), c.state);
    // Taken off before the query below, whose reports have no business with context.
    qm_set_progress(session, nullptr, nullptr);
    // The sleep is longer than the busy time of 20000 in the path, so a device that was caught in
    // its erase can answer the query again.
    sim.system->sleep(30'000);  // the device done with an erase
    EXPECT_EQ(qm_query(session, nullptr), QM_OK) << "the request was cleared: " << error();
}

// The states show where the first report of a stage lies: with fixed waits there is a wait before
// the erase, so the device is untouched, while the ready wait follows the erase. The program row
// never erases and is stopped before it changes the device; the save is cancelled while it still
// reads.
INSTANTIATE_TEST_SUITE_P(
    Calls, Cancel,
    ::testing::Values(
        CancelCase{"update_in_its_fixed_wait", QM_STAGE_WAIT,
                   [](qm_session* s) {
                       qm_update_options fixed = QM_INIT(qm_update_options);
                       fixed.waits = QM_WAITS_FIXED;
                       return qm_update(s, exampleFile().path().c_str(), &fixed, nullptr);
                   },
                   QM_DEVICE_UNTOUCHED},
        CancelCase{"update_in_its_ready_wait", QM_STAGE_WAIT,
                   [](qm_session* s) { return qm_update(s, exampleFile().path().c_str(), nullptr, nullptr); },
                   QM_DEVICE_ERASED},
        CancelCase{"wait_ready", QM_STAGE_WAIT,
                   [](qm_session* s) {
                       qm_status st = qm_query(s, nullptr);
                       if (st == QM_OK) st = qm_erase(s);
                       return st == QM_OK ? qm_wait_ready(s, 0) : st;
                   },
                   QM_DEVICE_ERASED},
        CancelCase{"program", QM_STAGE_PROGRAM, [](qm_session* s) { return qm_program(s); }, QM_DEVICE_UNTOUCHED},
        CancelCase{"verify", QM_STAGE_VERIFY, [](qm_session* s) { return qm_verify(s); }, QM_DEVICE_UNTOUCHED},
        CancelCase{"read", QM_STAGE_READ, [](qm_session* s) { return qm_read(s); }, QM_DEVICE_UNTOUCHED},
        CancelCase{"save_hex", QM_STAGE_READ, [](qm_session* s) { return qm_save_hex(s, "never-written.hex"); },
                   QM_DEVICE_UNTOUCHED}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Writing HEX files ------------------------------------------------------------------------------------

TEST_F(V1, WrittenHexHoldsTheChosenRegionsAndReplacesOnlyWhenAsked) {
    openQueried(uniquePath());
    ASSERT_EQ(qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    const test::TempFile existing("old content\n", ".hex");
    EXPECT_EQ(qm_write_hex(session, existing.path().c_str(), 0, 0), QM_ERR_OUTPUT_FILE);
    {
        // The block closes the stream again, so no open handle is left when the file is replaced
        // below.
        std::ifstream in(existing.path());
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "old content") << "left as it was";
    }
    // Copies both regions out of the session, so that each result stays valid after the next load.
    const auto images = [&] {
        std::vector<std::vector<std::uint8_t>> out;
        for (std::uint32_t i = 0; i < 2; ++i) {
            const std::uint8_t* bytes = nullptr;
            std::size_t size = 0;
            EXPECT_EQ(qm_get_image(session, i, &bytes, &size), QM_OK);
            out.emplace_back(bytes, bytes + size);
        }
        return out;
    };
    const auto firmware = images();
    const std::string blankText = ":00000001FF\n";
    // A file with nothing but its end record is refused as having nothing to program, yet it
    // leaves the session's images blank. That gives the test its picture of a region that was not
    // written.
    ASSERT_EQ(qm_load_hex_memory(session, blankText.data(), blankText.size(), nullptr, nullptr),
              QM_ERR_NOTHING_TO_PROGRAM);
    const auto blank = images();
    // If the firmware's region 1 looked blank, the masks below could not show whether it was
    // written.
    ASSERT_NE(firmware[1], blank[1]);
    // Bit i of the mask chooses region i, and 0 chooses all of them.
    for (const std::uint32_t mask : {1u, 2u, 3u, 0u}) {
        // The round before ended with the written file loaded, so the firmware is loaded again
        // before it is written under the next mask.
        ASSERT_EQ(qm_load_hex(session, exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
        ASSERT_EQ(qm_write_hex(session, existing.path().c_str(), mask, QM_WRITE_REPLACE), QM_OK) << error();
        ASSERT_EQ(qm_load_hex(session, existing.path().c_str(), nullptr, nullptr), QM_OK) << error();
        const auto written = images();
        // Mask 2 has only bit 1 set: region 0 must come back blank and region 1 as the firmware,
        // since a region left out of the file loads as blank.
        for (std::uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ(written[i], (mask == 0 || (mask & (1u << i))) ? firmware[i] : blank[i])
                << "mask " << mask << ", region " << i;
    }
}

}  // namespace
}  // namespace qm
