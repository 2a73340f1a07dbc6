/* Uses the library through its public header alone. Without arguments it only
 * links (the entry points are resolved when the program loads); with --call it
 * calls them: the reset, then an update from a file that does not exist, which
 * must fail. */
#include <quillmere.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    void (*volatile reset)(void) = IssueDeviceReset;
#ifdef QM_CONSUMER_HAS_UPDATE
    bool (*volatile update)(const char*) = PerformFirmwareUpdate;
    if (!update) return 1;
#endif
    if (!reset) return 1;
    if (argc > 1 && strcmp(argv[1], "--call") == 0) {
        IssueDeviceReset();
#ifdef QM_CONSUMER_HAS_UPDATE
        if (PerformFirmwareUpdate("no-such-file.hex")) {
            printf("\nthe update reported success without a device\n");
            return 1;
        }
#endif
    }
    printf("\nlinked\n");
    return 0;
}
