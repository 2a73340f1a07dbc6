#pragma once
// The simulated devices a host program reaches through sim: paths (the
// grammar is in include/quillmere/session.h). Each NAME is one simulated
// device on a simulated system of its own (its clock included), created by
// the first opening or declaration and kept until the process ends or until
// forgetSimulatedDevice drops it.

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
// Every simulated device created so far and not forgotten, in the order of
// creation.
std::vector<SimulatedDevice> simulatedDevices();
// Drops the device a sim: path names (its keys, if any, are not looked at),
// so that a process declaring device after device (a fuzzer, a soak run) stays
// as fast and as small as at its start. The NAME is free again afterwards: the
// next opening or declaration creates a new device with the keys it gives. A
// session still open on the forgotten device keeps it, and its system, alive
// and usable until it closes; so does any SimulatedDevice copied out before. A
// shared hub is forgotten with the last device declared on it. False when the
// path names no device.
bool forgetSimulatedDevice(const std::string& path);

}  // namespace qm::host
