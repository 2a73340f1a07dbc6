#pragma once
// The one error type of the library. Every failure is described once, where it
// happens: what went wrong (kind), which system's code explains it (code space
// and code), and a sentence for people built from the system's own text and
// the device path. The contract exports translate it into their result codes;
// the session API hands it over whole.

#include <cstdint>
#include <string>

namespace qm {

// Where a code comes from, so that it is never described with another
// system's text.
enum class CodeSpace : std::uint8_t {
    None,     // no code: the kind says it all
    Win32,    // a Windows last-error code (the simulated device speaks it too)
    Errno,    // a POSIX errno value
    Device,   // something the device answered
    HexFile,  // a HexError of the loader
};

enum class ErrorKind : std::uint8_t {
    None,
    NotFound,          // no bootloader device is attached (or the path names none)
    WriteChannel,      // the write channel would not open
    ReadChannel,       // the read channel would not open
    Write,             // a report could not be written (or a transfer not started)
    Read,              // a report could not be read (or a read not started)
    TransferStatus,    // a pipelined transfer completed with an error
    Watchdog,          // the device stopped answering read requests
    BadAnswer,         // an answer the device did not owe, or outside the region
    Verify,            // device memory differs from the images
    UnusableDevice,    // a geometry or memory map the updater cannot use
    NoMemory,          // an allocation failed
    HexFile,           // the HEX file cannot be opened, read or parsed
    NothingToProgram,  // the HEX file places no byte in this device's memory
    Cancelled,         // the host asked the running call to stop
    DeviceChanged,     // the node no longer is the device the session was opened on
    NotReady,          // the device did not become ready after its erase in time
    MapChanged,        // the device's memory map changed during the update
    OutputFile,        // a file to be written could not be
    InvalidArgument,   // a call got an argument it cannot use
    WrongState,        // a call needs another first (for instance a query)
    Internal,          // an unexpected internal failure
    Ambiguous,         // a match fits more than one device
    Unplugged,         // the device went away during the call (unplugged, or reset out of its bootloader)
    Identity,          // the device's identity could not be read at an opening, so it cannot be checked
};

struct Error {
    ErrorKind kind = ErrorKind::None;
    CodeSpace space = CodeSpace::None;
    std::uint32_t code = 0;
    std::string message;
    std::uint64_t at = 0;     // line of a HEX file error; device address of a verify difference
    std::uint8_t region = 0;  // memory map entry under way, where one was

    explicit operator bool() const { return kind != ErrorKind::None; }
};

// Name of a kind, for logs and tests ("Verify", "NotFound", ...).
const char* kindName(ErrorKind kind);

// "<text> (error <code>)".
std::string withCode(const std::string& systemText, std::uint32_t code);
// 0x-prefixed upper-case hexadecimal.
std::string hexNumber(std::uint64_t value);

}  // namespace qm
