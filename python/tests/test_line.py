"""Reading a production line's store: a station run by the quillmere program
writes it; the module must read back what the program's own query reads."""

import hashlib
import json
import os
import subprocess

import pytest

from quillmere import line

QUILLMERE = os.environ.get("QM_TEST_QUILLMERE")
pytestmark = pytest.mark.skipif(not QUILLMERE, reason="QM_TEST_QUILLMERE names no quillmere program")


def run(*args, check=True):
    return subprocess.run([QUILLMERE, *args], check=check, capture_output=True, text=True)


@pytest.fixture
def station_store(tmp_path):
    """A job for the example firmware, run on three simulated devices, one of which cannot be opened."""
    firmware = tmp_path / "app.hex"
    run("--simulate", "make-example", str(firmware))
    job = {"schema": "quillmere-job", "version": 1, "name": "py widget",
           "firmware": {"file": "app.hex", "sha256": hashlib.sha256(firmware.read_bytes()).hexdigest()},
           "device": {"bytes_per_address": 2, "bytes_per_packet": 56,
                      "regions": [{"type": 1, "address": "0x400", "size": "0x5400"},
                                  {"type": 3, "address": "0xF80000", "size": "0xC"}]},
           "serial": {"series": "py", "format": "decimal", "prefix": "PY", "width": 5, "address": "0x1000",
                      "first": 7, "last": 99999},
           "gang": {"all": False}}
    (tmp_path / "job.json").write_text(json.dumps(job))
    done = run("station", str(tmp_path / "job.json"), "--station", "py1", "--quiet", "--json",
               "--device", "sim:py-line-a?port=1-1", "--device", "sim:py-line-b?port=1-2",
               "--device", "sim:py-line-c?port=1-3&access-denied=600000", check=False)
    assert done.returncode == 2, done.stderr  # some failed
    return tmp_path / "job.db", job["firmware"]["sha256"]


def test_records_are_those_the_program_reads(station_store):
    db, firmware = station_store
    with line.open_store(str(db)) as store:
        records = store.records()
        numbers = store.numbers("py")
    assert len(records) == 3
    theirs = json.loads(run("line", "serial", "--sqlite", str(db), "--json").stdout)["records"]
    ours = [r for r in records if r.serial]
    assert [(r.id, r.serial, r.port, r.at) for r in ours] == \
        [(t["id"], t["serial"], t["port"], t["at"]) for t in theirs]
    ok = [r for r in records if r.ok]
    assert sorted(r.serial for r in ok) == ["PY00007", "PY00008"]
    assert all(r.firmware_sha256 == firmware and r.device_state == "reset" for r in ok)
    failed = [r for r in records if not r.ok]
    assert len(failed) == 1 and failed[0].port == "1-3" and failed[0].serial_number is None
    assert failed[0].device_state == "untouched" and failed[0].error
    assert [(n, state) for _, n, state, _, _ in numbers] == [(7, "used"), (8, "used")]


def test_queries_narrow_the_records(station_store):
    db, firmware = station_store
    with line.open_store(sqlite=str(db)) as store:
        assert len(store.records(firmware=firmware.upper(), result="ok")) == 2
        assert [r.serial for r in store.records(serial="PY00008")] == ["PY00008"]
        assert store.records(station="elsewhere") == []


def test_what_is_not_a_store_is_refused(tmp_path):
    other = tmp_path / "other.db"
    import sqlite3
    sqlite3.connect(str(other)).execute("CREATE TABLE t (x)").connection.commit()
    with pytest.raises(line.StoreError, match="not a production line's store"):
        line.open_store(str(other))
    with pytest.raises(line.StoreError, match="cannot be opened"):
        line.open_store(str(tmp_path / "missing.db"))
    with pytest.raises(ValueError):
        line.open_store()


def _pg_bin():
    root = "/usr/lib/postgresql"
    versions = sorted((int(v) for v in os.listdir(root) if v.isdigit()), reverse=True) if os.path.isdir(root) else []
    for v in versions:
        if os.access("%s/%d/bin/initdb" % (root, v), os.X_OK):
            return "%s/%d/bin" % (root, v)
    return None


@pytest.fixture
def pg_server(tmp_path_factory):
    """A PostgreSQL server of the test's own (Debian's postgresql), on a Unix socket in its own folder;
    run as the user postgres when the tests run as root."""
    psycopg2 = pytest.importorskip("psycopg2", reason="python3-psycopg2 is not installed")
    bin_dir = _pg_bin()
    if bin_dir is None:
        pytest.skip("Debian's postgresql is not installed")
    import pwd
    import tempfile
    folder = tempfile.mkdtemp(prefix="qm-py-pg-", dir="/tmp")
    as_user = None
    if os.geteuid() == 0:
        as_user = pwd.getpwnam("postgres")
        os.chown(folder, as_user.pw_uid, as_user.pw_gid)

    def demote():
        if as_user is not None:
            os.setgroups([])
            os.setgid(as_user.pw_gid)
            os.setuid(as_user.pw_uid)

    def pg(*args):
        subprocess.run(args, check=True, capture_output=True, preexec_fn=demote, cwd="/tmp")

    pg("%s/initdb" % bin_dir, "-D", folder + "/data", "-A", "trust", "-U", "postgres", "--no-sync")
    pg("%s/pg_ctl" % bin_dir, "-D", folder + "/data", "-w", "-l", folder + "/log", "-o",
       "-k %s -c listen_addresses= -p 54331 -c fsync=off" % folder, "start")
    try:
        yield "host=%s port=54331 user=postgres dbname=postgres" % folder, psycopg2
    finally:
        pg("%s/pg_ctl" % bin_dir, "-D", folder + "/data", "-m", "fast", "-w", "stop")
        subprocess.run(["rm", "-rf", folder], check=False)


def test_records_from_postgresql(tmp_path, pg_server):
    conninfo, _ = pg_server
    firmware = tmp_path / "app.hex"
    run("--simulate", "make-example", str(firmware))
    job = {"schema": "quillmere-job", "version": 1, "name": "py pg",
           "firmware": {"file": "app.hex", "sha256": hashlib.sha256(firmware.read_bytes()).hexdigest()},
           "device": {"bytes_per_address": 2, "bytes_per_packet": 56,
                      "regions": [{"type": 1, "address": "0x400", "size": "0x5400"},
                                  {"type": 3, "address": "0xF80000", "size": "0xC"}]},
           "serial": {"format": "mac", "address": "0x1000", "mac_base": "02:00:5e:00:00:00", "count": 10},
           "store": {"postgresql": conninfo}, "gang": {"all": False}}
    (tmp_path / "job.json").write_text(json.dumps(job))
    run("station", str(tmp_path / "job.json"), "--station", "pg1", "--quiet",
        "--device", "sim:py-pg-a?port=4-1", "--device", "sim:py-pg-b?port=4-2")
    with line.open_store(postgresql=conninfo) as store:
        records = store.records(station="pg1")
        assert sorted(r.serial for r in records) == ["02:00:5e:00:00:00", "02:00:5e:00:00:01"]
        assert all(r.ok and r.serial_source == "store" for r in records)
        assert [(n, state) for _, n, state, _, _ in store.numbers()] == [(0, "used"), (1, "used")]
