"""Firmware updates of USB devices whose bootloader is a HID-class device.

A thin layer over the Quillmere session library (``libquillmere-session.so.N``
on Linux, N the module's major version; ``QuillmereSession.dll`` on Windows,
the 32- or 64-bit one that fits the interpreter) through ctypes; nothing is
compiled on installation. Where the library is looked for: see
``quillmere._library``.

    import quillmere

    with quillmere.open("sim:demo") as session:          # or quillmere.open_match(serial="...")
        session.update("firmware.hex", progress=print)   # or update(data=b":10...") from memory
        session.save_hex("read-back.hex")

Errors: every failure raises QuillmereError (or one of its subclasses),
carrying the library's sentence, its status and the detail behind it. A HEX
file that cannot be opened raises HexFileOpenError, which is also an OSError
with `errno` and `filename` (and the builtin subclass of its errno:
FileNotFoundError, PermissionError, IsADirectoryError, ...); a HEX file that
is malformed or refused raises HexFileError with the line. A file that cannot
be written raises OutputFileError, an OSError too. Arguments of the wrong
type raise TypeError before anything reaches the library.

Threads: a session is used by one thread at a time; a second call while one
runs is refused (WrongStateError). Session.cancel() may be called from any
thread, or from the progress callback. Session.close() from another thread
while a call runs cancels the call, waits until it has returned, then frees
the session; from the progress or log callback it cancels the call and the
session is closed when the call returns. Callbacks run on the thread of the
call. The library has threads of its own (see the C header): on Linux a
writer thread per open channel, which may outlive a cancelled call by up to
5 s while the kernel still carries a write (close() does not wait for it),
and two hashing threads during a load of more than 1 MiB of HEX text.

Ctrl-C: during a call on the main thread, Ctrl-C cancels the call through the
library at once and KeyboardInterrupt is raised when the call has returned
(chained to the CancelledError, when the call ended with it). A Ctrl-C after
the call's last step still raises KeyboardInterrupt; the cancel request then
stays with the session and ends its next call, as Session.cancel() does (a
call that fails clears it). A host
that set its own SIGINT handler keeps it. An exception raised by a progress or
log callback cancels the running call and is raised again when it returns.

Logging: the library's own step texts go to the logger "quillmere" (which has
a NullHandler: nothing is printed unless the program configures logging), or
to the `log` given to open(): a logging.Logger, a callable(level, message), or
None for none.
"""

import ctypes
import enum
import errno as _errno
import logging
import math
import numbers
import operator
import os
import threading
from collections.abc import Iterable as _Iterable
from dataclasses import dataclass
from typing import Callable, Iterable, List, Optional, Tuple

from . import _library as _c
from ._interrupt import CtrlCCancels
from ._library import LibraryNotFoundError
from ._version import __version__

__all__ = [
    "__version__", "library_version", "library_path", "status_name",
    "Status", "CodeSpace", "Stage", "DeviceState", "HexError", "Waits", "LogLevel", "LoadFlags",
    "DeviceInfo", "Region", "MemoryMap", "ByteRange", "HexReport", "ErrorDetail",
    "QuillmereError", "InvalidArgumentError", "WrongStateError", "DeviceNotFoundError", "AmbiguousDeviceError",
    "DeviceError", "UnpluggedError", "HexFileError", "HexFileOpenError", "OutputFileError",
    "NothingToProgramError", "VerifyError", "CancelledError", "LibraryNotFoundError",
    "list_devices", "declare_simulated_device", "check_hex", "open", "open_match", "Session",
    "REGION_UNVERIFIED",
]

REGION_UNVERIFIED = 3  # a region type: programmed first, not read back by verify()
ERROR_BUFFER_SIZE = 4096  # an ambiguous match lists its candidates

logger = logging.getLogger("quillmere")
logger.addHandler(logging.NullHandler())


# --- Enumerations ---------------------------------------------------------------------------


class Status(enum.IntEnum):
    OK = 0
    INVALID_ARGUMENT = 1
    WRONG_STATE = 2
    NO_MEMORY = 3
    NOT_FOUND = 4
    OPEN = 5
    WRITE = 6
    READ = 7
    TRANSFER = 8
    NO_ANSWER = 9
    BAD_ANSWER = 10
    UNUSABLE_DEVICE = 11
    HEX_FILE = 12
    NOTHING_TO_PROGRAM = 13
    VERIFY = 14
    CANCELLED = 15
    DEVICE_CHANGED = 16
    NOT_READY = 17
    MAP_CHANGED = 18
    OUTPUT_FILE = 19
    INTERNAL = 20
    AMBIGUOUS = 21
    UNPLUGGED = 22
    IDENTITY = 23


class CodeSpace(enum.IntEnum):
    NONE = 0
    WIN32 = 1
    ERRNO = 2
    DEVICE = 3
    HEX_FILE = 4


class Stage(enum.IntEnum):
    QUERY = 0
    ERASE = 1
    WAIT = 2
    PROGRAM = 3
    VERIFY = 4
    READ = 5
    RESET = 6


class DeviceState(enum.IntEnum):
    """What the session has done to the device's memory, from what reached the device."""
    UNTOUCHED = 0          # not erased by this session
    ERASED = 1             # erased, no program report has reached it
    PARTLY_PROGRAMMED = 2  # programming started and did not finish
    PROGRAMMED = 3         # every region sent, not verified since
    VERIFIED = 4           # programmed and verified, not reset
    VERIFY_FAILED = 5      # every region sent, and the verify found a difference
    RESET = 6              # verified, then the reset reached it (it left its bootloader)


