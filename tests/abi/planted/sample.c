/*
 * Refuses a null or undersized struct before writing to it; the header's macros decide whether the
 * other two functions are compiled at all.
 */
#include "sample.h"

sample_status sample_get(sample_info* info) {
    if (!info || info->struct_size < sizeof *info) return SAMPLE_ERR;
    info->count = 1;
    info->flags = SAMPLE_FLAG_A;
    info->ranges[0].first = 0;
    info->ranges[0].end = 1;
    return SAMPLE_OK;
}

#ifndef SAMPLE_REMOVED_FUNCTION
sample_status sample_reset(uint32_t how) { return how ? SAMPLE_ERR : SAMPLE_OK; }
#endif

#ifdef SAMPLE_APPENDED_FUNCTION
uint32_t sample_version(void) { return 2; }
#endif
