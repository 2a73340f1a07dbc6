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
 *    it at any time while the session exists. Progress and log callbacks run
 *    on the thread of the call that reports or logs, never on another one.
 *  - Threads of the library's own: on Linux every pipelined report write of
 *    a session (read requests, program packets, and on the session path
 *    every other report too) is made by a writer thread of the library, one
 *    per open write channel, because a USB node's write() holds its caller
 *    while the device takes no report (up to the kernel's 5 s bound). A write
 *    given up by a cancel or at its bound while the kernel still carries it
 *    stays with that thread, which ends once the kernel lets go; neither
 *    qm_close() nor the process's exit waits for it. A load of more than
 *    1 MiB of HEX text (file or memory) hashes it on two helper threads of
 *    the load, which end before the call returns. On Windows writes are
 *    overlapped, and a cancel cancels the one under way (CancelIoEx): no
 *    writer thread; the load's helper threads are the same.
 *  - Nothing is printed: the library's own step texts reach the host through
 *    the log callback (qm_set_log()), when it sets one. Every wait is bounded:
 *    a device that stops answering ends the call with an error, never a hang.
 *  - Enumerations a caller passes are read as plain integers first: a value
 *    outside the enumeration is QM_ERR_INVALID_ARGUMENT (qm_status_name()
 *    names it "QM_ERR_UNKNOWN"), never undefined behaviour.
 *
 * Compatibility (the library is at 1.1; calls added since 1.0 say "Since 1.1"):
 *  - Within a major version (libquillmere-session.so.1, QuillmereSession.dll
 *    1.x) a program built against an older minor release keeps working with a
 *    newer one. A minor release may add calls (at new DLL ordinals, after the
 *    existing ones, which never move), status codes, enumeration values and
 *    flags, and fields at the end of the structs below; it never removes or
 *    reorders any of them, nor changes a call's meaning.
 *  - Every struct the library fills or reads starts with `struct_size`: the
 *    caller sets it to sizeof the struct as its header has it (QM_INIT() does
 *    that) and the library reads and writes only the fields that fit in that
 *    size, so an older program's smaller struct is served as it knows it and a
 *    field appended later takes its default (zero) when a caller does not
 *    have it. A struct_size smaller than the struct of 1.0 is
 *    QM_ERR_INVALID_ARGUMENT. A larger one (a program built against a newer
 *    release) is served when every byte beyond what the library knows is
 *    zero; a non-zero byte there is a field the library cannot honour, and the
 *    call is QM_ERR_INVALID_ARGUMENT with a sentence that names the struct,
 *    never the field silently ignored. Structs the library hands out
 *    (qm_device_info in a list) carry the library's own struct_size: read a
 *    field only when it lies within it.
 *  - Fields that hold an enumeration's value are int32_t, so that no struct's
 *    layout depends on how a compiler sizes enumerations (-fshort-enums).
 *  - Unknown flag bits are refused (QM_ERR_INVALID_ARGUMENT), so that a flag
 *    added later is never silently ignored by an older library.
 *  - A program never binds to another major version's library without a
 *    word: the library's name carries its major version (the SONAME
 *    libquillmere-session.so.MAJOR; on Windows QuillmereSession.dll for 1.x,
 *    QuillmereSession2.dll from 2.0 on, and so on), so a program linked with
 *    one major's library never loads another's. qm_version() keeps its name,
 *    its DLL ordinal 1 and its signature in every major version: a host that
 *    loads the library at run time (dlopen, LoadLibrary, ctypes, P/Invoke)
 *    calls it first and goes on only when qm_version() >> 16 is the major
 *    version it was written for (QUILLMERE_VERSION_MAJOR of
 *    <quillmere/version.h>).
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
 *        memory=blank|example  the memory starts blank (default) or holding the example
 *                              firmware of `quillmere make-example`
 *        busy-after-erase=MS   the device takes no report for MS ms after an erase
 *        writes=blocking|bounded
 *                              blocking: a write to the busy device holds the system's
 *                              writer until the device takes the report or 5 s pass,
 *                              whatever shorter bound was asked for, as a USB node's
 *                              write does (a report given up before the device took it
 *                              never reaches it); bounded (default): a write gives up
 *                              at the bound it was given
 *        late-answers=on|off   on: answers the device has not sent yet when the last
 *                              read channel closes still come, in order, to the next
 *                              read channel opened, as a real node's answers to
 *                              requests abandoned by a cancel or a timeout do (use with
 *                              answer-latency or pacing); off (default): they are lost
 *        answer-latency=US     delay of each answer, microseconds (default 0)
 *        pacing=usb-full-speed one report per 1 ms frame each way and 1 ms answer
 *                              latency (pacing=none: as fast as possible, the default)
 *        clock=virtual|real    virtual: waits pass at once (default); real: in real time
 *        serial=TEXT           the serial number it reports (default: the NAME)
 *        port=TEXT             the port path it reports (default "sim")
 *        access-denied=MS      openings are refused with "access denied" for
 *                              MS ms after the device appears
 *        answers=N             the device gives N answers, then falls silent (it still
 *                              takes reports): a device that stops answering
 *        identity=unreadable   the system cannot tell who is behind an open channel
 *                              (identity=readable, the default: it can)
 *        refuse-channel=read|write  that channel of the device will not open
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

