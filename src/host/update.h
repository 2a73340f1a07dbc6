#pragma once
// How the last PerformFirmwareUpdate ended, for messages to people. Not part of
// the library state the operations hand to one another: only the update
// sequence writes it and only host programs read it.

#include <cstdint>

namespace qm {

enum class UpdateStage : std::uint8_t {
    NotRun,
    NoMemoryMapTable,  // the memory map table could not be allocated
    DeviceSearch,      // no device found
    PresenceCheck,     // a channel would not open
    Query,             // the query failed or its memory map cannot be used
    HexFile,           // the loader returned false
    NothingToProgram,  // the file placed no byte in any region
    Programming,       // ProgramDevice returned false
    Succeeded,
    Fault,             // an unexpected internal failure
};

UpdateStage lastUpdateStage();

}  // namespace qm
