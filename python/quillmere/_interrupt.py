"""Ctrl-C during a call of the session library.

While a call runs on the main thread, the interpreter cannot run a Python
signal handler: it runs one only between bytecodes, that is, when the call
returns or when the library calls back into Python. So Ctrl-C is taken in two
places for the call's duration:

- the wakeup file descriptor (signal.set_wakeup_fd), which the interpreter's
  own C signal handler writes the signal's number to at once: a thread of this
  module reads it and asks the library to cancel (qm_cancel(), which any thread
  may call at any time), so the call ends within the library's cancel bound
  even in a wait that reports no progress;
- a Python SIGINT handler that only notes the interrupt, so that no
  KeyboardInterrupt is raised inside a ctypes callback (where ctypes would
  print it and drop it).

When the call has returned, the previous handler and wakeup descriptor are put
back and the caller raises KeyboardInterrupt. Nothing is changed when the call
runs on another thread, or when SIGINT is not at Python's default handler (a
host with its own handler, or one that ignores SIGINT, keeps it).
"""

import os
import signal
import socket
import threading

_STOP = b"\0"  # no signal has the number 0


class CtrlCCancels:
    """Context manager around one call: Ctrl-C calls `cancel()` at once and sets
    `interrupted`, which the caller turns into KeyboardInterrupt afterwards."""

    def __init__(self, cancel):
        self._cancel = cancel
        self.interrupted = False
        self._installed = False

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self
        try:
            if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
                return self
            reader, writer = socket.socketpair()
        except (ValueError, OSError):  # not the main interpreter, or no sockets: the default stays
            return self
        try:
            writer.setblocking(False)  # as set_wakeup_fd requires
            self._previous_fd = signal.set_wakeup_fd(writer.fileno())
        except (ValueError, OSError):
            reader.close()
            writer.close()
            return self
        self._reader, self._writer = reader, writer
        self._previous_handler = signal.signal(signal.SIGINT, self._note)
        self._installed = True
        self._thread = threading.Thread(target=self._watch, name="quillmere Ctrl-C", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        if not self._installed:
            return False
        self._installed = False
        try:
            signal.set_wakeup_fd(self._previous_fd)
        finally:
            signal.signal(signal.SIGINT, self._previous_handler)
            try:
                self._writer.send(_STOP)
            except OSError:
                pass
            self._thread.join()
            self._reader.close()
            self._writer.close()
        return False

    def _note(self, signum, frame):
        self.interrupted = True

    def _watch(self):
        while True:
            try:
                data = self._reader.recv(64)
            except OSError:
                return
            for number in data:
                if number == 0:
                    return
                if number == signal.SIGINT:
                    self.interrupted = True
                    self._cancel()
                elif self._previous_fd >= 0 and os.name == "posix":
                    # Another signal with a Python handler: the descriptor we
                    # stand in for (an event loop's) gets its byte as well.
                    try:
                        os.write(self._previous_fd, bytes([number]))
                    except OSError:
                        pass
            if not data:
                return
