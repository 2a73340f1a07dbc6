"""update.py: a firmware update from Python through the quillmere module.
    python3 update.py DEVICE-PATH FILE.hex   the device at DEVICE-PATH (a sim: path works too)
    python3 update.py FILE.hex               the only attached bootloader"""
import logging
import sys

import quillmere


def show(stage, done, total):
    if stage in (quillmere.Stage.PROGRAM, quillmere.Stage.VERIFY) and total and done == total:
        print("%s: %d bytes" % ("programmed" if stage == quillmere.Stage.PROGRAM else "verified", total))


def update(session, hex_file):
    try:
        # A bad file is refused before the device is touched; Ctrl-C cancels the update.
        session.update(hex_file, waits=quillmere.Waits.READY)
        print("firmware updated")
        return 0
    except KeyboardInterrupt:
        print("update.py: cancelled", file=sys.stderr)
    except quillmere.HexFileOpenError as e:
        print("update.py: %s: %s" % (e, e.strerror), file=sys.stderr)
    except quillmere.HexFileError as e:
        print("update.py: %s (line %d)" % (e, e.line), file=sys.stderr)
    except quillmere.QuillmereError as e:
        print("update.py: %s: %s" % (e.status.name, e), file=sys.stderr)
    if session.device_state != quillmere.DeviceState.UNTOUCHED:
        print("update.py: the device is %s; it stays in its bootloader, run the update again"
              % session.device_state.name.lower().replace("_", " "), file=sys.stderr)
    return 1


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: update.py [DEVICE-PATH] FILE.hex", file=sys.stderr)
        return 2
    logging.basicConfig(format="update.py: %(message)s")  # the library's warnings, on stderr
    try:
        if len(argv) == 3:
            session = quillmere.open(argv[1], progress=show)
        else:
            session = quillmere.open_match(progress=show)  # refuses to guess between two devices
    except (quillmere.QuillmereError, quillmere.LibraryNotFoundError) as e:
        print("update.py: %s" % e, file=sys.stderr)
        return 1
    with session:
        return update(session, argv[-1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
