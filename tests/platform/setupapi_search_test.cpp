// The Win32 backend's device search, step by step over a fake SetupAPI: which
// interface it takes, how a failed step ends it, and the records it hands the
// system. (The real SetupAPI runs under wine in the Windows build's tests.)

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/setupapi_search.h"

namespace qm::platform::setupapi {
namespace {

// The bootloader's ids, which the tables below spell out.
constexpr std::uint16_t kVendorId = 0x04D8;
constexpr std::uint16_t kProductId = 0x003C;
// The fake leaves one of these codes, or 0, in lastError_ on each call except
// destroyDeviceInfoList and lastError, so the search sees a reason next to every false.
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;

// The property and detail calls each count as two steps: one without a buffer, which asks for the
// size, and one with a buffer, which fetches the data. The fake tells them apart by whether the
// buffer pointer is null.
enum class Step { GetClassDevs, EnumInterface, EnumDeviceInfo, PropertySize, PropertyRead, DetailSize, DetailRead };

struct Interface {
    std::vector<std::u16string> hardwareIds;  // REG_MULTI_SZ strings, in order
    std::u16string path;
    bool hardwareIdReadable = true;  // false: the property cannot be read (error 13)
};

// SetupAPI as it behaves for a list of present HID interfaces, with one step
// that can be made to fail at one member index.
class FakeSetupApi final : public Api {
public:
    std::vector<Interface> interfaces;
    // The step that fails and the member index at which it does; empty means no injected failure.
    // For GetClassDevs the index is ignored, since no member has been listed yet.
    std::optional<std::pair<Step, std::uint32_t>> fault;
    // What the search handed over at the detail fill: the size field, the size.
    std::uint32_t detailCbSize = 0, detailBytes = 0, detailRequired = 0;
    // Sets handed out and not yet destroyed; anything but 0 after a search is a leaked handle.
    std::size_t openSets() const { return sets_.size(); }
    // Counts successful creations only, so a failed getClassDevs leaves it at 0.
    std::size_t setsCreated = 0;

