/* Prints the size and field offsets of every structure of the session header
 * as JSON, for the Python module's test that its ctypes declarations match
 * (test_session.py: QM_TEST_ABI_LAYOUT names the built program). A field
 * appended to a struct in the header is appended here and in _library.py. */
#include <quillmere/session.h>

#include <stddef.h>
#include <stdio.h>

static int comma; /* whether the next item needs a comma before it */

static void begin(const char* name, size_t size) {
    printf("%s\"%s\": {\"size\": %zu, \"offsets\": {", comma ? ", " : "", name, size);
    comma = 0;
}
static void field(const char* name, size_t offset) {
    printf("%s\"%s\": %zu", comma ? ", " : "", name, offset);
    comma = 1;
}
static void end(void) {
    printf("}}");
    comma = 1;
}

#define STRUCT(type) begin(#type, sizeof(type))
#define FIELD(type, member) field(#member, offsetof(type, member))

int main(void) {
    printf("{\"enum\": %zu", sizeof(qm_status));
    comma = 1;

    STRUCT(qm_device_info);
    FIELD(qm_device_info, struct_size);
    FIELD(qm_device_info, path); FIELD(qm_device_info, serial_number); FIELD(qm_device_info, port_path);
    FIELD(qm_device_info, vendor_id); FIELD(qm_device_info, product_id); FIELD(qm_device_info, revision);
    FIELD(qm_device_info, has_revision); FIELD(qm_device_info, simulated);
    end();

    STRUCT(qm_error_detail);
    FIELD(qm_error_detail, struct_size);
    FIELD(qm_error_detail, status); FIELD(qm_error_detail, code_space); FIELD(qm_error_detail, code);
    FIELD(qm_error_detail, at); FIELD(qm_error_detail, region);
    end();

    STRUCT(qm_match);
    FIELD(qm_match, struct_size); FIELD(qm_match, flags); FIELD(qm_match, serial_number);
    FIELD(qm_match, port_path); FIELD(qm_match, path);
    end();

    STRUCT(qm_region);
    FIELD(qm_region, type); FIELD(qm_region, address); FIELD(qm_region, size);
    end();

    STRUCT(qm_memory_map);
    FIELD(qm_memory_map, struct_size);
    FIELD(qm_memory_map, bytes_per_address); FIELD(qm_memory_map, bytes_per_packet);
    FIELD(qm_memory_map, region_count); FIELD(qm_memory_map, regions);
    end();

    STRUCT(qm_byte_range);
    FIELD(qm_byte_range, first); FIELD(qm_byte_range, end);
    end();

    STRUCT(qm_hex_report);
    FIELD(qm_hex_report, struct_size);
    FIELD(qm_hex_report, error); FIELD(qm_hex_report, error_line); FIELD(qm_hex_report, end_of_file_record);
    FIELD(qm_hex_report, conflicting_data); FIELD(qm_hex_report, bytes_placed); FIELD(qm_hex_report, bytes_dropped);
    FIELD(qm_hex_report, placed_range_count); FIELD(qm_hex_report, placed);
    FIELD(qm_hex_report, placed_bytes_beyond); FIELD(qm_hex_report, dropped_range_count);
    FIELD(qm_hex_report, dropped); FIELD(qm_hex_report, dropped_bytes_beyond);
    FIELD(qm_hex_report, dropped_ranges_beyond);
    FIELD(qm_hex_report, conflicting_bytes); FIELD(qm_hex_report, first_conflicts);
    FIELD(qm_hex_report, unknown_records); FIELD(qm_hex_report, first_unknown_lines);
    FIELD(qm_hex_report, filler_data_bytes); FIELD(qm_hex_report, first_filler_data);
    FIELD(qm_hex_report, conflict_check_complete); FIELD(qm_hex_report, records); FIELD(qm_hex_report, lines);
    FIELD(qm_hex_report, sha256); FIELD(qm_hex_report, crc32); FIELD(qm_hex_report, input_bytes);
    end();

    STRUCT(qm_load_options);
    FIELD(qm_load_options, struct_size); FIELD(qm_load_options, flags);
    end();

    STRUCT(qm_update_options);
    FIELD(qm_update_options, struct_size);
    FIELD(qm_update_options, waits); FIELD(qm_update_options, ready_bound_ms); FIELD(qm_update_options, load_flags);
    end();

    printf("}\n");
    return 0;
}
