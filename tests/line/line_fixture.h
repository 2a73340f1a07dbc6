#pragma once
// What the production line's tests share: a folder of their own with the
// example firmware and a job for it, written as an engineer would.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::test {

// A temporary folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

// The example firmware's HEX text (two bytes per address, regions 1:0x400:0x5400 and 3:0xF80000:0xC).
const std::string& exampleFirmware();
// A job for the example firmware in `folder` (app.hex beside it): a 4-byte
// binary counter at device address 0x1000 (free in the example), numbers 1000
// to 999999, the store an SQLite file beside the job.
nlohmann::json exampleJob(const TempFolder& folder);
// Writes `job` to folder/name and returns its path.
std::string writeJob(const TempFolder& folder, const nlohmann::json& job, const std::string& name = "job.json");

}  // namespace qm::test
