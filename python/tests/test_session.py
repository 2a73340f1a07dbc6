"""Sessions, listing, errors before a session exists, and the module itself:
its C declarations against the header, where it finds the library, its version."""

import ctypes
import json
import os
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

import quillmere
from quillmere import _library


def test_a_session_is_closed_by_its_with_block_and_refuses_calls_afterwards(sim_path):
    with quillmere.open(sim_path()) as session:
        assert not session.closed
        session.query()
    assert session.closed
    with pytest.raises(quillmere.WrongStateError):
        session.query()
    session.cancel()  # nothing to cancel: no error, no crash
    session.close()


BAD_PATHS = [  # (path, exception, part of the library's sentence)
    ("sim:x?colour=blue", quillmere.InvalidArgumentError, "unknown key 'colour'"),
    ("sim:a b", quillmere.InvalidArgumentError, "NAME is"),
    ("/dev/quillmere-no-such-device", quillmere.DeviceNotFoundError, "/dev/quillmere-no-such-device"),
]


@pytest.mark.parametrize("path,error,words", BAD_PATHS)
def test_open_raises_with_the_librarys_sentence(path, error, words):
    with pytest.raises(error) as failure:
        quillmere.open(path)
    assert words in str(failure.value) and failure.value.message == str(failure.value)
    assert failure.value.detail is None  # no session to ask


def test_the_same_name_with_other_keys_is_refused(sim_path):
    path = sim_path("family=1&region=1:0x800:0x100")
    quillmere.open(path).close()
    with pytest.raises(ValueError):  # InvalidArgumentError is a ValueError too
        quillmere.open(path.split("?")[0] + "?family=2")


def test_listing_shows_declared_simulated_devices(sim_path):
    path = sim_path("serial=SN-42&port=1-2.3")
    quillmere.declare_simulated_device(path)
    name = path.split("?")[0]
    found = [d for d in quillmere.list_devices(attached=False, simulated=True) if d.path == name]
    assert len(found) == 1
    device = found[0]
    assert (device.serial_number, device.port_path, device.simulated) == ("SN-42", "1-2.3", True)
    assert (device.vendor_id, device.product_id) == (0x04D8, 0x003C)
    assert all(not d.simulated for d in quillmere.list_devices(attached=True, simulated=False))


def test_status_names_and_library_version():
    assert quillmere.status_name(quillmere.Status.VERIFY) == "QM_ERR_VERIFY"
    for status in quillmere.Status:
        assert quillmere.status_name(status).endswith(status.name)
    assert quillmere.library_version().split(".")[0] == str(_library.SUPPORTED_MAJOR)


def test_the_installed_distribution_has_the_modules_version():
    assert metadata.version("quillmere") == quillmere.__version__
    expected = os.environ.get("QM_TEST_PROJECT_VERSION")
    if expected:
        assert quillmere.__version__ == expected


STRUCTS = {
    "qm_device_info": _library.DeviceInfoStruct,
    "qm_error_detail": _library.ErrorDetailStruct,
    "qm_match": _library.MatchStruct,
    "qm_region": _library.RegionStruct,
    "qm_memory_map": _library.MemoryMapStruct,
    "qm_byte_range": _library.ByteRangeStruct,
    "qm_hex_report": _library.HexReportStruct,
    "qm_load_options": _library.LoadOptionsStruct,
    "qm_update_options": _library.UpdateOptionsStruct,
}


