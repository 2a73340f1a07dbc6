"""Ctrl-C and close() while a call runs: a real SIGINT cancels the call through
the library and becomes KeyboardInterrupt when it returns; close() from another
thread cancels and waits; one call at a time."""

import os
import signal
import threading

import pytest

import quillmere
from quillmere import DeviceState, Stage
from conftest import REAL_TIME, write_dense_firmware


def _sigint_soon(delay=0.0):
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.daemon = True
    timer.start()
    return timer


def _interrupt_programming(session, firmware):
    """Ctrl-C from another thread while the device is being programmed: the
    signal arrives while the library runs, between two progress reports."""
    sent = []

    def progress(stage, done, total):
        if stage == Stage.PROGRAM and done * 4 >= total and not sent:
            sent.append(_sigint_soon())
    session.progress = progress
    session.update(firmware)


def _update_again(session, firmware):
    session.progress = None
    session.update(firmware)
    return DeviceState.RESET


def _interrupt_a_silent_wait(session, firmware):
    """Ctrl-C during a wait that reports nothing (the device busy for 4 s after
    its erase): only the library's cancel can end it early, before it succeeds."""
    session.query()
    session.load_hex(firmware)
    session.erase()
    _sigint_soon(0.3)
    session.wait_ready(timeout=20)


def _wait_again_and_program(session, firmware):
    session.wait_ready(timeout=20)
    session.program()
    session.verify()
    return DeviceState.VERIFIED


CTRL_C = [  # (keys, interrupted call, device state afterwards, the same session goes on)
    (REAL_TIME, _interrupt_programming, DeviceState.PARTLY_PROGRAMMED, _update_again),
    ("clock=real&busy-after-erase=4000", _interrupt_a_silent_wait, DeviceState.ERASED, _wait_again_and_program),
]


@pytest.mark.parametrize("keys,interrupt,state,go_on", CTRL_C, ids=["programming", "silent-wait"])
def test_ctrl_c_cancels_the_call_and_raises_keyboard_interrupt_when_it_returns(tmp_path, sim_path, capfd,
                                                                              keys, interrupt, state, go_on):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with quillmere.open(sim_path(keys), log=None) as session:
        write_dense_firmware(tmp_path / "firmware.hex", session.query())
        with pytest.raises(KeyboardInterrupt) as interrupted:
            interrupt(session, tmp_path / "firmware.hex")
        # The library ended the call (it did not run to its end), and said why.
        assert isinstance(interrupted.value.__cause__, quillmere.CancelledError)
        assert session.device_state == state
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler, "the handler is put back"
        assert signal.set_wakeup_fd(-1) == -1, "the wakeup descriptor is put back"
        # The request was used up: the same session goes on.
        expected = go_on(session, tmp_path / "firmware.hex")
        assert session.device_state == expected
    assert "Exception ignored" not in capfd.readouterr().err


def test_a_host_with_its_own_sigint_handler_keeps_it(tmp_path, sim_path):
    seen = []

    def own(signum, frame):
        seen.append(signum)
    previous = signal.signal(signal.SIGINT, own)
    try:
        with quillmere.open(sim_path(), log=None) as session:
            write_dense_firmware(tmp_path / "firmware.hex", session.query())
            ran = []
            session.update(tmp_path / "firmware.hex",
                           progress=lambda *p: (ran.append(p), signal.getsignal(signal.SIGINT) is own or seen.append(0)))
            os.kill(os.getpid(), signal.SIGINT)
            assert ran and seen == [signal.SIGINT], "its handler stayed installed during the call"
            assert session.device_state == DeviceState.RESET
    finally:
        signal.signal(signal.SIGINT, previous)


def _update_in_a_thread(session, firmware):
    """Starts an update on another thread; returns (programming, finished, outcome)."""
    programming, finished = threading.Event(), threading.Event()
    outcome = []

    def progress(stage, done, total):
        if stage == Stage.PROGRAM and done > 0:
            programming.set()

    def run():
        try:
            session.update(firmware, progress=progress)
            outcome.append(None)
        except BaseException as e:  # noqa: B902 - whatever ends it is the outcome
            outcome.append(e)
        finally:
            finished.set()
    threading.Thread(target=run, daemon=True).start()
    assert programming.wait(20), "the update did not start programming"
    return finished, outcome


def test_close_from_another_thread_cancels_the_running_call_and_waits_for_it(tmp_path, sim_path):
    session = quillmere.open(sim_path(REAL_TIME), log=None)
    write_dense_firmware(tmp_path / "firmware.hex", session.query())
    finished, outcome = _update_in_a_thread(session, tmp_path / "firmware.hex")

    with pytest.raises(quillmere.WrongStateError, match="another call"):
        session.query()  # one call at a time
    session.close()
    assert finished.is_set(), "close() returned while the call still ran"
    assert isinstance(outcome[0], quillmere.CancelledError), outcome
    assert session.closed
    with pytest.raises(quillmere.WrongStateError, match="closed"):
        session.device_state
    session.close()  # closing again does nothing


def test_close_from_the_progress_callback_ends_the_call_and_closes_after_it(tmp_path, sim_path):
    with quillmere.open(sim_path(), log=None) as session:
        write_dense_firmware(tmp_path / "firmware.hex", session.query())
        calls = []

        def progress(stage, done, total):
            calls.append(stage)
            if stage == Stage.PROGRAM and done > 0:
                session.close()
                assert not session.closed, "not freed under the running call"
        with pytest.raises(quillmere.CancelledError):
            session.update(tmp_path / "firmware.hex", progress=progress)
        assert session.closed
        assert calls[-1] == Stage.PROGRAM
