"""update.py: a firmware update from Python through the quillmere module.
    python3 update.py DEVICE-PATH FILE.hex   the device at DEVICE-PATH (a sim: path works too)
    python3 update.py FILE.hex               the first attached bootloader"""
import sys

import quillmere


def show(stage, done, total):
    if stage in (quillmere.Stage.PROGRAM, quillmere.Stage.VERIFY) and total and done == total:
        print("%s: %d bytes" % ("programmed" if stage == quillmere.Stage.PROGRAM else "verified", total))


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: update.py [DEVICE-PATH] FILE.hex", file=sys.stderr)
        return 2
    try:
        if len(argv) == 3:
            path = argv[1]
        else:
            devices = quillmere.list_devices()
            if not devices:
                print("update.py: no bootloader device is attached", file=sys.stderr)
                return 1
            path = devices[0].path
        with quillmere.open(path, progress=show) as session:
            quillmere.check_hex(argv[-1], session.query())  # refuse a bad file before the device is touched
            session.update(argv[-1], waits=quillmere.Waits.READY)
        print("firmware updated")
        return 0
    except quillmere.HexFileError as e:
        print("update.py: %s (line %d)" % (e, e.line), file=sys.stderr)
    except quillmere.QuillmereError as e:
        print("update.py: %s: %s" % (e.status.name, e), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
