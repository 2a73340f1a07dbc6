#pragma once
// Helpers of the session API tests over simulated devices reached by sim:
// paths: a path of its own per test, the device behind a path seen from
// inside, and what it received.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/simulated.h"

namespace qm::test {

// A sim: path of its own for every call, so that no device is shared by
// accident: `prefix`, a running number and the test's name.
inline std::string uniqueSimPath(const std::string& prefix, const std::string& keys = "") {
    static int counter = 0;
    const std::string name = prefix + std::to_string(++counter) + "-" +
                             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string safe;
    for (char c : name) safe.push_back((std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-');
    return "sim:" + safe.substr(0, 50) + (keys.empty() ? "" : "?" + keys);
}

// The simulated device behind `path`; the test fails when there is none.
inline host::SimulatedDevice inside(const std::string& path) {
    host::SimulatedDevice d;
    Error e;
    EXPECT_TRUE(host::simulatedDevice(path, d, e)) << e.message;
    return d;
}

// How many reports with this command code the device received.
inline std::size_t commands(const sim::SimDevice& device, std::uint8_t code) {
    std::size_t n = 0;
    for (const auto& r : device.received()) n += r[1] == code;
    return n;
}

}  // namespace qm::test