class HexError(enum.IntEnum):
    OK = 0
    OPEN_FAILED = 1
    NO_COLON = 2
    TOO_SHORT = 3
    BAD_CHECKSUM = 4
    READ_FAILED = 5
    BAD_CHARACTER = 6
    MIXED_ADDRESSING = 7
    SEGMENT_OVERRUN = 8
    ADDRESS_OVERRUN = 9
    # Refusals a load asks for (strict=..., flags=...):
    NO_END_RECORD = 10
    CONFLICT = 11
    UNKNOWN_RECORD = 12
    FILLER_DATA = 13
    OUTSIDE_DEVICE = 14


class Waits(enum.IntEnum):
    FIXED = 0  # the contract library's fixed waits (about 17.5 s in all)
    READY = 1  # only as long as the device needs after its erase


class LogLevel(enum.IntEnum):
    ERROR = 0    # why a call failed (the same sentence as the exception's)
    WARNING = 1  # something to tell the user (bytes that will not be programmed, ...)
    INFO = 2     # the steps of a call
    DEBUG = 3    # details: each wait, each region's packets


class LoadFlags(enum.IntFlag):
    """What a load accepts or refuses beyond its defaults (a file without an
    end-of-file record is refused, every other finding only reported)."""
    NONE = 0
    ACCEPT_NO_END_RECORD = _c.QM_HEX_ACCEPT_NO_END_RECORD
    REFUSE_CONFLICTS = _c.QM_HEX_REFUSE_CONFLICTS
    REFUSE_UNKNOWN = _c.QM_HEX_REFUSE_UNKNOWN
    REFUSE_FILLER_DATA = _c.QM_HEX_REFUSE_FILLER_DATA
    REFUSE_OUTSIDE = _c.QM_HEX_REFUSE_OUTSIDE
    STRICT = _c.QM_HEX_STRICT
    # Not a refusal: the configuration regions (type 3) stay blank and nothing
    # is sent to them, so the device keeps its configuration values.
    LEAVE_OUT_UNVERIFIED = _c.QM_HEX_LEAVE_OUT_UNVERIFIED


_PYTHON_LEVELS = {LogLevel.ERROR: logging.ERROR, LogLevel.WARNING: logging.WARNING,
                  LogLevel.INFO: logging.INFO, LogLevel.DEBUG: logging.DEBUG}


def _enum(kind, value):
    """The enumeration member, or the plain number from a newer library."""
    try:
        return kind(value)
    except ValueError:
        return value


# --- Plain records ------------------------------------------------------------------------------


@dataclass(frozen=True)
class DeviceInfo:
    path: str
    serial_number: str
    port_path: str
    vendor_id: int
    product_id: int
    revision: Optional[int]
    simulated: bool

    @classmethod
    def _from_c(cls, item):
        return cls(_decode(item.path), _decode(item.serial_number), _decode(item.port_path),
                   item.vendor_id, item.product_id, item.revision if item.has_revision else None,
                   bool(item.simulated))


@dataclass(frozen=True)
class Region:
    type: int
    address: int  # first device address, in address units
    size: int     # number of address units


@dataclass(frozen=True)
class MemoryMap:
    bytes_per_address: int
    bytes_per_packet: int
    regions: Tuple[Region, ...]

    def _to_c(self):
        if len(self.regions) > _c.QM_MAX_REGIONS:
            raise InvalidArgumentError(Status.INVALID_ARGUMENT,
                                       "a memory map has at most %d regions" % _c.QM_MAX_REGIONS)
        m = _c.MemoryMapStruct.new()
        try:
            m.bytes_per_address = self.bytes_per_address
            m.bytes_per_packet = self.bytes_per_packet
            m.region_count = len(self.regions)
            for i, r in enumerate(self.regions):
                m.regions[i] = _c.RegionStruct(r.type, r.address, r.size)
        except (TypeError, AttributeError) as e:
            raise TypeError("a MemoryMap of ints and Regions is needed: %s" % e) from None
        return m

    @classmethod
    def _from_c(cls, m):
        count = min(m.region_count, _c.QM_MAX_REGIONS)
        return cls(m.bytes_per_address, m.bytes_per_packet,
                   tuple(Region(r.type, r.address, r.size) for r in m.regions[:count]))


@dataclass(frozen=True)
class ByteRange:
    first: int  # first byte address, as the HEX file counts them
    end: int    # one past the last


@dataclass(frozen=True)
class HexReport:
    """What loading a HEX file saw. Ranges are merged, in address order; only the
    first 64 of each kind are listed, the rest counted in the *_beyond fields.
    Each finding has its count and its first (up to 8) places."""
    error: HexError
    error_line: int
    end_of_file_record: bool
    conflicting_data: bool
    bytes_placed: int
    bytes_dropped: int
    placed: Tuple[ByteRange, ...]
    placed_bytes_beyond: int
    dropped: Tuple[ByteRange, ...]
    dropped_bytes_beyond: int
    dropped_ranges_beyond: int
    conflicting_bytes: int                 # bytes given again with another value
    first_conflicts: Tuple[int, ...]       # their byte addresses, in file order
    unknown_records: int                   # records of a type other than 0 to 5, skipped
    first_unknown_lines: Tuple[int, ...]
    filler_data_bytes: int                 # non-zero bytes where a two-byte device stores nothing
    first_filler_data: Tuple[int, ...]     # byte addresses
    conflict_check_complete: bool          # False: memory ran out, conflicts may be missing
    records: int
    lines: int
    sha256: bytes                          # of the bytes read, exactly as they were read
    crc32: int                             # of the same bytes (zlib.crc32's)
    input_bytes: int

    @classmethod
    def _from_c(cls, r):
        def ranges(array, count):
            return tuple(ByteRange(x.first, x.end) for x in array[:min(count, _c.QM_HEX_RANGES)])

        def first(array, count):
            return tuple(array[:min(count, _c.QM_HEX_FIRST)])
        return cls(_enum(HexError, r.error), r.error_line, bool(r.end_of_file_record), bool(r.conflicting_data),
                   r.bytes_placed, r.bytes_dropped, ranges(r.placed, r.placed_range_count), r.placed_bytes_beyond,
                   ranges(r.dropped, r.dropped_range_count), r.dropped_bytes_beyond, r.dropped_ranges_beyond,
                   r.conflicting_bytes, first(r.first_conflicts, r.conflicting_bytes),
                   r.unknown_records, first(r.first_unknown_lines, r.unknown_records),
                   r.filler_data_bytes, first(r.first_filler_data, r.filler_data_bytes),
                   bool(r.conflict_check_complete), r.records, r.lines, bytes(r.sha256), r.crc32, r.input_bytes)


