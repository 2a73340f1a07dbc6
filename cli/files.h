#pragma once
// The files of a command, each handled once and checked before any device is
// touched: the HEX input read whole into memory (the bytes that are hashed are
// the bytes that are parsed and programmed), the output targets checked for a
// writable folder and a target that may be replaced, the log opened for
// appending. Every file written is written whole or not at all.

#include <cstdint>
#include <string>

#include "input.h"

namespace qm::cli {

// An output file about to be written (by the library, which writes it whole or
// not at all): its folder must exist and be writable, the target must be
// absent unless `replace`, and only a regular file is ever replaced (a
// symbolic link is written through to its file). 0, or 73 with `error`.
int checkOutput(const std::string& path, bool replace, std::string& error);

// Opens the log for appending (created if absent), then closes it: the same
// test the append after the command makes. 0, or 73 with `error`.
// With `open` false (a dry run) nothing is created or opened: a log that
// exists must be writable, else its folder must take a new file.
int checkLog(const std::string& path, std::string& error, bool open = true);
// Appends `line` and a line end to the log in one write; false with `error`.
bool appendLine(const std::string& path, const std::string& line, std::string& error);

}  // namespace qm::cli
