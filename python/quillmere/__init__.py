"""Firmware updates of USB devices whose bootloader is a HID-class device.

A thin layer over the Quillmere session library (``libquillmere-session.so.0``
on Linux, ``QuillmereSession.dll`` on Windows) through ctypes; nothing is
compiled on installation. Where the library is looked for: see
``quillmere._library``.

    import quillmere

    with quillmere.open("sim:demo") as session:          # or a path from list_devices()
        session.update("firmware.hex", progress=print)
        session.save_hex("read-back.hex")

Every failure raises QuillmereError (or one of its subclasses), carrying the
library's sentence, its status and the detail behind it. A session is used by
one thread at a time; Session.cancel() may be called from any thread, or from
the progress callback. An exception raised by the progress callback (Ctrl-C
included) cancels the running call and is raised again when the call returns.
"""

import ctypes
import enum
import math
import os
import threading
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

from . import _library as _c
from ._library import LibraryNotFoundError
from ._version import __version__

__all__ = [
    "__version__", "library_version", "library_path", "status_name",
    "Status", "CodeSpace", "Stage", "DeviceState", "HexError", "Waits",
    "DeviceInfo", "Region", "MemoryMap", "ByteRange", "HexReport", "ErrorDetail",
    "QuillmereError", "InvalidArgumentError", "WrongStateError", "DeviceNotFoundError", "DeviceError",
    "HexFileError", "NothingToProgramError", "VerifyError", "CancelledError", "LibraryNotFoundError",
    "list_devices", "declare_simulated_device", "check_hex", "open", "Session",
    "REGION_UNVERIFIED",
]

REGION_UNVERIFIED = 3  # a region type: programmed first, not read back by verify()
ERROR_BUFFER_SIZE = 1024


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
    UNTOUCHED = 0
    ERASED = 1
    PARTLY_PROGRAMMED = 2
    PROGRAMMED = 3
    VERIFIED = 4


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


class Waits(enum.IntEnum):
    FIXED = 0  # the contract library's fixed waits (about 17.5 s in all)
    READY = 1  # only as long as the device needs after its erase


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
        m = _c.MemoryMapStruct()
        m.bytes_per_address = self.bytes_per_address
        m.bytes_per_packet = self.bytes_per_packet
        m.region_count = len(self.regions)
        for i, r in enumerate(self.regions):
            m.regions[i] = _c.RegionStruct(r.type, r.address, r.size)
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
    first 64 of each kind are listed, the rest counted in the *_beyond fields."""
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

    @classmethod
    def _from_c(cls, r):
        def ranges(array, count):
            return tuple(ByteRange(x.first, x.end) for x in array[:min(count, _c.QM_HEX_RANGES)])
        return cls(_enum(HexError, r.error), r.error_line, bool(r.end_of_file_record), bool(r.conflicting_data),
                   r.bytes_placed, r.bytes_dropped, ranges(r.placed, r.placed_range_count), r.placed_bytes_beyond,
                   ranges(r.dropped, r.dropped_range_count), r.dropped_bytes_beyond, r.dropped_ranges_beyond)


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

    def __repr__(self):
        name = self.status.name if isinstance(self.status, Status) else str(self.status)
        return "%s(%s, %r)" % (type(self).__name__, name, self.message)


class InvalidArgumentError(QuillmereError, ValueError):
    """A malformed path or key, or a value the library cannot take."""


class WrongStateError(QuillmereError):
    """The call needs another one first (a query, a load)."""


class DeviceNotFoundError(QuillmereError):
    """No device behind the path, or none attached."""


class DeviceError(QuillmereError):
    """Talking to the device failed: it would not open, stopped answering, answered
    what it was not asked, is unusable, did not become ready, or is another device."""


class HexFileError(QuillmereError):
    """The HEX file cannot be opened, read or parsed. `line` is the 1-based line of a
    format error (0 when the fault is not on a line) and `hex_error` the HexError."""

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


class NothingToProgramError(QuillmereError):
    """The HEX file has no byte for this device's memory (see report.dropped)."""


class VerifyError(QuillmereError):
    """Device memory differs from the images; `address` is the device address of a difference."""

    @property
    def address(self):
        return self.detail.at if self.detail is not None else None


class CancelledError(QuillmereError):
    """Session.cancel() ended the call."""


_ERROR_CLASSES = {
    Status.INVALID_ARGUMENT: InvalidArgumentError,
    Status.WRONG_STATE: WrongStateError,
    Status.NOT_FOUND: DeviceNotFoundError,
    Status.HEX_FILE: HexFileError,
    Status.NOTHING_TO_PROGRAM: NothingToProgramError,
    Status.VERIFY: VerifyError,
    Status.CANCELLED: CancelledError,
}
for _s in (Status.OPEN, Status.WRITE, Status.READ, Status.TRANSFER, Status.NO_ANSWER, Status.BAD_ANSWER,
           Status.UNUSABLE_DEVICE, Status.DEVICE_CHANGED, Status.NOT_READY, Status.MAP_CHANGED):
    _ERROR_CLASSES[_s] = DeviceError


