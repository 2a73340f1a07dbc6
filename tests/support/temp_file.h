#pragma once
// A file in the temporary directory that is removed when the object goes.

#include <filesystem>
#include <string>

namespace qm::test {

class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& suffix = ".hex");
    explicit TempFile(const std::u8string& content) = delete;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qm::test
