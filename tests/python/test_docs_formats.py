"""The format pages in docs/ against the files the module writes.

Each file of the example store of docs/make_examples.py is decoded here by
the layouts the pages give (written independently of the engine's code), so
a page that misstates a field, an order or a checksum fails; and the dumps
committed in docs/examples must be what the current code writes."""
import os
import struct
import subprocess
import sys
import zlib

import pytest

import tarnwick

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Reader:
    def __init__(self, data: bytes):
        self.data, self.pos = data, 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "read past the end"
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        return self.take(self.u64()).decode("utf-8")

    def optional(self, read):
        tag = self.u8()
        assert tag in (0, 1)
        return read() if tag else None

    def list(self, read):
        return [read() for _ in range(self.u64())]

    def map(self, key, value):
        return dict((key(), value()) for _ in range(self.u64()))

    def bitmap(self):
        return self.take(self.u64())  # Roaring portable bytes, kept opaque

    def done(self):
        return self.pos == len(self.data)


def fnv1a64(text: str) -> int:
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def read(store, name):
    with open(os.path.join(store, name), "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The example store of the pages: a1 added, b2 added and deleted; the
    log captured before the checkpoint."""
    store = str(tmp_path_factory.mktemp("docs") / "store")
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    h.add("a1", "Hello world", title="Greeting", metadata='{"lang":"en"}')
    h.add("b2", "Bonjour le monde")
    h.delete("b2")
    wal = read(store, "wal.bin")
    h.persist()
    del h
    return store, wal


def test_wal_records(example):
    _, wal = example
    r = Reader(wal)
    entries = []
    while not r.done():
        assert r.take(4) == b"TWR2"
        length, crc = r.u32(), r.u32()
        payload = r.take(length)
        assert zlib.crc32(payload) == crc
        p = Reader(payload)
        variant = p.u32()
        if variant == 0:
            entries.append(("Add", p.string(), p.string(), p.optional(p.string), p.string(),
                            p.optional(lambda: p.list(p.string))))
        elif variant == 1:
            entries.append(("Delete", p.string()))
        elif variant == 2:
            entries.append(("Commit",))
        else:
            assert variant == 3
            entries.append(("LogStart", p.take(16)))
        assert p.done()
    # The store had no store.id yet when its log began: the identity is zeros.
    assert entries == [("LogStart", bytes(16)),
                       ("Add", "a1", "Hello world", "Greeting", '{"lang":"en"}', None),
                       ("Commit",),
                       ("Add", "b2", "Bonjour le monde", None, "{}", None),
                       ("Commit",),
                       ("Delete", "b2"),
                       ("Commit",)]


def blob_records(data, used):
    r, out = Reader(data[:used]), []
    while not r.done():
        start = r.pos
        out.append((start, r.take(r.u32()).decode()))
    return out


def test_document_files(example):
    store, _ = example
    expected = {"docs.bin": ["Hello world", "Bonjour le monde"], "ids.bin": ["a1", "b2"],
                "titles.bin": ["Greeting", ""], "metadata.bin": ['{"lang":"en"}', "{}"]}
    tables = {"ids.bin": "ids_offsets.bin", "titles.bin": "titles_offsets.bin",
              "metadata.bin": "meta_offsets.bin"}
    for blob, texts in expected.items():
        used = sum(4 + len(t.encode()) for t in texts)
        data = read(store, blob)
        assert not any(data[used:]), blob  # the reserve past the used length is zero
        records = blob_records(data, used)
        assert [t for _, t in records] == texts
        if blob in tables:
            table = read(store, tables[blob])
            assert len(table) % 8 == 0 and len(table) // 8 >= 100000
            slots = struct.unpack("<3Q", table[:24])
            assert list(slots[:2]) == [off for off, _ in records] and slots[2] == 0


def test_snapshot_fields(example):
    store, _ = example
    r = Reader(read(store, "snapshot.bin"))
    body = r.map(r.string, r.bitmap)
    title = r.map(r.string, r.bitmap)
    fields = r.map(r.string, lambda: r.map(r.string, r.bitmap))
    numeric = r.map(r.string, lambda: (r.list(r.bitmap), r.bitmap(), r.u64(), r.u64(), r.u8()))
    r.bitmap(), r.bitmap()  # valid, deleted
    ext_to_int = r.map(r.u64, r.u32)
    doc_offsets = r.list(r.u64)
    lengths = [r.u64() for _ in range(4)]
    doc_lens = r.list(r.u32)
    body_tfs = r.map(r.string, lambda: r.list(r.u16))
    title_tfs = r.map(r.string, lambda: r.list(r.u16))
    unindexed = r.map(r.string, r.bitmap)
    meta_key_format = r.u32()
    assert r.done()
    assert sorted(body) == ["bonjour", "hello", "le", "monde", "world"]
    assert list(body) == sorted(body)  # maps are written in key order
    assert list(title) == ["greeting"] and list(fields) == ["lang"] and numeric == {}
    # The deleted b2 left ext_to_int; a1 is internal id 0 under its FNV-1a hash.
    assert ext_to_int == {fnv1a64("a1"): 0}
    assert doc_offsets == [0, 15] and lengths == [35, 12, 16, 23]
    assert doc_lens == [3, 3]
    assert body_tfs["hello"] == [1] and title_tfs == {"greeting": [1]}
    assert unindexed == {} and meta_key_format == 1


def test_integrity_and_witness(example):
    store, _ = example
    snapshot = read(store, "snapshot.bin")
    data = read(store, "integrity.bin")
    assert data[:8] == b"TWINTEG1"
    length, crc = struct.unpack("<II", data[8:16])
    payload = data[16:]
    assert len(payload) == length and zlib.crc32(payload) == crc
    r = Reader(payload)
    assert r.u32() == 1
    assert (r.u64(), r.u32()) == (len(snapshot), zlib.crc32(snapshot))
    files = r.list(lambda: (r.string(), r.u64(), r.u32()))
    assert r.done()
    assert [f[0] for f in files] == ["docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin",
                                     "titles_offsets.bin", "metadata.bin", "meta_offsets.bin"]
    for name, n, file_crc in files:
        content = read(store, name)
        assert zlib.crc32(content[:n]) == file_crc, name
        if name.endswith("_offsets.bin"):
            assert n == len(content)
    assert dict((f[0], f[1]) for f in files)["docs.bin"] == 35

    sid = read(store, "store.id")
    assert len(sid) == 28 and sid[:8] == b"TWSTORE1"
    assert struct.unpack("<I", sid[24:])[0] == zlib.crc32(sid[:24])
    w = read(store, "snapshot.witness")
    assert len(w) == 40 and w[:8] == b"TWSNAPW1" and w[8:24] == sid[8:24]
    assert struct.unpack("<QII", w[24:]) == (len(snapshot), zlib.crc32(snapshot),
                                              zlib.crc32(w[:36]))
    # The lock file: the clear marker, then the commit record of three
    # writes and one checkpoint (which began a new generation and left the
    # log as long as it now is).
    lock = read(store, ".proc_lock")
    assert len(lock) == 32 and lock[:8] == bytes(8)
    assert struct.unpack("<QQQ", lock[8:]) == (4, len(read(store, "wal.bin")), 1)


def test_committed_dumps_are_current():
    r = subprocess.run([sys.executable, os.path.join(ROOT, "docs", "make_examples.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
