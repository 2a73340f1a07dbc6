// The library's record of the 1.0 layout (host/released_structs.h) against the
// 1.0 header itself (tests/abi/1.0, the header as released): every field at the
// same offset with the same size, every struct of the same size and alignment.
// Compiled, not run: a difference fails the build.

#include <cstddef>

#include "host/released_structs.h"
#include "quillmere/session.h"

static_assert(QM_MAX_REGIONS == 6 && QM_HEX_RANGES == 64 && QM_HEX_FIRST == 8, "array sizes of 1.0");

#define QM_FIELD_RECORDED(type, field)                                                                  \
    static_assert(offsetof(::type, field) == offsetof(qm::host::released_1_0::type, field) &&           \
                      sizeof(::type::field) == sizeof(qm::host::released_1_0::type::field),             \
                  "the record of 1.0 has " #type "." #field " elsewhere than the 1.0 header");
QM_RELEASED_1_0_FIELDS(QM_FIELD_RECORDED)

#define QM_STRUCT_RECORDED(type)                                                                        \
    static_assert(sizeof(::type) == sizeof(qm::host::released_1_0::type) &&                             \
                      alignof(::type) == alignof(qm::host::released_1_0::type),                         \
                  "the record of 1.0 has " #type " of another size than the 1.0 header");
QM_RELEASED_1_0_STRUCTS(QM_STRUCT_RECORDED)