/* Sets the struct_size of a struct the caller owns, everything else its
 * default, which is zero except where a struct says otherwise (the waits of
 * qm_update_options, since 1.1: the same as NULL options):
 *     qm_hex_report report = QM_INIT(qm_hex_report);   (C99 and C++11)
 * (A designated initializer in C, a function in C++: neither draws
 * -Wmissing-field-initializers.) */
#ifdef __cplusplus
extern "C++" {
template <typename T>
inline T qm_init_struct_() {
    T value{};
    value.struct_size = static_cast<uint32_t>(sizeof(T));
    return value;
}
}
#  define QM_INIT(type) (qm_init_struct_<type>())
#else
#  define QM_INIT(type) ((type){.struct_size = sizeof(type) QM_INIT_DEFAULTS_##type})
#  define QM_INIT_DEFAULTS_qm_error_detail
#  define QM_INIT_DEFAULTS_qm_device_info
#  define QM_INIT_DEFAULTS_qm_match
#  define QM_INIT_DEFAULTS_qm_memory_map
#  define QM_INIT_DEFAULTS_qm_hex_report
#  define QM_INIT_DEFAULTS_qm_load_options
#  define QM_INIT_DEFAULTS_qm_update_options , .waits = QM_WAITS_READY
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
    QM_ERR_INTERNAL = 20,
    QM_ERR_AMBIGUOUS = 21,        /* a match (qm_open_match()) fits more than one device */
    QM_ERR_UNPLUGGED = 22,        /* the device was unplugged or reset during the call */
    QM_ERR_IDENTITY = 23          /* the device's identity could not be read, so it cannot be checked */
} qm_status;

/* A short English name of the status ("QM_ERR_VERIFY"); never NULL;
 * "QM_ERR_UNKNOWN" for a value that is not a status. */
QM_API const char* QM_CALL qm_status_name(int status);

/* Which system a code of qm_error_detail comes from. */
typedef enum qm_code_space {
    QM_CODE_NONE = 0,      /* no code: the status says it all */
    QM_CODE_WIN32 = 1,     /* a Windows error code (the simulated devices speak it too) */
    QM_CODE_ERRNO = 2,     /* a POSIX errno value */
    QM_CODE_DEVICE = 3,    /* something the device answered */
    QM_CODE_HEX_FILE = 4   /* a qm_hex_error */
} qm_code_space;

typedef struct qm_error_detail {
    uint32_t struct_size;
    int32_t status;      /* a qm_status */
    int32_t code_space;  /* a qm_code_space */
    uint32_t code;
    uint64_t at;     /* line of a HEX file error; device address of a verify difference */
    uint32_t region; /* memory map entry the failure was in, where there was one */
} qm_error_detail;

/* --- Listing ---------------------------------------------------------------------------- */

