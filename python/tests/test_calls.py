"""The calls of the 1.0 API through the module: opening by a match, the
identity, one region read and verified, HEX text from memory, writing HEX,
the library's log, load flags, and files that cannot be opened or written."""

import errno
import hashlib
import logging
import os
import socket
import stat
import zlib

import intelhex
import pytest

import quillmere
from quillmere import DeviceState, HexError, LogLevel
from conftest import OUTSIDE_BYTES, region_bytes, write_firmware


def _record(address, data, kind=0):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":%s%02X\n" % (body.hex().upper(), -sum(body) & 0xFF)


END = ":00000001FF\n"


def test_open_match_by_serial_or_port_and_the_identity_of_the_session(sim_path):
    first = sim_path("serial=PY-MATCH-1&port=9-1.1")
    second = sim_path("serial=PY-MATCH-2&port=9-1.2")
    same_port = sim_path("serial=PY-MATCH-3&port=9-1.2")
    for path in (first, second, same_port):
        quillmere.declare_simulated_device(path)

    with quillmere.open_match(serial="PY-MATCH-2", simulated=True) as session:
        identity = session.identity
        assert (identity.path, identity.serial_number, identity.port_path) == (second.split("?")[0], "PY-MATCH-2",
                                                                                "9-1.2")
        assert (identity.vendor_id, identity.product_id, identity.simulated) == (0x04D8, 0x003C, True)
        assert session.path == identity.path
        assert session.query().bytes_per_address == 2
    with quillmere.open_match(port="9-1.1", simulated=True) as session:
        assert session.identity.serial_number == "PY-MATCH-1"
    with quillmere.open_match(serial="PY-MATCH-3", port="9-1.2", simulated=True) as session:
        assert session.identity.path == same_port.split("?")[0]

    with pytest.raises(quillmere.AmbiguousDeviceError) as ambiguous:
        quillmere.open_match(port="9-1.2", simulated=True)
    assert ambiguous.value.status == quillmere.Status.AMBIGUOUS
    assert second.split("?")[0] in str(ambiguous.value) and same_port.split("?")[0] in str(ambiguous.value)
    with pytest.raises(quillmere.DeviceNotFoundError):
        quillmere.open_match(serial="PY-MATCH-NONE", simulated=True)
    with pytest.raises(quillmere.DeviceNotFoundError):  # simulated devices only when asked
        quillmere.open_match(serial="PY-MATCH-1")


def test_one_region_is_read_and_verified_on_its_own(tmp_path, sim_path):
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map, seed=11)
        session.update(tmp_path / "firmware.hex")
        session.query()  # blank images
        for index in range(len(memory_map.regions)):
            assert session.read_region(index) == region_bytes(firmware, memory_map, index)
        session.load_hex(tmp_path / "firmware.hex")
        session.verify_region(0)

        changed = next(a for a in sorted(firmware.addresses()) if a >= 0x800 and a % 4 != 3)
        firmware[changed] ^= 0x80
        firmware.write_hex_file(str(tmp_path / "changed.hex"))
        session.load_hex(tmp_path / "changed.hex")
        session.verify_region(1)  # the other region still equals the device
        with pytest.raises(quillmere.VerifyError) as failure:
            session.verify_region(0)
        assert failure.value.address == changed // memory_map.bytes_per_address
        with pytest.raises(quillmere.InvalidArgumentError):
            session.read_region(len(memory_map.regions))


@pytest.mark.parametrize("as_type", [bytes, bytearray, memoryview, lambda b: b.decode("ascii")],
                         ids=["bytes", "bytearray", "memoryview", "str"])
def test_hex_text_from_memory_loads_checks_and_updates_as_its_file_does(tmp_path, sim_path, as_type):
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        write_firmware(tmp_path / "firmware.hex", memory_map, seed=12)
        raw = (tmp_path / "firmware.hex").read_bytes()
        from_file = session.load_hex(tmp_path / "firmware.hex")
        images = session.images()
        from_memory = session.load_hex(data=as_type(raw))
        assert from_memory == from_file
        assert session.images() == images
        # Checked against tools nobody here wrote: what was read is what was hashed.
        assert from_memory.sha256 == hashlib.sha256(raw).digest()
        assert from_memory.crc32 == zlib.crc32(raw)
        assert from_memory.input_bytes == len(raw) and from_memory.lines == raw.count(b"\n")
        assert quillmere.check_hex(memory_map=memory_map, data=as_type(raw)) == from_file

        report = session.update(data=as_type(raw))
        assert report.bytes_dropped == OUTSIDE_BYTES
        assert session.device_state == DeviceState.RESET


