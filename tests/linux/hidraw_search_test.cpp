// The hidraw backend's listing and the contract's search over it, over sysfs
// trees built by the tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "link/search.h"
#include "linux/fake_tree.h"
#include "platform/hidraw_platform.h"
#include "protocol/session.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

using platform::HidrawPlatform;
using test::FakeSysfs;
using test::hidUevent;
using test::UsbDevice;

// Builds small sysfs trees in temporary directories and checks which nodes the hidraw backend
// lists from them, with which ids and details, and which one the search picks. A test adds nodes
// by number, each with an optional uevent text and an optional USB device behind it, and reads the
// result back through listAll or a Session over the same backend. The parameterized cases take one
// node at a time; the later tests look at order, absence and details over several nodes. The last
// one removes a device from a second thread while the listing is reading it.
const UsbDevice kBootloaderUsb{"04d8", "003c", "0001"};
// Bus, vendor and product in hexadecimal. Bus 0003 is USB; a case below uses 0005, Bluetooth.
const std::string kBootloaderHidId = "0003:000004D8:0000003C";

// The status is checked on every call, so an empty result also means that the listing reported
// success, even where there is no sysfs at all.
std::vector<platform::HidInterface> listAll(HidrawPlatform& os, bool details = false) {
    std::vector<platform::HidInterface> out;
    EXPECT_EQ(os.listHidInterfaces(out, details), 0u);
    return out;
}

// --- One node ------------------------------------------------------------------------

struct Described {
    std::uint16_t vendor, product;
    // nullopt: the node is listed, but with hasRevision false.
    std::optional<std::uint16_t> revision;
};

// Input and expected outcome for a tree with a single node. A node that is left out (`listed`
// empty) is a different result from one that is listed without a revision.
struct NodeCase {
    const char* name;
    std::optional<std::string> uevent;  // nullopt: no uevent file
    std::optional<UsbDevice> usb;
    std::optional<Described> listed;    // nullopt: the node is not listed
};

// Makes GoogleTest print the case's name and not the struct's bytes.
void PrintTo(const NodeCase& c, std::ostream* out) { *out << c.name; }

class HidrawNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(HidrawNode, IdsAndRevisionOrNotListed) {
    const NodeCase& c = GetParam();
    test::TempDir tmp;
    FakeSysfs tree(tmp.path());
    // Either argument may be nullopt, which leaves out the uevent file or the USB device.
    tree.addNode(0, c.uevent, c.usb);
    HidrawPlatform os(tree.sys(), tree.dev());

    const auto listed = listAll(os);
    if (!c.listed) {
        EXPECT_TRUE(listed.empty());
        return;
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, (tree.dev() / "hidraw0").string());
    EXPECT_EQ(listed[0].vendorId, c.listed->vendor);
    EXPECT_EQ(listed[0].productId, c.listed->product);
    EXPECT_EQ(listed[0].hasRevision, c.listed->revision.has_value());
    // The number is compared only where one is expected; without a revision the test makes no
    // claim about the field.
    if (c.listed->revision) {
        EXPECT_EQ(listed[0].revision, *c.listed->revision);
    }
    EXPECT_TRUE(listed[0].serialNumber.empty() && listed[0].portPath.empty()) << "no details without asking";
}

// What a bootloader node gives when its revision cannot be had: the ids from the uevent alone.
const Described kBootloader{0x04D8, 0x003C, std::nullopt};
Described withRevision(std::uint16_t r) { return {0x04D8, 0x003C, r}; }

