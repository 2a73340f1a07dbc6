#include "host/simulated.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "common/numbers.h"
#include "sim/example_firmware.h"

namespace qm::host {
namespace {

// What the keys of a sim: path set, compared when a NAME is opened again.
struct Keys {
    sim::DeviceConfig config;
    sim::Timing timing;
    bool realClock = false;
    std::uint64_t accessDeniedForUs = 0;
    std::optional<std::size_t> answers;  // answers given before the device falls silent
    bool identityUnreadable = false;
    std::optional<platform::Access> channelRefused;  // the channel that will not open
    std::string serial, port;
    std::string hub;             // "" when on no shared hub
    std::uint64_t hubBudget = sim::Hub::kDefaultBudget;
    std::string canonical;  // the keys in a fixed order, for comparing
};

// Leaves out '?', '&', '=' and ':', so a name cannot be mistaken for another part of the path. The
// ranges are compared directly, so the result does not depend on the locale.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// Which keys a query gave so far, for the rules between them.
struct KeysGiven {
    bool regions = false, hubBudget = false;
};

// One KEY=VALUE of a query into `keys`; false with `why` when it is not one.
bool parseKey(const std::string& key, const std::string& value, Keys& keys, KeysGiven& given, std::string& why) {
    std::uint64_t n = 0;
    if (key == "family") {
        if (!parseWholeNumber(value, 0, 255, n)) return why = "bad family '" + value + "'", false;
        keys.config.familyCode = static_cast<std::uint8_t>(n);
    } else if (key == "packet") {
        if (!parseWholeNumber(value, 0, 255, n)) return why = "bad packet size '" + value + "'", false;
        keys.config.packetDataSize = static_cast<std::uint8_t>(n);
    } else if (key == "region") {
        RegionText r;
        if (!parseRegionText(value, r)) return why = "a region is TYPE:ADDRESS:SIZE, not '" + value + "'", false;
        if (!given.regions) keys.config.regions.clear();
        given.regions = true;
        keys.config.regions.push_back({r.type, r.address, r.size});
    } else if (key == "memory") {
        if (value != "blank" && value != "example")
            return why = "memory is blank or example, not '" + value + "'", false;
        keys.config.exampleFirmware = value == "example";
    } else if (key == "busy-after-erase") {
        if (!parseWholeNumber(value, 0, 3'600'000, n)) return why = "bad busy-after-erase '" + value + "'", false;
        keys.timing.busyAfterEraseUs = n * 1000;
    } else if (key == "answer-latency") {
        if (!parseWholeNumber(value, 0, 60'000'000, n)) return why = "bad answer-latency '" + value + "'", false;
        keys.timing.answerLatencyUs = n;
    } else if (key == "pacing") {
        if (value == "usb-full-speed") {
            keys.timing.reportIntervalUs = 1000;
            keys.timing.answerLatencyUs = 1000;
        } else if (value != "none") {
            return why = "pacing is usb-full-speed or none, not '" + value + "'", false;
        }
    } else if (key == "clock") {
        if (value != "virtual" && value != "real") return why = "clock is virtual or real, not '" + value + "'", false;
        keys.realClock = value == "real";
    } else if (key == "serial") {
        keys.serial = value;
    } else if (key == "port") {
        keys.port = value;
    } else if (key == "hub") {
        if (!validName(value)) return why = "a hub's NAME is 1 to 64 of A-Z a-z 0-9 . _ -, not '" + value + "'", false;
        keys.hub = value;
    } else if (key == "hub-budget") {
        if (!parseWholeNumber(value, 1, 1000, n))
            return why = "hub-budget is 1 to 1000 transactions per frame, not '" + value + "'", false;
        keys.hubBudget = n;
        given.hubBudget = true;
    } else if (key == "writes") {
        if (value != "blocking" && value != "bounded")
            return why = "writes is blocking or bounded, not '" + value + "'", false;
        keys.timing.blockingWrites = value == "blocking";
    } else if (key == "late-answers") {
        if (value != "on" && value != "off") return why = "late-answers is on or off, not '" + value + "'", false;
        keys.timing.lateAnswers = value == "on";
    } else if (key == "access-denied") {
        if (!parseWholeNumber(value, 0, 3'600'000, n)) return why = "bad access-denied '" + value + "'", false;
        keys.accessDeniedForUs = n * 1000;
    } else if (key == "answers") {
        if (!parseWholeNumber(value, 0, 1'000'000'000, n)) return why = "bad answers '" + value + "'", false;
        keys.answers = static_cast<std::size_t>(n);
    } else if (key == "identity") {
        if (value != "readable" && value != "unreadable")
            return why = "identity is readable or unreadable, not '" + value + "'", false;
        keys.identityUnreadable = value == "unreadable";
    } else if (key == "refuse-channel") {
        if (value != "read" && value != "write") return why = "refuse-channel is read or write, not '" + value + "'", false;
        keys.channelRefused = value == "read" ? platform::Access::Read : platform::Access::Write;
    } else {
        return why = "unknown key '" + key + "'", false;
    }
    return true;
}

// The keys in a fixed order, for comparing.
std::string canonicalKeys(const Keys& keys) {
    std::string c;
    c = "family=" + std::to_string(keys.config.familyCode) + "&packet=" + std::to_string(keys.config.packetDataSize);
    for (const auto& r : keys.config.regions)
        c += "&region=" + std::to_string(r.type) + ":" + std::to_string(r.address) + ":" + std::to_string(r.size);
    c += "&busy=" + std::to_string(keys.timing.busyAfterEraseUs) + "&latency=" +
         std::to_string(keys.timing.answerLatencyUs) + "&interval=" + std::to_string(keys.timing.reportIntervalUs) +
         "&clock=" + (keys.realClock ? "real" : "virtual") + "&serial=" + keys.serial + "&port=" + keys.port +
         "&denied=" + std::to_string(keys.accessDeniedForUs);
    if (keys.timing.blockingWrites) c += "&writes=blocking";
    if (keys.timing.lateAnswers) c += "&late-answers=on";
    if (keys.config.exampleFirmware) c += "&memory=example";
    if (keys.answers) c += "&answers=" + std::to_string(*keys.answers);
    if (keys.identityUnreadable) c += "&identity=unreadable";
    if (keys.channelRefused) c += keys.channelRefused == platform::Access::Read ? "&refuse-channel=read" : "&refuse-channel=write";
    if (!keys.hub.empty()) c += "&hub=" + keys.hub + "&hub-budget=" + std::to_string(keys.hubBudget);
    return c;
}

bool parseKeys(const std::string& query, const std::string& name, Keys& keys, std::string& why) {
    keys.config = sim::exampleDevice();
    keys.serial = name;
    keys.port = "sim";
    KeysGiven given;
    std::size_t at = 0;
    while (at < query.size()) {
        const std::size_t amp = query.find('&', at);
        const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        at = amp == std::string::npos ? query.size() : amp + 1;
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos) return why = "'" + pair + "' is not KEY=VALUE", false;
        if (!parseKey(pair.substr(0, eq), pair.substr(eq + 1), keys, given, why)) return false;
    }
    if (given.hubBudget && keys.hub.empty()) return why = "hub-budget needs a hub=NAME", false;
    if (keys.config.regions.size() > kQueryRegionRecords)
        return why = "a device lists at most " + std::to_string(kQueryRegionRecords) + " regions", false;
    keys.canonical = canonicalKeys(keys);
    return true;
}

struct Entry {
    SimulatedDevice device;
    std::string canonical;
    std::uint64_t created = 0;  // the order of creation, for the listing
};

// The devices by NAME: a lookup is O(log n) however many a process declared.
std::mutex registryLock;
// A function-local static is built on first use, so a call made during static initialization still
// finds a constructed map.
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> all;
    return all;
}
// Only counts up and is not lowered when a device is forgotten, so a NAME declared again goes to
// the end of the listing.
std::uint64_t& creations() {
    static std::uint64_t count = 0;
    return count;
}

// The shared hubs by NAME, with what they were created with.
struct HubEntry {
    std::shared_ptr<sim::Hub> hub;
    bool realClock;
};
// Guarded by registryLock, like the registry, because creating or forgetting a device may change
// both together.
std::map<std::string, HubEntry>& hubs() {
    static std::map<std::string, HubEntry> all;
    return all;
}

}  // namespace

// rfind with position 0 can match only at the start, so the rest of the path is not searched.
bool isSimulatedPath(const std::string& path) { return path.rfind(kSimPrefix, 0) == 0; }

bool simulatedDevice(const std::string& path, SimulatedDevice& out, Error& error) {
    const auto refuse = [&](const std::string& why) {
        error = Error{};
        error.kind = ErrorKind::InvalidArgument;
        error.message = "the simulated device path '" + path + "' is not valid: " + why;
        return false;
    };
    if (!isSimulatedPath(path)) return refuse("it does not start with 'sim:'");
    const std::string rest = path.substr(sizeof kSimPrefix - 1);
    const std::size_t question = rest.find('?');
    const std::string name = rest.substr(0, question);
    if (!validName(name)) return refuse("NAME is 1 to 64 of A-Z a-z 0-9 . _ -");
    const bool keysGiven = question != std::string::npos;
    Keys keys;
    std::string why;
    if (!parseKeys(keysGiven ? rest.substr(question + 1) : std::string(), name, keys, why)) return refuse(why);

    const std::lock_guard<std::mutex> lock(registryLock);
    if (const auto found = registry().find(name); found != registry().end()) {
        const Entry& e = found->second;
        if (keysGiven && e.canonical != keys.canonical)
            return refuse("'" + name + "' exists with other keys (" + e.canonical + ")");
        out = e.device;
        return true;
    }
    std::shared_ptr<sim::Hub> hub;
    if (!keys.hub.empty()) {
        const auto found = hubs().find(keys.hub);
        if (found == hubs().end()) {
            hub = std::make_shared<sim::Hub>(static_cast<unsigned>(keys.hubBudget));
            hubs()[keys.hub] = HubEntry{hub, keys.realClock};
        } else if (found->second.hub->budget() != keys.hubBudget || found->second.realClock != keys.realClock) {
            return refuse("the hub '" + keys.hub + "' exists with another budget or clock (hub-budget=" +
                          std::to_string(found->second.hub->budget()) + ", clock=" +
                          (found->second.realClock ? "real" : "virtual") + ")");
        } else {
            hub = found->second.hub;
        }
    }
    Entry e;
    e.canonical = keys.canonical;
    e.created = ++creations();
    e.device.name = name;
    e.device.path = std::string(kSimPrefix) + name;
    std::unique_ptr<sim::Clock> clock;
    // Real clocks on one hub tell one time: the hub's.
    if (keys.realClock) clock = hub ? std::make_unique<sim::RealClock>(hub->originUs()) : std::make_unique<sim::RealClock>();
    e.device.system = std::make_shared<sim::SimPlatform>(std::move(clock));
    e.device.device = e.device.system->attach(e.device.path, keys.config);
    e.device.device->timing = keys.timing;
    e.device.device->hub = hub;
    e.device.device->identity.serialNumber = keys.serial;
    e.device.device->identity.portPath = keys.port;
    e.device.device->accessDeniedForUs = keys.accessDeniedForUs;
    e.device.device->behaviour.answerLimit = keys.answers;
    if (keys.identityUnreadable) e.device.system->faults.identifyFails = sim::kErrorGenFailure;
    if (const std::optional<platform::Access> refused = keys.channelRefused)
        e.device.system->faults.open = [refused](const sim::OpenAttempt& a) {
            return a.access == *refused ? sim::kErrorGenFailure : 0u;
        };
    e.device.device->wireLogLimit = 4096;  // a long-lived device keeps only its recent traffic
    e.device.system->interfaces.push_back(sim::HidInterface{e.device.path, e.device.device->identity, true});
    out = e.device;
    registry().emplace(name, std::move(e));
    return true;
}

// The map is ordered by NAME, so pointers to its entries are sorted by creation number instead.
// They stay valid because the lock is held until the copies have been made.
std::vector<SimulatedDevice> simulatedDevices() {
    std::vector<const Entry*> inOrder;
    const std::lock_guard<std::mutex> lock(registryLock);
    inOrder.reserve(registry().size());
    for (const auto& [name, e] : registry()) inOrder.push_back(&e);
    std::sort(inOrder.begin(), inOrder.end(), [](const Entry* a, const Entry* b) { return a->created < b->created; });
    std::vector<SimulatedDevice> out;
    out.reserve(inOrder.size());
    for (const Entry* e : inOrder) out.push_back(e->device);
    return out;
}

bool forgetSimulatedDevice(const std::string& path) {
    if (!isSimulatedPath(path)) return false;
    const std::string rest = path.substr(sizeof kSimPrefix - 1);
    const std::string name = rest.substr(0, rest.find('?'));
    // Dropped outside the lock: the last owner of a system may be this entry,
    // and nothing of the registry is needed to take a system down.
    SimulatedDevice dropped;
    // Declared after `dropped` on purpose: locals are destroyed in reverse order, so the mutex is
    // released before the device's references go.
    const std::lock_guard<std::mutex> lock(registryLock);
    const auto found = registry().find(name);
    if (found == registry().end()) return false;
    // Moved out and erased before the hub check below, so that this device does not count as a
    // user of its own hub.
    dropped = std::move(found->second.device);
    registry().erase(found);
    // A hub goes with the last device declared on it; devices that sessions
    // still hold keep theirs through their own reference.
    if (const std::shared_ptr<sim::Hub>& hub = dropped.device->hub) {
        bool inUse = false;
        // Only registered devices count. If sessions alone still hold the hub, its table entry
        // goes, and the next device naming it gets a new hub, separate from theirs.
        for (const auto& [other, e] : registry()) inUse = inUse || e.device.device->hub == hub;
        if (!inUse)
            for (auto it = hubs().begin(); it != hubs().end(); ++it)
                if (it->second.hub == hub) {
                    // Erasing invalidates the iterator, so the loop must end here.
                    hubs().erase(it);
                    break;
                }
    }
    return true;
}

}  // namespace qm::host
