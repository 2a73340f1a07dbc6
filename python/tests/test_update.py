"""Updates of simulated devices through the module: the whole update, the steps
one by one, read-back, verify, bad files, devices that do not answer, cancel."""

import itertools
import os
import re
import signal
import subprocess
import sys
import threading

import intelhex
import pytest

import quillmere
from quillmere import DeviceState, HexError, Stage, Status
from conftest import OUTSIDE_BYTES, blank, default_map, region_bytes, write_firmware

DEVICES = {
    "two-bytes-per-address": "",
    "one-byte-per-address": "family=1&packet=58&region=1:0x800:0x7800",
    "busy-after-erase": "busy-after-erase=7000",
}


@pytest.mark.parametrize("keys", DEVICES.values(), ids=DEVICES.keys())
def test_update_reports_progress_and_the_device_reads_back_the_file(tmp_path, sim_path, keys):
    path = sim_path(keys)
    with quillmere.open(path) as session:
        memory_map = session.query()
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map)
        seen = []
        report = session.update(tmp_path / "firmware.hex", progress=lambda *p: seen.append(p))
        assert report.error == HexError.OK
        assert report.bytes_placed == len(firmware) - OUTSIDE_BYTES
        assert report.bytes_dropped == OUTSIDE_BYTES
        assert session.device_state == DeviceState.RESET

        stages = [stage for stage, _ in itertools.groupby(s for s, _, _ in seen)]
        assert stages == [Stage.QUERY, Stage.ERASE, Stage.WAIT, Stage.PROGRAM, Stage.VERIFY, Stage.RESET]
        assert all(isinstance(s, Stage) for s, _, _ in seen)
        for stage in (Stage.PROGRAM, Stage.VERIFY):
            done = [d for s, d, _ in seen if s == stage]
            totals = {t for s, _, t in seen if s == stage}
            assert len(totals) == 1 and totals.pop() == done[-1] > 0
            assert done == sorted(done) and done[0] == 0
        assert len([s for s, _, _ in seen if s == Stage.PROGRAM]) > 10, "programming reports packet by packet"

        session.save_hex(tmp_path / "back.hex")
    back = intelhex.IntelHex(str(tmp_path / "back.hex"))
    for index in range(len(memory_map.regions)):
        assert region_bytes(back, memory_map, index) == region_bytes(firmware, memory_map, index), index
    in_regions = set()
    for r in memory_map.regions:
        first = r.address * memory_map.bytes_per_address
        in_regions.update(range(first, first + r.size * memory_map.bytes_per_address))
    assert set(back.addresses()) <= in_regions


def test_the_steps_one_by_one_and_the_device_state_after_each(tmp_path, sim_path):
    with quillmere.open(sim_path("busy-after-erase=3000")) as session:
        assert session.device_state == DeviceState.UNTOUCHED
        with pytest.raises(quillmere.WrongStateError):
            session.load_hex(tmp_path / "firmware.hex")  # the memory map is not known yet
        memory_map = session.query()
        assert session.memory_map == memory_map
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map, seed=2)
        expected = [region_bytes(firmware, memory_map, i) for i in range(len(memory_map.regions))]

        report = session.load_hex(tmp_path / "firmware.hex")
        assert report.bytes_dropped == OUTSIDE_BYTES
        assert session.images() == expected
        assert session.device_state == DeviceState.UNTOUCHED, "loading does not touch the device"

        session.erase()
        assert session.device_state == DeviceState.ERASED
        session.wait_ready(timeout=10)
        session.program()
        assert session.device_state == DeviceState.PROGRAMMED
        session.verify()
        assert session.device_state == DeviceState.VERIFIED

        session.query()  # blank images again, then the device's memory into them
        assert session.images() != expected
        images = session.read()
        # The region of type 3 is programmed and read back like any other.
        assert images == expected
        with pytest.raises(quillmere.InvalidArgumentError):
            session.image(len(memory_map.regions))


