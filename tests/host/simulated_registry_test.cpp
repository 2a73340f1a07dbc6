// The registry of simulated devices behind sim: paths: a NAME reaches one
// device until it is forgotten, a forgotten device lives on for whoever still
// holds it, and the listing keeps the order of creation.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hex_writer.h"
#include "host/simulated.h"
#include "quillmere/session.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using test::inside;

// The region takes in byte address 0x100100, which the session test programs. The packet size of
// 58 differs from the 16 asked for later under the same name, so the two devices can be told
// apart.
constexpr char kKeys[] = "family=1&packet=58&region=1:0x100000:0x400";

// Without a '?', find returns npos and substr gives back the whole string, so a bare name passes
// through unchanged.
std::string nameOf(const std::string& path) { return path.substr(0, path.find('?')); }

// The paths are copied out, so a list taken earlier stays valid when the registry changes.
std::vector<std::string> listedPaths() {
    std::vector<std::string> out;
    for (const host::SimulatedDevice& d : host::simulatedDevices()) out.push_back(d.path);
    return out;
}

// The keys are cut off before the lookup, so a caller can pass the same path it opened.
bool listed(const std::string& path) {
    const std::vector<std::string> all = listedPaths();
    return std::find(all.begin(), all.end(), nameOf(path)) != all.end();
}

TEST(SimRegistry, ASessionOnAForgottenDeviceKeepsWorkingAndTheNameGetsANewDevice) {
    const std::string path = test::uniqueSimPath("reg", kKeys);
    char error[256] = "";
    qm_session* session = nullptr;
    ASSERT_EQ(qm_open(path.c_str(), &session, error, sizeof error), QM_OK) << error;
    // Taken before the device is forgotten, because afterwards the name no longer leads to it.
    // This copy is how the later checks reach the old device and its platform.
    const host::SimulatedDevice before = inside(path);

    ASSERT_TRUE(host::forgetSimulatedDevice(path));
    EXPECT_FALSE(listed(path));
    EXPECT_FALSE(host::forgetSimulatedDevice(path)) << "forgotten already";

    // The open session still reaches the device it opened, to the end.
    hex::Content firmware;
    // With 1, 2, 3, 4 starting at 0x100100, the byte at 0x100101 must read 2, which cannot be
    // mistaken for the blank value 0xFF.
    firmware[0x100100] = {1, 2, 3, 4};
    const test::TempFile file(hex::write(firmware));
    ASSERT_EQ(qm_update(session, file.path().c_str(), nullptr, nullptr), QM_OK) << qm_last_error(session);
    EXPECT_EQ(before.device->model().readByte(0x100101), 2);
    qm_close(session);
    EXPECT_EQ(before.system->openChannels(), 0u);

    // The NAME is free: other keys are taken now, and the device is a new one.
    const std::string other = nameOf(path) + "?family=1&packet=16&region=1:0x100000:0x400";
    ASSERT_EQ(qm_open(other.c_str(), &session, error, sizeof error), QM_OK) << error;
    const host::SimulatedDevice after = inside(nameOf(path));
    // The old device is still held here, so its address cannot have been reused, and different
    // pointers really mean different devices.
    EXPECT_NE(after.device, before.device);
    EXPECT_EQ(after.device->model().config().packetDataSize, 16);
    EXPECT_EQ(after.device->model().readByte(0x100101), 0xFF) << "the new device is blank";
    EXPECT_EQ(before.device->model().readByte(0x100101), 2) << "the old one, still held, is as it was";
    qm_close(session);
    // The path still carries the first device's keys, yet it removes the second one, since only
    // the name counts.
    EXPECT_TRUE(host::forgetSimulatedDevice(path));
}

TEST(SimRegistry, ForgettingKeepsTheOthersInTheOrderTheyWereCreated) {
    // Names out of alphabetical order, so that the order is the creation's.
    const std::vector<std::string> paths = {test::uniqueSimPath("reg-c"), test::uniqueSimPath("reg-a"),
                                            test::uniqueSimPath("reg-b")};
    char error[256] = "";
    for (const std::string& p : paths) ASSERT_EQ(qm_declare_simulated_device(p.c_str(), error, sizeof error), QM_OK) << error;
    // Keeps just this test's names, in listing order, so devices declared elsewhere in the process
    // cannot upset the comparison.
    const auto orderOf = [&] {
        std::vector<std::string> out;
        for (const std::string& p : listedPaths())
            if (std::find(paths.begin(), paths.end(), p) != paths.end()) out.push_back(p);
        return out;
    };
    EXPECT_EQ(orderOf(), paths);
    ASSERT_TRUE(host::forgetSimulatedDevice(paths[1] + "?family=3"));  // keys are not looked at
    EXPECT_EQ(orderOf(), (std::vector<std::string>{paths[0], paths[2]}));
    ASSERT_EQ(qm_declare_simulated_device(paths[1].c_str(), error, sizeof error), QM_OK) << error;
    EXPECT_EQ(orderOf(), (std::vector<std::string>{paths[0], paths[2], paths[1]})) << "declared again: the newest";

    // In turn: an empty string, a prefix with no name, another kind of path, and a well-formed
    // name that was not declared. Each one returns false.
    for (const char* bad : {"", "sim:", "usb:1-2", "sim:never-declared-here"})
        EXPECT_FALSE(host::forgetSimulatedDevice(bad)) << bad;
    for (const std::string& p : paths) EXPECT_TRUE(host::forgetSimulatedDevice(p)) << p;
}

TEST(SimRegistry, AHubIsForgottenWithTheLastDeviceDeclaredOnIt) {
    // Dropping the four characters of "sim:" leaves a unique plain name that can serve as the
    // value of the hub key.
    const std::string hub = nameOf(test::uniqueSimPath("hub")).substr(4);
    const std::string a = test::uniqueSimPath("reg", "hub=" + hub + "&hub-budget=2");
    const std::string b = test::uniqueSimPath("reg", "hub=" + hub + "&hub-budget=2");
    const std::string c = test::uniqueSimPath("reg", "hub=" + hub + "&hub-budget=5");
    char error[256] = "";
    ASSERT_EQ(qm_declare_simulated_device(a.c_str(), error, sizeof error), QM_OK) << error;
    ASSERT_EQ(qm_declare_simulated_device(b.c_str(), error, sizeof error), QM_OK) << error;
    // Holding the hub here keeps its address from being reused, so the later inequality is sound.
    // This hold does not keep the name taken: once b is forgotten, c may declare the hub with
    // another budget.
    const std::shared_ptr<sim::Hub> shared = inside(a).device->hub;
    // Only b keeps the hub declared now, so the budget of 5 that c asks for still clashes with 2.
    ASSERT_TRUE(host::forgetSimulatedDevice(a));
    EXPECT_EQ(qm_declare_simulated_device(c.c_str(), error, sizeof error), QM_ERR_INVALID_ARGUMENT)
        << "the hub lives on with b, budget 2";
    EXPECT_EQ(inside(b).device->hub, shared);
    ASSERT_TRUE(host::forgetSimulatedDevice(b));
    ASSERT_EQ(qm_declare_simulated_device(c.c_str(), error, sizeof error), QM_OK) << error;
    EXPECT_NE(inside(c).device->hub, shared);
    EXPECT_EQ(inside(c).device->hub->budget(), 5u);
    EXPECT_TRUE(host::forgetSimulatedDevice(c));
}

}  // namespace
}  // namespace qm
