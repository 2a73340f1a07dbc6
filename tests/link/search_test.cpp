/*
 * Runs TryToFindHIDDeviceFromVIDPID() against a simulated list of HID interfaces and checks which
 * one it picks. Tests fill os.interfaces, may make one step of the search fail, and read the
 * outcome from the return value, link::devicePath() and the global record
 * MyStructureWithDetailedInterfaceDataInIt. That record outlives a search, so the table test notes
 * the held path beforehand and compares with it when nothing is found.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/library_state.h"
#include "link/device_path.h"
#include "link/search.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

using sim::HidInterface;
using sim::SearchStep;

// Unescaped this is \\?\hid#a, 9 characters. The two paths differ only in the last one, so a
// mix-up of interfaces shows in the text and not in the length.
const std::u16string kPathA = u"\\\\?\\hid#a";
const std::u16string kPathB = u"\\\\?\\hid#b";

// The ids are readable by default; tests of the unreadable case clear hardwareIdReadable on the
// result.
HidInterface hid(std::vector<std::u16string> ids, std::u16string path) { return {std::move(ids), std::move(path), true}; }
HidInterface mouse() { return hid({u"HID\\VID_845E&PID_0001&REV_0000", u"HID\\VID_845E&PID_0001"}, u"\\\\?\\hid#mouse"); }

struct SearchCase {
    const char* name;
    std::vector<HidInterface> interfaces;
    // The step that fails and which pass through it, counted from 0: {PropertyRead, 1} spares the
    // mouse at index 0 and hits the interface after it.
    std::optional<std::pair<SearchStep, std::uint32_t>> fault;
    bool found;
    std::u16string path;  // expected device path when found
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as a
// dump of the object's bytes.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class SearchTable : public test::SimTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTable, FindsTheRightInterfaceOrNone) {
    const SearchCase& c = GetParam();
    os.interfaces = c.interfaces;
    os.faults.searchStep = c.fault;
    const std::u16string before = link::devicePath();

    EXPECT_EQ(TryToFindHIDDeviceFromVIDPID(), c.found);
    EXPECT_EQ(os.openSets(), 0u) << "the device-information set is destroyed on every path";
    if (c.found) {
        ASSERT_NE(MyStructureWithDetailedInterfaceDataInIt, nullptr);
        // 6 is the 4-byte size field plus one 2-byte character, the fixed part of the record. It
        // does not grow with the path.
        EXPECT_EQ(MyStructureWithDetailedInterfaceDataInIt->cbSize, 6u);
        EXPECT_EQ(link::devicePath(), c.path);
    } else if (!c.fault || c.fault->first != SearchStep::DetailRead) {
        // A failed DetailRead is left out of this check: it comes after a match, when the holder
        // may already have been touched.
        EXPECT_EQ(link::devicePath(), before) << "a search without a match leaves the holder alone";
    }
}

// Failures fall into two groups. A failed enumeration ends the search, even with a match further
// on, while a failed property read or size query skips that interface only. With two matches and
// the first unreadable, the result is therefore kPathB. OnlyInSecondString fixes that just the
// first hardware id of an interface is compared.
INSTANTIATE_TEST_SUITE_P(
    DeviceSearch, SearchTable,
    ::testing::Values(
        SearchCase{"CanonicalCapitals", {hid({u"HID\\VID_04D8&PID_003C&REV_0002"}, kPathA)}, {}, true, kPathA},
        SearchCase{"MixedCase", {hid({u"hid\\vId_04D8&pId_003c"}, kPathA)}, {}, true, kPathA},
        SearchCase{"AfterOtherText", {hid({u"USB\\Something HID\\Vid_04d8&Pid_003c&MI_00"}, kPathA)}, {}, true, kPathA},
        SearchCase{"AfterOtherDevices", {mouse(), mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)}, {}, true, kPathA},
        SearchCase{"OnlyInSecondString", {hid({u"HID\\VID_1234&PID_5678", u"HID\\VID_04D8&PID_003C"}, kPathA)}, {}, false, {}},
        SearchCase{"OtherProduct", {hid({u"HID\\VID_04D8&PID_003D"}, kPathA)}, {}, false, {}},
        SearchCase{"TwoMatchesLowerIndexWins",
                   {hid({u"HID\\VID_04D8&PID_003C"}, kPathA), hid({u"HID\\VID_04D8&PID_003C"}, kPathB)}, {}, true, kPathA},
        SearchCase{"NoHidInterface", {}, {}, false, {}},
        SearchCase{"SetUnavailable", {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)}, {{SearchStep::GetClassDevs, 0}}, false, {}},
        SearchCase{"InterfaceEnumFailsAhead", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{SearchStep::EnumInterface, 0}}, false, {}},
        SearchCase{"DeviceEnumFailsAhead", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{SearchStep::EnumDeviceInfo, 0}}, false, {}},
        SearchCase{"PropertyReadFailsAheadIsPassedOver", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{SearchStep::PropertyRead, 0}}, true, kPathA},
        SearchCase{"PropertySizeFailsAheadIsPassedOver", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{SearchStep::PropertySize, 0}}, true, kPathA},
        SearchCase{"PropertyReadFailsOnTheOnlyMatch", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{SearchStep::PropertyRead, 1}}, false, {}},
        SearchCase{"PropertyReadFailsOnTheFirstOfTwoMatches",
                   {hid({u"HID\\VID_04D8&PID_003C"}, kPathA), hid({u"HID\\VID_04D8&PID_003C"}, kPathB)},
                   {{SearchStep::PropertyRead, 0}}, true, kPathB},
        SearchCase{"DetailFillFails", {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)}, {{SearchStep::DetailRead, 0}}, false, {}}),
    [](const auto& param) { return std::string(param.param.name); });

class Search : public test::SimTest {};

TEST_F(Search, UnreadableHardwareIdsAheadOfTheDeviceArePassedOver) {
    HidInterface broken = mouse();
    broken.hardwareIdReadable = false;
    // One unreadable interface leads the list and another follows a readable one, so the search
    // has to step over them at more than one position.
    os.interfaces = {broken, mouse(), broken, hid({u"HID\\VID_04D8&PID_003C"}, kPathA)};
    EXPECT_TRUE(TryToFindHIDDeviceFromVIDPID());
    EXPECT_EQ(link::devicePath(), kPathA);
    EXPECT_EQ(os.openSets(), 0u);
}

TEST_F(Search, OnlyUnreadableHardwareIdsEndAtTheEndOfTheList) {
    // The ids would match if they could be read, so the false result shows that nothing is matched
    // from a failed read. The search must also keep advancing its index, or it would never return.
    HidInterface broken = hid({u"HID\\VID_04D8&PID_003C"}, kPathA);
    broken.hardwareIdReadable = false;
    os.interfaces = {broken, broken};
    EXPECT_FALSE(TryToFindHIDDeviceFromVIDPID());
    EXPECT_EQ(os.openSets(), 0u);
}

TEST_F(Search, HolderRecordHoldsSizeSixAndThePathFromItsFifthByte) {
    os.interfaces = {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)};
    ASSERT_TRUE(TryToFindHIDDeviceFromVIDPID());
    const auto* bytes = reinterpret_cast<const unsigned char*>(MyStructureWithDetailedInterfaceDataInIt);
    std::uint32_t cbSize;
    std::memcpy(&cbSize, bytes, 4);
    EXPECT_EQ(cbSize, 6u);
    // For kPathA this is 4 + (9 + 1) * 2 = 24 bytes: size field, 9 characters and the terminator,
    // with no padding between them.
    EXPECT_EQ(link::holderBytes(), 4 + (kPathA.size() + 1) * 2);
    EXPECT_EQ(std::memcmp(bytes + 4, kPathA.c_str(), (kPathA.size() + 1) * 2), 0);
}

TEST_F(Search, TwoSearchesLeaveOneRecordAndReplaceThePath) {
    os.interfaces = {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)};
    ASSERT_TRUE(TryToFindHIDDeviceFromVIDPID());
    os.interfaces = {hid({u"HID\\VID_04D8&PID_003C"}, kPathB)};
    ASSERT_TRUE(TryToFindHIDDeviceFromVIDPID());
    EXPECT_EQ(link::devicePath(), kPathB);
    // The leak check of the sanitizer build proves the first record was freed.
}

}  // namespace
}  // namespace qm
