/* Says which libraries it was linked with: the session library's version as the
 * library itself gives it, and the contract library's entry point. */
#include <stdio.h>

#ifdef QM_HAS_SESSION
#include <quillmere/session.h>
#endif
#ifdef QM_HAS_CONTRACT
#include <quillmere.h>
#endif

int main(void) {
#ifdef QM_HAS_SESSION
    const uint32_t v = qm_version();
    printf("session %u.%u.%u\n", (unsigned)(v >> 16), (unsigned)((v >> 8) & 0xFFu), (unsigned)(v & 0xFFu));
#endif
#ifdef QM_HAS_CONTRACT
    {
        /* Taken, not called: a call would look for attached devices. */
        void(QUILLMERE_CALL* volatile reset)(void) = IssueDeviceReset;
        printf("contract %s\n", reset ? "linked" : "missing");
    }
#endif
    return 0;
}
