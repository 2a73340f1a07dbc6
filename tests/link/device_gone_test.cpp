// Whether a session's device has gone after a failed transfer: found by
// looking at a fresh listing (by its path, or by who it is under another
// name), the code deciding only when the system cannot list.

#include <gtest/gtest.h>

#include <string>

#include "link/device_link.h"
#include "sim/sim_platform.h"

namespace qm {
namespace {

constexpr const char* kPath = "\\\\?\\hid#vid_04d8&pid_003c#sn1#0";

struct Case {
    const char* name;
    const char* listedPath;  // nullptr: nothing listed
    const char* listedSerial;
    std::uint32_t listFails;  // a code: the listing itself fails
    std::uint32_t code;       // the transfer's
    bool gone;
};

const Case kCases[] = {
    {"listed_under_its_path", kPath, "SN1", 0, sim::kErrorGenFailure, false},
    {"listed_under_its_path_in_other_case", "\\\\?\\HID#VID_04D8&PID_003C#SN1#0", "SN1", 0, sim::kErrorGenFailure,
     false},
    {"not_listed_gen_failure", nullptr, "", 0, sim::kErrorGenFailure, true},
    {"not_listed_no_such_device", nullptr, "", 0, 433, true},
    {"not_listed_timeout", nullptr, "", 0, sim::kErrorTimeout, true},
    {"listed_not_connected", kPath, "SN1", 0, sim::kErrorDeviceNotConnected, false},
    {"itself_under_another_name", "\\\\?\\hid#other#0", "SN1", 0, sim::kErrorGenFailure, false},
    {"another_device_under_another_name", "\\\\?\\hid#other#0", "SN2", 0, sim::kErrorGenFailure, true},
    {"listing_fails_code_says_gone", nullptr, "", sim::kErrorAccessDenied, sim::kErrorDeviceNotConnected, true},
    {"listing_fails_code_says_nothing", nullptr, "", sim::kErrorAccessDenied, sim::kErrorGenFailure, false},
    {"cancelled_is_never_gone", nullptr, "", 0, kCancelledCode, false},
    {"no_failure", nullptr, "", 0, 0, false},
};

class DeviceGone : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceGone, IsFoundByLooking) {
    const Case& c = GetParam();
    sim::SimPlatform os;
    if (c.listedPath) {
        sim::Identity id;
        id.serialNumber = c.listedSerial;
        id.portPath = "1-2";
        os.interfaces.push_back({c.listedPath, id, true});
    }
    os.faults.listFails = c.listFails;
    DeviceLink link(os);
    link.devicePath = kPath;
    platform::HidInterface was;
    was.vendorId = sim::kBootloaderUsbVendorId;
    was.productId = sim::kBootloaderUsbProductId;
    was.serialNumber = "SN1";
    was.portPath = "1-2";
    link.expected = was;
    EXPECT_EQ(deviceGone(link, c.code), c.gone);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceGone, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qm