typedef struct qm_device_info {
    uint32_t struct_size;      /* the library's, in a list; the caller's, for qm_get_identity() */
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
 * empty list is not an error. Flags other than the two above are refused. */
QM_API qm_status QM_CALL qm_list_devices(uint32_t flags, qm_device_list** list, char* error, size_t error_size);
/* How many devices the list holds; 0 for NULL. */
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
 * A node whose identity cannot be read (so that nobody can tell whether it is
 * still the session's device) is QM_ERR_IDENTITY, here and at every later
 * opening; a device that went away (unplugged, or reset out of its
 * bootloader) is QM_ERR_UNPLUGGED, with a sentence that says "the device was
 * unplugged or reset" and the device state it left. Device-supplied text
 * (serial numbers, port paths) has its control characters escaped (\xNN)
 * wherever it enters a sentence. On QM_OK `*session` receives the session,
 * closed with qm_close(). Nothing is sent to the device. */
QM_API qm_status QM_CALL qm_open(const char* path, qm_session** session, char* error, size_t error_size);

/* Which device qm_open_match() opens: every field that is not NULL (or 0)
 * must match exactly. */
typedef struct qm_match {
    uint32_t struct_size;
    uint32_t flags;            /* where to look: QM_LIST_ATTACHED and/or QM_LIST_SIMULATED; 0: attached */
    const char* serial_number; /* the serial number the device reports */
    const char* port_path;     /* where on the USB it sits (qm_device_info.port_path) */
    const char* path;          /* the device path itself */
} qm_match;

/* Opens a session on the one listed device that `match` describes (every
 * criterion given must hold; none given: the only attached bootloader). No
 * device matches: QM_ERR_NOT_FOUND. More than one: QM_ERR_AMBIGUOUS, and the
 * error sentence lists the candidates' paths, serial numbers and port paths.
 * Otherwise as qm_open(). A NULL `match` is the same as one without criteria;
 * flags other than QM_LIST_ATTACHED and QM_LIST_SIMULATED are refused. */
QM_API qm_status QM_CALL qm_open_match(const qm_match* match, qm_session** session, char* error,
                                       size_t error_size);

/* Who the device of an open session is: its path, serial number, port path,
 * vendor and product id and revision, as they were when the session was
 * opened. `info->struct_size` must be set; the strings belong to the session
 * and live as long as it. Nothing is sent to the device. */
QM_API qm_status QM_CALL qm_get_identity(const qm_session* session, qm_device_info* info);
/* Ends the session and frees it; NULL is ignored. No report is sent, and
 * nothing is waited for (a write the system still carries ends on its own,
 * see the threads at the top). The caller must not close a session while
 * another thread uses it. */
QM_API void QM_CALL qm_close(qm_session* session);

/* The sentence of the last failed call on the session, "" when the last call
 * succeeded. */
QM_API const char* QM_CALL qm_last_error(const qm_session* session);
/* The same failure as data: its status, the code behind it and the space the
 * code belongs to, the line or device address, and the region.
 * `detail->struct_size` must be set (QM_INIT). */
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

/* Called on the thread of the call that reports the progress, during that
 * call (never on a thread of the library's own): `done` of `total` bytes of
 * the stage (for the query, erase, wait and reset: 0 of 1, then 1 of 1).
 * Program, verify and read report at least every 1 % of the stage or every
 * 250 ms, whichever comes first. It must not call into the same session,
 * except qm_cancel(). */
typedef void(QM_CALL* qm_progress_fn)(void* context, qm_stage stage, uint64_t done, uint64_t total);
/* Replaces the session's progress callback; NULL removes it. */
QM_API qm_status QM_CALL qm_set_progress(qm_session* session, qm_progress_fn callback, void* context);

typedef enum qm_log_level {
    QM_LOG_ERROR = 0,    /* why a call failed (the same sentence as qm_last_error()) */
    QM_LOG_WARNING = 1,  /* something the host should tell its user (bytes that will not be programmed, ...) */
    QM_LOG_INFO = 2,     /* the steps of a call ("erasing the device", "programming region 0", ...) */
    QM_LOG_DEBUG = 3     /* details: each wait, each region's packets */
} qm_log_level;

/* Receives the library's own texts, one UTF-8 sentence without a line end,
 * on the thread of the call that logs it. Device-supplied text in it has its
 * control characters escaped. The same rules as for qm_progress_fn. */
typedef void(QM_CALL* qm_log_fn)(void* context, qm_log_level level, const char* message);
/* Replaces the session's log callback; messages above `max_level` are not
 * formatted at all. NULL removes it. `max_level` is QM_LOG_ERROR to
 * QM_LOG_DEBUG; another value is QM_ERR_INVALID_ARGUMENT. Every failed call
 * on the session logs its qm_last_error() sentence at QM_LOG_ERROR; a load
 * logs what will not be programmed (bytes outside the device, filler data)
 * and what it found (conflicts, unknown records) at QM_LOG_WARNING; each step
 * logs at QM_LOG_INFO, each wait at QM_LOG_DEBUG. */
QM_API qm_status QM_CALL qm_set_log(qm_session* session, qm_log_fn callback, void* context, int max_level);

/* Asks the running call on the session to stop: it ends with
 * QM_ERR_CANCELLED within 100 ms, also while the device is busy and takes no
 * report: waits, reads and the wait for a pipe's bytes look at the request at
 * least every 50 ms, and a write the device has not taken is given up where
 * it stands (a report the system already carries may still reach the device;
 * an erase report that may has the device's state say ERASED). Answers that
 * come late for requests a cancelled call abandoned are told apart from
 * those of later calls and dropped. Safe from any thread and from a signal
 * handler. A request made while a call runs is cleared when the call fails,
 * because of it or of anything else. One that came too late to stop a call
 * that succeeded, or one made while no call runs, ends the next call at its
 * start. */
QM_API qm_status QM_CALL qm_cancel(qm_session* session);

/* What the session has done to the device's memory, derived from what reached
 * the device: an erase, program or reset report counts once it was written.
 * An erase that could not be written leaves the state as it was; a
 * programming that ended before its first program report leaves the device
 * ERASED (so does an unplug there). A verify of one region never makes the
 * device VERIFIED, but a difference it finds makes it VERIFY_FAILED. */
typedef enum qm_device_state {
    QM_DEVICE_UNTOUCHED = 0,          /* not erased by this session */
    QM_DEVICE_ERASED = 1,             /* erased, no program report has reached it */
    QM_DEVICE_PARTLY_PROGRAMMED = 2,  /* programming started and did not finish */
    QM_DEVICE_PROGRAMMED = 3,         /* every region sent, not verified since */
    QM_DEVICE_VERIFIED = 4,           /* programmed and verified, not reset */
    QM_DEVICE_VERIFY_FAILED = 5,      /* every region sent, and the verify found a difference */
    QM_DEVICE_RESET = 6               /* verified, then the reset reached it (it left its bootloader) */
} qm_device_state;
/* The session's device state (above); nothing is sent to the device. */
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
    uint32_t struct_size;
    uint8_t bytes_per_address; /* image bytes per device address unit: 1 or 2 */
    uint8_t bytes_per_packet;  /* payload bytes per program or read packet */
    uint32_t region_count;
    qm_region regions[QM_MAX_REGIONS];
} qm_memory_map;

/* Asks the device for its memory map and geometry, as it answers, and gives
 * the session blank images for its regions (what an earlier load placed is
 * gone). `map` may be NULL (else its struct_size must be set). A geometry or map the updater cannot use is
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
    QM_HEX_ADDRESS_OVERRUN = 9, /* a record under a linear base runs past byte address 0xFFFFFFFF */
    /* Refusals a load asks for (qm_load_options.flags); the report tells the rest. */
    QM_HEX_NO_END_RECORD = 10,  /* the file ends without an end-of-file record */
    QM_HEX_CONFLICT = 11,       /* an address is given two different values */
    QM_HEX_UNKNOWN_RECORD = 12, /* a record type other than 0 to 5 */
    QM_HEX_FILLER_DATA = 13,    /* a non-zero byte where a two-byte device stores nothing */
    QM_HEX_OUTSIDE_DEVICE = 14  /* bytes outside every region of the device */
} qm_hex_error;

