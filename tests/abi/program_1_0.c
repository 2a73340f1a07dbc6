/* A host program of the session API 1.0, compiled against the 1.0 header as it
 * was released (tests/abi/1.0/quillmere/session.h, nothing else of this tree)
 * and run against the library as it is now: every call that takes a struct,
 * each struct as 1.0 has it, the results checked field by field, and no byte
 * written past any struct the library fills.
 *   program_1_0 WORK_FOLDER      (a HEX file is written there)
 * Exit status 0 when everything holds, 1 with the failures on stderr. */
#include <quillmere/session.h>

#include <stdio.h>
#include <string.h>

/* The header this was compiled against is 1.0's: its enumeration fields. */
_Static_assert(_Generic(((qm_error_detail*)0)->status, qm_status: 1, default: 0),
               "not compiled against the 1.0 header");

/* Counts failed checks instead of stopping at the first, so one run reports them together; main
   turns the count into the exit status. */
static int failures = 0;
/* The do/while(0) makes the macro a single statement, also under an if without braces. __LINE__
   gives the line of the use. */
#define CHECK(condition)                                                                          \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            fprintf(stderr, "program_1_0:%d: %s does not hold\n", __LINE__, #condition);         \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)
/* The call runs once, into st_, and why is evaluated only after it has failed. That order lets a
   caller pass qm_last_error(session) and get the sentence this very call left. */
