"""The records of a production line, read from its store.

A station (``quillmere station JOB``) writes one record per device into the
job's store: an SQLite file (read here with the standard library's sqlite3)
or a PostgreSQL database (read through psycopg2, Debian's python3-psycopg2,
imported only for it). Nothing here writes to a store, and nothing needs the
session library.

    from quillmere import line

    with line.open_store("widget.db") as store:       # or open_store(postgresql="host=... dbname=line")
        for r in store.records(firmware="3d31813c..."):
            print(r.at, r.serial, r.port, r.result)
"""

import sqlite3
from dataclasses import dataclass
from typing import List, Optional

SCHEMA_VERSION = 1

_COLUMNS = ("id", "at", "station", "job_name", "job_path", "job_sha256", "device_path", "port_path",
            "usb_serial", "revision", "firmware_sha256", "serial_series", "serial_number", "serial_text",
            "serial_source", "result", "failure_kind", "device_state", "duration_s", "error", "exit_code")


class StoreError(Exception):
    """The store cannot be read: missing, not a line's store, or of a later schema."""


@dataclass(frozen=True)
class Record:
    """One device's end, as the station recorded it."""
    id: str
    at: str                 # UTC, ISO 8601 with milliseconds
    station: str
    job_name: str
    job_path: str
    job_sha256: str
    device_path: str
    port: str
    usb_serial: str
    revision: Optional[int]
    firmware_sha256: str
    serial_series: str
    serial_number: Optional[int]
    serial: str             # the value as written ("" without one)
    serial_source: str      # "store", "kept" or ""
    result: str             # "ok", "failed", "cancelled", "not run"
    failure_kind: str
    device_state: str
    duration_s: float
    error: str
    exit_code: int

    @property
    def ok(self) -> bool:
        return self.result == "ok"


class Store:
    """A line's store, open for reading. Use open_store()."""

    def __init__(self, connection, placeholder: str):
        self._db = connection
        self._mark = placeholder
        version = self._one("SELECT max(version) FROM quillmere_schema")
        if version is None or int(version) > SCHEMA_VERSION:
            self.close()
            raise StoreError("the store's schema is version %s; this module reads version %d"
                             % (version, SCHEMA_VERSION))

    def _query(self, sql, params=()):
        cursor = self._db.cursor()
        try:
            cursor.execute(sql.replace("?", self._mark), params)
            return cursor.fetchall()
        finally:
            cursor.close()

    def _one(self, sql, params=()):
        try:
            rows = self._query(sql, params)
        except Exception as e:  # sqlite3.Error, psycopg2.Error
            raise StoreError("not a production line's store: %s" % e) from e
        return rows[0][0] if rows else None

    def records(self, firmware: Optional[str] = None, serial: Optional[str] = None,
                station: Optional[str] = None, result: Optional[str] = None) -> List[Record]:
        """Every record, oldest first; each argument given narrows them down."""
        where, params = [], []
        for column, value in (("firmware_sha256", firmware and firmware.lower()), ("serial_text", serial),
                              ("station", station), ("result", result)):
            if value is not None:
                where.append("%s = ?" % column)
                params.append(value)
        sql = "SELECT %s FROM device_records%s ORDER BY at, id" % (
            ", ".join(_COLUMNS), " WHERE " + " AND ".join(where) if where else "")
        out = []
        for row in self._query(sql, tuple(params)):
            r = list(row)
            r[9] = None if r[9] is None else int(r[9])
            r[12] = None if r[12] is None else int(r[12])
            r[18] = float(r[18])
            r[20] = int(r[20])
            out.append(Record(*r))
        return out

    def numbers(self, series: Optional[str] = None):
        """The numbers given out: (series, number, state, station, record id), in order."""
        sql = "SELECT series, number, state, station, record_id FROM serial_numbers"
        params = ()
        if series is not None:
            sql += " WHERE series = ?"
            params = (series,)
        return [(s, int(n), st, sta, rid) for s, n, st, sta, rid in self._query(sql + " ORDER BY series, number", params)]

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_store(sqlite: Optional[str] = None, postgresql: Optional[str] = None) -> Store:
    """Opens a store for reading: an SQLite file, or a PostgreSQL connection string."""
    if (sqlite is None) == (postgresql is None):
        raise ValueError("give one of sqlite (a file) and postgresql (a connection string)")
    if sqlite is not None:
        try:
            # Read-only: a reader never creates a file or takes a write lock.
            db = sqlite3.connect("file:%s?mode=ro" % sqlite.replace("?", "%3f").replace("#", "%23"), uri=True)
        except sqlite3.Error as e:
            raise StoreError("the SQLite store %s cannot be opened: %s" % (sqlite, e)) from e
        return Store(db, "?")
    try:
        import psycopg2  # Debian: python3-psycopg2
    except ImportError as e:
        raise StoreError("reading a PostgreSQL store needs psycopg2 (Debian: apt install python3-psycopg2)") from e
    try:
        db = psycopg2.connect(postgresql)
        db.set_session(readonly=True, autocommit=True)
    except psycopg2.Error as e:
        raise StoreError("the PostgreSQL store cannot be reached: %s" % e) from e
    return Store(db, "%s")
