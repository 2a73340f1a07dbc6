#pragma once
// Process-wide library state. Operations hand their results to one another
// through these variables; each device operation leaves one result code in its
// own *ThreadResults variable. Everything is zero, false or null at load time,
// except the class GUID and the device-path holder's first record.

#include <cstdint>

#include "image/memory_map.h"
#include "platform/platform.h"

namespace qm {

inline constexpr std::uint8_t RESULT_SUCCESS = 1;
inline constexpr std::uint8_t RESULT_WRITE_ERROR = 2;
inline constexpr std::uint8_t RESULT_READ_ERROR = 3;
inline constexpr std::uint8_t RESULT_VERIFY_ERROR = 4;
inline constexpr std::uint8_t RESULT_ERASING = 5;
inline constexpr std::uint8_t RESULT_PROGRAMMING = 6;
inline constexpr std::uint8_t RESULT_NOT_STARTED = 255;

// HID device interface class {4D1E55B2-F16F-11CF-88CB-001111000030}.
extern const platform::Guid InterfaceClassGuid;

// Interface-detail record: 32-bit size field, then the UTF-16 device path.
struct InterfaceDetailRecord {
    std::uint32_t cbSize;
    char16_t devicePath[1];
};

// Owned by the device-path holder (link/device_path.h); null after a failed allocation.
extern InterfaceDetailRecord* MyStructureWithDetailedInterfaceDataInIt;

extern bool Status;
extern bool MyDeviceAttachedStatus;
extern std::uint32_t ErrorStatusWrite;
extern std::uint32_t ErrorStatusRead;
extern std::uint8_t ResetThreadResults;
extern std::uint8_t EraseThreadResults;
extern std::uint8_t QueryThreadResults;
extern std::uint8_t ProgramThreadResults;
extern std::uint8_t ReadThreadResults;
extern std::uint8_t VerifyThreadResults;
extern std::uint8_t progressStatus;
extern std::uint8_t bootloaderState;
extern std::uint8_t bytesPerAddress;
extern std::uint8_t bytesPerPacket;
extern _MEMORY_REGION* memoryRegions;
extern std::uint8_t memoryRegionsDetected;
extern std::uint8_t* pData0;
extern std::uint8_t* pData1;
extern std::uint8_t* pData2;
extern std::uint8_t* pData3;
extern std::uint8_t* pData4;
extern std::uint8_t* pData5;
extern std::uint8_t* pData;

}  // namespace qm