def _make_target(tmp_path, kind):
    """What stands at the path a writer is given: a file, a folder, a FIFO, a
    socket, or a symbolic link to a file or to a FIFO. None when this system
    cannot make it."""
    target = tmp_path / "out.hex"
    if kind == "file":
        target.write_text("old\n")
    elif kind == "folder":
        target.mkdir()
    elif kind == "fifo" and hasattr(os, "mkfifo"):
        os.mkfifo(target)
    elif kind == "socket" and hasattr(socket, "AF_UNIX"):
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(str(target))
    elif kind == "link to a file" and hasattr(os, "symlink"):
        (tmp_path / "real.hex").write_text("old\n")
        os.symlink("real.hex", target)
    elif kind == "link to a FIFO" and hasattr(os, "mkfifo"):
        os.mkfifo(tmp_path / "pipe")
        os.symlink("pipe", target)
    else:
        return None
    return target


def _kind_of(path):
    mode = os.lstat(path).st_mode
    return "link" if stat.S_ISLNK(mode) else "file" if stat.S_ISREG(mode) else "folder" if stat.S_ISDIR(mode) else "other"


# (what stands there, replace, outcome): "written", "exists" (FileExistsError
# naming replace=True), "refused" (OutputFileError, whatever replace says).
WRITE_TARGETS = [
    ("nothing", False, "written"),
    ("file", False, "exists"),
    ("file", True, "written"),
    ("folder", True, "refused"),
    ("fifo", True, "refused"),
    ("fifo", False, "refused"),
    ("socket", True, "refused"),
    ("link to a file", False, "exists"),
    ("link to a file", True, "written"),
    ("link to a FIFO", True, "refused"),
]


@pytest.mark.parametrize("writer", ["write_hex", "save_hex"])
@pytest.mark.parametrize("kind,replace,outcome", WRITE_TARGETS)
def test_writers_replace_only_a_regular_file_and_only_when_asked(tmp_path, sim_path, writer, kind, replace, outcome):
    target = _make_target(tmp_path, kind) if kind != "nothing" else tmp_path / "out.hex"
    if target is None:
        pytest.skip("this system cannot make a %s" % kind)
    before = _kind_of(target) if os.path.lexists(target) else None
    with quillmere.open(sim_path()) as session:
        session.query()
        session.read()
        write = getattr(session, writer)
        if outcome == "written":
            write(target, replace=replace)
            text = target.read_text()
            assert text.startswith(":") and text.endswith(END), "the device's memory as HEX: %r" % text[:80]
            if kind == "link to a file":
                assert os.path.islink(target) and (tmp_path / "real.hex").read_text() == text
            return
        with pytest.raises(quillmere.OutputFileError) as refused:
            write(target, replace=replace)
    message = str(refused.value)
    assert refused.value.filename == str(target)
    if outcome == "exists":
        assert isinstance(refused.value, FileExistsError)
        assert "replace=True" in message and "QM_WRITE_REPLACE" not in message, message
        assert (tmp_path / ("real.hex" if kind == "link to a file" else "out.hex")).read_text() == "old\n"
    else:
        assert "replace=True" not in message, message
        assert ("folder" if kind == "folder" else "not a regular file") in message, message
    assert _kind_of(target) == before, "what stood there still does"


def test_write_hex_writes_the_regions_asked_for_and_replaces_only_when_asked(tmp_path, sim_path):
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map, seed=13)
        session.update(tmp_path / "firmware.hex")
        session.read()
        session.write_hex(tmp_path / "region0.hex", regions=[0])
        back = intelhex.IntelHex(str(tmp_path / "region0.hex"))
        region = memory_map.regions[0]
        first = region.address * memory_map.bytes_per_address
        assert min(back.addresses()) >= first
        assert max(back.addresses()) < first + region.size * memory_map.bytes_per_address
        assert region_bytes(back, memory_map, 0) == region_bytes(firmware, memory_map, 0)

        before = (tmp_path / "region0.hex").read_bytes()
        with pytest.raises(FileExistsError) as exists:
            session.write_hex(tmp_path / "region0.hex")
        assert isinstance(exists.value, quillmere.OutputFileError)
        assert exists.value.errno == errno.EEXIST and exists.value.filename == str(tmp_path / "region0.hex")
        assert (tmp_path / "region0.hex").read_bytes() == before, "the old file is untouched"
        session.write_hex(tmp_path / "region0.hex", replace=True)  # every region now
        back = intelhex.IntelHex(str(tmp_path / "region0.hex"))
        for index in range(len(memory_map.regions)):
            assert region_bytes(back, memory_map, index) == region_bytes(firmware, memory_map, index), index
        with pytest.raises(quillmere.InvalidArgumentError):
            session.write_hex(tmp_path / "none.hex", regions=[])
        assert not (tmp_path / "none.hex").exists()


