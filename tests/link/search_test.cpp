// The contract's device search over backends without a search of their own
// (the simulated system here, hidraw likewise): the first listed interface
// with the bootloader's vendor and product id.

#include <gtest/gtest.h>

#include "link/search.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

const std::string kPathA = "\\\\?\\hid#a";
const std::string kPathB = "\\\\?\\hid#b";

sim::HidInterface hid(std::uint16_t vendor, std::uint16_t product, std::string path) {
    sim::HidInterface h;
    h.path = std::move(path);
    h.identity.vendorId = vendor;
    h.identity.productId = product;
    return h;
}
sim::HidInterface mouse() { return hid(0x845E, 0x0001, "\\\\?\\hid#mouse"); }

struct SearchCase {
    const char* name;
    std::vector<sim::HidInterface> interfaces;
    std::uint32_t listFails;
    bool found;
    std::string path;  // expected device path when found
};
// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as a
// dump of the object's bytes.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class SearchTable : public test::SimTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTable, FindsTheFirstBootloaderOrNone) {
    const SearchCase& c = GetParam();
    os.interfaces = c.interfaces;
    os.faults.listFails = c.listFails;
    s.link.devicePath = "(before)";
    EXPECT_EQ(tryToFindHidDeviceFromVidPid(s.link), c.found);
    EXPECT_EQ(s.link.devicePath, c.found ? c.path : "(before)") << "a search without a match leaves the path alone";
}

sim::HidInterface unreadable(sim::HidInterface h) {
    h.idsReadable = false;
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    DeviceSearch, SearchTable,
    ::testing::Values(
        SearchCase{"Alone", {hid(0x04D8, 0x003C, kPathA)}, 0, true, kPathA},
        SearchCase{"AfterOtherDevices", {mouse(), mouse(), hid(0x04D8, 0x003C, kPathA)}, 0, true, kPathA},
        SearchCase{"OtherProduct", {hid(0x04D8, 0x003D, kPathA)}, 0, false, {}},
        SearchCase{"OtherVendor", {hid(0x04D9, 0x003C, kPathA)}, 0, false, {}},
        SearchCase{"TwoMatchesTheFirstListedWins", {hid(0x04D8, 0x003C, kPathA), hid(0x04D8, 0x003C, kPathB)}, 0, true,
                   kPathA},
        SearchCase{"NoHidInterface", {}, 0, false, {}},
        SearchCase{"ListingFails", {hid(0x04D8, 0x003C, kPathA)}, sim::kErrorGenFailure, false, {}},
        // An interface the system cannot describe is not listed, and hides nothing behind it.
        SearchCase{"UnreadableIdsAheadArePassedOver", {unreadable(mouse()), hid(0x04D8, 0x003C, kPathA)}, 0, true,
                   kPathA},
        SearchCase{"UnreadableBootloaderIsNotFound", {unreadable(hid(0x04D8, 0x003C, kPathA))}, 0, false, {}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qm
