/* Quillmere: firmware updater for USB devices with a HID-class bootloader.
 *
 * Both functions run to completion on the calling thread and must not be
 * called concurrently. They print short progress messages on standard output.
 */
#ifndef QUILLMERE_H
#define QUILLMERE_H

#if !defined(__cplusplus)
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  define QUILLMERE_CALL __cdecl
#  if defined(QUILLMERE_BUILDING) || defined(QUILLMERE_STATIC)
#    define QUILLMERE_API
#  else
#    define QUILLMERE_API __declspec(dllimport)
#  endif
#else
#  define QUILLMERE_CALL
#  if defined(QUILLMERE_BUILDING)
#    define QUILLMERE_API __attribute__((visibility("default")))
#  else
#    define QUILLMERE_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the bootloader device and tells it to reset. Reports nothing. */
QUILLMERE_API void QUILLMERE_CALL IssueDeviceReset(void);

/* Erases, programs and verifies the device from an Intel HEX file, then resets
 * it. `hexFileToUse` is a NUL-terminated path (ANSI code page on Windows); it is
 * only read during the call. Returns true when programming and its verify pass
 * succeeded. */
QUILLMERE_API bool QUILLMERE_CALL PerformFirmwareUpdate(const char* hexFileToUse);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_H */
