"""Finding and loading the session library, and its C declarations for ctypes.

Where the library is looked for, in this order:

1. ``QUILLMERE_SESSION_LIBRARY``: when this environment variable is set, the
   file it names and nothing else (for a build folder, or a copy of the
   library the system does not know).
2. Next to the package: the ``quillmere`` package folder, then the folder
   that holds it (an unpacked Windows zip with the module beside the DLL).
   On Windows, in each of them, first the DLL built for this interpreter,
   ``x64\\QuillmereSession.dll`` for a 64-bit Python and
   ``x86\\QuillmereSession.dll`` for a 32-bit one, then
   ``QuillmereSession.dll`` itself (a DLL of the other kind fails to load
   and the search goes on).
3. The system's own search: the dynamic loader's path on Linux
   (``ldconfig``'s cache, ``LD_LIBRARY_PATH``), ``PATH`` on Windows.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

from ._version import __version__

ENVIRONMENT_VARIABLE = "QUILLMERE_SESSION_LIBRARY"
# The module and the library are released together: the library of the same
# major version (its SONAME's number) is the one this module knows.
SUPPORTED_MAJOR = int(__version__.split(".")[0])



def library_file(platform, major):
    """The session library's file of a major version: its name carries the
    major (the SONAME's number; the DLL's name from 2.0 on), so that no other
    major's library is ever found under it."""
    if platform == "win32":
        return "QuillmereSession.dll" if major <= 1 else "QuillmereSession%d.dll" % major
    return "libquillmere-session.so.%d" % major


LIBRARY_FILE = library_file(sys.platform, SUPPORTED_MAJOR)
LIBRARY_NAME = LIBRARY_FILE[:-len(".dll")] if sys.platform == "win32" else "quillmere-session"

QM_MAX_REGIONS = 6
QM_HEX_RANGES = 64
QM_HEX_FIRST = 8
QM_LIST_ATTACHED = 1
QM_LIST_SIMULATED = 2
QM_HEX_ACCEPT_NO_END_RECORD = 0x01
QM_HEX_REFUSE_CONFLICTS = 0x02
QM_HEX_REFUSE_UNKNOWN = 0x04
QM_HEX_REFUSE_FILLER_DATA = 0x08
QM_HEX_REFUSE_OUTSIDE = 0x10
QM_HEX_STRICT = 0x1E
QM_HEX_LEAVE_OUT_UNVERIFIED = 0x20
QM_WRITE_REPLACE = 0x01


class LibraryNotFoundError(OSError):
    """The session library could not be found or is not one this module can use."""


# --- The header's types -------------------------------------------------------------
# Every struct starts with struct_size; new() sets it to the size declared here,
# which is the size of the 1.0 header the library serves in full.

c_status = ctypes.c_int  # the header's enums are C enums: int on every platform here


class _Sized(ctypes.Structure):
    @classmethod
    def new(cls, **fields):
        return cls(struct_size=ctypes.sizeof(cls), **fields)


class DeviceInfoStruct(_Sized):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("path", ctypes.c_char_p),
        ("serial_number", ctypes.c_char_p),
        ("port_path", ctypes.c_char_p),
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("revision", ctypes.c_uint16),
        ("has_revision", ctypes.c_uint8),
        ("simulated", ctypes.c_uint8),
    ]


class ErrorDetailStruct(_Sized):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("status", ctypes.c_int),
        ("code_space", ctypes.c_int),
        ("code", ctypes.c_uint32),
        ("at", ctypes.c_uint64),
        ("region", ctypes.c_uint32),
    ]


class MatchStruct(_Sized):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("serial_number", ctypes.c_char_p),
        ("port_path", ctypes.c_char_p),
        ("path", ctypes.c_char_p),
    ]


class RegionStruct(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint8), ("address", ctypes.c_uint32), ("size", ctypes.c_uint32)]


class MemoryMapStruct(_Sized):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("bytes_per_address", ctypes.c_uint8),
        ("bytes_per_packet", ctypes.c_uint8),
        ("region_count", ctypes.c_uint32),
        ("regions", RegionStruct * QM_MAX_REGIONS),
    ]


class ByteRangeStruct(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint64), ("end", ctypes.c_uint64)]


