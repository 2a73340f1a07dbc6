/*
 * Fills the caller's struct once its size field covers this build's layout; macros choose which
 * functions are compiled in.
 */
#include "sample.h"

sample_status sample_get(sample_info* info) {
    if (!info || info->size < sizeof *info) return SAMPLE_ERR;
    info->count = 1;
    info->flags = 0;
    return SAMPLE_OK;
}

#ifndef SAMPLE_REMOVED_FUNCTION
sample_status sample_reset(uint32_t how) { return how ? SAMPLE_ERR : SAMPLE_OK; }
#endif

#ifdef SAMPLE_ADDED_FUNCTION
uint32_t sample_version(void) { return 2; }
#endif
