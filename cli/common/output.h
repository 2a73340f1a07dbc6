#pragma once
// Files the command-line programs write whole (a report, a spool): through
// the platform's one rule, as the library writes its HEX files. Only a
// regular file is ever replaced (a folder, device, FIFO or socket at the path
// is refused; a symbolic link is written through to its file, which keeps
// its mode), and a file is written whole or not at all.

#include <string>

namespace qm::cli {

// Writes `bytes` as the whole file at the UTF-8 `path`; an existing file is
// replaced only with `replace`. False with `why` ending a sentence about the
// path ("it is a folder", "No space left on device"...).
bool writeOutputFile(const std::string& path, const std::string& bytes, bool replace, std::string& why);

}  // namespace qm::cli