/* Byte addresses first up to, not including, end, as the HEX file counts them. */
typedef struct qm_byte_range {
    uint64_t first;
    uint64_t end;
} qm_byte_range;

#define QM_HEX_RANGES 64
#define QM_HEX_FIRST 8   /* first addresses (or lines) kept of each kind of finding */

/* What a load saw. Ranges are merged, in address order; the first
 * QM_HEX_RANGES are kept and the rest only counted. */
typedef struct qm_hex_report {
    uint32_t struct_size;
    int32_t error;                  /* a qm_hex_error */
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
    /* Findings, each with its count and the first QM_HEX_FIRST places: */
    uint64_t conflicting_bytes;               /* bytes given again with another value (identical repeats are not counted) */
    uint64_t first_conflicts[QM_HEX_FIRST];   /* byte addresses, in file order */
    uint64_t unknown_records;                 /* records of a type other than 0 to 5, skipped */
    uint64_t first_unknown_lines[QM_HEX_FIRST];
    uint64_t filler_data_bytes;               /* non-zero bytes where a two-byte device stores nothing */
    uint64_t first_filler_data[QM_HEX_FIRST]; /* byte addresses */
    uint8_t conflict_check_complete;          /* 0: memory ran out, conflicts may be missing */
    uint64_t records;                         /* records read, of every type */
    uint64_t lines;                           /* lines read */
    uint8_t sha256[32];                       /* of the bytes read, exactly as they were read */
    uint32_t crc32;                           /* of the same bytes (the zlib polynomial) */
    uint64_t input_bytes;                     /* how many bytes were read */
} qm_hex_report;

