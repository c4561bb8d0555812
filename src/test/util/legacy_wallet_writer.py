#!/usr/bin/env python3
"""Writes legacy B-tree wallet files (the format read by wallet/migrate), from the page tables alone,
with Python's standard library. The tests use it to make fixtures; nothing in the build runs it.

  legacy_wallet_writer.py fixtures OUTDIR     the committed fixture files of the unit tests
  legacy_wallet_writer.py seeds OUTDIR        the small fixtures and hostile variants, as fuzz seeds
  legacy_wallet_writer.py generate OUT N [P]  a file of N records (key 20 bytes, value 100 bytes)
  legacy_wallet_writer.py pairs IN OUT P ORDER a wallet file of the records in IN (one "key value" pair
                                              of hex texts a line), pages of P bytes, ORDER "le" or "be";
                                              items over a quarter page go to overflow chains

As a module: build_wallet(leaves, ...) lays out leaf pages of items under internal pages, with the
outer database (page 0 meta, page 1 root leaf naming "main"), the subdatabase meta page (page 2) and
overflow chains; pairs_to_leaves() packs key/value pairs into leaves.

Layout of a file of page size P (page n at byte n * P), every integer little-endian unless the file
is big-endian, then every 16- and 32-bit field is stored the other way round:
  meta page: lsn file@0 lsn offset@4 page number@8 magic 0x00053162@12 version 9@16 page size@20
             encryption@24 type 9@25 last page@32 flags 0x20@48 root page@88 (512 bytes)
  page header (26 bytes): lsn file@0 lsn offset@4 page number@8 prev@12 next@16 entries@20
             high free offset@22 level@24 type@25; index entries (16 bits) from byte 26
  data record: length(2) type(1: 1, high bit deleted) bytes
  overflow record: unused(2) type(1: 3) unused(1) first page(4) total length(4)
  internal record: length(2) type(1) unused(1) child page(4) record count(4) key bytes
  overflow page: header (level 0, type 7, next page, high free offset = bytes that follow), bytes
The outer root's second record holds the subdatabase meta page number big-endian in either order.
"""
import os
import struct
import sys

MAGIC = 0x00053162
VERSION = 9
META_FLAGS_SUBDB = 0x20
TYPE_INTERNAL, TYPE_LEAF, TYPE_OVERFLOW, TYPE_META = 3, 5, 7, 9
REC_KEYDATA, REC_OVERFLOW = 1, 3
DELETED = 0x80
HEADER_SIZE = 26
META_SIZE = 512


class Item:
    """One record of a leaf page: stored in the page, or (overflow) in a chain of overflow pages."""

    def __init__(self, data, deleted=False, overflow=False, stated_len=None, chunk=None):
        self.data = bytes(data)
        self.deleted = deleted
        self.overflow = overflow
        # An overflow record may state another length than its chain delivers.
        self.stated_len = len(self.data) if stated_len is None else stated_len
        # Bytes per overflow page (default: as many as fit).
        self.chunk = chunk

    def page_bytes(self):
        return 12 if self.overflow else 3 + len(self.data)


