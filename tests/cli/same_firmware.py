"""Whether two Intel HEX files hold the same firmware for a device, read by
python3-intelhex (not by this project's loader): every byte the second file
gives, the first gives with the same value (or leaves out, when the byte is
blank), and every byte the first gives that the second leaves out is blank on the device (0xFF; with two bytes per
address also 0x00 at byte address 4n + 3, the byte the device does not store).
Records that give a byte again replace it, as they do on the device.

    same_firmware.py EXPECTED.hex ACTUAL.hex BYTES_PER_ADDRESS
"""
import io
import sys

from intelhex import IntelHex


def load(path):
    """The bytes of the file by address, each record decoded by intelhex on its
    own (under the extended linear address before it) and merged in file order."""
    whole, upper = IntelHex(), ""
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line[7:9] == "04":
                upper = line
            elif line[7:9] == "00":
                whole.merge(IntelHex(io.StringIO(upper + "\n" + line + "\n:00000001FF\n")), overlap="replace")
            elif line[7:9] != "01":
                raise ValueError("%s: a record of another type: %s" % (path, line))
    return whole.todict()


def main():
    expected, actual, width = load(sys.argv[1]), load(sys.argv[2]), int(sys.argv[3])
    problems = []
    def blank(address):
        return 0x00 if width == 2 and address % 4 == 3 else 0xFF

    for address, value in sorted(actual.items()):
        if address not in expected:
            if value != blank(address):
                problems.append("0x%X: 0x%02X, which %s does not give" % (address, value, sys.argv[1]))
        elif expected[address] != value:
            problems.append("0x%X: 0x%02X where %s has 0x%02X" % (address, value, sys.argv[1], expected[address]))
    for address, value in sorted(expected.items()):
        if address not in actual and value != blank(address):
            problems.append("0x%X: 0x%02X left out" % (address, value))
    if not expected or not actual:
        problems.append("no data at all")
    for p in problems[:10]:
        print(p)
    if problems:
        print("%d difference(s) between %s and %s" % (len(problems), sys.argv[1], sys.argv[2]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