def test_the_librarys_steps_reach_python_logging_and_a_log_callable(tmp_path, sim_path, caplog):
    path = sim_path()
    with quillmere.open(path) as session:
        write_firmware(tmp_path / "firmware.hex", session.query(), seed=14)
        with caplog.at_level(logging.INFO, logger="quillmere"):
            session.update(tmp_path / "firmware.hex")
        records = [r for r in caplog.records if r.name == "quillmere"]
        assert any(r.levelno == logging.INFO and "erasing" in r.getMessage() for r in records)
        warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
        assert any("outside every region" in m for m in warnings), warnings
        assert not any(r.levelno == logging.DEBUG for r in records), "not formatted below the logger's level"

        seen = []
        session.log = lambda level, message: seen.append((level, message))
        with pytest.raises(quillmere.HexFileError):
            session.load_hex(data=_record(0x800, [1, 2, 3, 4]))  # no end-of-file record
        assert all(isinstance(level, LogLevel) for level, _ in seen)
        assert seen[-1] == (LogLevel.ERROR, session.last_error)

        class Stop(Exception):
            pass

        def stop(level, message):
            if level == LogLevel.INFO and "programming" in message:
                raise Stop(message)
        session.log = stop
        with pytest.raises(Stop):
            session.update(tmp_path / "firmware.hex")
        assert session.device_state == DeviceState.ERASED, "the call ended where the callback raised"


# HEX text with one finding each: (name, text, the refusal a strict load gives, report field that counts it)
FINDINGS = [
    ("no end record", _record(0x800, [1, 2, 3, 4]), HexError.NO_END_RECORD, None),
    ("conflict", _record(0x800, [1, 2, 3, 4]) + _record(0x802, [9, 9]) + END, HexError.CONFLICT,
     "conflicting_bytes"),
    ("unknown record", _record(0x800, [1, 2, 3, 4]) + _record(0, [1], kind=6) + END, HexError.UNKNOWN_RECORD,
     "unknown_records"),
    ("filler data", _record(0x800, [1, 2, 3, 4]) + END, HexError.FILLER_DATA, "filler_data_bytes"),
    ("outside", _record(0x800, [1, 2, 3, 0]) + _record(0x10, [1]) + END, HexError.OUTSIDE_DEVICE, "bytes_dropped"),
]


@pytest.mark.parametrize("name,text,refusal,counted", FINDINGS, ids=[f[0] for f in FINDINGS])
def test_load_flags_accept_or_refuse_each_finding(sim_path, name, text, refusal, counted):
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        if counted is None:  # refused by default, loaded when asked
            with pytest.raises(quillmere.HexFileError) as refused:
                session.load_hex(data=text)
            assert refused.value.hex_error == refusal
            report = session.load_hex(data=text, accept_no_end_record=True)
            assert not report.end_of_file_record and report.bytes_placed == 4
        else:  # reported by default, refused by strict=True
            report = session.load_hex(data=text)
            assert getattr(report, counted) > 0
            with pytest.raises(quillmere.HexFileError) as refused:
                session.load_hex(data=text, strict=True)
            assert refused.value.hex_error == refusal
            with pytest.raises(quillmere.HexFileError):
                quillmere.check_hex(memory_map=memory_map, data=text, strict=True)
            with pytest.raises(quillmere.HexFileError):
                session.update(data=text, strict=True)
            assert session.device_state == DeviceState.UNTOUCHED
    if name == "conflict":
        assert report.first_conflicts == (0x802, 0x803)
    if name == "filler data":
        assert report.first_filler_data == (0x803,)


def _missing(tmp_path):
    return tmp_path / "missing.hex", FileNotFoundError, errno.ENOENT


def _directory(tmp_path):
    return tmp_path, IsADirectoryError, errno.EISDIR


def _unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads a file of mode 000")
    (tmp_path / "secret.hex").write_text(END)
    (tmp_path / "secret.hex").chmod(0)
    return tmp_path / "secret.hex", PermissionError, errno.EACCES


@pytest.mark.parametrize("make", [_missing, _directory, _unreadable], ids=["missing", "directory", "unreadable"])
def test_a_hex_file_that_cannot_be_opened_raises_an_os_error_with_errno_and_filename(tmp_path, sim_path, make):
    path, kind, number = make(tmp_path)
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        for call in (lambda: quillmere.check_hex(path, memory_map), lambda: session.load_hex(path),
                     lambda: session.update(path)):
            with pytest.raises(kind) as failure:
                call()
            error = failure.value
            assert isinstance(error, quillmere.HexFileOpenError) and isinstance(error, quillmere.HexFileError)
            assert (error.errno, error.filename) == (number, str(path))
            assert error.hex_error == HexError.OPEN_FAILED and str(path) in str(error)
        assert session.device_state == DeviceState.UNTOUCHED