@dataclass(frozen=True)
class ErrorDetail:
    status: Status
    code_space: CodeSpace
    code: int
    at: int      # line of a HEX file error; device address of a verify difference
    region: int  # memory map entry the failure was in, where there was one


# --- Exceptions ---------------------------------------------------------------------------------


class QuillmereError(Exception):
    """A call of the session library failed.

    status   the library's Status
    message  its sentence (also str(error))
    detail   an ErrorDetail for calls on a session, else None
    report   the HexReport of the load, for calls that loaded a HEX file, else None
    """

    def __init__(self, status, message, detail=None, report=None):
        super().__init__(message)
        self.status = _enum(Status, status)
        self.message = message
        self.detail = detail
        self.report = report

    def __str__(self):
        return self.message

    def __repr__(self):
        name = self.status.name if isinstance(self.status, Status) else str(self.status)
        return "%s(%s, %r)" % (type(self).__name__, name, self.message)


class InvalidArgumentError(QuillmereError, ValueError):
    """A malformed path or key, or a value the library cannot take."""


class WrongStateError(QuillmereError):
    """The call needs another one first (a query, a load), the session is closed,
    or another call on it is running."""


class DeviceNotFoundError(QuillmereError):
    """No device behind the path, none attached, or none that matches."""


class AmbiguousDeviceError(QuillmereError):
    """A match fits more than one device; the sentence lists the candidates."""


class DeviceError(QuillmereError):
    """Talking to the device failed: it would not open, stopped answering, answered
    what it was not asked, is unusable, did not become ready, is another device, or
    its identity could not be read."""


class UnpluggedError(DeviceError):
    """The device was unplugged or reset during the call."""


class HexFileError(QuillmereError):
    """The HEX file cannot be read, is malformed, or is refused (a missing
    end-of-file record, or a finding a strict load refuses). `line` is the
    1-based line of a format error (0 when the fault is not on a line) and
    `hex_error` the HexError."""

    @property
    def line(self):
        if self.report is not None:
            return self.report.error_line
        return self.detail.at if self.detail is not None else 0

    @property
    def hex_error(self):
        if self.report is not None:
            return self.report.error
        if self.detail is not None and self.detail.code_space == CodeSpace.HEX_FILE:
            return _enum(HexError, self.detail.code)
        return None


class HexFileOpenError(HexFileError, OSError):
    """The HEX file could not be opened: an OSError with `errno`, `strerror` and
    `filename` (errno None when the reason could not be found again). It is also
    the builtin subclass of its errno, so `except FileNotFoundError` catches a
    missing file."""


class OutputFileError(QuillmereError, OSError):
    """A file could not be written (or exists, and replacing it was not asked):
    an OSError with `filename`, and `errno` when the library gives one."""


class NothingToProgramError(QuillmereError):
    """The HEX file has no byte for this device's memory (see report.dropped)."""


class VerifyError(QuillmereError):
    """Device memory differs from the images; `address` is the device address of a difference."""

    @property
    def address(self):
        return self.detail.at if self.detail is not None else None


class CancelledError(QuillmereError):
    """Session.cancel() (or Ctrl-C, or close() from another thread) ended the call."""


_ERROR_CLASSES = {
    Status.INVALID_ARGUMENT: InvalidArgumentError,
    Status.WRONG_STATE: WrongStateError,
    Status.NOT_FOUND: DeviceNotFoundError,
    Status.AMBIGUOUS: AmbiguousDeviceError,
    Status.HEX_FILE: HexFileError,
    Status.NOTHING_TO_PROGRAM: NothingToProgramError,
    Status.VERIFY: VerifyError,
    Status.CANCELLED: CancelledError,
    Status.OUTPUT_FILE: OutputFileError,
    Status.UNPLUGGED: UnpluggedError,
}
for _s in (Status.OPEN, Status.WRITE, Status.READ, Status.TRANSFER, Status.NO_ANSWER, Status.BAD_ANSWER,
           Status.UNUSABLE_DEVICE, Status.DEVICE_CHANGED, Status.NOT_READY, Status.MAP_CHANGED, Status.IDENTITY):
    _ERROR_CLASSES[_s] = DeviceError

# The builtin OSError subclasses, by errno, that an OSError of this module is as well.
_OS_ERROR_KINDS = {
    _errno.ENOENT: FileNotFoundError, _errno.EACCES: PermissionError, _errno.EPERM: PermissionError,
    _errno.EISDIR: IsADirectoryError, _errno.ENOTDIR: NotADirectoryError, _errno.EEXIST: FileExistsError,
}
_os_error_classes = {}