/* What a load accepts. Without options (NULL): a file without an end-of-file
 * record is refused (a download cut short at a line end), everything else is
 * reported. */
#define QM_HEX_ACCEPT_NO_END_RECORD 0x01u /* load a file that ends without an end-of-file record */
#define QM_HEX_REFUSE_CONFLICTS 0x02u     /* refuse an address given two different values */
#define QM_HEX_REFUSE_UNKNOWN 0x04u       /* refuse unknown record types */
#define QM_HEX_REFUSE_FILLER_DATA 0x08u   /* refuse non-zero bytes in positions the device does not store */
#define QM_HEX_REFUSE_OUTSIDE 0x10u       /* refuse bytes outside every region */
#define QM_HEX_STRICT 0x1Eu               /* every refusal above */
/* The regions of type QM_REGION_UNVERIFIED (configuration values) stay blank
 * and nothing is programmed in them: no report of qm_program() addresses
 * them. The report still tells what the file holds there (its placed bytes
 * and ranges); a file with data only there is QM_ERR_NOTHING_TO_PROGRAM.
 * Not a refusal, so not part of QM_HEX_STRICT. */
#define QM_HEX_LEAVE_OUT_UNVERIFIED 0x20u

typedef struct qm_load_options {
    uint32_t struct_size;
    uint32_t flags;    /* QM_HEX_* flags above */
} qm_load_options;

/* Loads the HEX file into the session's images (after a qm_query(); the
 * images are blanked first), reading it once, from start to end. `options`
 * and `report` may be NULL. A refusal the options ask for is QM_ERR_HEX_FILE
 * with its qm_hex_error (10 to 14) in the report's `error` and in the error
 * detail (code space QM_CODE_HEX_FILE); the report still tells the rest. A file that places no byte in this device's
 * memory is QM_ERR_NOTHING_TO_PROGRAM. The device is not touched. A path
 * that is a directory is refused before it is read; opening never blocks (a
 * FIFO nobody writes to reads as an empty file). */
QM_API qm_status QM_CALL qm_load_hex(qm_session* session, const char* hex_path, const qm_load_options* options,
                                     qm_hex_report* report);
/* The same from HEX text in memory (`size` bytes; a host that downloaded
 * its firmware), with the same report (the name in sentences is "(in
 * memory)"). The text is not kept; NULL with size 0 is empty text. */
QM_API qm_status QM_CALL qm_load_hex_memory(qm_session* session, const void* text, size_t size,
                                            const qm_load_options* options, qm_hex_report* report);

