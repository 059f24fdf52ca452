"""An encoding of the store's log records written independently of the
engine, and small helpers shared by the log tests."""
import os
import struct
import zlib

import tarnwick


def open_store(path, **kw):
    """A handle that syncs every write, unless told otherwise."""
    kw.setdefault("wal_sync_interval_ms", 0)
    return tarnwick.Tarnwick(path, **kw)


def wal_path(store_path):
    return os.path.join(store_path, "wal.bin")


def wal_bytes(store_path):
    with open(wal_path(store_path), "rb") as f:
        return f.read()


def enc_str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def enc_opt(value, enc):
    return b"\x00" if value is None else b"\x01" + enc(value)


def enc_add(id, content, title=None, metadata="{}", skip_index=None):
    return (
        struct.pack("<I", 0)
        + enc_str(id)
        + enc_str(content)
        + enc_opt(title, enc_str)
        + enc_str(metadata)
        + enc_opt(skip_index, lambda xs: struct.pack("<Q", len(xs)) + b"".join(map(enc_str, xs)))
    )


def enc_delete(id):
    return struct.pack("<I", 1) + enc_str(id)


def record(payload):
    """A framed record: magic, payload length, CRC-32 of the payload, payload."""
    return b"TWR2" + struct.pack("<II", len(payload), zlib.crc32(payload)) + payload


def enc_commit():
    """The payload that ends a group of changes."""
    return struct.pack("<I", 2)


def enc_log_start(store_id=bytes(16)):
    """The payload that opens a grouped log: the store's 16-byte identity."""
    assert len(store_id) == 16
    return struct.pack("<I", 3) + store_id


def store_identity(store_path):
    """The identity in store.id, or 16 zero bytes when the store has none."""
    try:
        with open(os.path.join(store_path, "store.id"), "rb") as f:
            return f.read()[8:24]
    except FileNotFoundError:
        return bytes(16)


def group(*payloads):
    """The records of one committed write group."""
    return b"".join(record(p) for p in payloads) + record(enc_commit())


LOG_START_BYTES = 32
COMMIT_BYTES = 16