def _error(status, message, detail=None, report=None):
    return _ERROR_CLASSES.get(_enum(Status, status), QuillmereError)(status, message, detail, report)


# --- Helpers ----------------------------------------------------------------------------------


def _text(value):
    """A device path as the library takes it: UTF-8."""
    if isinstance(value, bytes):
        return value
    return str(value).encode("utf-8")


def _file(value):
    """A file path as the library takes it: UTF-8 on every platform."""
    value = os.fspath(value)
    if isinstance(value, bytes):
        return value
    return value.encode("utf-8", "surrogateescape")


def _decode(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def _milliseconds(seconds, what):
    if seconds is None:
        return 0
    if not seconds > 0:
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "%s must be more than 0 s, not %r" % (what, seconds))
    ms = math.ceil(seconds * 1000)
    if ms > 0xFFFFFFFF:
        raise InvalidArgumentError(Status.INVALID_ARGUMENT, "%s of %r s is too long" % (what, seconds))
    return ms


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
    """The library's short name of a status ("QM_ERR_VERIFY")."""
    return _decode(_c.library().qm_status_name(int(status)))


def list_devices(attached=True, simulated=False) -> List[DeviceInfo]:
    """The bootloader devices attached to this machine and/or the simulated
    devices declared in this process, in the system's order."""
    lib = _c.library()
    flags = (_c.QM_LIST_ATTACHED if attached else 0) | (_c.QM_LIST_SIMULATED if simulated else 0)
    handle = _c.HANDLE()
    status, message = _call_without_session(lib.qm_list_devices, flags, ctypes.byref(handle))
    if status != Status.OK:
        raise _error(status, message)
    try:
        devices = []
        for i in range(lib.qm_device_list_count(handle)):
            item = lib.qm_device_list_item(handle, i).contents
            devices.append(DeviceInfo(_decode(item.path), _decode(item.serial_number), _decode(item.port_path),
                                      item.vendor_id, item.product_id,
                                      item.revision if item.has_revision else None, bool(item.simulated)))
        return devices
    finally:
        lib.qm_device_list_free(handle)


def declare_simulated_device(path):
    """Creates the simulated device a sim: path describes without opening it, so
    that list_devices(simulated=True) includes it."""
    status, message = _call_without_session(_c.library().qm_declare_simulated_device, _text(path))
    if status != Status.OK:
        raise _error(status, message)


def check_hex(hex_path, memory_map: MemoryMap) -> HexReport:
    """Loads a HEX file into images of `memory_map` without any device and returns
    the load's report; raises HexFileError (with the line) for a bad file and
    NothingToProgramError for one with nothing for this memory map."""
    report = _c.HexReportStruct()
    m = memory_map._to_c()
    status, message = _call_without_session(_c.library().qm_check_hex, _file(hex_path), ctypes.byref(m),
                                            ctypes.byref(report))
    result = HexReport._from_c(report)
    if status != Status.OK:
        raise _error(status, message, report=result)
    return result


def open(path, progress: Optional[Callable[[Stage, int, int], None]] = None) -> "Session":
    """Opens a session on the device at `path` (from list_devices(), or a sim: path).
    Nothing is sent to the device. Use it in a with statement, or close() it."""
    return Session(path, progress)


# --- Sessions -------------------------------------------------------------------------------------