/* Checks a HEX file against a memory map without any device: the same load
 * into images of `map` (which must be usable), and the same report. For a host
 * that refuses a bad file before it touches a device. */
QM_API qm_status QM_CALL qm_check_hex(const char* hex_path, const qm_memory_map* map,
                                      const qm_load_options* options, qm_hex_report* report, char* error,
                                      size_t error_size);
/* The same check of HEX text in memory. */
QM_API qm_status QM_CALL qm_check_hex_memory(const void* text, size_t size, const qm_memory_map* map,
                                             const qm_load_options* options, qm_hex_report* report,
                                             char* error, size_t error_size);

/* --- Device operations ------------------------------------------------------------------- */

/* Erases the device (all of its memory). Returns once the erase report is
 * sent: the device may still be erasing. */
QM_API qm_status QM_CALL qm_erase(qm_session* session);
/* Waits until the device answers a query again after an erase, at most
 * `bound_ms` ms (0: 30000; at most 3600000): the answer must describe the
 * same memory map. */
QM_API qm_status QM_CALL qm_wait_ready(qm_session* session, uint32_t bound_ms);
/* Sends the images to the device, regions of type QM_REGION_UNVERIFIED first,
 * leaving out packets that are blank. The device must have been erased (by
 * this session or otherwise); nothing is read back. */
QM_API qm_status QM_CALL qm_program(qm_session* session);
/* Reads the device's memory back and compares it with the images (regions of
 * type QM_REGION_UNVERIFIED are not read). An answer that repeats one already
 * received, byte for byte, is dropped (a report delivered twice); any other
 * answer the device was not asked for is QM_ERR_BAD_ANSWER. */
QM_API qm_status QM_CALL qm_verify(qm_session* session);
/* Reads every region of the device's memory into the session's images. */
QM_API qm_status QM_CALL qm_read(qm_session* session);
/* One region only (index in the memory map, after a qm_query(); an index
 * the map does not have is QM_ERR_INVALID_ARGUMENT): read into its image, or
 * read and compared with its image (any region type). One read request per
 * packet of that region, nothing else. */
QM_API qm_status QM_CALL qm_read_region(qm_session* session, uint32_t index);
QM_API qm_status QM_CALL qm_verify_region(qm_session* session, uint32_t index);
/* Writes the session's images (as they stand: after qm_read() they are the
 * device's memory) to `hex_path` as an Intel HEX file, blank bytes left out:
 * the regions whose bit is set in `region_mask` (bit i: region i; 0: all).
 * The file is written whole or not at all (a new file in the same folder,
 * synced, renamed over the target); an existing target is replaced only
 * with QM_WRITE_REPLACE in `flags`, else QM_ERR_OUTPUT_FILE. Needs a
 * qm_query(); a mask bit of a region the map does not have, or another flag,
 * is QM_ERR_INVALID_ARGUMENT. Nothing is sent to the device. */
#define QM_WRITE_REPLACE 0x01u
QM_API qm_status QM_CALL qm_write_hex(qm_session* session, const char* hex_path, uint32_t region_mask,
                                      uint32_t flags);
/* Reads the device's memory back (as qm_read()) and writes it to `hex_path`
 * as an Intel HEX file of byte addresses, blank bytes left out, as
 * qm_write_hex() with QM_WRITE_REPLACE would. */
QM_API qm_status QM_CALL qm_save_hex(qm_session* session, const char* hex_path);
/* The session's image of region `index`: `*bytes` points to `*size` bytes
 * (size * bytes_per_address of the region), valid until the next query, load
 * or read of the session. */
QM_API qm_status QM_CALL qm_get_image(const qm_session* session, uint32_t index, const uint8_t** bytes, size_t* size);
/* Since 1.1. Lets `session` program and verify from the images of `source`
 * (another session, queried, with a file loaded into it and nothing read since)
 * instead of loading the file itself: a gang of devices holds one copy of the
 * firmware's images, however many devices it updates. After a qm_query() of
 * `session` the two memory maps must be the same (else
 * QM_ERR_INVALID_ARGUMENT, and nothing changes); before it, the images are
 * taken at its next query when the device answers the same map, so that the
 * session never makes images of its own (and makes them as ever when the map
 * differs). `session` then counts as loaded with `source`'s load (what it left
 * out included): qm_program(), qm_verify() and qm_get_image() see the shared
 * images. The images stay until the last session that holds them is closed,
 * queried again, loaded or read (such a session first makes images of its
 * own, with the same bytes; the others keep theirs). `source` must not be in
 * another call while this one runs; afterwards the sessions may be used from
 * different threads at once. A `source` without a load is
 * QM_ERR_WRONG_STATE; NULL, or `session` itself, QM_ERR_INVALID_ARGUMENT. */
