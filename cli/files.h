#pragma once
// The files of a command, each handled once and checked before any device is
// touched: the HEX input read whole into memory (the bytes that are hashed are
// the bytes that are parsed and programmed), the output targets checked for a
// writable folder and an absent target, the log opened for appending. Every
// file written is written whole or not at all.

#include <cstdint>
#include <string>

#include "input.h"

namespace qm::cli {

// An output file about to be written: its folder must exist and be writable,
// and the target must be absent unless `replace`. 0, or 73 with `error`.
int checkOutput(const std::string& path, bool replace, std::string& error);

// Opens the log for appending (created if absent), then closes it: the same
// test the append after the command makes. 0, or 73 with `error`.
int checkLog(const std::string& path, std::string& error);
// Appends `line` and a line end to the log in one write; false with `error`.
bool appendLine(const std::string& path, const std::string& line, std::string& error);

// Writes `bytes` whole or not at all (a new file in the target's folder,
// synced, renamed over the target). False with `error`.
bool writeWhole(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace qm::cli
