/* A small library's public header, in the variants the ABI check must tell
 * apart: unchanged, with a function added (compatible), with a struct field
 * changed, with a function removed. */
#ifndef SAMPLE_H
#define SAMPLE_H
#include <stdint.h>

typedef struct sample_info {
    uint32_t size;
#ifdef SAMPLE_CHANGED_STRUCT
    uint64_t count; /* was uint16_t: the fields after it move */
#else
    uint16_t count;
#endif
    uint16_t flags;
} sample_info;

typedef enum sample_status { SAMPLE_OK = 0, SAMPLE_ERR = 1 } sample_status;

__attribute__((visibility("default"))) sample_status sample_get(sample_info* info);
#ifndef SAMPLE_REMOVED_FUNCTION
__attribute__((visibility("default"))) sample_status sample_reset(uint32_t how);
#endif
#ifdef SAMPLE_ADDED_FUNCTION
__attribute__((visibility("default"))) uint32_t sample_version(void);
#endif
#endif