QM_API qm_status QM_CALL qm_share_images(qm_session* session, qm_session* source);
/* Tells the device's bootloader to reset (it leaves bootloader mode). A
 * VERIFIED device becomes RESET once the report was written. */
QM_API qm_status QM_CALL qm_reset(qm_session* session);

/* Waits `ms` ms (at most 3600000) on the session's clock (a simulated device
 * with the virtual clock lets it pass at once), in pieces that look at
 * qm_cancel(); progress reports QM_STAGE_WAIT. Nothing is sent to the device.
 * For a host that runs the update step by step with the waits of
 * QM_WAITS_FIXED between the steps. */
QM_API qm_status QM_CALL qm_wait(qm_session* session, uint32_t ms);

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
    uint32_t struct_size;
    int32_t waits;             /* a qm_waits */
    uint32_t ready_bound_ms;   /* QM_WAITS_READY: bound of the wait after the erase; 0: 30000; at most 3600000 */
    uint32_t load_flags;       /* QM_HEX_* flags of qm_load_options */
} qm_update_options;

#ifdef __cplusplus
}
extern "C++" {
template <>
inline qm_update_options qm_init_struct_<qm_update_options>() {
    qm_update_options value{};
    value.struct_size = static_cast<uint32_t>(sizeof value);
    value.waits = QM_WAITS_READY;
    return value;
}
}
extern "C" {
#endif

/* The whole update: query; load the HEX file (a file that cannot be loaded,
 * or holds nothing for this device, ends the call before anything is erased,
 * and nothing is sent to the device: no reset either); erase; wait; program;
 * verify; and, after success, the reset. `options` may be NULL: the same as
 * QM_INIT(qm_update_options), QM_WAITS_READY (a struct of zeros, as a 1.0
 * QM_INIT made it, is QM_WAITS_FIXED). After a failure once the device was
 * erased no reset is sent: the device stays in its bootloader, so that the
 * update can be run again. `report` (may be NULL) receives the load's report.
 * A reset that cannot be sent after the verify leaves the device VERIFIED and
 * ends the call with the reset's own status (QM_ERR_WRITE, ...) and a
 * sentence that starts "the device is verified but not reset". Waits other
 * than the two above, a ready bound above 3600000 ms and unknown load flags
 * are QM_ERR_INVALID_ARGUMENT. */
QM_API qm_status QM_CALL qm_update(qm_session* session, const char* hex_path, const qm_update_options* options,
                                   qm_hex_report* report);
/* The same from HEX text in memory (as qm_load_hex_memory() takes it). */
QM_API qm_status QM_CALL qm_update_memory(qm_session* session, const void* text, size_t size,
                                          const qm_update_options* options, qm_hex_report* report);

/* Since 1.1. The update from the erase on, over the images a qm_load_hex()
 * or qm_load_hex_memory() after the last qm_query() left (with what that load
 * left out): erase; wait; program; verify; and, after success, the reset, with
 * the same rules as qm_update() (the waits of `options`; QM_WAITS_FIXED waits
 * 5000 ms after the erase and 5000 ms before the reset, the waits before the
 * query being the host's own). For a host that looks at the load's report, or
 * reads the device, before it lets the device be erased. Without such a load,
 * or after a read since it, QM_ERR_WRONG_STATE and nothing is sent; load
 * flags in `options` are QM_ERR_INVALID_ARGUMENT (they belong to the load).
 * `options` may be NULL, as for qm_update(). */
QM_API qm_status QM_CALL qm_update_loaded(qm_session* session, const qm_update_options* options);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_SESSION_H */
