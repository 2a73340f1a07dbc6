#pragma once
// One device's share of each command, on the session API: opening the chosen
// device, and the update, verify, read, info and reset flows. Each flow takes
// its session and a Sink and fills an Outcome; nothing here keeps state
// between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <quillmere/session.h>

#include "input.h"
#include "sink.h"

namespace qm::cli {

// An attached (or simulated) bootloader, as listed or as its session tells.
// The strings are as the device and the system give them; they are made safe
// (printable()) wherever they are shown.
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
    std::optional<std::uint32_t> waitMs;  // wait this long for a bootloader to appear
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
    // Fails with `code` at `atStep`; `statusName` names the failure in JSON
    // (a QM_ERR_ name, or the host's own refusal).
    void fail(int code, std::string atStep, std::string why, qm_status st = QM_OK, std::string statusName = "");
};

// The HEX file of update and verify. The library reads a regular file once,
// from its path, as it loads it into a device's session, and hashes the bytes
// as it reads them: the bytes hashed are the bytes parsed and programmed.
// Standard input, a pipe or a FIFO is read once into memory and loaded from
// there (HexSource).
struct InputHex : HexSource {
    qm_hex_report report{};  // the load's (or the check's) report
    std::string sha256;      // of the bytes read, "" before a load
    std::string crc32;
};

struct UpdateSettings {
    bool strict = false;      // every finding of the file refuses the update
    bool force = false;       // a file that looks built for another device is programmed anyway
    bool dryRun = false;      // stop before the erase
    bool fixedWaits = false;  // the contract library's waits and order of steps
    bool skipConfig = false;  // leave out regions programmed without verifying (QM_HEX_LEAVE_OUT_UNVERIFIED)
    std::uint32_t readyBoundMs = 0;
    bool imageChecksums = true;  // the CRC-32 of each image, for --json and --log (a pass over every image)
};

// Lists the devices `flags` asks for; on failure returns false with `error`.
bool listDevices(std::uint32_t flags, std::vector<DeviceRecord>& devices, std::string& error);
std::string describeDevice(const DeviceRecord& device);
nlohmann::json deviceJson(const DeviceRecord& device);

// What can be told of the file before any device is touched, without reading
// it: it opens and is no folder (66), it is not empty (65).
bool checkHexInput(const std::string& path, InputHex& input, Outcome& outcome);
// No device could be opened: the file's own faults come first. Checks the
// file without a device (reading it once) and, when it is unreadable,
// malformed, empty, cut short or without data, makes that `outcome` (true).
bool fileFaultFirst(InputHex& input, Sink& sink, Outcome& outcome);

// The faults of the file itself, whatever the device, from a load's or a
// check's status `st`, its sentence and `input.report`: unreadable (66),
// malformed, empty, without an end-of-file record or without data (65):
// `outcome` is failed and true returned.
bool refuseFileFault(const InputHex& input, qm_status st, const std::string& text, Outcome& outcome);

// Opens a session on the one device the choice names (qm_open_match; a path
// is opened as it is), waiting for it when asked. Several and no choice:
// refused with the candidates (64); none: 69; refused permission: 77 with the
// advice. `chosen` receives the session's identity.
qm_session* openChosen(const DeviceChoice& choice, Sink& sink, DeviceRecord& chosen, Outcome& outcome);

// The per-device flows. Each expects an open session and leaves it open.
// The update: query; the configuration regions read (unless --skip-config);
// the file loaded from its path and judged (`file` receives its report); the
// configuration values shown against the device's; then erase, wait, program,
// verify and reset as single steps. `file` gets the load's checksums.
void updateDevice(qm_session* session, const DeviceRecord& device, InputHex& file, const UpdateSettings& settings,
                  Sink& sink, Outcome& outcome);
void verifyDevice(qm_session* session, const DeviceRecord& device, InputHex& file, Sink& sink, Outcome& outcome);
// `region`: only that memory map entry; otherwise every region. `replace`: an
// existing target may be replaced (checked before, too). `outPath` "-":
// the HEX text goes to standard output. `dryRun`: read, nothing written.
void readDevice(qm_session* session, const DeviceRecord& device, const std::string& outPath,
                std::optional<std::uint32_t> region, bool replace, bool dryRun, Sink& sink, Outcome& outcome);
// Writes the session's images as qm_write_hex() does, to standard output: the
// text is written to a new file in a folder of its own under the system's
// temporary folder, copied out and removed. QM_OK, or the failure with
// `error`.
qm_status writeHexToStandardOutput(qm_session* session, std::uint32_t regionMask, std::string& error);
void infoDevice(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome, std::string& table);
// `dryRun`: the device is found and nothing is sent.
void resetDevice(qm_session* session, const DeviceRecord& device, bool dryRun, Sink& sink, Outcome& outcome);

// "the device is erased; run the update again to program it", etc.
std::string stateSentence(qm_device_state state);

// The permission advice that fits the installation: where the udev rule is
// active, how to make it apply; where it is missing, the command that copies
// it from where the installation put it (`installedRule`, NULL: this
// program's), when only root or this user can have changed that file, or
// else the package that holds it. `rulesDirs`: the folders udev reads (NULL:
// the system's).
std::string permissionAdvice(const std::string& path, const std::vector<std::string>* rulesDirs = nullptr,
                             const std::string* installedRule = nullptr);

// The failure's sentence with its state: "update failed at STEP: CAUSE".
std::string failureLine(const std::string& command, const Outcome& outcome);

// One line for a production record: time, command, file and SHA-256, CRC-32
// of each image, device path, port, serial, result, state and cause; every
// string escaped (printable() inside quotes).
std::string logLine(const std::string& command, const InputHex* file, const DeviceRecord* device,
                    const Outcome& outcome);

}  // namespace qm::cli
