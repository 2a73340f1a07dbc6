#pragma once
// One device's share of each command, on the session API: choosing the
// device, checking the file, and the update, verify, read, info and reset
// flows. Each flow takes its session and a Sink and fills an Outcome; nothing
// here keeps state between calls, so a host may run one flow per device and
// thread (each with its own session and sink).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <quillmere/session.h>

#include "sink.h"

namespace qm::cli {

// An attached (or simulated) bootloader, as listed.
struct DeviceRecord {
    std::string path;
    std::string serial;
    std::string port;
    bool hasRevision = false;
    std::uint16_t revision = 0;
    bool simulated = false;
};

// How the user chose a device: at most one of path, port and serial.
struct DeviceChoice {
    std::string path;
    std::string port;
    std::string serial;
    std::optional<double> waitSeconds;  // wait this long for a bootloader to appear
    std::uint32_t listFlags = QM_LIST_ATTACHED;
};

// What a command did to one device: its exit status, where and why it failed,
// the device's state afterwards, and the command's facts for --json and --log.
struct Outcome {
    int exitCode = 0;
    std::string step;   // the step that failed, "" on success
    std::string cause;  // one sentence, "" on success
    std::optional<qm_device_state> state;
    qm_status status = QM_OK;
    nlohmann::json facts = nlohmann::json::object();
    void fail(int code, std::string atStep, std::string why, qm_status st = QM_OK) {
        exitCode = code;
        step = std::move(atStep);
        cause = std::move(why);
        status = st;
    }
};

// A HEX file read and checked for its format before any device is touched.
struct CheckedFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
};

struct UpdateSettings {
    bool strict = false;       // bytes outside the device's memory refuse the update
    bool dryRun = false;       // stop before the erase
    bool fixedWaits = false;   // the contract library's waits and order of steps
    bool skipConfig = false;   // leave out regions programmed without verifying
    std::uint32_t readyBoundMs = 0;
};

// Lists the devices `flags` asks for; on failure returns false with `error`.
bool listDevices(std::uint32_t flags, std::vector<DeviceRecord>& devices, std::string& error);
// Picks the one device the choice names. With several and no choice, refuses
// and names them (exit kExitUsage); none: kExitNoDevice (after waiting, if asked).
bool chooseDevice(const DeviceChoice& choice, Sink& sink, DeviceRecord& chosen, Outcome& outcome);
std::string describeDevice(const DeviceRecord& device);
nlohmann::json deviceJson(const DeviceRecord& device);

// Opens and reads the file, then checks its format (a malformed record, a
// missing end-of-file record) without a device.
bool checkFile(const std::string& path, Sink& sink, CheckedFile& file, Outcome& outcome);

// Opens a session on the device; on failure fills `outcome` (permission
// denied names the node and the udev rule).
qm_session* openSession(const DeviceRecord& device, Sink& sink, Outcome& outcome);

// The per-device flows. Each expects an open session and leaves it open.
void updateDevice(qm_session* session, const DeviceRecord& device, const CheckedFile& file,
                  const UpdateSettings& settings, Sink& sink, Outcome& outcome);
void verifyDevice(qm_session* session, const DeviceRecord& device, const CheckedFile& file, Sink& sink,
                  Outcome& outcome);
// `region`: only that memory map entry; otherwise every region.
void readDevice(qm_session* session, const DeviceRecord& device, const std::string& outPath,
                std::optional<std::uint32_t> region, Sink& sink, Outcome& outcome);
void infoDevice(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome, std::string& table);
void resetDevice(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome);

// "the device is erased; run the update again to program it", etc.
std::string stateSentence(qm_device_state state);

// A sentence with the permission advice when the cause is a refused open.
std::string permissionAdvice(const std::string& path);

// One line for a production record: time, command, file and SHA-256, CRC-32
// of each image, device path, port, serial, result and cause. Appended to `logPath`.
bool appendLogLine(const std::string& logPath, const std::string& command, const CheckedFile* file,
                   const DeviceRecord* device, const Outcome& outcome, std::string& error);

}  // namespace qm::cli
