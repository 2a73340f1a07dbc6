#pragma once
// Scratch files of the fuzz checks: one folder (memory-backed where there is
// one), names that carry the process id, whole reads and writes.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qm::fuzz {

inline std::string scratchPath(const char* what) {
    std::error_code ec;
    std::filesystem::path dir = "/dev/shm";
    if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path();
    return (dir / ("quillmere-fuzz-" + std::to_string(::getpid()) + "-" + what + ".hex")).string();
}

inline bool writeFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// The whole file; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
}

}  // namespace qm::fuzz
