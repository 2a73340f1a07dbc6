// The hidraw backend's device search over sysfs trees built by the tests.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/session.h"
#include "link/device_link.h"
#include "link/search.h"
#include "linux/fake_tree.h"
#include "platform/hidraw_platform.h"
#include "sim/sim_platform.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

using platform::HidrawPlatform;
using test::FakeSysfs;
using test::hidUevent;
using test::UsbDevice;

const UsbDevice kBootloaderUsb{"04d8", "003c", "0001"};
const std::string kBootloaderHidId = "0003:000004D8:0000003C";

struct Listed {
    std::vector<std::u16string> ids;  // the strings of the hardware-id property
    std::u16string path;
};

std::vector<std::u16string> splitMultiSz(const std::vector<std::uint8_t>& bytes) {
    std::u16string all(bytes.size() / 2, u'\0');
    std::memcpy(all.data(), bytes.data(), all.size() * 2);
    std::vector<std::u16string> strings;
    for (std::size_t start = 0; start < all.size() && all[start] != u'\0';) {
        const std::size_t end = all.find(u'\0', start);
        strings.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

// Everything the backend lists, read through the calls the search makes.
std::vector<Listed> listAll(HidrawPlatform& os) {
    std::vector<Listed> out;
    const auto set = os.getClassDevs(platform::kHidInterfaceClassGuid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    EXPECT_NE(set, platform::kInvalidDevInfoSet);
    for (std::uint32_t i = 0;; ++i) {
        platform::InterfaceRecord interfaceRecord{};
        interfaceRecord.cbSize = sizeof interfaceRecord;
        platform::DeviceRecord deviceRecord{};
        deviceRecord.cbSize = sizeof deviceRecord;
        if (!os.enumDeviceInterfaces(set, platform::kHidInterfaceClassGuid, i, interfaceRecord)) {
            EXPECT_EQ(os.lastError(), platform::kErrorNoMoreItems);
            EXPECT_FALSE(os.enumDeviceInfo(set, i, deviceRecord));
            break;
        }
        EXPECT_TRUE(os.enumDeviceInfo(set, i, deviceRecord));
        std::uint32_t size = 0;
        os.getDeviceRegistryProperty(set, deviceRecord, platform::kSpdrpHardwareId, nullptr, 0, &size);
        std::vector<std::uint8_t> ids(size);
        EXPECT_TRUE(os.getDeviceRegistryProperty(set, deviceRecord, platform::kSpdrpHardwareId, ids.data(), size,
                                                 nullptr));
        os.getDeviceInterfaceDetail(set, interfaceRecord, nullptr, 0, &size);
        std::vector<std::uint8_t> detail(size);
        const std::uint32_t six = platform::kDetailFixedPartSize;
        std::memcpy(detail.data(), &six, 4);
        EXPECT_TRUE(os.getDeviceInterfaceDetail(set, interfaceRecord, detail.data(), size, nullptr));
        std::u16string path((size - 4) / 2 - 1, u'\0');
        std::memcpy(path.data(), detail.data() + 4, path.size() * 2);
        out.push_back({splitMultiSz(ids), path});
    }
    os.destroyDeviceInfoList(set);
    return out;
}

std::u16string u16(const std::string& s) { return {s.begin(), s.end()}; }

// --- Hardware ids of one node ------------------------------------------------------

struct NodeCase {
    const char* name;
    std::optional<std::string> uevent;  // nullopt: no uevent file
    std::optional<UsbDevice> usb;
    std::vector<std::u16string> ids;  // empty: the node is not listed
};

void PrintTo(const NodeCase& c, std::ostream* out) { *out << c.name; }

class HidrawNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(HidrawNode, HardwareIdsInTheWindowsFormOrNotListed) {
    const NodeCase& c = GetParam();
    test::TempDir tmp;
    FakeSysfs tree(tmp.path());
    tree.addNode(0, c.uevent, c.usb);
    HidrawPlatform os(tree.sys(), tree.dev());

    const auto listed = listAll(os);
    if (c.ids.empty()) {
        EXPECT_TRUE(listed.empty());
    } else {
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].ids, c.ids);
        EXPECT_EQ(listed[0].path, u16((tree.dev() / "hidraw0").string()));
    }
    EXPECT_EQ(os.openSets(), 0u);
}

const std::u16string kId = u"HID\\VID_04D8&PID_003C";

INSTANTIATE_TEST_SUITE_P(
    Enumeration, HidrawNode,
    ::testing::Values(
        NodeCase{"UsbDeviceGivesTheRevision", hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0102"},
                 {kId + u"&REV_0102", kId}},
        NodeCase{"LowerCaseHexIsWrittenInCapitals", hidUevent("0003:000004d8:0000003c"),
                 UsbDevice{"04d8", "003c", "01ab"}, {kId + u"&REV_01AB", kId}},
        NodeCase{"ShortFieldsAsWell", hidUevent("3:4D8:3C"), kBootloaderUsb, {kId + u"&REV_0001", kId}},
        NodeCase{"NoUsbDeviceRevisionZero", hidUevent(kBootloaderHidId), std::nullopt, {kId + u"&REV_0000", kId}},
        NodeCase{"UsbDeviceOfOtherIdsIsNotTheDevice", hidUevent(kBootloaderHidId), UsbDevice{"0a12", "0001", "0102"},
                 {kId + u"&REV_0000", kId}},
        NodeCase{"BluetoothDeviceBehindUsbAdapterHasNoRevision", hidUevent("0005:000004D8:0000003C"),
                 UsbDevice{"04d8", "003c", "0102"}, {kId + u"&REV_0000", kId}},
        NodeCase{"MalformedBcdDeviceRevisionZero", hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "x1"},
                 {kId + u"&REV_0000", kId}},
        NodeCase{"OtherVendor", hidUevent("0003:0000046D:0000C31C"), UsbDevice{"046d", "c31c", "4920"},
                 {u"HID\\VID_046D&PID_C31C&REV_4920", u"HID\\VID_046D&PID_C31C"}},
        NodeCase{"NoHidIdLine", std::string("DRIVER=hid-generic\nHID_NAME=x\n"), kBootloaderUsb, {}},
        NodeCase{"ProductMissing", hidUevent("0003:000004D8"), kBootloaderUsb, {}},
        NodeCase{"ExtraField", hidUevent("0003:000004D8:0000003C:0001"), kBootloaderUsb, {}},
        NodeCase{"TrailingText", hidUevent("0003:000004D8:0000003Cx"), kBootloaderUsb, {}},
        NodeCase{"VendorBeyond16Bits", hidUevent("0003:000104D8:0000003C"), kBootloaderUsb, {}},
        NodeCase{"NotHex", hidUevent("0003:0000G4D8:0000003C"), kBootloaderUsb, {}},
        NodeCase{"EmptyField", hidUevent("0003::0000003C"), kBootloaderUsb, {}},
        NodeCase{"EmptyUevent", std::string(), kBootloaderUsb, {}},
        NodeCase{"MissingUevent", std::nullopt, kBootloaderUsb, {}}),
    [](const auto& param) { return std::string(param.param.name); });

