// The rules of the public structs that carry their size (struct_size first):
//  - a caller's struct_size below the struct's size in release 1.0 is refused;
//  - a struct handed in is read as far as both the caller and this library
//    know it: fields the caller's older struct does not have take their
//    default (zero);
//  - bytes the caller's struct has beyond what this library knows must be
//    zero (a newer program's field this library cannot honour is refused,
//    never silently ignored), the rule of the Linux kernel's extensible calls;
//  - a struct the library fills is written only as far as the caller's
//    struct_size and this library's struct both reach.
// And, at compile time: every field of 1.0 stays where 1.0 had it, with 1.0's
// size, whatever the compiler makes of enumerations (-fshort-enums included:
// tests/abi builds this header with it).

#ifndef QM_HOST_STRUCT_RULES_H
#define QM_HOST_STRUCT_RULES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/released_structs.h"
#include "quillmere/session.h"

namespace qm::host {

#define QM_FIELD_AS_IN_1_0(type, field)                                                             \
    static_assert(offsetof(::type, field) == offsetof(released_1_0::type, field) &&                 \
                      sizeof(::type::field) == sizeof(released_1_0::type::field),                   \
                  #type "." #field " is not where release 1.0 has it, or not of its size");
QM_RELEASED_1_0_FIELDS(QM_FIELD_AS_IN_1_0)
#undef QM_FIELD_AS_IN_1_0

#define QM_STRUCT_AS_IN_1_0(type)                                                                   \
    static_assert(sizeof(::type) >= sizeof(released_1_0::type) &&                                   \
                      alignof(::type) == alignof(released_1_0::type),                               \
                  #type " is smaller than in release 1.0, or aligned otherwise");
QM_RELEASED_1_0_STRUCTS(QM_STRUCT_AS_IN_1_0)
#undef QM_STRUCT_AS_IN_1_0

// Structs without a size of their own are array elements: they never grow.
static_assert(sizeof(qm_region) == sizeof(released_1_0::qm_region), "qm_region changed its size");
static_assert(sizeof(qm_byte_range) == sizeof(released_1_0::qm_byte_range), "qm_byte_range changed its size");

// Each struct that carries its size: its name in sentences and its first
// released size.
template <typename T>
struct SizedStruct;
#define QM_SIZED_STRUCT(type, release)                                                              \
    template <>                                                                                     \
    struct SizedStruct<::type> {                                                                    \
        static constexpr const char* name = #type;                                                  \
        static constexpr std::uint32_t firstSize = sizeof(release::type);                           \
    };
QM_SIZED_STRUCT(qm_error_detail, released_1_0)
QM_SIZED_STRUCT(qm_device_info, released_1_0)
QM_SIZED_STRUCT(qm_match, released_1_0)
QM_SIZED_STRUCT(qm_memory_map, released_1_0)
QM_SIZED_STRUCT(qm_hex_report, released_1_0)
QM_SIZED_STRUCT(qm_load_options, released_1_0)
QM_SIZED_STRUCT(qm_update_options, released_1_0)
#undef QM_SIZED_STRUCT

// No struct of this API comes near it; a larger struct_size is a caller's
// mistake, and its "tail" is not read.
constexpr std::uint32_t kLargestStructSize = 65536;

// Whether a caller's struct_size is one the library serves; `why` names the
// struct otherwise.
template <typename T>
bool sizeServed(std::uint32_t size, std::string& why) {
    using S = SizedStruct<T>;
    if (size < S::firstSize) {
        why = std::string(S::name) + ": struct_size " + std::to_string(size) + " is smaller than " +
              std::to_string(S::firstSize) + ", the struct's size in release 1.0 (QM_INIT sets it)";
        return false;
    }
    if (size > kLargestStructSize) {
        why = std::string(S::name) + ": struct_size " + std::to_string(size) + " is beyond any struct's (at most " +
              std::to_string(kLargestStructSize) + ")";
        return false;
    }
    return true;
}

// A struct the caller hands in (NULL: every field its default, zero) into
// `to`, the library's own; false, with `why`, when it cannot be taken.
template <typename T>
bool takeIn(const T* from, T& to, std::string& why) {
    std::memset(&to, 0, sizeof to);
    to.struct_size = sizeof(T);
    if (!from) return true;
    const std::uint32_t size = from->struct_size;
    if (!sizeServed<T>(size, why)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(from);
    for (std::uint32_t i = sizeof(T); i < size; ++i) {
        if (bytes[i] != 0) {
            why = std::string(SizedStruct<T>::name) + ": byte " + std::to_string(i) + " of its " +
                  std::to_string(size) + " is not zero: a field this library does not know (it knows " +
                  std::to_string(sizeof(T)) + " bytes) is set, and is refused rather than ignored";
            return false;
        }
    }
    std::memcpy(&to, from, size < sizeof(T) ? size : sizeof(T));
    to.struct_size = sizeof(T);
    return true;
}

// A struct the library fills: NULL (where the call allows it) or one whose
// struct_size is served.
template <typename T>
bool fillable(const T* to, std::string& why) {
    return !to || sizeServed<T>(to->struct_size, why);
}

// Fills the caller's struct with `from` as far as both know it; the caller's
// struct_size and any bytes beyond stay as they are.
template <typename T>
void giveOut(T* to, const T& from) {
    if (!to) return;
    const std::uint32_t size = to->struct_size;
    std::memcpy(to, &from, size < sizeof(T) ? size : sizeof(T));
    to->struct_size = size;
}

}  // namespace qm::host

#endif  // QM_HOST_STRUCT_RULES_H