// The ids come from the uevent, and a line that cannot be read as exactly three hexadecimal
// fields, with vendor and product within 16 bits, drops the node: 000104D8 is too large, while
// 3:4D8:3C is fine. The revision comes from the USB device, and only if the bus is USB and both
// ids agree. With 04d8:003c and "0102" it is 0x0102; with 0a12:0001 or the text "x1" the node
// stays listed without one.
INSTANTIATE_TEST_SUITE_P(
    Enumeration, HidrawNode,
    ::testing::Values(
        NodeCase{"UsbDeviceGivesTheRevision", hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0102"},
                 withRevision(0x0102)},
        NodeCase{"LowerCaseHex", hidUevent("0003:000004d8:0000003c"), UsbDevice{"04d8", "003c", "01ab"},
                 withRevision(0x01AB)},
        NodeCase{"ShortFieldsAsWell", hidUevent("3:4D8:3C"), kBootloaderUsb, withRevision(1)},
        NodeCase{"NoUsbDeviceNoRevision", hidUevent(kBootloaderHidId), std::nullopt, kBootloader},
        NodeCase{"UsbDeviceOfOtherIdsIsNotTheDevice", hidUevent(kBootloaderHidId), UsbDevice{"0a12", "0001", "0102"},
                 kBootloader},
        NodeCase{"BluetoothDeviceBehindUsbAdapterHasNoRevision", hidUevent("0005:000004D8:0000003C"),
                 UsbDevice{"04d8", "003c", "0102"}, kBootloader},
        NodeCase{"MalformedBcdDeviceNoRevision", hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "x1"},
                 kBootloader},
        NodeCase{"OtherVendor", hidUevent("0003:0000046D:0000C31C"), UsbDevice{"046d", "c31c", "4920"},
                 Described{0x046D, 0xC31C, 0x4920}},
        NodeCase{"NoHidIdLine", std::string("DRIVER=hid-generic\nHID_NAME=x\n"), kBootloaderUsb, std::nullopt},
        NodeCase{"ProductMissing", hidUevent("0003:000004D8"), kBootloaderUsb, std::nullopt},
        NodeCase{"ExtraField", hidUevent("0003:000004D8:0000003C:0001"), kBootloaderUsb, std::nullopt},
        NodeCase{"TrailingText", hidUevent("0003:000004D8:0000003Cx"), kBootloaderUsb, std::nullopt},
        NodeCase{"VendorBeyond16Bits", hidUevent("0003:000104D8:0000003C"), kBootloaderUsb, std::nullopt},
        NodeCase{"NotHex", hidUevent("0003:0000G4D8:0000003C"), kBootloaderUsb, std::nullopt},
        NodeCase{"EmptyField", hidUevent("0003::0000003C"), kBootloaderUsb, std::nullopt},
        NodeCase{"EmptyUevent", std::string(), kBootloaderUsb, std::nullopt},
        NodeCase{"MissingUevent", std::nullopt, kBootloaderUsb, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// --- Several nodes ------------------------------------------------------

class HidrawSearch : public ::testing::Test {
protected:
    // Declared in the order of use: the tree needs tmp's path and the backend needs the tree's.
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

    std::vector<std::string> paths;
    for (const auto& l : listAll(os)) paths.push_back(l.path);
    const auto node = [&](const char* name) { return (tree.dev() / name).string(); };
    EXPECT_EQ(paths, (std::vector<std::string>{node("hidraw0"), node("hidraw2"), node("hidraw3"), node("hidraw10")}));

    Session session(os);
    ASSERT_TRUE(tryToFindHidDeviceFromVidPid(session.link));
    EXPECT_EQ(session.link.devicePath, node("hidraw2"));
}

TEST_F(HidrawSearch, NothingFoundWithoutTheBootloaderOrWithoutHidraw) {
    Session session(os);
    EXPECT_FALSE(tryToFindHidDeviceFromVidPid(session.link)) << "no hidraw node";
    tree.addNode(0, hidUevent("0003:0000046D:0000C31C"), std::nullopt);
    EXPECT_FALSE(tryToFindHidDeviceFromVidPid(session.link)) << "another vendor's device only";

    std::filesystem::remove_all(tree.sys() / "class");
    EXPECT_FALSE(tryToFindHidDeviceFromVidPid(session.link)) << "hidraw not loaded at all";
    HidrawPlatform nowhere(tmp.path() / "no-such-sys", tree.dev());
    Session elsewhere(nowhere);
    EXPECT_FALSE(tryToFindHidDeviceFromVidPid(elsewhere.link)) << "no sysfs";
    EXPECT_TRUE(listAll(nowhere).empty());
}

TEST_F(HidrawSearch, DetailsAreTheUsbDevicesSerialNumberAndKernelName) {
    tree.addNode(4, hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0001", "BL-0042"});
    tree.addNode(6, hidUevent(kBootloaderHidId), kBootloaderUsb);  // no serial number
    tree.addNode(7, hidUevent(kBootloaderHidId), std::nullopt);     // not on the USB
    const auto listed = listAll(os, true);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].serialNumber, "BL-0042");
    // The port path is the USB device's directory name, which the tree derives from the node
    // number: 1-4 for node 4, 1-6 for node 6.
    EXPECT_EQ(listed[0].portPath, "1-4");
    EXPECT_EQ(listed[1].serialNumber, "");
    // A missing serial number leaves that one detail empty; the port path is still given.
    EXPECT_EQ(listed[1].portPath, "1-6");
    EXPECT_EQ(listed[2].portPath, "");
}


// A device unplugged while the listing reads it: its USB device's last
// attribute is a FIFO whose writer removes the whole device from the tree
// before it lets the read end. Every attribute the listing reads after that
// is gone, and the device is left out, with the nodes around it listed.
TEST_F(HidrawSearch, ADeviceUnpluggedWhileItIsListedIsLeftOut) {
    tree.addNode(1, hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0001", "BL-0001"});
    tree.addNode(2, hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0002", "BL-0002"});
    tree.addNode(3, hidUevent(kBootloaderHidId), UsbDevice{"04d8", "003c", "0003", "BL-0003"});
    // Where the tree keeps the USB device of node 2.
    const std::filesystem::path usbDevice = tree.sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2";
    const std::filesystem::path fifo = usbDevice / "idProduct";
    // mkfifo fails on a name that exists, so the ordinary attribute file has to go first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::atomic<bool> served{false};
    std::thread unplug([&] {
        // Waits (bounded) for the listing to open the FIFO for reading.
        int fd = -1;
        for (int i = 0; i < 10000 && fd < 0; ++i) {
            // A non-blocking open for writing fails as long as nobody has the FIFO open for
            // reading, so its success is the sign that the listing has reached this attribute.
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // `served` stays false, and the check after the join reports that the attribute was not
        // read.
        if (fd < 0) return;
        const char text[] = "003c\n";
        // One is taken off sizeof so that the string's closing NUL is not sent, which leaves the
        // five bytes of the text.
        served = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        std::error_code ec;
        // The removal comes before the FIFO is closed. Until then the reader gets no end of file,
        // so the device is already gone when its read ends. The error_code form keeps an exception
        // from leaving the thread, which would end the program.
        std::filesystem::remove_all(usbDevice, ec);
        std::filesystem::remove(tree.sys() / "class" / "hidraw" / "hidraw2", ec);
        ::close(fd);
    });
    const auto listed = listAll(os, true);
    // The join has to come before the ASSERT, whose early return would otherwise destroy a thread
    // that can still be joined.
    unplug.join();
    ASSERT_TRUE(served) << "the listing never read the device's product id";
    std::vector<std::string> serials;
    for (const auto& l : listed) serials.push_back(l.serialNumber);
    EXPECT_EQ(serials, (std::vector<std::string>{"BL-0001", "BL-0003"}));
}

}  // namespace
}  // namespace qm
