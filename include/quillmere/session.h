/* Quillmere session API: firmware updates of USB devices whose bootloader is a
 * HID-class device, one session per device.
 *
 * A host program lists the attached bootloaders, opens a session on one by its
 * path, and then asks it, step by step or in one call, to query the device's
 * memory map, load an Intel HEX file into the session's images (region by
 * region, as the device's memory map lays them out), erase, program, verify,
 * read back, and reset.
 *
 * Conventions, for every call below unless it says otherwise:
 *  - Plain C. Every call returns a qm_status; QM_OK is success. Handles are
 *    opaque; sizes and addresses are fixed-width integers.
 *  - Strings are UTF-8, NUL-terminated, on every platform (paths included);
 *    strings the library hands out belong to the library and stay valid as
 *    long as the object they came from (the list, the session) and until the
 *    next call on it.
 *  - A failed call on a session leaves its reason in the session:
 *    qm_last_error() gives the sentence, qm_last_error_detail() the kind and
 *    the system code behind it. Calls made before a session exists (listing,
 *    opening, checking a file) hand their reason back through `error`, a
 *    buffer of `error_size` bytes the caller owns (may be NULL with size 0);
 *    it always receives a NUL-terminated, possibly shortened, sentence.
 *  - Threading: a session is used by one thread at a time; different sessions
 *    (on different devices) may be used from different threads at once.
 *    qm_cancel() is the exception: any thread, or a signal handler, may call
 *    it at any time while the session exists. Progress callbacks run on the
 *    thread of the call that reports the progress.
 *  - Nothing is printed. Every wait is bounded: a device that stops answering
 *    ends the call with an error, never a hang.
 *
 * Device paths:
 *  - Real devices: the paths qm_list_devices() returns (a hidraw node on Linux,
 *    a HID interface path on Windows).
 *  - Simulated devices, for testing a host program without hardware:
 *        sim:NAME[?KEY=VALUE[&KEY=VALUE...]]
 *    NAME is 1 to 64 characters of A-Z a-z 0-9 . _ -. The first opening (or
 *    qm_declare_simulated_device()) of a NAME creates the device, with these
 *    keys (each optional, numbers decimal or 0x-prefixed hexadecimal):
 *        family=N              device family: 1 or 3 one byte per address, 2 two (default 2)
 *        packet=N              payload bytes per packet (default 56)
 *        region=TYPE:ADDR:SIZE a memory region in address units; repeat for each
 *                              (default: 1:0x400:0x5400 and 3:0xF80000:0xC)
 *        busy-after-erase=MS   the device takes no report for MS ms after an erase
 *        answer-latency=US     delay of each answer, microseconds (default 0)
 *        pacing=usb-full-speed one report per 1 ms frame each way and 1 ms answer
 *                              latency (pacing=none: as fast as possible, the default)
 *        clock=virtual|real    virtual: waits pass at once (default); real: in real time
 *        serial=TEXT           the serial number it reports (default: the NAME)
 *        port=TEXT             the port path it reports (default "sim")
 *        access-denied=MS      openings are refused with "access denied" for
 *                              MS ms after the device appears
 *        hub=NAME              the device sits behind the simulated full-speed hub NAME
 *                              (1 to 64 of the NAME characters), which it shares with
 *                              every other device of that hub: all of them together get
 *                              at most hub-budget transactions (a report either way) per
 *                              1 ms frame, on top of each device's own pacing
 *        hub-budget=N          transactions per frame of the hub, 1 to 1000 (default 15,
 *                              about what one transaction translator manages); every
 *                              device of a hub must give the same budget and clock
 *    Every later opening of the same NAME in the process, with or without the
 *    same keys, reaches the same device (its memory included); different keys
 *    are refused with QM_ERR_INVALID_ARGUMENT. Simulated devices live until
 *    the process ends.
 */
#ifndef QUILLMERE_SESSION_H
#define QUILLMERE_SESSION_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define QM_CALL __cdecl
#  if defined(QM_SESSION_BUILDING) || defined(QM_SESSION_STATIC)
#    define QM_API
#  else
#    define QM_API __declspec(dllimport)
#  endif
#else
#  define QM_CALL
#  if defined(QM_SESSION_BUILDING)
#    define QM_API __attribute__((visibility("default")))
#  else
#    define QM_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Version ------------------------------------------------------------------------ */

/* The release version of the library in use: (major << 16) | (minor << 8) |
 * patch (<quillmere/version.h> gives the one a program was built with). Calls
 * keep their meaning, and their ABI, within a major version; the library's
 * SONAME (libquillmere-session.so.MAJOR) changes with it. */
QM_API uint32_t QM_CALL qm_version(void);

/* --- Status codes ------------------------------------------------------------------- */