    DevInfoSet getClassDevs(const Guid& classGuid, std::uint32_t flags) override {
        if (fails(Step::GetClassDevs, 0)) return kInvalidDevInfoSet;
        EXPECT_EQ(classGuid, kHidInterfaceClass);
        EXPECT_EQ(flags, 0x12u);
        // Handles count up from 0x100 and are not reused, so a destroyed one stays unknown and
        // later enumerations with it fail with kErrorInvalidHandle.
        const DevInfoSet s = next_++;
        sets_.insert(s);
        ++setsCreated;
        return s;
    }
    // The order of the checks matters: handle, then cbSize, then the injected fault, then the end
    // of the list. A record whose cbSize was not set beforehand is refused even at an index that
    // exists.
    bool enumDeviceInterfaces(DevInfoSet set, const Guid&, std::uint32_t index, InterfaceRecord& record) override {
        if (!sets_.count(set)) return error(kErrorInvalidHandle);
        if (record.cbSize != sizeof record) return error(kErrorInvalidUserBuffer);
        if (fails(Step::EnumInterface, index)) return false;
        if (index >= interfaces.size()) return error(kErrorNoMoreItems);
        // The index travels in the record's reserved field. getDeviceInterfaceDetail finds its
        // interface by it, so it needs a record that this call has filled.
        record.reserved = index;
        return ok();
    }
    // Devices and interfaces share one list here: device i is the one behind interface i, and both
    // enumerations end at the same index.
    bool enumDeviceInfo(DevInfoSet set, std::uint32_t index, DeviceRecord& record) override {
        if (!sets_.count(set)) return error(kErrorInvalidHandle);
        if (record.cbSize != sizeof record) return error(kErrorInvalidUserBuffer);
        if (fails(Step::EnumDeviceInfo, index)) return false;
        if (index >= interfaces.size()) return error(kErrorNoMoreItems);
        record.reserved = index;
        return ok();
    }
    bool getDeviceRegistryProperty(DevInfoSet set, DeviceRecord& record, std::uint32_t property, std::uint8_t* buffer,
                                   std::uint32_t bufferSize, std::uint32_t* requiredSize) override {
        // The range check comes before the record's index is used on the vector, so a record that
        // points past the list gets an error instead of an out-of-range read.
        if (!sets_.count(set) || record.reserved >= interfaces.size()) return error(kErrorInvalidParameter);
        const Interface& hid = interfaces[record.reserved];
        // fails() has to stay first in this condition: it clears lastError_, and the return below
        // relies on a nonzero value meaning an injected fault, not a leftover from an earlier
        // call.
        if (fails(buffer ? Step::PropertyRead : Step::PropertySize, record.reserved) ||
            property != kSpdrpHardwareId || !hid.hardwareIdReadable) {
            if (requiredSize) *requiredSize = 0;
            // An injected fault keeps its 31; an unreadable or different property has 0 here and
            // gets 13.
            return lastError_ ? false : error(kErrorInvalidData);
        }
        // Each string ends in a null and one more null ends the list. Ids "AB" and "C" become A B
        // 0 C 0 0: six units, so needed is 12 bytes. With no ids only the final null is left, 2
        // bytes.
        std::u16string multi;
        for (const auto& id : hid.hardwareIds) multi += id + u'\0';
        multi.push_back(u'\0');
        const auto needed = static_cast<std::uint32_t>(multi.size() * sizeof(char16_t));
        if (requiredSize) *requiredSize = needed;
        // The size query ends here too: it returns false with kErrorInsufficientBuffer, yet
        // requiredSize is already set. A caller must take that failure as the expected answer.
        if (!buffer || bufferSize < needed) return error(kErrorInsufficientBuffer);
        std::memcpy(buffer, multi.data(), needed);
        return ok();
    }
    bool getDeviceInterfaceDetail(DevInfoSet set, InterfaceRecord& record, std::uint8_t* detail,
                                  std::uint32_t detailSize, std::uint32_t* requiredSize) override {
        if (!sets_.count(set) || record.reserved >= interfaces.size()) return error(kErrorInvalidParameter);
        // Unlike the property call, an injected fault here leaves requiredSize as the caller had
        // it.
        if (fails(detail ? Step::DetailRead : Step::DetailSize, record.reserved)) return false;
        const std::u16string& path = interfaces[record.reserved].path;
        // The path is counted with its closing null. kPathA has 9 characters, so 4 bytes of offset
        // and 10 units of 2 bytes make 24.
        const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + (path.size() + 1) * sizeof(char16_t));
        detailRequired = needed;
        if (requiredSize) *requiredSize = needed;
        if (!detail || detailSize < needed) return error(kErrorInsufficientBuffer);
        // The size field is copied out of the raw bytes, which need not be aligned for a 32-bit
        // read. It is stored before it is checked, so a test can also see a wrong value.
        std::memcpy(&detailCbSize, detail, sizeof detailCbSize);
        detailBytes = detailSize;
        // The field must hold the size of the record's fixed part, not that of the whole buffer
        // passed in detailSize.
        if (detailCbSize != kDetailFixedPartSize) return error(kErrorInvalidUserBuffer);
        std::memcpy(detail + kDetailPathOffset, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        return ok();
    }
    void destroyDeviceInfoList(DevInfoSet set) override { sets_.erase(set); }
    std::uint32_t lastError() override { return lastError_; }

private:
    // Also resets lastError_ on every call, so each step starts without an old error.
    bool fails(Step step, std::uint32_t index) {
        lastError_ = 0;
        if (fault && fault->first == step && (step == Step::GetClassDevs || fault->second == index)) {
            lastError_ = kErrorGenFailure;
            return true;
        }
        return false;
    }
    bool error(std::uint32_t code) {
        lastError_ = code;
        return false;
    }
    bool ok() {
        lastError_ = 0;
        return true;
    }