// --- The search over several nodes ------------------------------------------------------

class HidrawSearch : public ::testing::Test {
protected:
    HidrawSearch() { test::resetContractState(); }
    ~HidrawSearch() override { test::resetContractState(); }

    test::TempDir tmp;
    FakeSysfs tree{tmp.path()};
    HidrawPlatform os{tree.sys(), tree.dev()};
};

TEST_F(HidrawSearch, LowestNumberedBootloaderInNumericOrderIsFound) {
    // Created out of order; in name order hidraw10 would come before hidraw2.
    tree.addNode(10, hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0200"});
    tree.addNode(2, hidUevent(kBootloaderHidId), kBootloaderUsb);
    tree.addNode(0, hidUevent("0003:0000046D:0000C31C"), UsbDevice{"046d", "c31c", "4920"});
    tree.addNode(1, hidUevent("garbage"), kBootloaderUsb);  // ahead of the bootloader: left out, not fatal
    tree.addNode(5, std::nullopt, kBootloaderUsb);
    tree.addNode(3, hidUevent("0003:000004D8:0000003D"), UsbDevice{"04d8", "003d", "0001"});

    const auto listed = listAll(os);
    std::vector<std::u16string> paths;
    for (const auto& l : listed) paths.push_back(l.path);
    const auto node = [&](const char* name) { return u16((tree.dev() / name).string()); };
    EXPECT_EQ(paths,
              (std::vector<std::u16string>{node("hidraw0"), node("hidraw2"), node("hidraw3"), node("hidraw10")}));
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[1].ids.at(0), u"HID\\VID_04D8&PID_003C&REV_0001");

    Session session(os);
    ASSERT_TRUE(TryToFindHIDDeviceFromVIDPID(session.link));
    EXPECT_EQ(session.link.devicePath(), node("hidraw2"));
    EXPECT_EQ(session.link.MyStructureWithDetailedInterfaceDataInIt->cbSize, platform::kDetailFixedPartSize);
    EXPECT_EQ(os.openSets(), 0u);
}