typedef enum qm_status {
    QM_OK = 0,
    QM_ERR_INVALID_ARGUMENT = 1,  /* a null handle or pointer, a malformed path or key */
    QM_ERR_WRONG_STATE = 2,       /* the call needs another one first (a query, a load) */
    QM_ERR_NO_MEMORY = 3,
    QM_ERR_NOT_FOUND = 4,         /* no device behind the path, or none attached */
    QM_ERR_OPEN = 5,              /* a channel to the device would not open */
    QM_ERR_WRITE = 6,             /* a report could not be written */
    QM_ERR_READ = 7,              /* a report could not be read (no answer in time included) */
    QM_ERR_TRANSFER = 8,          /* a pipelined transfer completed with an error */
    QM_ERR_NO_ANSWER = 9,         /* the device stopped answering read requests */
    QM_ERR_BAD_ANSWER = 10,       /* the device answered what it was not asked */
    QM_ERR_UNUSABLE_DEVICE = 11,  /* a geometry or memory map the updater cannot use */
    QM_ERR_HEX_FILE = 12,         /* the HEX file cannot be opened, read or parsed */
    QM_ERR_NOTHING_TO_PROGRAM = 13, /* the HEX file has no byte for this device's memory */
    QM_ERR_VERIFY = 14,           /* device memory differs from the images */
    QM_ERR_CANCELLED = 15,        /* qm_cancel() ended the call */
    QM_ERR_DEVICE_CHANGED = 16,   /* the path now leads to another device than the session's */
    QM_ERR_NOT_READY = 17,        /* the device did not become ready after its erase in time */
    QM_ERR_MAP_CHANGED = 18,      /* the device answered another memory map than before */
    QM_ERR_OUTPUT_FILE = 19,      /* a file to be written could not be */
    QM_ERR_INTERNAL = 20
} qm_status;

/* A short English name of the status ("QM_ERR_VERIFY"); never NULL. */
QM_API const char* QM_CALL qm_status_name(qm_status status);

/* Which system a code of qm_error_detail comes from. */
typedef enum qm_code_space {
    QM_CODE_NONE = 0,      /* no code: the status says it all */
    QM_CODE_WIN32 = 1,     /* a Windows error code (the simulated devices speak it too) */
    QM_CODE_ERRNO = 2,     /* a POSIX errno value */
    QM_CODE_DEVICE = 3,    /* something the device answered */
    QM_CODE_HEX_FILE = 4   /* a qm_hex_error */
} qm_code_space;

typedef struct qm_error_detail {
    qm_status status;
    qm_code_space code_space;
    uint32_t code;
    uint64_t at;     /* line of a HEX file error; device address of a verify difference */
    uint32_t region; /* memory map entry the failure was in, where there was one */
} qm_error_detail;

/* --- Listing ---------------------------------------------------------------------------- */

typedef struct qm_device_info {
    const char* path;          /* what qm_open() takes */
    const char* serial_number; /* "" when the device reports none */
    const char* port_path;     /* where on the USB it sits, "" when the system does not tell */
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t revision;         /* valid when has_revision is 1 */
    uint8_t has_revision;
    uint8_t simulated;         /* 1 for a sim: path */
} qm_device_info;

typedef struct qm_device_list qm_device_list;

#define QM_LIST_ATTACHED 1u  /* the bootloaders attached to this machine */
#define QM_LIST_SIMULATED 2u /* the simulated devices declared in this process */

/* Lists the bootloader devices (vendor 04d8, product 003c) that `flags` asks
 * for, in the system's order, simulated ones after attached ones. On QM_OK
 * `*list` receives a list the caller frees with qm_device_list_free(); an
 * empty list is not an error. */
QM_API qm_status QM_CALL qm_list_devices(uint32_t flags, qm_device_list** list, char* error, size_t error_size);
QM_API size_t QM_CALL qm_device_list_count(const qm_device_list* list);
/* NULL when `index` is not below the count. Valid until the list is freed. */
QM_API const qm_device_info* QM_CALL qm_device_list_item(const qm_device_list* list, size_t index);
/* NULL is ignored. */
QM_API void QM_CALL qm_device_list_free(qm_device_list* list);

/* Creates the simulated device a sim: path describes (see the top of this
 * file) without opening it, so that listings include it. Declaring a NAME
 * again with the same keys does nothing. */
QM_API qm_status QM_CALL qm_declare_simulated_device(const char* path, char* error, size_t error_size);

/* --- Sessions --------------------------------------------------------------------------- */

typedef struct qm_session qm_session;

/* Opens a session on the device at `path`: it must be an attached bootloader
 * (or a sim: path). The session remembers who the device is (serial number,
 * port path) and checks it again at every opening of the device: a node that
 * is now another device ends the call with QM_ERR_DEVICE_CHANGED and nothing
 * is sent to it. A node that refuses access in the first 2 s after it
 * appeared is tried again meanwhile (the system may still be granting access).
 * On QM_OK `*session` receives the session, closed with qm_close(). Nothing is
 * sent to the device. */