def _header_names():
    """The header's name of every enumeration member and constant the module has."""
    names = {}
    prefixes = [(quillmere.Status, "QM_ERR_"), (quillmere.CodeSpace, "QM_CODE_"), (quillmere.Stage, "QM_STAGE_"),
                (quillmere.LogLevel, "QM_LOG_"), (quillmere.DeviceState, "QM_DEVICE_"),
                (quillmere.HexError, "QM_HEX_"), (quillmere.LoadFlags, "QM_HEX_"), (quillmere.Waits, "QM_WAITS_")]
    for kind, prefix in prefixes:
        for name, member in kind.__members__.items():  # aliases too (LoadFlags.STRICT)
            if kind is quillmere.Status and name == "OK":
                names["QM_OK"] = int(member)
            elif not (kind is quillmere.LoadFlags and name == "NONE"):
                names[prefix + name] = int(member)
    for name in ("QM_LIST_ATTACHED", "QM_LIST_SIMULATED", "QM_WRITE_REPLACE", "QM_MAX_REGIONS", "QM_HEX_RANGES",
                 "QM_HEX_FIRST"):
        names[name] = getattr(_library, name)
    names["QM_REGION_UNVERIFIED"] = quillmere.REGION_UNVERIFIED
    return names


@pytest.mark.skipif(not os.environ.get("QM_TEST_ABI_LAYOUT"), reason="QM_TEST_ABI_LAYOUT names no layout program")
def test_the_ctypes_structures_and_the_enums_are_those_of_the_header():
    layout = json.loads(subprocess.run([os.environ["QM_TEST_ABI_LAYOUT"]], check=True, capture_output=True,
                                       text=True).stdout)
    assert set(layout) == set(STRUCTS) | {"enum", "constants"}
    assert layout["enum"] == ctypes.sizeof(_library.c_status)
    for name, struct in STRUCTS.items():
        c = layout[name]
        assert ctypes.sizeof(struct) == c["size"], name
        assert {f: getattr(struct, f).offset for f, *_ in struct._fields_} == c["offsets"], name
        if any(f == "struct_size" for f, *_ in struct._fields_):
            assert struct._fields_[0][0] == "struct_size", name
            assert struct.new().struct_size == c["size"], name
    assert _header_names() == layout["constants"]


def _run(code, env_changes, cwd):
    env = dict(os.environ)
    env.update(env_changes)
    for key in [k for k, v in env_changes.items() if v is None]:
        del env[key]
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True)


def test_the_library_is_found_next_to_the_package_before_the_system(tmp_path):
    built = _library.library_path()
    copy = tmp_path / "site"
    shutil.copytree(os.path.dirname(quillmere.__file__), copy / "quillmere",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so.*", "*.dll"))
    shutil.copy(built, copy / "quillmere" / _library.LIBRARY_FILE)
    code = "import quillmere; print(quillmere.library_path())"
    found = _run(code, {_library.ENVIRONMENT_VARIABLE: None, "PYTHONPATH": str(copy), "LD_LIBRARY_PATH": None},
                 tmp_path)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(copy / "quillmere" / _library.LIBRARY_FILE)

    # Beside the package folder (an unpacked zip: the module next to the DLL).
    os.replace(copy / "quillmere" / _library.LIBRARY_FILE, copy / _library.LIBRARY_FILE)
    found = _run(code, {_library.ENVIRONMENT_VARIABLE: None, "PYTHONPATH": str(copy), "LD_LIBRARY_PATH": None},
                 tmp_path)
    assert found.stdout.strip() == str(copy / _library.LIBRARY_FILE), found.stderr


def test_a_library_that_cannot_be_loaded_raises_on_first_use_and_says_where_it_looked(tmp_path):
    missing = tmp_path / "nowhere" / _library.LIBRARY_FILE
    code = ("import quillmere\n"
            "try:\n    quillmere.list_devices()\n"
            "except quillmere.LibraryNotFoundError as e:\n    print(e)\n")
    result = _run(code, {_library.ENVIRONMENT_VARIABLE: str(missing)}, tmp_path)
    assert result.returncode == 0, result.stderr
    assert str(missing) in result.stdout and _library.ENVIRONMENT_VARIABLE in result.stdout

    result = _run(code, {_library.ENVIRONMENT_VARIABLE: "libc.so.6"}, tmp_path)
    assert "not the Quillmere session library" in result.stdout, result.stdout + result.stderr
