// The public structs as release 1.0 laid them out, spelled with the platform's
// plain C types (an enumeration's field as the int it is stored as), so that
// every compiler of every target computes the 1.0 offsets and sizes from them.
// They never change: the library takes each struct's 1.0 size from here (a
// caller's struct_size below it is refused), and host/struct_rules.h checks at
// compile time that the current header keeps every 1.0 field where 1.0 had it.
// A struct of a later release adds its own namespace beside this one.
//
// This header includes nothing of the public API, so that a program built
// against the 1.0 header itself can hold the two side by side
// (tests/abi/released_layout_test.cpp).

#ifndef QM_HOST_RELEASED_STRUCTS_H
#define QM_HOST_RELEASED_STRUCTS_H

#include <cstdint>

namespace qm::host::released_1_0 {

struct qm_error_detail {
    std::uint32_t struct_size;
    std::int32_t status;
    std::int32_t code_space;
    std::uint32_t code;
    std::uint64_t at;
    std::uint32_t region;
};

struct qm_device_info {
    std::uint32_t struct_size;
    const char* path;
    const char* serial_number;
    const char* port_path;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t revision;
    std::uint8_t has_revision;
    std::uint8_t simulated;
};

struct qm_match {
    std::uint32_t struct_size;
    std::uint32_t flags;
    const char* serial_number;
    const char* port_path;
    const char* path;
};

struct qm_region {
    std::uint8_t type;
    std::uint32_t address;
    std::uint32_t size;
};

struct qm_memory_map {
    std::uint32_t struct_size;
    std::uint8_t bytes_per_address;
    std::uint8_t bytes_per_packet;
    std::uint32_t region_count;
    qm_region regions[6];
};

struct qm_byte_range {
    std::uint64_t first;
    std::uint64_t end;
};

struct qm_hex_report {
    std::uint32_t struct_size;
    std::int32_t error;
    std::uint64_t error_line;
    std::uint8_t end_of_file_record;
    std::uint8_t conflicting_data;
    std::uint64_t bytes_placed;
    std::uint64_t bytes_dropped;
    std::uint32_t placed_range_count;
    qm_byte_range placed[64];
    std::uint64_t placed_bytes_beyond;
    std::uint32_t dropped_range_count;
    qm_byte_range dropped[64];
    std::uint64_t dropped_bytes_beyond;
    std::uint64_t dropped_ranges_beyond;
    std::uint64_t conflicting_bytes;
    std::uint64_t first_conflicts[8];
    std::uint64_t unknown_records;
    std::uint64_t first_unknown_lines[8];
    std::uint64_t filler_data_bytes;
    std::uint64_t first_filler_data[8];
    std::uint8_t conflict_check_complete;
    std::uint64_t records;
    std::uint64_t lines;
    std::uint8_t sha256[32];
    std::uint32_t crc32;
    std::uint64_t input_bytes;
};

struct qm_load_options {
    std::uint32_t struct_size;
    std::uint32_t flags;
};

struct qm_update_options {
    std::uint32_t struct_size;
    std::int32_t waits;
    std::uint32_t ready_bound_ms;
    std::uint32_t load_flags;
};

}  // namespace qm::host::released_1_0

// Every field of each struct, for the checks that hold a header against the
// layout above: X(struct, field).
#define QM_RELEASED_1_0_FIELDS(X)                                                                                   \
    X(qm_error_detail, struct_size) X(qm_error_detail, status) X(qm_error_detail, code_space)                       \
    X(qm_error_detail, code) X(qm_error_detail, at) X(qm_error_detail, region)                                      \
    X(qm_device_info, struct_size) X(qm_device_info, path) X(qm_device_info, serial_number)                         \
    X(qm_device_info, port_path) X(qm_device_info, vendor_id) X(qm_device_info, product_id)                         \
    X(qm_device_info, revision) X(qm_device_info, has_revision) X(qm_device_info, simulated)                        \
    X(qm_match, struct_size) X(qm_match, flags) X(qm_match, serial_number) X(qm_match, port_path)                   \
    X(qm_match, path)                                                                                               \
    X(qm_region, type) X(qm_region, address) X(qm_region, size)                                                     \
    X(qm_memory_map, struct_size) X(qm_memory_map, bytes_per_address) X(qm_memory_map, bytes_per_packet)            \
    X(qm_memory_map, region_count) X(qm_memory_map, regions)                                                        \
    X(qm_byte_range, first) X(qm_byte_range, end)                                                                   \
    X(qm_hex_report, struct_size) X(qm_hex_report, error) X(qm_hex_report, error_line)                              \
    X(qm_hex_report, end_of_file_record) X(qm_hex_report, conflicting_data) X(qm_hex_report, bytes_placed)          \
    X(qm_hex_report, bytes_dropped) X(qm_hex_report, placed_range_count) X(qm_hex_report, placed)                   \
    X(qm_hex_report, placed_bytes_beyond) X(qm_hex_report, dropped_range_count) X(qm_hex_report, dropped)           \
    X(qm_hex_report, dropped_bytes_beyond) X(qm_hex_report, dropped_ranges_beyond)                                  \
    X(qm_hex_report, conflicting_bytes) X(qm_hex_report, first_conflicts) X(qm_hex_report, unknown_records)         \
    X(qm_hex_report, first_unknown_lines) X(qm_hex_report, filler_data_bytes) X(qm_hex_report, first_filler_data)   \
    X(qm_hex_report, conflict_check_complete) X(qm_hex_report, records) X(qm_hex_report, lines)                     \
    X(qm_hex_report, sha256) X(qm_hex_report, crc32) X(qm_hex_report, input_bytes)                                  \
    X(qm_load_options, struct_size) X(qm_load_options, flags)                                                       \
    X(qm_update_options, struct_size) X(qm_update_options, waits) X(qm_update_options, ready_bound_ms)              \
    X(qm_update_options, load_flags)

// The structs themselves: X(struct).
#define QM_RELEASED_1_0_STRUCTS(X)                                                                                  \
    X(qm_error_detail) X(qm_device_info) X(qm_match) X(qm_region) X(qm_memory_map) X(qm_byte_range)                \
    X(qm_hex_report) X(qm_load_options) X(qm_update_options)

#endif  // QM_HOST_RELEASED_STRUCTS_H