QM_API qm_status QM_CALL qm_open(const char* path, qm_session** session, char* error, size_t error_size);
/* Ends the session and frees it; NULL is ignored. No report is sent. The
 * caller must not close a session while another thread uses it. */
QM_API void QM_CALL qm_close(qm_session* session);

/* The sentence of the last failed call on the session, "" when the last call
 * succeeded. */
QM_API const char* QM_CALL qm_last_error(const qm_session* session);
QM_API qm_status QM_CALL qm_last_error_detail(const qm_session* session, qm_error_detail* detail);

/* Where a call stands, for qm_progress_fn. */
typedef enum qm_stage {
    QM_STAGE_QUERY = 0,
    QM_STAGE_ERASE = 1,
    QM_STAGE_WAIT = 2,     /* waiting for the device (fixed waits, or until it is ready) */
    QM_STAGE_PROGRAM = 3,
    QM_STAGE_VERIFY = 4,
    QM_STAGE_READ = 5,
    QM_STAGE_RESET = 6
} qm_stage;

/* Called on the caller's thread during a call: `done` of `total` bytes of the
 * stage (for the query, erase, wait and reset: 0 of 1, then 1 of 1). It must
 * not call into the same session, except qm_cancel(). */
typedef void(QM_CALL* qm_progress_fn)(void* context, qm_stage stage, uint64_t done, uint64_t total);
/* Replaces the session's progress callback; NULL removes it. */
QM_API qm_status QM_CALL qm_set_progress(qm_session* session, qm_progress_fn callback, void* context);

/* Asks the running call on the session to stop: it ends with
 * QM_ERR_CANCELLED at the next report boundary (a report already on its way is
 * finished first). Safe from any thread and from a signal handler. A request
 * made while no call runs ends the next call at its first report boundary; a
 * call that ends because of it clears the request. */
QM_API qm_status QM_CALL qm_cancel(qm_session* session);

/* What the session has done to the device's memory. */
typedef enum qm_device_state {
    QM_DEVICE_UNTOUCHED = 0,          /* not erased by this session */
    QM_DEVICE_ERASED = 1,             /* erased, nothing programmed yet */
    QM_DEVICE_PARTLY_PROGRAMMED = 2,  /* programming started and did not finish, or the verify found a difference */
    QM_DEVICE_PROGRAMMED = 3,         /* every region sent, not verified since */
    QM_DEVICE_VERIFIED = 4            /* programmed and verified */
} qm_device_state;
QM_API qm_status QM_CALL qm_get_device_state(const qm_session* session, qm_device_state* state);

/* --- The device's memory map ----------------------------------------------------------- */

#define QM_MAX_REGIONS 6
#define QM_REGION_UNVERIFIED 3 /* a region type: programmed first, not read back by qm_verify() */

typedef struct qm_region {
    uint8_t type;
    uint32_t address; /* first device address, in address units */
    uint32_t size;    /* number of address units */
} qm_region;

typedef struct qm_memory_map {
    uint8_t bytes_per_address; /* image bytes per device address unit: 1 or 2 */
    uint8_t bytes_per_packet;  /* payload bytes per program or read packet */
    uint32_t region_count;
    qm_region regions[QM_MAX_REGIONS];
} qm_memory_map;

/* Asks the device for its memory map and geometry, as it answers, and gives
 * the session blank images for its regions (what an earlier load placed is
 * gone). `map` may be NULL. A geometry or map the updater cannot use is
 * QM_ERR_UNUSABLE_DEVICE (the map is still filled in). */
QM_API qm_status QM_CALL qm_query(qm_session* session, qm_memory_map* map);

/* --- HEX files --------------------------------------------------------------------------- */

typedef enum qm_hex_error {
    QM_HEX_OK = 0,
    QM_HEX_OPEN_FAILED = 1,
    QM_HEX_NO_COLON = 2,        /* a line that does not start with ':' */
    QM_HEX_TOO_SHORT = 3,       /* a record shorter than its byte count says */
    QM_HEX_BAD_CHECKSUM = 4,
    QM_HEX_READ_FAILED = 5,     /* the file could not be read to its end */
    QM_HEX_BAD_CHARACTER = 6,   /* a character that is not a hexadecimal digit inside a record */
    QM_HEX_MIXED_ADDRESSING = 7,/* segment and linear base addresses both in use */
    QM_HEX_SEGMENT_OVERRUN = 8, /* a record under a segment base runs past its 64 KiB */
    QM_HEX_ADDRESS_OVERRUN = 9  /* a record under a linear base runs past byte address 0xFFFFFFFF */
} qm_hex_error;

