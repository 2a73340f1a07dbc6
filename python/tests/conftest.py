"""Shared helpers: a simulated device of its own for every test, and firmware
files written with intelhex (python3-intelhex), not with Quillmere's own code."""

import itertools
import random
import re

import intelhex
import pytest

import quillmere

_serial = itertools.count()

# Bytes below the first region of every device these tests use: a loader drops them.
OUTSIDE_FIRST = 0x10
OUTSIDE_BYTES = 8


@pytest.fixture
def sim_path(request):
    """sim_path(keys="") -> a sim: path whose NAME no other test uses."""
    base = re.sub(r"[^A-Za-z0-9._-]", "-", request.node.name)[:48]

    def make(keys=""):
        path = "sim:py-%s-%d" % (base, next(_serial))
        return path + ("?" + keys if keys else "")
    return make


def is_filler(memory_map, offset):
    """Bytes a device with two bytes per address does not store: the upper byte of each odd word."""
    return memory_map.bytes_per_address == 2 and offset % 4 == 3


def blank(memory_map, offset):
    return 0x00 if is_filler(memory_map, offset) else 0xFF


def write_firmware(path, memory_map, seed=1, runs=6):
    """A sparse firmware file: a few runs of random bytes in every region (the
    filler bytes 0), plus bytes outside every region that a loader must drop.
    Returns the IntelHex object."""
    rng = random.Random(seed)
    ih = intelhex.IntelHex()
    for region in memory_map.regions:
        start = region.address * memory_map.bytes_per_address
        length = region.size * memory_map.bytes_per_address
        for _ in range(runs):
            first = rng.randrange(0, length)
            for offset in range(first, min(length, first + rng.randrange(1, 300))):
                ih[start + offset] = 0 if is_filler(memory_map, offset) else rng.randrange(0, 0xFF)
    for address in range(OUTSIDE_FIRST, OUTSIDE_FIRST + OUTSIDE_BYTES):
        ih[address] = 0x5A
    ih.write_hex_file(str(path))
    return ih


def region_bytes(ih, memory_map, index):
    """The bytes of region `index` as a device holding `ih` would have them."""
    region = memory_map.regions[index]
    start = region.address * memory_map.bytes_per_address
    length = region.size * memory_map.bytes_per_address
    data = ih.todict()
    return bytes(data.get(start + k, blank(memory_map, k)) for k in range(length))


def default_map(path):
    """The memory map of the simulated device at `path`, from its own query."""
    with quillmere.open(path) as session:
        return session.query()


def write_dense_firmware(path, memory_map, seed=1):
    """Every byte of the first region set (random, the filler bytes 0): programming
    it sends every packet, which a paced device takes in real time."""
    rng = random.Random(seed)
    region = memory_map.regions[0]
    start = region.address * memory_map.bytes_per_address
    ih = intelhex.IntelHex()
    for offset in range(region.size * memory_map.bytes_per_address):
        ih[start + offset] = 0 if is_filler(memory_map, offset) else rng.randrange(0, 0xFF)
    ih.write_hex_file(str(path))
    return ih


# A device that takes reports in real time, one per 1 ms USB frame: a whole
# update of the default map takes seconds, long enough to interrupt.
REAL_TIME = "clock=real&pacing=usb-full-speed"
