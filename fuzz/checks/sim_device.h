#pragma once
// The simulated device of one fuzz input: forgotten when the input's run ends,
// so that a fuzzing process holds one device at a time however long it runs.

#include <string>

#include "host/simulated.h"

namespace qm::fuzz {

struct ForgetSimulatedDevice {
    std::string path;  // the sim: path; "" forgets nothing
    ForgetSimulatedDevice() = default;
    explicit ForgetSimulatedDevice(std::string p) : path(std::move(p)) {}
    ForgetSimulatedDevice(const ForgetSimulatedDevice&) = delete;
    ForgetSimulatedDevice& operator=(const ForgetSimulatedDevice&) = delete;
    ~ForgetSimulatedDevice() {
        if (!path.empty()) host::forgetSimulatedDevice(path);
    }
};

}  // namespace qm::fuzz