    std::set<DevInfoSet> sets_;
    DevInfoSet next_ = 0x100;
    std::uint32_t lastError_ = 0;
};

const std::u16string kPathA = u"\\\\?\\hid#a";
const std::u16string kPathB = u"\\\\?\\hid#b";
// Not empty on purpose: a search that cleared the path on failure would otherwise look like one
// that left it alone.
const std::u16string kUnchanged = u"(before)";

Interface hid(std::vector<std::u16string> ids, std::u16string path) { return {std::move(ids), std::move(path), true}; }
// A readable neighbour whose ids match neither the vendor nor the product, so the search has to
// step past it.
Interface mouse() { return hid({u"HID\\VID_845E&PID_0001&REV_0000", u"HID\\VID_845E&PID_0001"}, u"\\\\?\\hid#mouse"); }

struct SearchCase {
    const char* name;
    std::vector<Interface> interfaces;
    std::optional<std::pair<Step, std::uint32_t>> fault;
    bool found;
    std::u16string path;  // expected device path when found
};
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class SetupApiSearchTable : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SetupApiSearchTable, FindsTheRightInterfaceOrNone) {
    const SearchCase& c = GetParam();
    FakeSetupApi api;
    api.interfaces = c.interfaces;
    api.fault = c.fault;
    std::u16string path = kUnchanged;

    EXPECT_EQ(findFirstInterface(api, kVendorId, kProductId, path), c.found);
    // One set serves the whole search, however many interfaces it passes over; only a failed
    // getClassDevs leaves the count at 0.
    EXPECT_EQ(api.setsCreated, c.fault && c.fault->first == Step::GetClassDevs ? 0u : 1u);
    EXPECT_EQ(api.openSets(), 0u) << "the device-information set is destroyed on every path";
    EXPECT_EQ(path, c.found ? c.path : kUnchanged) << "a search without a match leaves the path alone";
}

// An empty third field means no fault. The fault cases pin two different reactions: a failed
// enumeration at index 0 ends the search although index 1 matches, while a failed property size or
// read skips just that interface, so with two matches the second path is returned. Only the first
// hardware id string counts, and letter case does not, with U+0130 taken as an i.
INSTANTIATE_TEST_SUITE_P(
    DeviceSearch, SetupApiSearchTable,
    ::testing::Values(
        SearchCase{"CanonicalCapitals", {hid({u"HID\\VID_04D8&PID_003C&REV_0002"}, kPathA)}, {}, true, kPathA},
        SearchCase{"MixedCase", {hid({u"hid\\vId_04D8&pId_003c"}, kPathA)}, {}, true, kPathA},
        SearchCase{"AfterOtherText", {hid({u"USB\\Something HID\\Vid_04d8&Pid_003c&MI_00"}, kPathA)}, {}, true, kPathA},
        SearchCase{"AfterOtherDevices", {mouse(), mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)}, {}, true, kPathA},
        SearchCase{"OnlyInSecondString", {hid({u"HID\\VID_1234&PID_5678", u"HID\\VID_04D8&PID_003C"}, kPathA)}, {}, false, {}},
        SearchCase{"OtherProduct", {hid({u"HID\\VID_04D8&PID_003D"}, kPathA)}, {}, false, {}},
        SearchCase{"DottedCapitalIMapsToI", {hid({u"HID\\V\u0130D_04D8&P\u0130D_003C"}, kPathA)}, {}, true, kPathA},
        SearchCase{"TwoMatchesLowerIndexWins",
                   {hid({u"HID\\VID_04D8&PID_003C"}, kPathA), hid({u"HID\\VID_04D8&PID_003C"}, kPathB)}, {}, true, kPathA},
        SearchCase{"NoHidInterface", {}, {}, false, {}},
        SearchCase{"SetUnavailable", {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)}, {{Step::GetClassDevs, 0}}, false, {}},
        SearchCase{"InterfaceEnumFailsAhead", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{Step::EnumInterface, 0}}, false, {}},
        SearchCase{"DeviceEnumFailsAhead", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{Step::EnumDeviceInfo, 0}}, false, {}},
        SearchCase{"PropertyReadFailsAheadIsPassedOver", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{Step::PropertyRead, 0}}, true, kPathA},
        SearchCase{"PropertySizeFailsAheadIsPassedOver", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{Step::PropertySize, 0}}, true, kPathA},
        SearchCase{"PropertyReadFailsOnTheOnlyMatch", {mouse(), hid({u"HID\\VID_04D8&PID_003C"}, kPathA)},
                   {{Step::PropertyRead, 1}}, false, {}},
        SearchCase{"PropertyReadFailsOnTheFirstOfTwoMatches",
                   {hid({u"HID\\VID_04D8&PID_003C"}, kPathA), hid({u"HID\\VID_04D8&PID_003C"}, kPathB)},
                   {{Step::PropertyRead, 0}}, true, kPathB},
        SearchCase{"DetailFillFails", {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)}, {{Step::DetailRead, 0}}, false, {}}),
    [](const auto& param) { return std::string(param.param.name); });