def test_a_load_that_leaves_out_the_configuration_and_the_fixed_waits_between_steps(tmp_path, sim_path):
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map, seed=3)
        configuration = [i for i, r in enumerate(memory_map.regions) if r.type == 3]
        assert configuration, "the default simulated device has a configuration region"
        session.load_hex(tmp_path / "firmware.hex", flags=quillmere.LoadFlags.LEAVE_OUT_UNVERIFIED)
        for i, image in enumerate(session.images()):
            wanted = region_bytes(firmware, memory_map, i)
            if i in configuration:
                assert image != wanted and all(b == blank(memory_map, k) for k, b in enumerate(image))
            else:
                assert image == wanted
        session.wait(5.0)  # the session's clock: a simulated device lets it pass at once
        with pytest.raises(quillmere.InvalidArgumentError):
            session.wait(float("nan"))
        session.erase()
        session.wait(5.0)
        session.wait_ready(timeout=10)
        session.program()
        session.verify()
        session.query()
        for i, image in enumerate(session.read()):
            if i in configuration:  # erased, and nothing sent to it
                assert all(b == blank(memory_map, k) for k, b in enumerate(image))
            else:
                assert image == region_bytes(firmware, memory_map, i)


def test_verify_names_the_first_address_that_differs(tmp_path, sim_path):
    with quillmere.open(sim_path()) as session:
        memory_map = session.query()
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map, seed=3)
        session.load_hex(tmp_path / "firmware.hex")
        session.erase()
        session.wait_ready()
        session.program()
        changed = sorted(a for a in firmware.addresses() if a >= 0x800 and a % 4 != 3)[10]
        firmware[changed] ^= 0x01
        firmware.write_hex_file(str(tmp_path / "changed.hex"))
        session.load_hex(tmp_path / "changed.hex")
        with pytest.raises(quillmere.VerifyError) as failure:
            session.verify()
        assert failure.value.status == Status.VERIFY
        assert failure.value.address == changed // memory_map.bytes_per_address
        assert "0x%X" % (changed // 2) in str(failure.value)
        assert session.device_state == DeviceState.VERIFY_FAILED


def _corrupt(lines, line, how):
    text = lines[line - 1]
    if how == "checksum":
        lines[line - 1] = text[:-2] + "%02X" % ((int(text[-2:], 16) + 1) & 0xFF)
    elif how == "colon":
        lines[line - 1] = text[1:]
    elif how == "short":
        lines[line - 1] = text[:13]
    return lines


BAD_FILES = [  # (what is wrong, line, HexError)
    ("checksum", 3, HexError.BAD_CHECKSUM),
    ("colon", 2, HexError.NO_COLON),
    ("short", 5, HexError.TOO_SHORT),
]


@pytest.mark.parametrize("how,line,hex_error", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_a_bad_hex_file_raises_with_its_line_and_nothing_is_erased(tmp_path, sim_path, how, line, hex_error):
    path = sim_path()
    memory_map = default_map(path)
    write_firmware(tmp_path / "good.hex", memory_map, seed=4)
    lines = (tmp_path / "good.hex").read_text().splitlines()
    (tmp_path / "bad.hex").write_text("\n".join(_corrupt(lines, line, how)) + "\n")

    with pytest.raises(quillmere.HexFileError) as checked:
        quillmere.check_hex(tmp_path / "bad.hex", memory_map)
    assert (checked.value.line, checked.value.hex_error) == (line, hex_error)
    assert "line %d" % line in str(checked.value)

    with quillmere.open(path) as session:
        with pytest.raises(quillmere.HexFileError) as updated:
            session.update(tmp_path / "bad.hex")
        assert updated.value.status == Status.HEX_FILE
        assert (updated.value.line, updated.value.hex_error) == (line, hex_error)
        assert updated.value.report.error == hex_error
        assert str(updated.value) == session.last_error
        assert session.device_state == DeviceState.UNTOUCHED


def test_a_missing_file_and_a_file_with_nothing_for_the_device(tmp_path, sim_path):
    path = sim_path()
    memory_map = default_map(path)
    with pytest.raises(quillmere.HexFileError) as missing:
        quillmere.check_hex(tmp_path / "missing.hex", memory_map)
    assert missing.value.hex_error == HexError.OPEN_FAILED and "missing.hex" in str(missing.value)

    outside = intelhex.IntelHex()
    for a in range(16):
        outside[0x100000 + a] = a
    outside.write_hex_file(str(tmp_path / "outside.hex"))
    with quillmere.open(path) as session:
        with pytest.raises(quillmere.NothingToProgramError) as nothing:
            session.update(tmp_path / "outside.hex")
        assert nothing.value.report.bytes_dropped == 16 and nothing.value.report.bytes_placed == 0
        assert session.device_state == DeviceState.UNTOUCHED


SLOW_DEVICES = [  # (keys, ready wait in s, status, device state afterwards)
    ("answer-latency=10000000", None, Status.READ, DeviceState.UNTOUCHED),       # never answers in time
    ("busy-after-erase=40000", None, Status.NOT_READY, DeviceState.ERASED),      # past the 30 s bound
    ("busy-after-erase=7000", 5, Status.NOT_READY, DeviceState.ERASED),          # past a bound of the host's
    ("busy-after-erase=7000", 10, Status.OK, DeviceState.RESET),
]


@pytest.mark.parametrize("keys,ready_timeout,status,state", SLOW_DEVICES)
def test_a_device_that_does_not_answer_in_time_raises(tmp_path, sim_path, keys, ready_timeout, status, state):
    path = sim_path(keys)
    write_firmware(tmp_path / "firmware.hex", default_map(sim_path()), seed=5)
    with quillmere.open(path) as session:
        if status == Status.OK:
            session.update(tmp_path / "firmware.hex", ready_timeout=ready_timeout)
        else:
            with pytest.raises(quillmere.DeviceError) as failure:
                session.update(tmp_path / "firmware.hex", ready_timeout=ready_timeout)
            assert failure.value.status == status
            assert failure.value.detail.status == status
            assert str(failure.value) and str(failure.value) == session.last_error
        assert session.device_state == state


def _cancel_in_program(session):
    def progress(stage, done, total):
        if stage == Stage.PROGRAM and done * 2 >= total:
            session.cancel()
    return progress


def _cancel_from_another_thread(session):
    asked, cancelled = threading.Event(), threading.Event()

    def other():
        asked.wait(10)
        session.cancel()
        cancelled.set()
    threading.Thread(target=other, daemon=True).start()

    def progress(stage, done, total):
        if stage == Stage.PROGRAM and done * 2 >= total and not asked.is_set():
            asked.set()
            assert cancelled.wait(10)  # the call waits here, on its own thread, until the other has cancelled
    return progress


@pytest.mark.parametrize("cancelling", [_cancel_in_program, _cancel_from_another_thread])
def test_cancel_ends_the_update_and_the_device_can_be_updated_again(tmp_path, sim_path, cancelling):
    with quillmere.open(sim_path()) as session:
        write_firmware(tmp_path / "firmware.hex", session.query(), seed=6)
        seen = []
        progress = cancelling(session)
        with pytest.raises(quillmere.CancelledError) as failure:
            session.update(tmp_path / "firmware.hex",
                           progress=lambda *p: (seen.append(p), progress(*p)))
        assert failure.value.status == Status.CANCELLED
        assert session.device_state == DeviceState.PARTLY_PROGRAMMED
        assert Stage.VERIFY not in [s for s, _, _ in seen], "nothing after the cancel"
        # Still in its bootloader (no reset after the erase), and the request is used up.
        session.update(tmp_path / "firmware.hex")
        assert session.device_state == DeviceState.RESET


def test_cancel_before_a_call_ends_the_next_call_only(sim_path):
    with quillmere.open(sim_path()) as session:
        session.cancel()
        with pytest.raises(quillmere.CancelledError):
            session.query()
        assert session.query().bytes_per_address == 2


def test_an_exception_in_the_progress_callback_ends_the_call_and_is_raised(tmp_path, sim_path):
    class Stop(Exception):
        pass
    raised = Stop("enough")
    calls = []

    def progress(stage, done, total):
        calls.append(stage)
        if stage == Stage.PROGRAM and done > 0:
            raise raised

    with quillmere.open(sim_path(), progress=progress) as session:
        write_firmware(tmp_path / "firmware.hex", session.query(), seed=7)
        with pytest.raises(Stop) as failure:
            session.update(tmp_path / "firmware.hex")
        assert failure.value is raised
        assert calls[-1] == Stage.PROGRAM, "not called again once it raised"
        assert session.device_state == DeviceState.PARTLY_PROGRAMMED
        session.progress = None
        session.update(tmp_path / "firmware.hex")
        assert session.device_state == DeviceState.RESET


@pytest.mark.skipif(not os.environ.get("QM_TEST_EXAMPLE"), reason="QM_TEST_EXAMPLE names no example program")
def test_the_readme_example_updates_refuses_a_bad_file_and_stops_at_ctrl_c(tmp_path, sim_path):
    path = sim_path("busy-after-erase=3000")
    memory_map = default_map(path)
    write_firmware(tmp_path / "firmware.hex", memory_map, seed=8)
    run = [sys.executable, os.environ["QM_TEST_EXAMPLE"]]
    done = subprocess.run(run + [path, str(tmp_path / "firmware.hex")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(r"programmed: \d+ bytes\nverified: \d+ bytes\nfirmware updated\n", done.stdout), done.stdout

    lines = (tmp_path / "firmware.hex").read_text().splitlines()
    (tmp_path / "bad.hex").write_text("\n".join(_corrupt(lines, 4, "checksum")) + "\n")
    bad = subprocess.run(run + [sim_path(), str(tmp_path / "bad.hex")], capture_output=True, text=True)
    assert bad.returncode == 1 and "checksum" in bad.stderr and "(line 4)" in bad.stderr, bad.stderr
    assert "outside every region" in done.stderr, "the library's warning reaches the user"

    missing = subprocess.run(run + [sim_path(), str(tmp_path / "missing.hex")], capture_output=True, text=True)
    assert missing.returncode == 1 and "No such file or directory" in missing.stderr, missing.stderr

    # Ctrl-C while the device is busy after its erase: cancelled at once, and told.
    started = subprocess.Popen(run + [sim_path("clock=real&busy-after-erase=5000"), str(tmp_path / "firmware.hex")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    threading.Timer(1.5, started.send_signal, (signal.SIGINT,)).start()
    out, err = started.communicate(timeout=60)
    assert started.returncode == 1 and out == "", (out, err)
    assert "update.py: cancelled\n" in err and "the device is erased; it stays in its bootloader" in err, err
    assert "Traceback" not in err and "Exception ignored" not in err, err


def test_update_loaded_runs_the_sequence_over_the_images_the_load_left(tmp_path, sim_path):
    with quillmere.open(sim_path()) as session:
        with pytest.raises(quillmere.WrongStateError):
            session.update_loaded()  # nothing loaded: nothing sent
        assert session.device_state == DeviceState.UNTOUCHED
        memory_map = session.query()
        firmware = write_firmware(tmp_path / "firmware.hex", memory_map, seed=5)
        report = session.load_hex(tmp_path / "firmware.hex", flags=quillmere.LoadFlags.LEAVE_OUT_UNVERIFIED)
        assert report.bytes_dropped == OUTSIDE_BYTES  # the host looks at the report before the erase
        seen = []
        session.update_loaded(progress=lambda *p: seen.append(p))
        assert session.device_state == DeviceState.RESET
        stages = [stage for stage, _ in itertools.groupby(s for s, _, _ in seen)]
        assert stages == [Stage.ERASE, Stage.WAIT, Stage.PROGRAM, Stage.VERIFY, Stage.RESET]
        session.query()
        configuration = [i for i, r in enumerate(memory_map.regions) if r.type == 3]
        for i, image in enumerate(session.read()):
            if i in configuration:  # left out by the load: erased, never programmed
                assert all(b == blank(memory_map, k) for k, b in enumerate(image))
            else:
                assert image == region_bytes(firmware, memory_map, i)
        with pytest.raises(quillmere.WrongStateError):
            session.update_loaded()  # the images hold what was read, not a file
        with pytest.raises(TypeError):
            session.update_loaded(waits="READY")
