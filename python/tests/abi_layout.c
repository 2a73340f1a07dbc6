/* Prints the size and field offsets of every structure of the session header,
 * and the values of its enumerations and flags, as JSON, for the Python
 * module's test that its ctypes declarations and enums match (test_session.py:
 * QM_TEST_ABI_LAYOUT names the built program). A field or value appended in
 * the header is appended here and in the module. */
#include <quillmere/session.h>

#include <stddef.h>
#include <stdio.h>

static int comma; /* whether the next item needs a comma before it */

/* Opens a structure's entry and its offsets object, leaving two braces that end() must close. The
   comma written here separates the entry from whatever came before it; the flag is then cleared
   because the first offset follows an opening brace, and JSON allows no comma there. */
static void begin(const char* name, size_t size) {
    printf("%s\"%s\": {\"size\": %zu, \"offsets\": {", comma ? ", " : "", name, size);
    comma = 0;
}
/* Writes one name and number pair into whichever object is open. It knows nothing about
   structures, so the constants at the end of main() go through it as well. */
static void field(const char* name, size_t offset) {
    printf("%s\"%s\": %zu", comma ? ", " : "", name, offset);
    comma = 1;
}
/* Closes the offsets object and the structure's own object. The flag is set here, rather than left
   as field() had it, so that the next entry gets its comma even after a structure with no fields. */
static void end(void) {
    printf("}}");
    comma = 1;
}

/* The name is stringized from the same token that sizeof measures, so the JSON key cannot drift
   from the C type. */
#define STRUCT(type) begin(#type, sizeof(type))
/* offsetof is worked out by the compiler that builds this program, so the output shows that
   compiler's padding and alignment. A member missing from the header stops the build. */
#define FIELD(type, member) field(#member, offsetof(type, member))

int main(void) {
    /* C leaves the size of an enumeration to the compiler, so it is printed rather than assumed. */
    printf("{\"enum\": %zu", sizeof(qm_status));
    /* The first entry was printed without field(), so the flag is set by hand. Otherwise the first
       structure would follow the number with no comma. */
    comma = 1;

    /* Every FIELD has to stand between its STRUCT and end(), because the output position alone
       decides which structure an offset belongs to. */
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

    /* This structure and qm_byte_range have no struct_size entry; the other structures list theirs
       first. */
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

    /* The comma is written literally because structures always come before this object. It holds
       plain pairs without a size, so begin() does not fit and the flag is cleared here. */
    printf(", \"constants\": {");
    comma = 0;
/* The operand of # is not macro-expanded, so a constant defined as a macro still prints its name
   while the second use gives its value. The cast matches the %zu in field(); it is unsigned, so a
   constant of -1 would print as 18446744073709551615 where size_t has 64 bits. */
#define CONSTANT(name) field(#name, (size_t)(name))
    CONSTANT(QM_OK); CONSTANT(QM_ERR_INVALID_ARGUMENT); CONSTANT(QM_ERR_WRONG_STATE); CONSTANT(QM_ERR_NO_MEMORY);
    CONSTANT(QM_ERR_NOT_FOUND); CONSTANT(QM_ERR_OPEN); CONSTANT(QM_ERR_WRITE); CONSTANT(QM_ERR_READ);
    CONSTANT(QM_ERR_TRANSFER); CONSTANT(QM_ERR_NO_ANSWER); CONSTANT(QM_ERR_BAD_ANSWER);
    CONSTANT(QM_ERR_UNUSABLE_DEVICE); CONSTANT(QM_ERR_HEX_FILE); CONSTANT(QM_ERR_NOTHING_TO_PROGRAM);
    CONSTANT(QM_ERR_VERIFY); CONSTANT(QM_ERR_CANCELLED); CONSTANT(QM_ERR_DEVICE_CHANGED); CONSTANT(QM_ERR_NOT_READY);
    CONSTANT(QM_ERR_MAP_CHANGED); CONSTANT(QM_ERR_OUTPUT_FILE); CONSTANT(QM_ERR_INTERNAL); CONSTANT(QM_ERR_AMBIGUOUS);
    CONSTANT(QM_ERR_UNPLUGGED); CONSTANT(QM_ERR_IDENTITY);
    CONSTANT(QM_CODE_NONE); CONSTANT(QM_CODE_WIN32); CONSTANT(QM_CODE_ERRNO); CONSTANT(QM_CODE_DEVICE);
    CONSTANT(QM_CODE_HEX_FILE);
    CONSTANT(QM_STAGE_QUERY); CONSTANT(QM_STAGE_ERASE); CONSTANT(QM_STAGE_WAIT); CONSTANT(QM_STAGE_PROGRAM);
    CONSTANT(QM_STAGE_VERIFY); CONSTANT(QM_STAGE_READ); CONSTANT(QM_STAGE_RESET);
    CONSTANT(QM_LOG_ERROR); CONSTANT(QM_LOG_WARNING); CONSTANT(QM_LOG_INFO); CONSTANT(QM_LOG_DEBUG);
    CONSTANT(QM_DEVICE_UNTOUCHED); CONSTANT(QM_DEVICE_ERASED); CONSTANT(QM_DEVICE_PARTLY_PROGRAMMED);
    CONSTANT(QM_DEVICE_PROGRAMMED); CONSTANT(QM_DEVICE_VERIFIED); CONSTANT(QM_DEVICE_VERIFY_FAILED);
    CONSTANT(QM_DEVICE_RESET);
    CONSTANT(QM_HEX_OK); CONSTANT(QM_HEX_OPEN_FAILED); CONSTANT(QM_HEX_NO_COLON); CONSTANT(QM_HEX_TOO_SHORT);
    CONSTANT(QM_HEX_BAD_CHECKSUM); CONSTANT(QM_HEX_READ_FAILED); CONSTANT(QM_HEX_BAD_CHARACTER);
    CONSTANT(QM_HEX_MIXED_ADDRESSING); CONSTANT(QM_HEX_SEGMENT_OVERRUN); CONSTANT(QM_HEX_ADDRESS_OVERRUN);
    CONSTANT(QM_HEX_NO_END_RECORD); CONSTANT(QM_HEX_CONFLICT); CONSTANT(QM_HEX_UNKNOWN_RECORD);
    CONSTANT(QM_HEX_FILLER_DATA); CONSTANT(QM_HEX_OUTSIDE_DEVICE);
    CONSTANT(QM_HEX_ACCEPT_NO_END_RECORD); CONSTANT(QM_HEX_REFUSE_CONFLICTS); CONSTANT(QM_HEX_REFUSE_UNKNOWN);
    CONSTANT(QM_HEX_REFUSE_FILLER_DATA); CONSTANT(QM_HEX_REFUSE_OUTSIDE); CONSTANT(QM_HEX_STRICT);
    CONSTANT(QM_HEX_LEAVE_OUT_UNVERIFIED);
    CONSTANT(QM_WAITS_FIXED); CONSTANT(QM_WAITS_READY);
    CONSTANT(QM_LIST_ATTACHED); CONSTANT(QM_LIST_SIMULATED); CONSTANT(QM_WRITE_REPLACE);
    CONSTANT(QM_MAX_REGIONS); CONSTANT(QM_REGION_UNVERIFIED); CONSTANT(QM_HEX_RANGES); CONSTANT(QM_HEX_FIRST);
    /* Closes the constants and the outermost object, which were both opened by hand. */
    printf("}}\n");
    return 0;
}