TEST_F(HidrawSearch, NothingFoundWithoutTheBootloaderOrWithoutHidraw) {
    Session session(os);
    EXPECT_FALSE(TryToFindHIDDeviceFromVIDPID(session.link)) << "no hidraw node";
    tree.addNode(0, hidUevent("0003:0000046D:0000C31C"), std::nullopt);
    EXPECT_FALSE(TryToFindHIDDeviceFromVIDPID(session.link)) << "another vendor's device only";
    EXPECT_EQ(os.openSets(), 0u);

    std::filesystem::remove_all(tree.sys() / "class");
    EXPECT_FALSE(TryToFindHIDDeviceFromVIDPID(session.link)) << "hidraw not loaded at all";
    HidrawPlatform nowhere(tmp.path() / "no-such-sys", tree.dev());
    Session elsewhere(nowhere);
    EXPECT_FALSE(TryToFindHIDDeviceFromVIDPID(elsewhere.link)) << "no sysfs";
    EXPECT_EQ(nowhere.openSets(), 0u);
}

TEST_F(HidrawSearch, SetupApiShapedCallsFailAsWindowsDoes) {
    tree.addNode(7, hidUevent(kBootloaderHidId), kBootloaderUsb);
    const auto set = os.getClassDevs(platform::kHidInterfaceClassGuid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    platform::InterfaceRecord interfaceRecord{};
    interfaceRecord.cbSize = 27;
    EXPECT_FALSE(os.enumDeviceInterfaces(set, platform::kHidInterfaceClassGuid, 0, interfaceRecord));
    EXPECT_EQ(os.lastError(), 1784u) << "record size field not set";
    interfaceRecord.cbSize = sizeof interfaceRecord;
    ASSERT_TRUE(os.enumDeviceInterfaces(set, platform::kHidInterfaceClassGuid, 0, interfaceRecord));
    EXPECT_EQ(interfaceRecord.interfaceClassGuid, platform::kHidInterfaceClassGuid);
    EXPECT_FALSE(os.enumDeviceInterfaces(set + 100, platform::kHidInterfaceClassGuid, 0, interfaceRecord));
    EXPECT_EQ(os.lastError(), platform::kErrorInvalidHandle);
    platform::DeviceRecord deviceRecord{};
    deviceRecord.cbSize = sizeof deviceRecord;
    ASSERT_TRUE(os.enumDeviceInfo(set, 0, deviceRecord));

    // Property: size query and too small a buffer fail with 122, other properties with 13.
    using namespace std::string_literals;
    const std::u16string expected = u"HID\\VID_04D8&PID_003C&REV_0001\0HID\\VID_04D8&PID_003C\0\0"s;
    const auto expectedBytes = static_cast<std::uint32_t>(expected.size() * 2);
    std::uint32_t size = 0;
    EXPECT_FALSE(os.getDeviceRegistryProperty(set, deviceRecord, platform::kSpdrpHardwareId, nullptr, 0, &size));
    EXPECT_EQ(os.lastError(), platform::kErrorInsufficientBuffer);
    EXPECT_EQ(size, expectedBytes);
    std::vector<std::uint8_t> buffer(size);
    EXPECT_FALSE(os.getDeviceRegistryProperty(set, deviceRecord, platform::kSpdrpHardwareId, buffer.data(), size - 1,
                                              nullptr));
    EXPECT_EQ(os.lastError(), platform::kErrorInsufficientBuffer);
    ASSERT_TRUE(os.getDeviceRegistryProperty(set, deviceRecord, platform::kSpdrpHardwareId, buffer.data(), size,
                                             nullptr));
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expectedBytes), 0);
    EXPECT_FALSE(os.getDeviceRegistryProperty(set, deviceRecord, 0 /* SPDRP_DEVICEDESC */, buffer.data(), size,
                                              &size));
    EXPECT_EQ(os.lastError(), platform::kErrorInvalidData);
    EXPECT_EQ(size, 0u);

    // Detail: size query, then a record whose size field is not 6 is refused.
    const std::u16string path = u16((tree.dev() / "hidraw7").string());
    EXPECT_FALSE(os.getDeviceInterfaceDetail(set, interfaceRecord, nullptr, 0, &size));
    EXPECT_EQ(os.lastError(), platform::kErrorInsufficientBuffer);
    EXPECT_EQ(size, 4 + (path.size() + 1) * 2);
    std::vector<std::uint8_t> detail(size);
    const std::uint32_t wrongSize = 8;
    std::memcpy(detail.data(), &wrongSize, 4);
    EXPECT_FALSE(os.getDeviceInterfaceDetail(set, interfaceRecord, detail.data(), size, nullptr));
    EXPECT_EQ(os.lastError(), 1784u);

    EXPECT_FALSE(os.enumDeviceInterfaces(set, platform::kHidInterfaceClassGuid, 1, interfaceRecord));
    EXPECT_EQ(os.lastError(), platform::kErrorNoMoreItems);
    os.destroyDeviceInfoList(set);
    EXPECT_EQ(os.openSets(), 0u);

    // Another interface class: this backend knows none of its members.
    const platform::Guid otherClass{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    const auto other = os.getClassDevs(otherClass, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    EXPECT_FALSE(os.enumDeviceInterfaces(other, otherClass, 0, interfaceRecord));
    EXPECT_EQ(os.lastError(), platform::kErrorNoMoreItems);
    os.destroyDeviceInfoList(other);
}

TEST_F(HidrawSearch, ListIsTheStateAtTheTimeTheSetWasMade) {
    tree.addNode(0, hidUevent("0003:0000046D:0000C31C"), std::nullopt);
    const auto set = os.getClassDevs(platform::kHidInterfaceClassGuid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    tree.addNode(1, hidUevent(kBootloaderHidId), kBootloaderUsb);  // plugged in meanwhile
    platform::InterfaceRecord record{};
    record.cbSize = sizeof record;
    EXPECT_TRUE(os.enumDeviceInterfaces(set, platform::kHidInterfaceClassGuid, 0, record));
    EXPECT_FALSE(os.enumDeviceInterfaces(set, platform::kHidInterfaceClassGuid, 1, record));
    os.destroyDeviceInfoList(set);
    EXPECT_EQ(listAll(os).size(), 2u);
}

}  // namespace
}  // namespace qm