def _os_error_class(base, number):
    builtin = _OS_ERROR_KINDS.get(number)
    if builtin is None:
        return base
    key = (base, builtin)
    if key not in _os_error_classes:
        _os_error_classes[key] = type(base.__name__, (base, builtin),
                                      {"__module__": __name__, "__qualname__": base.__qualname__,
                                       "__doc__": base.__doc__})
    return _os_error_classes[key]


def _open_failure(path):
    """Why `path` cannot be opened for reading, found again: (errno, strerror) or (None, None)."""
    try:
        if os.path.isdir(path):
            return _errno.EISDIR, os.strerror(_errno.EISDIR)
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
        os.close(fd)
    except OSError as e:
        return e.errno, e.strerror
    except (ValueError, TypeError):  # a NUL in the name
        return None, None
    return None, None


def _error(status, message, detail=None, report=None, filename=None, exists_refused=False):
    """The QuillmereError of a failed call. `exists_refused`: a write that was
    not to replace an existing file; when that is why it failed, the sentence
    says how to ask for it in Python's words (replace=True)."""
    kind = _ERROR_CLASSES.get(_enum(Status, status), QuillmereError)
    number = strerror = None
    if kind is HexFileError and filename is not None and report is not None and report.error == HexError.OPEN_FAILED:
        kind = HexFileOpenError
        number, strerror = _open_failure(filename)
    elif kind is OutputFileError and detail is not None and detail.code_space == CodeSpace.ERRNO:
        number, strerror = detail.code, os.strerror(detail.code)
    if kind is OutputFileError and exists_refused and number == _errno.EEXIST and filename is not None:
        message = "the HEX file %s exists; it is replaced only with replace=True" % os.fsdecode(filename)
    if issubclass(kind, OSError):
        kind = _os_error_class(kind, number)
    error = kind(status, message, detail, report)
    if isinstance(error, OSError):
        error.errno, error.strerror, error.filename = number, strerror, filename
    return error


# --- Arguments ----------------------------------------------------------------------------------


def _type_name(value):
    return type(value).__name__


def _c_string(value, what):
    """Text as the library takes it: UTF-8, NUL-terminated (so no NUL inside)."""
    encoded = value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
    if b"\0" in encoded:
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "%s holds a NUL character" % what)
    return encoded


def _device_path(value, what="the device path"):
    """A device path as the library takes it."""
    if isinstance(value, (str, bytes)):
        return _c_string(value, what)
    if isinstance(value, os.PathLike):
        return _file(value, what)
    raise TypeError("%s must be a str, not %s" % (what, _type_name(value)))


def _optional_text(value, what):
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        return _c_string(value, what)
    raise TypeError("%s must be a str or None, not %s" % (what, _type_name(value)))


def _file(value, what="the file's path"):
    """A file path as the library takes it: UTF-8 on every platform."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a str, bytes or os.PathLike, not %s" % (what, _type_name(value)))
    return _c_string(os.fspath(value), what)


def _hex_text(value):
    """HEX text held in memory: bytes-like, or a str (UTF-8)."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError("the HEX data must be bytes-like or a str, not %s" % _type_name(value)) from None


def _source(path, data, call):
    """Exactly one of a path and HEX data: ("path", bytes) or ("data", bytes)."""
    if (path is None) == (data is None):
        raise TypeError("%s() takes the HEX file's path or its data (data=...), one of them" % call)
    if path is not None:
        return "path", _file(path, "the HEX file's path")
    return "data", _hex_text(data)


def _flag(value, what):
    if not isinstance(value, (bool, int)):
        raise TypeError("%s must be a bool, not %s" % (what, _type_name(value)))
    return bool(value)


def _load_flags(strict, accept_no_end_record, flags):
    if not isinstance(flags, int) or isinstance(flags, bool):
        raise TypeError("flags must be LoadFlags, not %s" % _type_name(flags))
    value = int(flags)
    if _flag(strict, "strict"):
        value |= LoadFlags.STRICT
    if _flag(accept_no_end_record, "accept_no_end_record"):
        value |= LoadFlags.ACCEPT_NO_END_RECORD
    if not 0 <= value <= 0xFFFFFFFF:
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "load flags 0x%X are not flags" % value)
    return value


def _index(value, what="the region index"):
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool" % what)
    try:
        index = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s" % (what, _type_name(value))) from None
    if not 0 <= index <= 0xFFFFFFFF:
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "%s %d is out of range" % (what, index))
    return index


def _milliseconds(seconds, what):
    if seconds is None:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError("%s must be a number of seconds, not %s" % (what, _type_name(seconds)))
    if not (seconds > 0 and math.isfinite(seconds)):
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "%s must be more than 0 s and finite, not %r"
                                   % (what, seconds))
    ms = math.ceil(seconds * 1000)
    if ms > 0xFFFFFFFF:
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "%s of %r s is too long" % (what, seconds))
    return ms


def _callable_or_none(value, what):
    if value is not None and not callable(value):
        raise TypeError("%s must be callable or None, not %s" % (what, _type_name(value)))
    return value


