/*
 * Sets up what a test needs on disk: a private temporary folder, the example firmware in it and a
 * job that describes that firmware. exampleJob() writes app.hex and returns the job as JSON only,
 * so a test can change fields before writeJob() saves it in the same folder.
 */
#include "line_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "job.h"
#include "support/example_device.h"

namespace qm::test {

TempFolder::TempFolder() {
    char templ[] = "/tmp/qm-line-XXXXXX";
    // mkdtemp() overwrites the X's in place, so templ must be a writable array and holds the real
    // name only after this call.
    if (!::mkdtemp(templ)) throw std::runtime_error("no temporary folder");
    path_ = templ;
}

TempFolder::~TempFolder() {
    // With an error code remove_all() reports a failure here instead of throwing out of the
    // destructor, which would end the process.
    std::error_code e;
    std::filesystem::remove_all(path_, e);
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // A failed open leaves the stream failed, so it is caught here as well as a failed write.
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

const std::string& exampleFirmware() {
    static const std::string text = example::exampleHexText();
    return text;
}

nlohmann::json exampleJob(const TempFolder& folder) {
    writeFile(folder.file("app.hex"), exampleFirmware());
    return {{"schema", "quillmere-job"},
            {"version", 1},
            {"name", "example widget"},
            {"firmware", {{"file", "app.hex"}, {"sha256", line::sha256Hex(exampleFirmware())}}},
            {"device",
             {{"bytes_per_address", 2},
              {"bytes_per_packet", 56},
              {"regions", {{{"type", 1}, {"address", "0x400"}, {"size", "0x5400"}},
                           {{"type", 3}, {"address", "0xF80000"}, {"size", "0xC"}}}}}},
            {"serial",
             {{"series", "widget"}, {"format", "binary"}, {"address", "0x1000"}, {"width", 4}, {"first", 1000},
              {"last", 999999}}},
            {"gang", {{"all", false}}}};
}

std::string writeJob(const TempFolder& folder, const nlohmann::json& job, const std::string& name) {
    const std::string path = folder.file(name);
    writeFile(path, job.dump(2));
    return path;
}

}  // namespace qm::test