class Session:
    """A session on one device. See the module's documentation for threading."""

    def __init__(self, path, progress: Optional[Callable[[Stage, int, int], None]] = None):
        self._lib = _c.library()
        self._handle = None
        self._lock = threading.RLock()  # between close() and cancel() from another thread
        self._callback_error = None
        self.progress = progress
        self.path = path if isinstance(path, str) else _decode(path)
        self.memory_map: Optional[MemoryMap] = None  # from the last query
        handle = _c.HANDLE()
        status, message = _call_without_session(self._lib.qm_open, _text(path), ctypes.byref(handle))
        if status != Status.OK:
            raise _error(status, message)
        self._handle = handle
        # Always installed, so that an exception in the host's callback (Ctrl-C as
        # well) reaches the running call as a cancel.
        self._trampoline = _c.PROGRESS_FN(self._on_progress)
        self._lib.qm_set_progress(self._handle, self._trampoline, None)

    # -- life ----------------------------------------------------------------------------------

    def close(self):
        """Ends the session; nothing is sent to the device. Closing twice does nothing."""
        with self._lock:
            if self._handle is not None:
                self._lib.qm_close(self._handle)
                self._handle = None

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
        return "<quillmere.Session %r%s>" % (self.path, " closed" if self.closed else "")

    # -- errors and progress -----------------------------------------------------------------

    def _session(self):
        if self._handle is None:
            raise WrongStateError(Status.WRONG_STATE, "the session on %s is closed" % self.path)
        return self._handle

    def _on_progress(self, context, stage, done, total):
        callback = self.progress
        if callback is None or self._callback_error is not None:
            return
        try:
            callback(_enum(Stage, stage), done, total)
        except BaseException as e:  # KeyboardInterrupt too: it must end the call, not vanish
            self._callback_error = e
            self._lib.qm_cancel(self._handle)

    def _check(self, status, report=None):
        failure, self._callback_error = self._callback_error, None
        if failure is not None:
            raise failure
        if status != Status.OK:
            raise _error(status, _decode(self._lib.qm_last_error(self._handle)), self.last_error_detail, report)

    @property
    def last_error(self) -> str:
        """The sentence of the last failed call, "" after a success."""
        return _decode(self._lib.qm_last_error(self._session()))

    @property
    def last_error_detail(self) -> ErrorDetail:
        d = _c.ErrorDetailStruct()
        self._lib.qm_last_error_detail(self._session(), ctypes.byref(d))
        return ErrorDetail(_enum(Status, d.status), _enum(CodeSpace, d.code_space), d.code, d.at, d.region)

    def cancel(self):
        """Ends the running call (CancelledError) at the next report boundary. Safe from
        any thread and from the progress callback. Asked while no call runs, it ends
        the next call; so does a request that came after the running call's last
        report (the call succeeds, the request stays for the next one)."""
        with self._lock:
            if self._handle is not None:
                self._lib.qm_cancel(self._handle)

    @property
    def device_state(self) -> DeviceState:
        state = ctypes.c_int()
        self._check(self._lib.qm_get_device_state(self._session(), ctypes.byref(state)))
        return _enum(DeviceState, state.value)

    # -- steps ------------------------------------------------------------------------------------

    def query(self) -> MemoryMap:
        """Asks the device for its memory map and geometry; the session's images
        are blank afterwards. DeviceError for a device the updater cannot use."""
        m = _c.MemoryMapStruct()
        status = self._lib.qm_query(self._session(), ctypes.byref(m))
        if status in (Status.OK, Status.UNUSABLE_DEVICE):
            self.memory_map = MemoryMap._from_c(m)
        self._check(status)
        return self.memory_map

    def load_hex(self, hex_path) -> HexReport:
        """Loads a HEX file into the session's images (after query()); the device is not touched."""
        report = _c.HexReportStruct()
        status = self._lib.qm_load_hex(self._session(), _file(hex_path), ctypes.byref(report))
        result = HexReport._from_c(report)
        self._check(status, result)
        return result

    def erase(self):
        """Erases the whole device; the device may still be erasing when this returns."""
        self._check(self._lib.qm_erase(self._session()))

    def wait_ready(self, timeout: Optional[float] = None):
        """Waits until the device answers a query again after an erase, at most
        `timeout` seconds (None: 30 s)."""
        self._check(self._lib.qm_wait_ready(self._session(), _milliseconds(timeout, "the wait")))

    def program(self):
        """Sends the images to the (erased) device; nothing is read back."""
        self._check(self._lib.qm_program(self._session()))

    def verify(self):
        """Reads the device back and compares it with the images; VerifyError on a difference."""
        self._check(self._lib.qm_verify(self._session()))

    def read(self) -> List[bytes]:
        """Reads every region of the device into the session's images and returns them."""
        self._check(self._lib.qm_read(self._session()))
        return self.images()

    def save_hex(self, hex_path):
        """Reads the device back and writes it as an Intel HEX file (blank bytes left out)."""
        self._check(self._lib.qm_save_hex(self._session(), _file(hex_path)))

    def _image(self, index):
        data = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        status = self._lib.qm_get_image(self._session(), index, ctypes.byref(data), ctypes.byref(size))
        return status, (ctypes.string_at(data, size.value) if status == Status.OK and size.value else b"")

    def image(self, index: int) -> bytes:
        """A copy of the session's image of region `index` (after a query, a load, a
        read or an update): size * bytes_per_address bytes."""
        status, data = self._image(index)
        if status == Status.WRONG_STATE:
            raise WrongStateError(status, "the session has no images yet: query the device first")
        if status != Status.OK:
            raise _error(status, "the device's memory map has no region %d" % index)
        return data

    def images(self) -> List[bytes]:
        """Copies of the images of every region (empty before the first query)."""
        out = []
        for index in range(_c.QM_MAX_REGIONS):
            status, data = self._image(index)
            if status != Status.OK:
                break
            out.append(data)
        return out

    def reset(self):
        """Tells the bootloader to reset (the device leaves bootloader mode)."""
        self._check(self._lib.qm_reset(self._session()))

    def update(self, hex_path, waits: Waits = Waits.READY, ready_timeout: Optional[float] = None,
               progress: Optional[Callable[[Stage, int, int], None]] = None) -> HexReport:
        """The whole update: query, load (a bad file ends it before any erase), erase,
        wait, program, verify and, after success, reset. After a failure once the
        device was erased no reset is sent, so the update can be run again.
        `progress`, when given, replaces the session's callback for this call.
        Returns the load's report."""
        options = _c.UpdateOptionsStruct(int(waits), _milliseconds(ready_timeout, "the ready wait"))
        report = _c.HexReportStruct()
        saved = self.progress
        if progress is not None:
            self.progress = progress
        try:
            status = self._lib.qm_update(self._session(), _file(hex_path), ctypes.byref(options), ctypes.byref(report))
        finally:
            self.progress = saved
        result = HexReport._from_c(report)
        self._check(status, result)
        return result
