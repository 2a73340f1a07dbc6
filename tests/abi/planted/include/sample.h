/* A small library's public header shaped as the session API's (a struct that
 * starts with its size, one that is an array's element, a status enumeration,
 * flags), in the variants the ABI check must tell apart: each SAMPLE_<CASE>
 * macro makes one change. Within the rules of a minor release: an appended
 * function, status, flag, or field at the end of a struct that carries its
 * size. Anything else breaks the major version. */
#ifndef SAMPLE_H
#define SAMPLE_H
#include <stdint.h>

typedef struct sample_range {
    uint32_t first;
    uint32_t end;
#ifdef SAMPLE_ELEMENT_GROWN
    uint32_t step; /* an array's element has no size of its own: the next elements move */
#endif
} sample_range;

typedef struct sample_info {
    uint32_t struct_size;
#if defined(SAMPLE_FIELD_SWAP)
    uint32_t flags;
    uint32_t count;
#elif defined(SAMPLE_CHANGED_FIELD)
    uint64_t count; /* was uint32_t: the fields after it move */
    uint32_t flags;
#else
    uint32_t count;
    uint32_t flags;
#endif
    sample_range ranges[2];
#ifdef SAMPLE_APPENDED_FIELD
    uint64_t appended; /* after every field a caller may know */
#endif
} sample_info;

typedef enum sample_status {
    SAMPLE_OK = 0,
#ifdef SAMPLE_INSERTED_STATUS
    SAMPLE_ERR_BUSY = 1, /* inserted: the values after it change */
    SAMPLE_ERR = 2,
#else
    SAMPLE_ERR = 1,
#endif
#ifdef SAMPLE_APPENDED_STATUS
    SAMPLE_ERR_LATER = 2,
#endif
} sample_status;

#define SAMPLE_FLAG_A 0x01u
#ifdef SAMPLE_APPENDED_FLAG
#define SAMPLE_FLAG_B 0x02u
#endif

__attribute__((visibility("default"))) sample_status sample_get(sample_info* info);
#ifndef SAMPLE_REMOVED_FUNCTION
__attribute__((visibility("default"))) sample_status sample_reset(uint32_t how);
#endif
#ifdef SAMPLE_APPENDED_FUNCTION
__attribute__((visibility("default"))) uint32_t sample_version(void);
#endif
#endif
