/*
 * Gives the process-wide variables their storage and load-time values. The scalars and pointers
 * start from constants, so they are set before any dynamic initializer runs. They are plain
 * globals with no lock, so threads sharing them need their own ordering.
 */
#include "host/library_state.h"

namespace qm {

const platform::Guid InterfaceClassGuid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

bool Status = false;
bool MyDeviceAttachedStatus = false;
std::uint32_t ErrorStatusWrite = 0;
std::uint32_t ErrorStatusRead = 0;
// Zero matches none of the RESULT_ codes, RESULT_NOT_STARTED (255) included.
std::uint8_t ResetThreadResults = 0;
std::uint8_t EraseThreadResults = 0;
std::uint8_t QueryThreadResults = 0;
std::uint8_t ProgramThreadResults = 0;
std::uint8_t ReadThreadResults = 0;
std::uint8_t VerifyThreadResults = 0;
std::uint8_t progressStatus = 0;
std::uint8_t bootloaderState = 0;
std::uint8_t bytesPerAddress = 0;
std::uint8_t bytesPerPacket = 0;
_MEMORY_REGION* memoryRegions = nullptr;
std::uint8_t memoryRegionsDetected = 0;
std::uint8_t* pData0 = nullptr;
std::uint8_t* pData1 = nullptr;
std::uint8_t* pData2 = nullptr;
std::uint8_t* pData3 = nullptr;
std::uint8_t* pData4 = nullptr;
std::uint8_t* pData5 = nullptr;
std::uint8_t* pData = nullptr;

}  // namespace qm