class HexReportStruct(_Sized):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("error", ctypes.c_int),
        ("error_line", ctypes.c_uint64),
        ("end_of_file_record", ctypes.c_uint8),
        ("conflicting_data", ctypes.c_uint8),
        ("bytes_placed", ctypes.c_uint64),
        ("bytes_dropped", ctypes.c_uint64),
        ("placed_range_count", ctypes.c_uint32),
        ("placed", ByteRangeStruct * QM_HEX_RANGES),
        ("placed_bytes_beyond", ctypes.c_uint64),
        ("dropped_range_count", ctypes.c_uint32),
        ("dropped", ByteRangeStruct * QM_HEX_RANGES),
        ("dropped_bytes_beyond", ctypes.c_uint64),
        ("dropped_ranges_beyond", ctypes.c_uint64),
        ("conflicting_bytes", ctypes.c_uint64),
        ("first_conflicts", ctypes.c_uint64 * QM_HEX_FIRST),
        ("unknown_records", ctypes.c_uint64),
        ("first_unknown_lines", ctypes.c_uint64 * QM_HEX_FIRST),
        ("filler_data_bytes", ctypes.c_uint64),
        ("first_filler_data", ctypes.c_uint64 * QM_HEX_FIRST),
        ("conflict_check_complete", ctypes.c_uint8),
        ("records", ctypes.c_uint64),
        ("lines", ctypes.c_uint64),
        ("sha256", ctypes.c_uint8 * 32),
        ("crc32", ctypes.c_uint32),
        ("input_bytes", ctypes.c_uint64),
    ]


class LoadOptionsStruct(_Sized):
    _fields_ = [("struct_size", ctypes.c_uint32), ("flags", ctypes.c_uint32)]


class UpdateOptionsStruct(_Sized):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("waits", ctypes.c_int),
        ("ready_bound_ms", ctypes.c_uint32),
        ("load_flags", ctypes.c_uint32),
    ]


# The header's calls are cdecl on Windows too, so CFUNCTYPE on every platform.
PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64)
LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)

HANDLE = ctypes.c_void_p
P = ctypes.POINTER
SIZE = ctypes.c_size_t
TEXT = ctypes.c_char_p
BUFFER = ctypes.c_void_p        # const void* text, size_t size
ERROR_BUFFER = ctypes.c_char_p  # char* error, filled in by the library
U32 = ctypes.c_uint32

# name: (result type, argument types), in the header's order
DECLARATIONS = {
    "qm_version": (U32, []),
    "qm_status_name": (TEXT, [ctypes.c_int]),
    "qm_list_devices": (c_status, [U32, P(HANDLE), ERROR_BUFFER, SIZE]),
    "qm_device_list_count": (SIZE, [HANDLE]),
    "qm_device_list_item": (P(DeviceInfoStruct), [HANDLE, SIZE]),
    "qm_device_list_free": (None, [HANDLE]),
    "qm_declare_simulated_device": (c_status, [TEXT, ERROR_BUFFER, SIZE]),
    "qm_open": (c_status, [TEXT, P(HANDLE), ERROR_BUFFER, SIZE]),
    "qm_open_match": (c_status, [P(MatchStruct), P(HANDLE), ERROR_BUFFER, SIZE]),
    "qm_get_identity": (c_status, [HANDLE, P(DeviceInfoStruct)]),
    "qm_close": (None, [HANDLE]),
    "qm_last_error": (TEXT, [HANDLE]),
    "qm_last_error_detail": (c_status, [HANDLE, P(ErrorDetailStruct)]),
    "qm_set_progress": (c_status, [HANDLE, PROGRESS_FN, ctypes.c_void_p]),
    "qm_set_log": (c_status, [HANDLE, LOG_FN, ctypes.c_void_p, ctypes.c_int]),
    "qm_cancel": (c_status, [HANDLE]),
    "qm_get_device_state": (c_status, [HANDLE, P(ctypes.c_int)]),
    "qm_query": (c_status, [HANDLE, P(MemoryMapStruct)]),
    "qm_load_hex": (c_status, [HANDLE, TEXT, P(LoadOptionsStruct), P(HexReportStruct)]),
    "qm_load_hex_memory": (c_status, [HANDLE, BUFFER, SIZE, P(LoadOptionsStruct), P(HexReportStruct)]),
    "qm_check_hex": (c_status, [TEXT, P(MemoryMapStruct), P(LoadOptionsStruct), P(HexReportStruct),
                                ERROR_BUFFER, SIZE]),
    "qm_check_hex_memory": (c_status, [BUFFER, SIZE, P(MemoryMapStruct), P(LoadOptionsStruct),
                                       P(HexReportStruct), ERROR_BUFFER, SIZE]),
    "qm_erase": (c_status, [HANDLE]),
    "qm_wait_ready": (c_status, [HANDLE, U32]),
    "qm_program": (c_status, [HANDLE]),
    "qm_verify": (c_status, [HANDLE]),
    "qm_read": (c_status, [HANDLE]),
    "qm_read_region": (c_status, [HANDLE, U32]),
    "qm_verify_region": (c_status, [HANDLE, U32]),
    "qm_write_hex": (c_status, [HANDLE, TEXT, U32, U32]),
    "qm_save_hex": (c_status, [HANDLE, TEXT]),
    "qm_get_image": (c_status, [HANDLE, U32, P(P(ctypes.c_uint8)), P(SIZE)]),
    "qm_reset": (c_status, [HANDLE]),
    "qm_wait": (c_status, [HANDLE, U32]),
    "qm_update": (c_status, [HANDLE, TEXT, P(UpdateOptionsStruct), P(HexReportStruct)]),
    "qm_update_memory": (c_status, [HANDLE, BUFFER, SIZE, P(UpdateOptionsStruct), P(HexReportStruct)]),
    "qm_update_loaded": (c_status, [HANDLE, P(UpdateOptionsStruct)]),
}