// The hex digits are lower case and padded to four: 0x003C becomes 003c.
TEST(SetupApiSearch, IdTextIsTheBootloadersIdsAsWindowsWritesThem) { EXPECT_EQ(idText(kVendorId, kProductId), u"Vid_04d8&Pid_003c"); }

// Indexes 0 and 2 are unreadable and 1 is another device, so the search must go on after a failed
// read both at the start and in mid-list to reach index 3.
TEST(SetupApiSearch, UnreadableHardwareIdsAheadOfTheDeviceArePassedOver) {
    FakeSetupApi api;
    Interface broken = mouse();
    broken.hardwareIdReadable = false;
    api.interfaces = {broken, mouse(), broken, hid({u"HID\\VID_04D8&PID_003C"}, kPathA)};
    std::u16string path;
    EXPECT_TRUE(findFirstInterface(api, kVendorId, kProductId, path));
    EXPECT_EQ(path, kPathA);
    EXPECT_EQ(api.openSets(), 0u);
}

// The ids would match if they could be read, so a false result shows that an unreadable interface
// is not taken as a match. The search ends when index 2 is past the list.
TEST(SetupApiSearch, OnlyUnreadableHardwareIdsEndAtTheEndOfTheList) {
    FakeSetupApi api;
    Interface broken = hid({u"HID\\VID_04D8&PID_003C"}, kPathA);
    broken.hardwareIdReadable = false;
    api.interfaces = {broken, broken};
    std::u16string path;
    EXPECT_FALSE(findFirstInterface(api, kVendorId, kProductId, path));
    EXPECT_EQ(api.openSets(), 0u);
}

TEST(SetupApiSearch, DetailRecordHoldsSizeSixAndHasTheSizeTheSystemAsked) {
    FakeSetupApi api;
    api.interfaces = {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)};
    std::u16string path;
    ASSERT_TRUE(findFirstInterface(api, kVendorId, kProductId, path));
    EXPECT_EQ(api.detailCbSize, kDetailFixedPartSize);
    // The buffer has exactly the size reported by the size query, neither a fixed maximum nor a
    // rounded-up one.
    EXPECT_EQ(api.detailBytes, api.detailRequired);
    EXPECT_EQ(api.detailBytes, 4 + (kPathA.size() + 1) * 2);
    EXPECT_EQ(path, kPathA);
}

// The path already holds kPathA when the second search starts, so this fails if the new path is
// appended or the old one kept.
TEST(SetupApiSearch, ASecondSearchReplacesThePath) {
    FakeSetupApi api;
    api.interfaces = {hid({u"HID\\VID_04D8&PID_003C"}, kPathA)};
    std::u16string path;
    ASSERT_TRUE(findFirstInterface(api, kVendorId, kProductId, path));
    api.interfaces = {hid({u"HID\\VID_04D8&PID_003C"}, kPathB)};
    ASSERT_TRUE(findFirstInterface(api, kVendorId, kProductId, path));
    EXPECT_EQ(path, kPathB);
    // The leak check of the sanitizer build proves every record was freed.
}

}  // namespace
}  // namespace qm::platform::setupapi
