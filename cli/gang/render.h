#pragma once
// What a gang run shows: on a terminal one live line per device, otherwise
// plain lines tagged with the device; the summary table at the end; the same
// as one JSON object.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gang.h"

namespace qm::gang {

// Version of the JSON object's layout; grows when a field changes meaning.
inline constexpr int kJsonVersion = 2;

using cli::stateName;

// Shows a run as it goes. On a terminal: one line per device (name, phase,
// progress), redrawn in place at most every `redrawMs` ms and at every change
// of phase, each cut to `width` columns. Otherwise one line per change of phase
// and one per result, each starting with "[NAME] ".
class LiveView final : public Observer {
public:
    LiveView(std::ostream& out, bool terminal, unsigned width = 80, unsigned redrawMs = 100);
    void deviceJoined(std::size_t index, const DeviceResult& device) override;
    void progress(std::size_t index, Phase phase, std::uint64_t done, std::uint64_t total) override;
    void deviceFinished(std::size_t index, const DeviceResult& device) override;

private:
    struct Line {
        std::string name;
        Phase phase = Phase::Opening;
        std::uint64_t done = 0, total = 0;
        std::chrono::steady_clock::time_point phaseStart{};  // for the rate and the time left
        std::string end;  // the result, once there is one
    };
    std::string text(const Line& line) const;
    void redraw();

    std::ostream& out_;
    bool terminal_;
    unsigned width_;
    std::chrono::milliseconds redrawEvery_;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::vector<Line> lines_;
    std::size_t drawn_ = 0;  // lines on the screen from the last redraw
};

// The summary: one row per device (device, result, state, bytes programmed and
// verified, time) and the cause of each failure below the table.
std::string summaryTable(const RunResult& run);

// One object (doc/quillmere-gang-result.schema.json), in the words of the
// single-device object: {"schema": "quillmere-gang-result", "version", "command",
// "file", "ok", "result", "exit_code", "dry_run", "refusal", "warnings",
// "devices": [{"name", "path", "port", "serial", "ok", "result", "exit_code",
// "device_state", "step", "bytes_programmed", "bytes_verified", "elapsed_s",
// "bytes_dropped", "dropped": [{"first", "end"}], "error"}]}.
nlohmann::json toJson(const RunResult& run);

}  // namespace qm::gang