class Writer:
    def __init__(self, page_size, big_endian):
        self.p = page_size
        self.e = ">" if big_endian else "<"
        self.pages = {}

    def u16(self, v):
        return struct.pack(self.e + "H", v)

    def u32(self, v):
        return struct.pack(self.e + "I", v)

    def header(self, pgno, entries, hf_offset, level, ptype, nxt=0, prev=0):
        h = self.u32(0) + self.u32(1) + self.u32(pgno) + self.u32(prev) + self.u32(nxt)
        h += self.u16(entries) + self.u16(hf_offset) + bytes([level, ptype])
        assert len(h) == HEADER_SIZE
        return h

    def meta(self, pgno, last_pgno, root):
        m = bytearray(META_SIZE)
        m[0:4] = self.u32(0)
        m[4:8] = self.u32(1)
        m[8:12] = self.u32(pgno)
        m[12:16] = self.u32(MAGIC)
        m[16:20] = self.u32(VERSION)
        m[20:24] = self.u32(self.p)
        m[24] = 0  # no encryption
        m[25] = TYPE_META
        m[32:36] = self.u32(last_pgno)
        m[48:52] = self.u32(META_FLAGS_SUBDB)
        m[52:72] = bytes(range(1, 21))  # file identifier
        m[76:80] = self.u32(2)  # minimum keys per page
        m[88:92] = self.u32(root)
        self.pages[pgno] = bytes(m) + bytes(self.p - META_SIZE)

    def indexed_page(self, pgno, level, ptype, records, packed=False):
        """A leaf or internal page holding the encoded records, placed from the end of the page down
        (or, packed, right after the index in index order)."""
        n = len(records)
        body = bytearray(self.p)
        index = []
        if packed:
            pos = HEADER_SIZE + 2 * n
            for r in records:
                index.append(pos)
                body[pos:pos + len(r)] = r
                pos += len(r)
            assert pos <= self.p, "page overflows"
        else:
            top = self.p
            for r in records:
                top -= len(r)
                index.append(top)
                body[top:top + len(r)] = r
            assert top >= HEADER_SIZE + 2 * n, "page overflows"
        body[0:HEADER_SIZE] = self.header(pgno, n, min(index) if index else self.p, level, ptype)
        for i, off in enumerate(index):
            body[HEADER_SIZE + 2 * i:HEADER_SIZE + 2 * i + 2] = self.u16(off)
        self.pages[pgno] = bytes(body)

    def data_record(self, data, deleted=False):
        return self.u16(len(data)) + bytes([REC_KEYDATA | (DELETED if deleted else 0)]) + bytes(data)

    def overflow_record(self, first_pgno, total_len, deleted=False):
        return self.u16(0) + bytes([REC_OVERFLOW | (DELETED if deleted else 0), 0]) + self.u32(first_pgno) + self.u32(total_len)

    def internal_record(self, child, nrecs, key=b""):
        return self.u16(len(key)) + bytes([REC_KEYDATA, 0]) + self.u32(child) + self.u32(nrecs) + bytes(key)

    def overflow_page(self, pgno, data, nxt):
        assert HEADER_SIZE + len(data) <= self.p
        body = self.header(pgno, 1, len(data), 0, TYPE_OVERFLOW, nxt=nxt) + bytes(data)
        self.pages[pgno] = body + bytes(self.p - len(body))

    def image(self, last_pgno):
        out = bytearray()
        for n in range(last_pgno + 1):
            out += self.pages.get(n, self.header(n, 0, self.p, 1, TYPE_LEAF) + bytes(self.p - HEADER_SIZE))
        return bytes(out)


def pairs_to_leaves(pairs, page_size, overflow_above=None):
    """Packs (key, value) pairs, in order, into leaves of whole pairs; items longer than overflow_above
    (default a quarter page) go to overflow chains."""
    limit = page_size // 4 if overflow_above is None else overflow_above
    leaves, leaf, used = [], [], HEADER_SIZE
    for key, value in pairs:
        items = [Item(key, overflow=len(key) > limit), Item(value, overflow=len(value) > limit)]
        cost = sum(2 + it.page_bytes() for it in items)
        if leaf and used + cost > page_size:
            leaves.append(leaf)
            leaf, used = [], HEADER_SIZE
        leaf += items
        used += cost
    leaves.append(leaf)
    return leaves


