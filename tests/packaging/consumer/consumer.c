/* A host program built against the installed Quillmere packages: it takes the
 * addresses of both entry points (so it links the shared library) and prints
 * the version its headers carry. It calls neither: both look for a device. */
#include <quillmere.h>
#include <quillmere/version.h>

#include <stdio.h>

int main(void) {
    void (*reset)(void) = IssueDeviceReset;
    bool (*update)(const char*) = PerformFirmwareUpdate;
    if (!reset || !update) return 1;
    puts(QUILLMERE_VERSION_STRING);
    return 0;
}