def _decode(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def _call_without_session(function, *arguments):
    """Calls a function that hands its reason back through an error buffer."""
    buffer = ctypes.create_string_buffer(ERROR_BUFFER_SIZE)
    status = function(*arguments, buffer, ERROR_BUFFER_SIZE)
    return status, _decode(buffer.value)


# --- Calls without a session --------------------------------------------------------------------


def library_version():
    """The loaded session library's version, as "major.minor.patch"."""
    v = _c.library().qm_version()
    return "%d.%d.%d" % (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def library_path():
    """The name or path the session library was loaded from."""
    return _c.library_path()


def status_name(status):
    """The library's short name of a status ("QM_ERR_VERIFY"; "QM_ERR_UNKNOWN" for a number that is none)."""
    if isinstance(status, bool) or not isinstance(status, int):
        raise TypeError("the status must be an int, not %s" % _type_name(status))
    code = int(status)
    return _decode(_c.library().qm_status_name(code if -0x80000000 <= code < 0x80000000 else -1))


def list_devices(attached=True, simulated=False) -> List[DeviceInfo]:
    """The bootloader devices attached to this machine and/or the simulated
    devices declared in this process, in the system's order."""
    lib = _c.library()
    flags = ((_c.QM_LIST_ATTACHED if _flag(attached, "attached") else 0)
             | (_c.QM_LIST_SIMULATED if _flag(simulated, "simulated") else 0))
    handle = _c.HANDLE()
    status, message = _call_without_session(lib.qm_list_devices, flags, ctypes.byref(handle))
    if status != Status.OK:
        raise _error(status, message)
    try:
        return [DeviceInfo._from_c(lib.qm_device_list_item(handle, i).contents)
                for i in range(lib.qm_device_list_count(handle))]
    finally:
        lib.qm_device_list_free(handle)


def declare_simulated_device(path):
    """Creates the simulated device a sim: path describes without opening it, so
    that list_devices(simulated=True) includes it."""
    status, message = _call_without_session(_c.library().qm_declare_simulated_device, _device_path(path))
    if status != Status.OK:
        raise _error(status, message)


def check_hex(path=None, memory_map: Optional[MemoryMap] = None, *, data=None, strict=False,
              accept_no_end_record=False, flags=LoadFlags.NONE) -> HexReport:
    """Loads a HEX file (or HEX text from memory, data=...) into images of
    `memory_map` without any device and returns the load's report; raises
    HexFileError (with the line) for a bad file, HexFileOpenError for one that
    cannot be opened, and NothingToProgramError for one with nothing for this
    memory map. strict=True refuses every finding (conflicting data, unknown
    records, filler data, bytes outside the device); a file without an
    end-of-file record is refused unless accept_no_end_record=True."""
    kind, source = _source(path, data, "check_hex")
    if not isinstance(memory_map, MemoryMap):
        raise TypeError("check_hex() needs the MemoryMap to check against, not %s" % _type_name(memory_map))
    options = _c.LoadOptionsStruct.new(flags=_load_flags(strict, accept_no_end_record, flags))
    report = _c.HexReportStruct.new()
    m = memory_map._to_c()
    lib = _c.library()
    if kind == "path":
        status, message = _call_without_session(lib.qm_check_hex, source, ctypes.byref(m), ctypes.byref(options),
                                                ctypes.byref(report))
    else:
        status, message = _call_without_session(lib.qm_check_hex_memory, source, len(source), ctypes.byref(m),
                                                ctypes.byref(options), ctypes.byref(report))
    result = HexReport._from_c(report)
    if status != Status.OK:
        raise _error(status, message, report=result, filename=os.fspath(path) if kind == "path" else None)
    return result


_DEFAULT = object()


def open(path, progress: Optional[Callable[[Stage, int, int], None]] = None, log=_DEFAULT) -> "Session":
    """Opens a session on the device at `path` (from list_devices(), or a sim: path).
    Nothing is sent to the device. Use it in a with statement, or close() it.
    progress(stage, done, total) is called during the calls; `log` receives the
    library's step texts (a logging.Logger, default logging.getLogger("quillmere"),
    a callable(level, message), or None)."""
    return Session(path, progress, log)


def open_match(serial: Optional[str] = None, port: Optional[str] = None, path: Optional[str] = None, *,
               attached=True, simulated=False, progress=None, log=_DEFAULT) -> "Session":
    """Opens a session on the one listed device whose serial number, port path
    and path are those given (the ones given; none: the only attached
    bootloader), among the attached and/or simulated devices. No device fits:
    DeviceNotFoundError; more than one: AmbiguousDeviceError, naming them."""
    return Session._open_match(serial, port, path, attached, simulated, progress, log)


# --- Sessions -------------------------------------------------------------------------------------


class Session:
    """A session on one device. See the module's documentation for threads and Ctrl-C."""

    def __init__(self, path, progress: Optional[Callable[[Stage, int, int], None]] = None, log=_DEFAULT):
        encoded = _device_path(path)
        self._prepare(progress, log)
        handle = _c.HANDLE()
        status, message = _call_without_session(self._lib.qm_open, encoded, ctypes.byref(handle))
        if status != Status.OK:
            raise _error(status, message)
        self._start(handle)
        self.path = path if isinstance(path, str) else _decode(encoded)

    @classmethod
    def _open_match(cls, serial, port, path, attached, simulated, progress, log):
        match = _c.MatchStruct.new(
            flags=((_c.QM_LIST_ATTACHED if _flag(attached, "attached") else 0)
                   | (_c.QM_LIST_SIMULATED if _flag(simulated, "simulated") else 0)),
            serial_number=_optional_text(serial, "serial"), port_path=_optional_text(port, "port"),
            path=None if path is None else _device_path(path))
        if match.flags == 0:
            raise InvalidArgumentError(Status.INVALID_ARGUMENT, "open_match() needs attached or simulated devices")
        self = cls.__new__(cls)
        self._prepare(progress, log)
        handle = _c.HANDLE()
        status, message = _call_without_session(self._lib.qm_open_match, ctypes.byref(match), ctypes.byref(handle))
        if status != Status.OK:
            raise _error(status, message)
        self._start(handle)
        self.path = self.identity.path
        return self

    def _prepare(self, progress, log):
        self._lib = _c.library()
        self._handle = None
        self._cond = threading.Condition(threading.RLock())
        self._busy = None       # the thread id of the running call
        self._closing = False   # close() asked while a call runs
        self._callback_error = None
        self._log_max = None    # the max level given to the library, None: no callback
        self.progress = progress
        self.log = logger if log is _DEFAULT else log
        self.memory_map: Optional[MemoryMap] = None  # from the last query

    def _start(self, handle):
        self._handle = handle
        # Always installed, so that an exception in the host's callback reaches
        # the running call as a cancel.
        self._progress_trampoline = _c.PROGRESS_FN(self._on_progress)
        self._log_trampoline = _c.LOG_FN(self._on_log)
        self._lib.qm_set_progress(self._handle, self._progress_trampoline, None)

    # -- life ----------------------------------------------------------------------------------

    def close(self):
        """Ends the session; nothing is sent to the device. Closing twice does nothing.
        While a call runs on another thread: cancels it and waits until it has returned.
        From the progress or log callback: cancels the call, and the session is closed
        when the call returns."""
        with self._cond:
            if self._handle is None or self._closing:
                if self._closing and self._busy is not None and self._busy != threading.get_ident():
                    while self._busy is not None:
                        self._cond.wait()
                return
            if self._busy is not None:
                self._closing = True
                self._lib.qm_cancel(self._handle)
                if self._busy == threading.get_ident():
                    return  # from a callback of the running call: _end() closes
                while self._busy is not None:
                    self._cond.wait()
                if self._handle is None:
                    return
            self._lib.qm_close(self._handle)
            self._handle = None
            self._closing = False

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        return "<quillmere.Session %r%s>" % (getattr(self, "path", "?"), " closed" if self.closed else "")

    # -- one call at a time ------------------------------------------------------------------

    def _begin(self):
        with self._cond:
            if self._handle is None or self._closing:
                raise WrongStateError(Status.WRONG_STATE, "the session on %s is closed" % getattr(self, "path", "?"))
            if self._busy is not None:
                raise WrongStateError(Status.WRONG_STATE, "another call on the session on %s is running "
                                      "(a session is used by one thread at a time)" % self.path)
            self._busy = threading.get_ident()
            return self._handle

    def _end(self):
        with self._cond:
            self._busy = None
            if self._closing and self._handle is not None:
                self._lib.qm_close(self._handle)
                self._handle = None
                self._closing = False
            self._cond.notify_all()

    def _quick(self, name, *arguments):
        """A call that touches no device and reports nothing: its status."""
        handle = self._begin()
        try:
            return getattr(self._lib, name)(handle, *arguments)
        finally:
            self._end()

    def _call(self, name, *arguments, report=None, filename=None, seen=None, exists_refused=False):
        """A call that may take long: Ctrl-C cancels it, callback errors and
        Ctrl-C are raised after it; a failure raises its QuillmereError. `seen`
        receives the status before the error is raised."""
        handle = self._begin()
        try:
            self._apply_log()
            with CtrlCCancels(lambda: self._lib.qm_cancel(handle)) as ctrl_c:
                status = getattr(self._lib, name)(handle, *arguments)
            if seen is not None:
                seen(status)
            failure, self._callback_error = self._callback_error, None
            result = HexReport._from_c(report) if report is not None else None
            error = None
            if status != Status.OK:
                error = _error(status, _decode(self._lib.qm_last_error(handle)), self._detail(handle), result,
                               filename, exists_refused)
        finally:
            self._end()
        if failure is not None:
            raise failure
        if ctrl_c.interrupted:
            raise KeyboardInterrupt() from error
        if error is not None:
            raise error
        return result

    # -- errors, progress, log ---------------------------------------------------------------

    def _on_progress(self, context, stage, done, total):
        callback = self.progress
        if callback is None or self._callback_error is not None:
            return
        try:
            callback(_enum(Stage, stage), done, total)
        except BaseException as e:  # it must end the call, not vanish in ctypes
            self._callback_error = e
            self._lib.qm_cancel(self._handle)

    def _on_log(self, context, level, message):
        target = self.log
        if target is None or self._callback_error is not None:
            return
        try:
            text = _decode(message)
            if isinstance(target, logging.Logger):
                target.log(_PYTHON_LEVELS.get(level, logging.DEBUG), text)
            else:
                target(_enum(LogLevel, level), text)
        except BaseException as e:
            self._callback_error = e
            self._lib.qm_cancel(self._handle)

    def _apply_log(self):
        """Gives the library the log callback and the highest level the target takes."""
        target = self.log
        if target is None:
            wanted = None
        elif isinstance(target, logging.Logger):
            wanted = None
            for level in (LogLevel.DEBUG, LogLevel.INFO, LogLevel.WARNING, LogLevel.ERROR):
                if target.isEnabledFor(_PYTHON_LEVELS[level]):
                    wanted = level
                    break
        elif callable(target):
            wanted = LogLevel.DEBUG
        if wanted != self._log_max:
            if wanted is None:
                self._lib.qm_set_log(self._handle, None, None, 0)
            else:
                self._lib.qm_set_log(self._handle, self._log_trampoline, None, int(wanted))
            self._log_max = wanted

    @property
    def log(self):
        """Where the library's step texts go: a logging.Logger (levels mapped to logging's,
        only those it is enabled for are formatted), a callable(LogLevel, message) that
        gets every level, or None."""
        return self._log

    @log.setter
    def log(self, target):
        if target is not None and not isinstance(target, logging.Logger) and not callable(target):
            raise TypeError("log must be a logging.Logger, a callable or None, not %s" % _type_name(target))
        self._log = target

    @property
    def progress(self):
        """progress(stage, done, total), called during the calls on the calling thread; or None."""
        return self._progress

    @progress.setter
    def progress(self, callback):
        self._progress = _callable_or_none(callback, "progress")

    def _detail(self, handle):
        d = _c.ErrorDetailStruct.new()
        self._lib.qm_last_error_detail(handle, ctypes.byref(d))
        return ErrorDetail(_enum(Status, d.status), _enum(CodeSpace, d.code_space), d.code, d.at, d.region)

    @property
    def last_error(self) -> str:
        """The sentence of the last failed call, "" after a success."""
        handle = self._begin()
        try:
            return _decode(self._lib.qm_last_error(handle))
        finally:
            self._end()

    @property
    def last_error_detail(self) -> ErrorDetail:
        handle = self._begin()
        try:
            return self._detail(handle)
        finally:
            self._end()

    def cancel(self):
        """Ends the running call (CancelledError) within the library's cancel bound. Safe
        from any thread and from the progress callback. Asked while no call runs, it
        ends the next call; so does a request that came after the running call's last
        step (the call succeeds, the request stays for the next one). A call that
        fails clears the request."""
        with self._cond:
            if self._handle is not None:
                self._lib.qm_cancel(self._handle)

    @property
    def identity(self) -> DeviceInfo:
        """Who the device is (path, serial number, port path, ids, revision), as when the
        session was opened. Nothing is sent to the device."""
        info = _c.DeviceInfoStruct.new()
        handle = self._begin()
        try:
            status = self._lib.qm_get_identity(handle, ctypes.byref(info))
            if status != Status.OK:
                raise _error(status, _decode(self._lib.qm_last_error(handle)), self._detail(handle))
            return DeviceInfo._from_c(info)
        finally:
            self._end()

    @property
    def device_state(self) -> DeviceState:
        """What the session has done to the device's memory (a DeviceState)."""
        state = ctypes.c_int()
        status = self._quick("qm_get_device_state", ctypes.byref(state))
        if status != Status.OK:
            raise _error(status, "the device's state could not be read")
        return _enum(DeviceState, state.value)

    # -- steps ------------------------------------------------------------------------------------

    def query(self) -> MemoryMap:
        """Asks the device for its memory map and geometry; the session's images
        are blank afterwards. DeviceError for a device the updater cannot use."""
        m = _c.MemoryMapStruct.new()

        def seen(status):
            if status in (Status.OK, Status.UNUSABLE_DEVICE):
                self.memory_map = MemoryMap._from_c(m)
        self._call("qm_query", ctypes.byref(m), seen=seen)
        return self.memory_map

    def load_hex(self, path=None, *, data=None, strict=False, accept_no_end_record=False,
                 flags=LoadFlags.NONE) -> HexReport:
        """Loads a HEX file, or HEX text from memory (data=bytes or str), into the
        session's images (after query()); the device is not touched. See check_hex()
        for strict and accept_no_end_record."""
        kind, source = _source(path, data, "load_hex")
        options = _c.LoadOptionsStruct.new(flags=_load_flags(strict, accept_no_end_record, flags))
        report = _c.HexReportStruct.new()
        if kind == "path":
            return self._call("qm_load_hex", source, ctypes.byref(options), ctypes.byref(report), report=report,
                              filename=os.fspath(path))
        return self._call("qm_load_hex_memory", source, len(source), ctypes.byref(options), ctypes.byref(report),
                          report=report)

    def erase(self):
        """Erases the whole device; the device may still be erasing when this returns."""
        self._call("qm_erase")

    def wait_ready(self, timeout: Optional[float] = None):
        """Waits until the device answers a query again after an erase, at most
        `timeout` seconds (None: 30 s)."""
        self._call("qm_wait_ready", _milliseconds(timeout, "the wait"))

    def wait(self, seconds: float):
        """Waits `seconds` (at most 3600) on the session's clock, ended early by
        cancel(); nothing is sent to the device. For the fixed waits between
        the steps of an update run step by step."""
        self._call("qm_wait", _milliseconds(seconds, "the wait"))

    def program(self):
        """Sends the images to the (erased) device; nothing is read back."""
        self._call("qm_program")

    def verify(self):
        """Reads the device back and compares it with the images; VerifyError on a difference."""
        self._call("qm_verify")

    def read(self) -> List[bytes]:
        """Reads every region of the device into the session's images and returns them."""
        self._call("qm_read")
        return self.images()

    def read_region(self, index: int) -> bytes:
        """Reads region `index` of the device into its image and returns it."""
        index = _index(index)
        self._call("qm_read_region", index)
        return self.image(index)

    def verify_region(self, index: int):
        """Reads region `index` back and compares it with its image; VerifyError on a difference."""
        self._call("qm_verify_region", _index(index))

    def write_hex(self, path, regions: Optional[Iterable[int]] = None, replace=False):
        """Writes the session's images as they stand (after read(): the device's memory)
        to `path` as an Intel HEX file, blank bytes left out: the regions given by
        index (None: all). The file is written whole or not at all; an existing file
        is replaced only with replace=True, else OutputFileError (a FileExistsError).
        Only a regular file is ever replaced (a symbolic link is written through to its
        file): a folder, a device, a FIFO or a socket is refused, replace=True or not."""
        target = _file(path)
        mask = 0
        if regions is not None:
            if isinstance(regions, (str, bytes)) or not isinstance(regions, _Iterable):
                raise TypeError("regions must be region indexes, not %s" % _type_name(regions))
            for index in regions:
                index = _index(index)
                if index >= 32:
                    raise InvalidArgumentError(Status.INVALID_ARGUMENT, "there is no region %d" % index)
                mask |= 1 << index
            if mask == 0:
                raise InvalidArgumentError(Status.INVALID_ARGUMENT, "write_hex() was given no region to write")
        flags = _c.QM_WRITE_REPLACE if _flag(replace, "replace") else 0
        self._call("qm_write_hex", target, mask, flags, filename=os.fspath(path), exists_refused=not flags)

    def save_hex(self, path, replace=False):
        """Reads the device back and writes it as an Intel HEX file (blank bytes left out),
        whole or not at all. An existing file is replaced only with replace=True, else
        OutputFileError (a FileExistsError) before anything is read. Only a regular file
        is ever replaced (a symbolic link is written through to its file): a folder, a
        device, a FIFO or a socket is refused, replace=True or not."""
        target = _file(path)
        if _flag(replace, "replace"):
            self._call("qm_save_hex", target, filename=os.fspath(path))
            return
        if os.path.isfile(path):  # refused before the device is read; anything else the library judges
            raise _error(Status.OUTPUT_FILE, "", filename=os.fspath(path), exists_refused=True,
                         detail=ErrorDetail(Status.OUTPUT_FILE, CodeSpace.ERRNO, _errno.EEXIST, 0, 0))
        self._call("qm_read")
        self._call("qm_write_hex", target, 0, 0, filename=os.fspath(path), exists_refused=True)

    def _image(self, handle, index):
        data = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        status = self._lib.qm_get_image(handle, index, ctypes.byref(data), ctypes.byref(size))
        return status, (ctypes.string_at(data, size.value) if status == Status.OK and size.value else b"")

    def image(self, index: int) -> bytes:
        """A copy of the session's image of region `index` (after a query, a load, a
        read or an update): size * bytes_per_address bytes."""
        index = _index(index)
        handle = self._begin()
        try:
            status, data = self._image(handle, index)
        finally:
            self._end()
        if status == Status.WRONG_STATE:
            raise WrongStateError(status, "the session has no images yet: query the device first")
        if status != Status.OK:
            raise _error(status, "the device's memory map has no region %d" % index)
        return data

    def images(self) -> List[bytes]:
        """Copies of the images of every region (empty before the first query)."""
        out = []
        handle = self._begin()
        try:
            for index in range(_c.QM_MAX_REGIONS):
                status, data = self._image(handle, index)
                if status != Status.OK:
                    break
                out.append(data)
        finally:
            self._end()
        return out

    def reset(self):
        """Tells the bootloader to reset (the device leaves bootloader mode)."""
        self._call("qm_reset")

    def update_loaded(self, *, waits: Waits = Waits.READY, ready_timeout: Optional[float] = None,
                      progress: Optional[Callable[[Stage, int, int], None]] = None):
        """The update from the erase on, over the images the last load_hex() after
        the last query() left (with what that load left out): erase, wait,
        program, verify and, after success, reset, with the rules of update().
        For a host that looks at the load's report before it lets the device be
        erased. WrongStateError, with nothing sent, without such a load or after
        a read since it."""
        if isinstance(waits, bool) or not isinstance(waits, int):
            raise TypeError("waits must be a Waits, not %s" % _type_name(waits))
        options = _c.UpdateOptionsStruct.new(waits=int(Waits(waits)),
                                             ready_bound_ms=_milliseconds(ready_timeout, "the ready wait"),
                                             load_flags=0)
        _callable_or_none(progress, "progress")
        saved = self.progress
        if progress is not None:
            self.progress = progress
        try:
            self._call("qm_update_loaded", ctypes.byref(options))
        finally:
            self._progress = saved

    def update(self, path=None, *, data=None, waits: Waits = Waits.READY, ready_timeout: Optional[float] = None,
               strict=False, accept_no_end_record=False, flags=LoadFlags.NONE,
               progress: Optional[Callable[[Stage, int, int], None]] = None) -> HexReport:
        """The whole update from a HEX file, or from HEX text in memory (data=bytes
        or str): query, load (a bad file ends it before any erase), erase, wait,
        program, verify and, after success, reset. After a failure once the device
        was erased no reset is sent, so the update can be run again. See check_hex()
        for strict and accept_no_end_record. `progress`, when given, replaces the
        session's callback for this call. Returns the load's report."""
        kind, source = _source(path, data, "update")
        if isinstance(waits, bool) or not isinstance(waits, int):
            raise TypeError("waits must be a Waits, not %s" % _type_name(waits))
        options = _c.UpdateOptionsStruct.new(waits=int(Waits(waits)),
                                             ready_bound_ms=_milliseconds(ready_timeout, "the ready wait"),
                                             load_flags=_load_flags(strict, accept_no_end_record, flags))
        _callable_or_none(progress, "progress")
        report = _c.HexReportStruct.new()
        saved = self.progress
        if progress is not None:
            self.progress = progress
        try:
            if kind == "path":
                return self._call("qm_update", source, ctypes.byref(options), ctypes.byref(report), report=report,
                                  filename=os.fspath(path))
            return self._call("qm_update_memory", source, len(source), ctypes.byref(options), ctypes.byref(report),
                              report=report)
        finally:
            self._progress = saved
