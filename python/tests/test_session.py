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


@pytest.mark.parametrize("platform, major, file", [
    ("linux", 1, "libquillmere-session.so.1"),
    ("linux", 2, "libquillmere-session.so.2"),
    ("win32", 1, "QuillmereSession.dll"),
    ("win32", 2, "QuillmereSession2.dll"),
    ("win32", 3, "QuillmereSession3.dll"),
])
def test_the_librarys_file_carries_its_major_version(platform, major, file):
    assert _library.library_file(platform, major) == file


def test_a_library_of_another_major_version_is_refused_at_load(monkeypatch):
    # This build's library, found where a module of the next major version looks.
    monkeypatch.setenv(_library.ENVIRONMENT_VARIABLE, _library.library_path())
    monkeypatch.setattr(_library, "SUPPORTED_MAJOR", _library.SUPPORTED_MAJOR + 1)
    with pytest.raises(_library.LibraryNotFoundError) as refused:
        _library.load()
    assert ("version %d of the session library; this module needs version %d"
            % (_library.SUPPORTED_MAJOR - 1, _library.SUPPORTED_MAJOR)) in str(refused.value)


def _session_calls(tmp_path):
    """(what, call on an open, queried session) that must raise TypeError."""
    hex_file = tmp_path / "firmware.hex"
    return [
        ("update(path=None)", lambda s: s.update(path=None)),
        ("update() with nothing", lambda s: s.update()),
        ("update(a number)", lambda s: s.update(1.5)),
        ("update(path and data)", lambda s: s.update(hex_file, data=b":00000001FF\n")),
        ("update(data=a number)", lambda s: s.update(data=123)),
        ("update(waits=a str)", lambda s: s.update(hex_file, waits="READY")),
        ("update(ready_timeout=a str)", lambda s: s.update(hex_file, ready_timeout="5")),
        ("update(strict=a str)", lambda s: s.update(hex_file, strict="yes")),
        ("update(progress=not callable)", lambda s: s.update(hex_file, progress=5)),
        ("load_hex(a number)", lambda s: s.load_hex(3)),
        ("load_hex(flags=a str)", lambda s: s.load_hex(hex_file, flags="strict")),
        ("read_region(a str)", lambda s: s.read_region("0")),
        ("verify_region(a float)", lambda s: s.verify_region(1.0)),
        ("image(None)", lambda s: s.image(None)),
        ("write_hex(None)", lambda s: s.write_hex(None)),
        ("write_hex(regions=a str)", lambda s: s.write_hex(hex_file, regions="0")),
        ("write_hex(regions=[a float])", lambda s: s.write_hex(hex_file, regions=[0.5])),
        ("save_hex(a list)", lambda s: s.save_hex([hex_file])),
        ("wait_ready(timeout=a str)", lambda s: s.wait_ready(timeout="1")),
        ("progress = a number", lambda s: setattr(s, "progress", 5)),
        ("log = a str", lambda s: setattr(s, "log", "quillmere")),
    ]


MODULE_CALLS = [  # (what, call) that must raise TypeError
    ("open(123)", lambda m: quillmere.open(123)),
    ("open(None)", lambda m: quillmere.open(None)),
    ("open(progress=a number)", lambda m: quillmere.open("sim:type-test", progress=1)),
    ("open_match(serial=a number)", lambda m: quillmere.open_match(serial=5, simulated=True)),
    ("open_match(port=a list)", lambda m: quillmere.open_match(port=["1-2"], simulated=True)),
    ("check_hex(a number)", lambda m: quillmere.check_hex(7, m)),
    ("check_hex(memory_map=a str)", lambda m: quillmere.check_hex("firmware.hex", "map")),
    ("check_hex(without a memory map)", lambda m: quillmere.check_hex(data=b":00000001FF\n")),
    ("declare_simulated_device(a number)", lambda m: quillmere.declare_simulated_device(7)),
    ("list_devices(attached=a str)", lambda m: quillmere.list_devices(attached="yes")),
    ("status_name(a str)", lambda m: quillmere.status_name("QM_OK")),
]


def test_arguments_of_the_wrong_type_raise_type_error_before_the_library_sees_them(tmp_path, sim_path):
    path = sim_path()
    with quillmere.open(path) as session:
        memory_map = session.query()
        failures = []
        for what, call in _session_calls(tmp_path) + [(w, lambda s, c=c: c(memory_map)) for w, c in MODULE_CALLS]:
            try:
                call(session)
                failures.append("%s: no error" % what)
            except TypeError:
                pass
            except Exception as e:  # any other kind is the fault this test is for
                failures.append("%s: %r" % (what, e))
        assert failures == []
        assert session.device_state == quillmere.DeviceState.UNTOUCHED
        assert session.last_error == "", "nothing reached the library"
    assert all(not d.path.startswith("sim:type-test") for d in quillmere.list_devices(attached=False, simulated=True))


def test_a_nul_inside_a_path_is_refused_not_cut_short(tmp_path, sim_path):
    path = sim_path()
    with pytest.raises(ValueError, match="NUL"):
        quillmere.open(path + "\0?family=1")
    with quillmere.open(path) as session:
        memory_map = session.query()
        (tmp_path / "firmware.hex").write_text(":00000001FF\n")
        for call in (lambda: session.load_hex(str(tmp_path / "firmware.hex") + "\0.bak"),
                     lambda: session.write_hex(str(tmp_path / "out.hex") + "\0x"),
                     lambda: quillmere.check_hex(str(tmp_path / "firmware.hex") + "\0", memory_map),
                     lambda: quillmere.open_match(serial="x\0y", simulated=True)):
            with pytest.raises(quillmere.InvalidArgumentError):
                call()
        assert not (tmp_path / "out.hex").exists()


def test_the_dll_of_the_interpreters_kind_comes_first_on_windows(tmp_path, monkeypatch):
    """The layout the Windows zip ships: x86\\ and x64\\ beside the package (or in
    it), each with its QuillmereSession.dll; then the one folder's DLL, as before."""
    monkeypatch.delenv(_library.ENVIRONMENT_VARIABLE, raising=False)
    package = str(tmp_path / "quillmere")
    for bits, folder in ((64, "x64"), (32, "x86")):
        paths = [p for _, p, _ in _library.candidates(platform="win32", bits=bits, package=package)]
        assert paths == [os.path.join(package, folder, "QuillmereSession.dll"),
                         os.path.join(package, "QuillmereSession.dll"),
                         os.path.join(str(tmp_path), folder, "QuillmereSession.dll"),
                         os.path.join(str(tmp_path), "QuillmereSession.dll"),
                         "QuillmereSession.dll"]  # the system's search last