# --- Loading ----------------------------------------------------------------------------


def windows_folder(bits=None):
    """The subfolder of the DLL built for this interpreter: x64 (64-bit) or x86 (32-bit)."""
    if bits is None:
        bits = ctypes.sizeof(ctypes.c_void_p) * 8
    return "x64" if bits == 64 else "x86"


def candidates(platform=None, bits=None, package=None):
    """Where the library is looked for, in order: (description, name or path, only if present)."""
    override = os.environ.get(ENVIRONMENT_VARIABLE)
    if override:
        return [("%s=%s" % (ENVIRONMENT_VARIABLE, override), override, False)]
    platform = sys.platform if platform is None else platform
    if package is None:
        package = os.path.dirname(os.path.abspath(__file__))
    windows = platform == "win32"
    file = library_file(platform, SUPPORTED_MAJOR)
    found = []
    for where, folder in (("the package folder", package), ("beside the package", os.path.dirname(package))):
        if windows:
            sub = windows_folder(bits)
            found.append(("%s, %s" % (where, sub), os.path.join(folder, sub, file), True))
        found.append((where, os.path.join(folder, file), True))
    if windows:
        on_path = ctypes.util.find_library(LIBRARY_NAME) if platform == sys.platform else None
        if on_path:
            found.append(("PATH", on_path, False))
    found.append(("the system's library search", file, False))
    return found


def declare(library):
    for name, (result, arguments) in DECLARATIONS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def load():
    """Loads the first usable library of candidates(); LibraryNotFoundError when none is."""
    tried = []
    for where, name, only_if_present in candidates():
        if only_if_present and not os.path.exists(name):
            continue
        try:
            library = ctypes.CDLL(name)
        except OSError as e:
            tried.append("%s (%s): %s" % (where, name, e))
            continue
        try:
            declare(library)
        except AttributeError as e:
            tried.append("%s (%s): not the Quillmere session library (%s)" % (where, name, e))
            continue
        major = library.qm_version() >> 16
        if major != SUPPORTED_MAJOR:
            tried.append("%s (%s): version %d of the session library; this module needs version %d"
                         % (where, name, major, SUPPORTED_MAJOR))
            continue
        return library, name
    raise LibraryNotFoundError(
        "the Quillmere session library (%s) was not found or cannot be used; looked at: %s. "
        "Install it (the Debian package, or the Windows zip) or set %s to its file"
        % (LIBRARY_FILE, "; ".join(tried) or "nothing", ENVIRONMENT_VARIABLE))


_loaded = None
_lock = threading.Lock()


def library():
    """The loaded session library (loaded on first use)."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = load()
        return _loaded[0]


def library_path():
    library()
    return _loaded[1]