/* Byte addresses first up to, not including, end, as the HEX file counts them. */
typedef struct qm_byte_range {
    uint64_t first;
    uint64_t end;
} qm_byte_range;

#define QM_HEX_RANGES 64

/* What a load saw. Ranges are merged, in address order; the first
 * QM_HEX_RANGES are kept and the rest only counted. */
typedef struct qm_hex_report {
    qm_hex_error error;
    uint64_t error_line;            /* 1-based line of a format error */
    uint8_t end_of_file_record;     /* the file ended with a valid end-of-file record */
    uint8_t conflicting_data;       /* an address was given twice with different values */
    uint64_t bytes_placed;          /* data bytes stored in the images */
    uint64_t bytes_dropped;         /* data bytes outside every region */
    uint32_t placed_range_count;
    qm_byte_range placed[QM_HEX_RANGES];
    uint64_t placed_bytes_beyond;   /* placed bytes in ranges beyond the kept ones (as often as given) */
    uint32_t dropped_range_count;
    qm_byte_range dropped[QM_HEX_RANGES];
    uint64_t dropped_bytes_beyond;
    uint64_t dropped_ranges_beyond;
} qm_hex_report;

/* Loads the HEX file into the session's images (after a qm_query(); the
 * images are blanked first). `report` may be NULL. A file that places no byte
 * in this device's memory is QM_ERR_NOTHING_TO_PROGRAM. The device is not
 * touched. */
QM_API qm_status QM_CALL qm_load_hex(qm_session* session, const char* hex_path, qm_hex_report* report);

/* Checks a HEX file against a memory map without any device: the same load
 * into images of `map` (which must be usable), and the same report. For a host
 * that refuses a bad file before it touches a device. */
QM_API qm_status QM_CALL qm_check_hex(const char* hex_path, const qm_memory_map* map, qm_hex_report* report,
                                      char* error, size_t error_size);

/* --- Device operations ------------------------------------------------------------------- */

/* Erases the device (all of its memory). Returns once the erase report is
 * sent: the device may still be erasing. */
QM_API qm_status QM_CALL qm_erase(qm_session* session);
/* Waits until the device answers a query again after an erase, at most
 * `bound_ms` ms (0: 30000): the answer must describe the same memory map. */
QM_API qm_status QM_CALL qm_wait_ready(qm_session* session, uint32_t bound_ms);
/* Sends the images to the device, regions of type QM_REGION_UNVERIFIED first,
 * leaving out packets that are blank. The device must have been erased (by
 * this session or otherwise); nothing is read back. */
QM_API qm_status QM_CALL qm_program(qm_session* session);
/* Reads the device's memory back and compares it with the images (regions of
 * type QM_REGION_UNVERIFIED are not read). */
QM_API qm_status QM_CALL qm_verify(qm_session* session);
/* Reads every region of the device's memory into the session's images. */
QM_API qm_status QM_CALL qm_read(qm_session* session);
/* Reads the device's memory back (as qm_read()) and writes it to `hex_path`
 * as an Intel HEX file of byte addresses, blank bytes left out. */
QM_API qm_status QM_CALL qm_save_hex(qm_session* session, const char* hex_path);
/* The session's image of region `index`: `*bytes` points to `*size` bytes
 * (size * bytes_per_address of the region), valid until the next query, load
 * or read of the session. */
QM_API qm_status QM_CALL qm_get_image(const qm_session* session, uint32_t index, const uint8_t** bytes, size_t* size);
/* Tells the device's bootloader to reset (it leaves bootloader mode). */
QM_API qm_status QM_CALL qm_reset(qm_session* session);

/* --- The whole update ------------------------------------------------------------------- */

typedef enum qm_waits {
    /* The waits of the contract library: 5000 ms before the device is looked at,
     * 2500 ms before the query, 5000 ms after the erase, 5000 ms before the
     * final reset. */
    QM_WAITS_FIXED = 0,
    /* Only as long as the device needs: after the erase the device is queried
     * until it answers (at most `ready_bound_ms`), no other wait. */
    QM_WAITS_READY = 1
} qm_waits;

typedef struct qm_update_options {
    qm_waits waits;
    uint32_t ready_bound_ms;   /* QM_WAITS_READY: bound of the wait after the erase; 0: 30000 */
} qm_update_options;

/* The whole update: query; load the HEX file (a file that cannot be loaded,
 * or holds nothing for this device, ends the call before anything is erased,
 * with the reset sent); erase; wait; program; verify; and, after success, the
 * reset. `options` may be NULL (QM_WAITS_READY). After a failure once the
 * device was erased no reset is sent: the device stays in its bootloader, so
 * that the update can be run again. `report` (may be NULL) receives the load's
 * report. */
QM_API qm_status QM_CALL qm_update(qm_session* session, const char* hex_path, const qm_update_options* options,
                                   qm_hex_report* report);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_SESSION_H */