#define CHECK_OK(call, why)                                                                       \
    do {                                                                                          \
        qm_status st_ = (call);                                                                   \
        if (st_ != QM_OK) {                                                                       \
            fprintf(stderr, "program_1_0:%d: %s: %s: %s\n", __LINE__, #call, qm_status_name(st_), \
                    (why));                                                                       \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)

/* A struct the library fills, followed by bytes that are not the caller's:
 * the library must leave them as they are. */
#define GUARDED(type) \
    struct {          \
        type value;   \
        unsigned char guard[32]; \
    }
/* sizeof needs the array itself, so g has to be a GUARDED variable and not a pointer to its guard
   bytes. */
#define GUARD_SET(g) memset((g).guard, 0xA5, sizeof (g).guard)
static int guardIntact(const unsigned char* guard, size_t size) {
    size_t i;
    for (i = 0; i < size; ++i)
        if (guard[i] != 0xA5) return 0;
    return 1;
}
#define GUARD_INTACT(g) guardIntact((g).guard, sizeof (g).guard)

/* Eight records of 16 bytes cover addresses 0x100 to 0x17F, the first quarter of the simulated
   region of 0x200 bytes. The rest stays blank for checkDevice() to look at. */
enum { kFirst = 0x100, kBytes = 128, kRecords = kBytes / 16 };
static unsigned char firmware[kBytes];

/* Intel HEX text of `firmware` at byte address kFirst, 16 bytes a record.
 * With `badLine` > 0 the checksum of that line (1-based) is wrong. */
static size_t hexText(char* out, size_t size, int badLine) {
    /* snprintf returns the length it wanted to write, so out must have room for the whole text: a
       data record takes 44 characters and the end record 12, together 8 * 44 + 12 = 364. */
    size_t used = 0;
    int r, k;
    for (r = 0; r < kRecords; ++r) {
        const unsigned address = kFirst + 16u * (unsigned)r;
        /* The checksum covers the length byte, both address bytes, the type and the data. The type
           is 0 and adds nothing, so the record at 0x100 starts from 16 + 1 + 0 = 17. */
        unsigned sum = 16u + (address >> 8) + (address & 0xFFu);
        used += (size_t)snprintf(out + used, size - used, ":10%04X00", address);
        for (k = 0; k < 16; ++k) {
            sum += firmware[16 * r + k];
            used += (size_t)snprintf(out + used, size - used, "%02X", firmware[16 * r + k]);
        }
        /* The last byte brings the record's sum to zero modulo 256. The first record sums to 17 +
           888 = 905 = 0x389, so it ends in 0x100 - 0x89 = 0x77; as the bad line it would end in
           0x78. The outer mask turns 0x100 into 00. */
        used += (size_t)snprintf(out + used, size - used, "%02X\n", (0x100u - (sum & 0xFFu) + (r + 1 == badLine)) & 0xFFu);
    }
    used += (size_t)snprintf(out + used, size - used, ":00000001FF\n");
    return used;
}

/* checkMap() and the identity checks repeat these numbers, so a change of the region or the serial
   has to be made there too. */
static const char* kPath = "sim:program-1-0?family=1&region=1:0x100:0x200&serial=ONE-ZERO";

/* Six calls, fed from text or from the file, must give this same report; inputBytes is the length
   of the text. */
static void checkReport(const qm_hex_report* r, size_t inputBytes) {
    CHECK(r->struct_size == sizeof(qm_hex_report));
    CHECK(r->error == QM_HEX_OK);
    CHECK(r->error_line == 0);
    CHECK(r->end_of_file_record == 1);
    CHECK(r->conflicting_data == 0);
    CHECK(r->bytes_placed == kBytes);
    CHECK(r->bytes_dropped == 0);
    CHECK(r->placed_range_count == 1);
    CHECK(r->placed[0].first == kFirst && r->placed[0].end == kFirst + kBytes);
    CHECK(r->dropped_range_count == 0);
    CHECK(r->conflict_check_complete == 1);
    /* The end record counts as a record and as a line, so both are 8 + 1 = 9. */
    CHECK(r->records == kRecords + 1);
    CHECK(r->lines == kRecords + 1);
    CHECK(r->input_bytes == inputBytes);
    CHECK(r->crc32 != 0);
}

static void checkMap(const qm_memory_map* m) {
    CHECK(m->struct_size == sizeof(qm_memory_map));
    CHECK(m->bytes_per_address == 1);
    CHECK(m->bytes_per_packet == 56);
    CHECK(m->region_count == 1);
    CHECK(m->regions[0].type == 1 && m->regions[0].address == 0x100 && m->regions[0].size == 0x200);
}

/* The device's memory read back equals the firmware, and is blank elsewhere. */
static void checkDevice(qm_session* session) {
    const uint8_t* bytes = NULL;
    size_t size = 0, i;
    CHECK_OK(qm_query(session, NULL), qm_last_error(session));
    CHECK_OK(qm_read(session), qm_last_error(session));
    CHECK_OK(qm_get_image(session, 0, &bytes, &size), qm_last_error(session));
    CHECK(size == 0x200);
    /* Comparing on could read past a shorter image, so a wrong size ends the check here. */
    if (size != 0x200) return;
    CHECK(memcmp(bytes, firmware, kBytes) == 0);
    /* The loop only moves i to the first byte that is not blank. Getting from 128 to 512 means
       that everything behind the firmware reads 0xFF. */
    for (i = kBytes; i < size && bytes[i] == 0xFF; ++i) {
    }
    CHECK(i == size);
}

int main(int argc, char** argv) {
    static char text[4096], bad[4096], error[512], file[1024];
    size_t length, badLength, i;
    qm_session* session = NULL;
    qm_device_list* list = NULL;
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    FILE* out;
    if (argc != 2) {
        fprintf(stderr, "usage: program_1_0 WORK_FOLDER\n");
        return 2;
    }
    /* Multiplying by the odd 7 modulo 256 gives 128 different values (3, 10, 17 and so on), so a
       shifted or swapped byte shows up in the comparison. */
    for (i = 0; i < kBytes; ++i) firmware[i] = (unsigned char)(i * 7u + 3u);
    length = hexText(text, sizeof text, 0);
    badLength = hexText(bad, sizeof bad, 2);
    snprintf(file, sizeof file, "%s/program-1.0.hex", argv[1]);
    /* Binary mode keeps a newline one byte long on any platform, so the file is length bytes long
       and checkReport() can expect the same input_bytes for file and memory. */
    out = fopen(file, "wb");
    /* fclose() flushes the buffered text, so its result counts too: the library opens the file by
       name later. */
    if (!out || fwrite(text, 1, length, out) != length || fclose(out) != 0) {
        fprintf(stderr, "program_1_0: cannot write %s\n", file);
        return 1;
    }

    CHECK((qm_version() >> 16) == 1);
    /* The device must be declared before the list and the match below can find it. */
    CHECK_OK(qm_declare_simulated_device(kPath, error, sizeof error), error);

    /* qm_device_info handed out in a list: the library's own struct_size. */
    CHECK_OK(qm_list_devices(QM_LIST_SIMULATED, &list, error, sizeof error), error);
    {
        const char* name = "sim:program-1-0";
        int seen = 0;
        for (i = 0; i < qm_device_list_count(list); ++i) {
            const qm_device_info* d = qm_device_list_item(list, i);
            /* Other simulated devices may be listed too. Only paths that start with name are
               checked, and seen then shows that there was exactly one. */
            if (strncmp(d->path, name, strlen(name)) != 0) continue;
            ++seen;
            /* The list holds the library's own structs, which may have grown since 1.0, so a
               larger size is fine here. Where the library fills this program's struct, the size
               must stay equal. */
            CHECK(d->struct_size >= sizeof(qm_device_info));
            CHECK(strcmp(d->serial_number, "ONE-ZERO") == 0);
            CHECK(d->vendor_id == 0x04d8 && d->product_id == 0x003c);
            CHECK(d->simulated == 1);
        }
        CHECK(seen == 1);
        qm_device_list_free(list);
    }

    /* qm_match */
    {
        qm_match match = QM_INIT(qm_match);
        match.flags = QM_LIST_SIMULATED;
        match.serial_number = "ONE-ZERO";
        CHECK_OK(qm_open_match(&match, &session, error, sizeof error), error);
        /* The calls below need the session, so there is nothing left to check without it. */
        if (!session) return 1;
    }

    /* qm_device_info filled by qm_get_identity */
    {
        GUARDED(qm_device_info) info;
        GUARD_SET(info);
        info.value = QM_INIT(qm_device_info);
        CHECK_OK(qm_get_identity(session, &info.value), "");
        CHECK(info.value.struct_size == sizeof(qm_device_info));
        CHECK(strcmp(info.value.serial_number, "ONE-ZERO") == 0);
        CHECK(strcmp(info.value.port_path, "sim") == 0);
        CHECK(info.value.simulated == 1);
        CHECK(GUARD_INTACT(info));
    }

    /* qm_memory_map filled by qm_query, then handed to the checks */
    {
        GUARDED(qm_memory_map) map;
        GUARDED(qm_hex_report) report;
        qm_load_options options = QM_INIT(qm_load_options);
        /* The strict flags refuse nothing in this text: it has its end record, no address twice
           and no byte outside the region. */
        options.flags = QM_HEX_STRICT;
        GUARD_SET(map);
        map.value = QM_INIT(qm_memory_map);
        CHECK_OK(qm_query(session, &map.value), qm_last_error(session));
        checkMap(&map.value);
        CHECK(GUARD_INTACT(map));

        GUARD_SET(report);
        report.value = QM_INIT(qm_hex_report);
        CHECK_OK(qm_check_hex_memory(text, length, &map.value, &options, &report.value, error, sizeof error), error);
        checkReport(&report.value, length);
        CHECK(GUARD_INTACT(report));

        GUARD_SET(report);
        /* The report is initialised anew before each call, so that no field left by the previous
           call can satisfy checkReport(). */
        report.value = QM_INIT(qm_hex_report);
        CHECK_OK(qm_check_hex(file, &map.value, &options, &report.value, error, sizeof error), error);
        checkReport(&report.value, length);
        CHECK(GUARD_INTACT(report));

        /* qm_load_options and qm_hex_report of the session's loads */
        GUARD_SET(report);
        report.value = QM_INIT(qm_hex_report);
        CHECK_OK(qm_load_hex_memory(session, text, length, &options, &report.value), qm_last_error(session));
        checkReport(&report.value, length);
        CHECK(GUARD_INTACT(report));

        GUARD_SET(report);
        report.value = QM_INIT(qm_hex_report);
        CHECK_OK(qm_load_hex(session, file, &options, &report.value), qm_last_error(session));
        checkReport(&report.value, length);
        CHECK(GUARD_INTACT(report));

        /* A refused file: the report's error and qm_error_detail */
        GUARD_SET(report);
        report.value = QM_INIT(qm_hex_report);
        CHECK(qm_load_hex_memory(session, bad, badLength, &options, &report.value) == QM_ERR_HEX_FILE);
        CHECK(report.value.error == QM_HEX_BAD_CHECKSUM);
        CHECK(report.value.error_line == 2);
        CHECK(GUARD_INTACT(report));
        {
            GUARDED(qm_error_detail) detail;
            GUARD_SET(detail);
            detail.value = QM_INIT(qm_error_detail);
            CHECK_OK(qm_last_error_detail(session, &detail.value), "");
            CHECK(detail.value.struct_size == sizeof(qm_error_detail));
            CHECK(detail.value.status == QM_ERR_HEX_FILE);
            CHECK(detail.value.code_space == QM_CODE_HEX_FILE);
            CHECK(detail.value.code == QM_HEX_BAD_CHECKSUM);
            CHECK(detail.value.at == 2);
            CHECK(GUARD_INTACT(detail));
        }
    }

    /* qm_update_options and the report of both updates */
    {
        GUARDED(qm_hex_report) report;
        qm_update_options options = QM_INIT(qm_update_options);
        options.waits = QM_WAITS_READY;
        options.ready_bound_ms = 2000;
        options.load_flags = QM_HEX_REFUSE_CONFLICTS;
        GUARD_SET(report);
        report.value = QM_INIT(qm_hex_report);
        CHECK_OK(qm_update_memory(session, text, length, &options, &report.value), qm_last_error(session));
        checkReport(&report.value, length);
        CHECK(GUARD_INTACT(report));
        /* The state is read before checkDevice() sends further requests, so it is the one that the
           update left. */
        CHECK_OK(qm_get_device_state(session, &state), "");
        CHECK(state == QM_DEVICE_RESET);
        checkDevice(session);

        options.waits = QM_WAITS_FIXED; /* the simulated clock lets the waits pass at once */
        GUARD_SET(report);
        report.value = QM_INIT(qm_hex_report);
        CHECK_OK(qm_update(session, file, &options, &report.value), qm_last_error(session));
        checkReport(&report.value, length);
        CHECK(GUARD_INTACT(report));
        checkDevice(session);

        /* A struct_size below 1.0's is refused, as 1.0 said. */
        options.struct_size = sizeof options - 4;
        CHECK(qm_update(session, file, &options, NULL) == QM_ERR_INVALID_ARGUMENT);
    }
    qm_close(session);
    if (failures == 0) printf("program_1_0: every call that takes a struct works as 1.0 has it\n");
    return failures == 0 ? 0 : 1;
}