def build_wallet(leaves, page_size=4096, big_endian=False, fanout=None, packed=False, extra_pages=0, subdb_name=b"main"):
    """The bytes of a wallet file whose subdatabase (named "main" unless told otherwise) holds these
    leaves, left to right, under as many levels of internal pages as needed (at most fanout children
    each). extra_pages unused pages follow the last one."""
    w = Writer(page_size, big_endian)
    next_pgno = 3
    leaf_pgnos = list(range(next_pgno, next_pgno + len(leaves)))
    next_pgno += len(leaves)

    overflow_jobs = []
    for pgno, items in zip(leaf_pgnos, leaves):
        records = []
        for it in items:
            if it.overflow:
                chunk = it.chunk or (page_size - HEADER_SIZE)
                pieces = [it.data[i:i + chunk] for i in range(0, len(it.data), chunk)]
                first = next_pgno if pieces else 0
                overflow_jobs.append((next_pgno, pieces))
                next_pgno += len(pieces)
                records.append(w.overflow_record(first, it.stated_len, it.deleted))
            else:
                records.append(w.data_record(it.data, it.deleted))
        w.indexed_page(pgno, 1, TYPE_LEAF, records, packed)
    for first, pieces in overflow_jobs:
        for i, piece in enumerate(pieces):
            nxt = first + i + 1 if i + 1 < len(pieces) else 0
            w.overflow_page(first + i, piece, nxt)

    # Internal levels until one root remains.
    level, children = 1, [(p, len(items)) for p, items in zip(leaf_pgnos, leaves)]
    per_page = fanout or max(2, (page_size - HEADER_SIZE) // 16)
    while len(children) > 1:
        level += 1
        parents = []
        for i in range(0, len(children), per_page):
            group = children[i:i + per_page]
            pgno = next_pgno
            next_pgno += 1
            w.indexed_page(pgno, level, TYPE_INTERNAL, [w.internal_record(c, n) for c, n in group])
            parents.append((pgno, sum(n for _, n in group)))
        children = parents
    root = children[0][0]

    last = next_pgno - 1 + extra_pages
    w.meta(0, last, 1)
    w.indexed_page(1, 1, TYPE_LEAF, [w.data_record(subdb_name), w.data_record(struct.pack(">I", 2))])
    w.meta(2, last, root)
    return w.image(last)


def pairs_file(pairs, page_size=4096, big_endian=False, **kw):
    return build_wallet(pairs_to_leaves(pairs, page_size), page_size, big_endian, **kw)


def page_fixture():
    """Pages for the page parsers, not a wallet: 0 meta (little-endian), 1 leaf whose one record
    starts right after its index (byte 28), 2 overflow page, 3 internal page at level 2, 4 leaf of a
    deleted data record, a deleted overflow record and an empty item, 5 the meta page big-endian,
    6 the same leaf as page 4 big-endian."""
    p = 512
    le, be = Writer(p, False), Writer(p, True)
    le.meta(0, 6, 1)
    le.indexed_page(1, 1, TYPE_LEAF, [le.data_record(b"packed")], packed=True)
    le.overflow_page(2, b"overflow bytes", 0)
    le.indexed_page(3, 2, TYPE_INTERNAL, [le.internal_record(1, 1), le.internal_record(4, 3, b"key")])
    for w, pgno in ((le, 4), (be, 6)):
        w.indexed_page(pgno, 1, TYPE_LEAF, [w.data_record(b"gone", deleted=True), w.overflow_record(2, 14, deleted=True),
                                            w.data_record(b"")])
    be.meta(5, 6, 1)
    out = bytearray(le.image(6))
    out[5 * p:6 * p] = be.pages[5]
    out[6 * p:7 * p] = be.pages[6]
    return bytes(out)


VALUE_SOURCE = bytes(range(256)) * 2


def wallet_pairs(n):
    """n records shaped like wallet records: a type name, then a counter; values of 100 bytes."""
    kinds = [b"\x03key", b"\x04name", b"\x07keymeta", b"\x02tx"]
    pairs = []
    for i in range(n):
        key = kinds[i % len(kinds)] + struct.pack(">Q", i) + bytes(8)
        start = (i * 7) % 256
        pairs.append((key[:20], VALUE_SOURCE[start:start + 100]))
    return sorted(pairs)


def fixtures():
    simple = [
        (b"\x07version", struct.pack("<I", 169900)),
        (b"\x03key" + bytes(range(33)), b"\x01" * 40),
        (b"\x04name" + b"bcrt1qexample", b""),
        (b"\x05minversion", struct.pack("<I", 159900)),
        (b"\x02tx" + bytes(32), bytes(range(256)) * 3),  # 768 bytes: an overflow chain
    ]
    simple.sort()
    leaves = pairs_to_leaves(simple, 4096, overflow_above=600)
    files = {
        "simple_le.dat": build_wallet(leaves, 4096, False),
        "simple_be.dat": build_wallet(leaves, 4096, True),
        "empty.dat": build_wallet([[]], 512),
        "pages.dat": page_fixture(),
        # Key A deleted: value A becomes a key for key B, and value B is left without a value.
        "deleted_pairing.dat": build_wallet([[Item(b"keyA", deleted=True), Item(b"valA"), Item(b"keyB"), Item(b"valB")]], 512),
        # One key in two leaves; the right leaf is read first, so its value stays.
        "duplicate_key.dat": build_wallet([[Item(b"a"), Item(b"1"), Item(b"dup"), Item(b"left")],
                                           [Item(b"dup"), Item(b"right"), Item(b"z"), Item(b"26")]], 512),
        # One key twice in one leaf: the first pair in index order stays.
        "duplicate_in_page.dat": build_wallet([[Item(b"k"), Item(b"first"), Item(b"k"), Item(b"second")]], 512),
        # Overflow chains of 3 pages (200 bytes each) delivering 600 bytes.
        "overflow_exact.dat": build_wallet([[Item(b"k"), Item(bytes(range(200)) * 3, overflow=True, chunk=200)]], 512),
        "overflow_short.dat": build_wallet([[Item(b"k"), Item(bytes(range(200)) * 3, overflow=True, chunk=200, stated_len=700)]], 512),
        "overflow_long.dat": build_wallet([[Item(b"k"), Item(bytes(range(200)) * 3, overflow=True, chunk=200, stated_len=500)]], 512),
        # Three levels: leaves under internal pages of at most four children under a root.
        "many.dat": build_wallet(pairs_to_leaves(wallet_pairs(300), 512), 512, fanout=4),
        "name_mainx.dat": build_wallet([[Item(b"k"), Item(b"v")]], 512, subdb_name=b"mainx"),
        # Two unused pages after the tree.
        "spare_pages.dat": build_wallet(leaves, 4096, False, extra_pages=2),
    }
    return files


def patched(data, patches):
    """data with (offset, bytes) patches applied."""
    out = bytearray(data)
    for offset, new in patches:
        out[offset:offset + len(new)] = new
    return bytes(out)


def seeds():
    """The fixtures small enough for fuzzing, and hostile variants patched at fixed offsets."""
    f = fixtures()
    le16 = lambda v: struct.pack("<H", v)
    le32 = lambda v: struct.pack("<I", v)
    out = {name: data for name, data in f.items() if len(data) <= 4096 and name != "pages.dat"}
    # overflow_exact.dat: chain 4 -> 5 -> 6, turned into a loop whose pages add no bytes.
    out["hostile_overflow_loop.dat"] = patched(f["overflow_exact.dat"], [(6 * 512 + 16, le32(4)), (4 * 512 + 22, le16(0)),
                                                                         (5 * 512 + 22, le16(0)), (6 * 512 + 22, le16(0))])
    # duplicate_key.dat: root page 5 holds leaves 3 and 4 (child numbers at bytes 3064 and 3052).
    out["hostile_shared_child.dat"] = patched(f["duplicate_key.dat"], [(3052, le32(3))])
    out["hostile_child_beyond.dat"] = patched(f["duplicate_key.dat"], [(3052, le32(0x7FFFFFFF))])
    # deleted_pairing.dat: leaf page 3 (entry count at byte 1556, first record at 1536 + 505).
    out["hostile_huge_page.dat"] = patched(f["deleted_pairing.dat"], [(1556, le16(0xFFFF)), (1536 + 505, le16(0xFFFF))])
    return out


def write_all(outdir, files):
    os.makedirs(outdir, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


def main(argv):
    if len(argv) >= 3 and argv[1] == "fixtures":
        write_all(argv[2], fixtures())
        return 0
    if len(argv) >= 3 and argv[1] == "seeds":
        write_all(argv[2], seeds())
        return 0
    if len(argv) >= 4 and argv[1] == "generate":
        page_size = int(argv[4]) if len(argv) >= 5 else 4096
        with open(argv[2], "wb") as f:
            f.write(pairs_file(wallet_pairs(int(argv[3])), page_size))
        return 0
    if len(argv) >= 6 and argv[1] == "pairs":
        with open(argv[2]) as f:
            pairs = sorted((bytes.fromhex(k), bytes.fromhex(v)) for k, v in (line.split() for line in f if line.strip()))
        with open(argv[3], "wb") as f:
            f.write(pairs_file(pairs, int(argv[4]), argv[5] == "be"))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
