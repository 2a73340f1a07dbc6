/* QM_INIT in C, as a C99 host program gets it: every struct's struct_size set
 * and every other field zero, except the waits of qm_update_options, which
 * are those of NULL options (QM_WAITS_READY). Exit status 0 when all hold. */
#include <stdio.h>
#include <string.h>

#include "quillmere/session.h"

/* Counts the checks that failed. A failed check does not stop the run, so one run names all the
   structs that are wrong, and main turns the count into the exit status at its end. */
static int failures = 0;

/* Compares raw bytes with an expected object that is zero but for its size, so a field added to a
   struct later is covered without a change here. `value` has its address taken and must be a
   variable, not an expression. The do/while makes the macro one statement that takes a semicolon. */
#define ZERO_BEYOND_SIZE(type, value)                                                              \
    do {                                                                                           \
        type expected;                                                                             \
        memset(&expected, 0, sizeof expected);                                                     \
        expected.struct_size = sizeof(type);                                                       \
        if (memcmp(&expected, &(value), sizeof expected) != 0) {                                   \
            fprintf(stderr, "QM_INIT(%s) is not its size and zeros\n", #type);                     \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

int main(void) {
    qm_error_detail detail = QM_INIT(qm_error_detail);
    qm_device_info info = QM_INIT(qm_device_info);
    qm_match match = QM_INIT(qm_match);
    qm_memory_map map = QM_INIT(qm_memory_map);
    qm_hex_report report = QM_INIT(qm_hex_report);
    qm_load_options load = QM_INIT(qm_load_options);
    qm_update_options update = QM_INIT(qm_update_options);
    ZERO_BEYOND_SIZE(qm_error_detail, detail);
    ZERO_BEYOND_SIZE(qm_device_info, info);
    ZERO_BEYOND_SIZE(qm_match, match);
    ZERO_BEYOND_SIZE(qm_memory_map, map);
    ZERO_BEYOND_SIZE(qm_hex_report, report);
    ZERO_BEYOND_SIZE(qm_load_options, load);
    /* The waits of this struct are not zero, so the macro does not fit and the fields are named
       one by one. A field added to qm_update_options needs its own term here. */
    if (update.struct_size != sizeof update || update.waits != QM_WAITS_READY || update.ready_bound_ms != 0 ||
        update.load_flags != 0) {
        fprintf(stderr, "QM_INIT(qm_update_options) is not its size, QM_WAITS_READY and zeros\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
