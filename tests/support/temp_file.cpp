#include "support/temp_file.h"

#include <atomic>
#include <fstream>
#include <random>

namespace qm::test {

TempFile::TempFile(const std::string& content, const std::string& suffix) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // The counter separates files within one process, the random number those of processes running
    // side by side.
    const auto name = "quillmere-test-" + std::to_string(rd()) + "-" + std::to_string(counter++) + suffix;
    path_ = (std::filesystem::temp_directory_path() / name).string();
    // Binary mode keeps line ends exactly as given.
    std::ofstream out(path_, std::ios::binary);
    out << content;
}

TempFile::~TempFile() {
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the destructor.
    std::filesystem::remove(path_, ec);
}

}  // namespace qm::test
