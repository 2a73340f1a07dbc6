#pragma once
// Steps of an update that the contract's sequence and the session API share:
// judging what the query left, and loading the HEX file into the images.

#include "protocol/session.h"

namespace qm::host {

// After QueryDevice: true when the exchange succeeded and the memory map and
// geometry can be used by the loader, programming and the read-back.
// Otherwise the session's error says why (nothing has been erased yet).
bool queryUsable(Session& s);

// Loads the HEX file into the images; on failure the error names the file
// (and the line and reason of a format error).
// `utf8`: the path is UTF-8 (session API) rather than the ANSI code page (contract).
bool loadFirmware(Session& s, const char* path, bool utf8 = false);

// True when the last load placed at least one byte; otherwise an error:
// the file holds nothing for this device's memory.
bool somethingToProgram(Session& s, const char* path);

// The error of a HEX load that failed, for `path`.
Error hexFileError(const HexLoadReport& report, const char* path);

}  // namespace qm::host
