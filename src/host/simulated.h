#pragma once
// The simulated devices a host program reaches through sim: paths (the
// grammar is in include/quillmere/session.h). Each NAME is one simulated
// device on a simulated system of its own (its clock included), created by
// the first opening or declaration and kept until the process ends.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"
#include "sim/sim_platform.h"

namespace qm::host {

inline constexpr char kSimPrefix[] = "sim:";

bool isSimulatedPath(const std::string& path);

struct SimulatedDevice {
    std::string name;
    std::string path;  // "sim:NAME": the path on its own system
    std::shared_ptr<sim::SimPlatform> system;
    std::shared_ptr<sim::SimDevice> device;
};

// The device a sim: path names, created with the path's keys when the NAME is
// new. False with `error` when the path is malformed or its keys differ from
// those the NAME was created with.
bool simulatedDevice(const std::string& path, SimulatedDevice& out, Error& error);
// Every simulated device created so far, in the order of creation.
std::vector<SimulatedDevice> simulatedDevices();

}  // namespace qm::host
