#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Reads and rewrites the LevelDB databases of a stopped node (the block index, the chain state, the
index databases), so that a test can give a record a value whose checksums are all valid: the
damage a flipped byte cannot make.

    from test_framework.leveldb import NodeDatabase
    db = NodeDatabase(os.path.join(node.netdir, "blocks", "index"))
    value = db.get(b"b" + bytes.fromhex(block_hash)[::-1])
    db.put(key, new_value)        # appended to the database's log; the node replays it at start

Values are those the node serialized: the database's obfuscation key (its record "\\x0e\\x00obfuscate_key")
is applied on the way in and out. Only databases written without compression are read, as the node's
are. The database must not be open in a running node.
"""

import os
import struct

BLOCK_SIZE = 32768  # the log's block: a record never straddles one without a fragment header
LOG_HEADER_SIZE = 7  # checksum (4), length (2), type (1)
FULL, FIRST, MIDDLE, LAST = 1, 2, 3, 4
TYPE_DELETION, TYPE_VALUE = 0, 1
TABLE_MAGIC = 0xDB4775248B80FB57
OBFUSCATION_RECORD_KEY = b"\x0e\x00obfuscate_key"


def _crc32c_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC_TABLE = _crc32c_table()


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc = _CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def masked_crc(data):
    """The form LevelDB stores: a checksum of data that holds checksums is rotated and offset."""
    crc = crc32c(data)
    return ((((crc >> 15) | (crc << 17)) & 0xFFFFFFFF) + 0xA282EAD8) & 0xFFFFFFFF


def read_varint(data, pos):
    """LevelDB's little-endian base-128 integer at pos: (value, position after it)."""
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def ser_varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _read_slice(data, pos):
    length, pos = read_varint(data, pos)
    return data[pos:pos + length], pos + length


def read_log_records(path):
    """The payloads of a log-format file (a write-ahead log or the manifest), in order. A fragment
    whose checksum fails ends the reading, as a write cut short does."""
    with open(path, "rb") as f:
        data = f.read()
    records, pending, pos = [], None, 0
    while pos + LOG_HEADER_SIZE <= len(data):
        left_in_block = BLOCK_SIZE - pos % BLOCK_SIZE
        if left_in_block < LOG_HEADER_SIZE:
            pos += left_in_block
            continue
        crc, length, kind = struct.unpack_from("<IHB", data, pos)
        if kind == 0 and length == 0:
            # Zero padding: a writer that preallocated, or the end of what was written.
            pos += left_in_block
            continue
        fragment = data[pos + LOG_HEADER_SIZE:pos + LOG_HEADER_SIZE + length]
        if len(fragment) != length or masked_crc(bytes([kind]) + fragment) != crc:
            break
        pos += LOG_HEADER_SIZE + length
        if kind == FULL:
            records.append(fragment)
        elif kind == FIRST:
            pending = fragment
        elif kind == MIDDLE and pending is not None:
            pending += fragment
        elif kind == LAST and pending is not None:
            records.append(pending + fragment)
            pending = None
    return records


def log_fragments(payload, file_size):
    """The bytes that append payload as one record to a log file of file_size bytes."""
    out = bytearray()
    pos, first = file_size, True
    while True:
        left_in_block = BLOCK_SIZE - pos % BLOCK_SIZE
        if left_in_block < LOG_HEADER_SIZE:
            out += b"\x00" * left_in_block
            pos += left_in_block
            continue
        room = left_in_block - LOG_HEADER_SIZE
        fragment, payload = payload[:room], payload[room:]
        last = not payload
        kind = FULL if first and last else FIRST if first else LAST if last else MIDDLE
        out += struct.pack("<IHB", masked_crc(bytes([kind]) + fragment), len(fragment), kind) + fragment
        pos += LOG_HEADER_SIZE + len(fragment)
        first = False
        if last:
            return bytes(out)


def parse_batch(payload):
    """A write batch: (sequence of its first entry, [(key, value or None for a deletion)])."""
    sequence, count = struct.unpack_from("<QI", payload, 0)
    pos, entries = 12, []
    for _ in range(count):
        kind = payload[pos]
        pos += 1
        key, pos = _read_slice(payload, pos)
        if kind == TYPE_VALUE:
            value, pos = _read_slice(payload, pos)
            entries.append((key, value))
        elif kind == TYPE_DELETION:
            entries.append((key, None))
        else:
            raise ValueError(f"unknown batch entry type {kind}")
    return sequence, entries


def ser_batch(sequence, entries):
    out = bytearray(struct.pack("<QI", sequence, len(entries)))
    for key, value in entries:
        if value is None:
            out += bytes([TYPE_DELETION]) + ser_varint(len(key)) + key
        else:
            out += bytes([TYPE_VALUE]) + ser_varint(len(key)) + key + ser_varint(len(value)) + value
    return bytes(out)


def _read_block(data, offset, size):
    contents, kind = data[offset:offset + size], data[offset + size]
    crc = struct.unpack_from("<I", data, offset + size + 1)[0]
    if masked_crc(contents + bytes([kind])) != crc:
        raise ValueError(f"block at {offset} fails its checksum")
    if kind != 0:
        raise ValueError("compressed table blocks are not read here")
    return contents


def _block_entries(block):
    """The (key, value) entries of a table block, their shared key prefixes undone."""
    restarts = struct.unpack_from("<I", block, len(block) - 4)[0]
    end = len(block) - 4 - 4 * restarts
    pos, key, entries = 0, b"", []
    while pos < end:
        shared, pos = read_varint(block, pos)
        unshared, pos = read_varint(block, pos)
        value_length, pos = read_varint(block, pos)
        key = key[:shared] + block[pos:pos + unshared]
        pos += unshared
        entries.append((key, block[pos:pos + value_length]))
        pos += value_length
    return entries


def read_table(path):
    """Every (internal key, value) of a table file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    footer = data[-48:]
    if struct.unpack_from("<Q", footer, 40)[0] != TABLE_MAGIC:
        raise ValueError(f"{path} is not a table file")
    _, pos = read_varint(footer, 0)
    _, pos = read_varint(footer, pos)
    index_offset, pos = read_varint(footer, pos)
    index_size, _ = read_varint(footer, pos)
    entries = []
    for _, handle in _block_entries(_read_block(data, index_offset, index_size)):
        offset, pos = read_varint(handle, 0)
        size, _ = read_varint(handle, pos)
        entries += _block_entries(_read_block(data, offset, size))
    return entries


def read_manifest(path):
    """The live table files, the lowest live log number and the last sequence of a manifest."""
    tables, log_number, prev_log_number, last_sequence = set(), 0, 0, 0
    for edit in read_log_records(path):
        pos = 0
        while pos < len(edit):
            tag, pos = read_varint(edit, pos)
            if tag == 1:  # comparator
                _, pos = _read_slice(edit, pos)
            elif tag == 2:
                log_number, pos = read_varint(edit, pos)
            elif tag == 3:  # next file number
                _, pos = read_varint(edit, pos)
            elif tag == 4:
                last_sequence, pos = read_varint(edit, pos)
            elif tag == 5:  # compaction pointer
                _, pos = read_varint(edit, pos)
                _, pos = _read_slice(edit, pos)
            elif tag == 6:
                level, pos = read_varint(edit, pos)
                number, pos = read_varint(edit, pos)
                tables.discard((level, number))
            elif tag == 7:
                level, pos = read_varint(edit, pos)
                number, pos = read_varint(edit, pos)
                _, pos = read_varint(edit, pos)
                _, pos = _read_slice(edit, pos)
                _, pos = _read_slice(edit, pos)
                tables.add((level, number))
            elif tag == 9:
                prev_log_number, pos = read_varint(edit, pos)
            else:
                raise ValueError(f"unknown manifest tag {tag}")
    return {number for _, number in tables}, log_number, prev_log_number, last_sequence


class LevelDB:
    """The raw keys and values of a closed database, as LevelDB would show them on opening it."""

    def __init__(self, path):
        self.path = path
        with open(os.path.join(path, "CURRENT"), encoding="ascii") as f:
            manifest = f.read().strip()
        tables, log_number, prev_log_number, self.last_sequence = read_manifest(os.path.join(path, manifest))
        latest = {}  # user key -> (sequence, value or None)

        def take(key, sequence, value):
            if key not in latest or latest[key][0] < sequence:
                latest[key] = (sequence, value)
            self.last_sequence = max(self.last_sequence, sequence)

        for number in tables:
            name = next((f"{number:06d}.{ext}" for ext in ("ldb", "sst") if os.path.exists(os.path.join(path, f"{number:06d}.{ext}"))), None)
            if name is None:
                raise ValueError(f"table {number} of {path} is missing")
            for internal_key, value in read_table(os.path.join(path, name)):
                tag = struct.unpack_from("<Q", internal_key, len(internal_key) - 8)[0]
                take(internal_key[:-8], tag >> 8, value if tag & 0xFF == TYPE_VALUE else None)
        self.logs = sorted(int(name[:-4]) for name in os.listdir(path) if name.endswith(".log") and name[:-4].isdigit()
                           and (int(name[:-4]) >= log_number or int(name[:-4]) == prev_log_number))
        for number in self.logs:
            for payload in read_log_records(self._log_path(number)):
                sequence, entries = parse_batch(payload)
                for offset, (key, value) in enumerate(entries):
                    take(key, sequence + offset, value)
        self._values = {key: value for key, (_, value) in latest.items() if value is not None}

    def _log_path(self, number):
        return os.path.join(self.path, f"{number:06d}.log")

    def get(self, key):
        return self._values.get(key)

    def items(self, prefix=b""):
        return sorted((key, value) for key, value in self._values.items() if key.startswith(prefix))

    def write(self, entries):
        """Appends one batch of (key, value or None to delete) to the newest log: the next opening
        replays it over everything older."""
        if not self.logs:
            raise ValueError(f"{self.path} has no log to append to")
        path = self._log_path(self.logs[-1])
        payload = ser_batch(self.last_sequence + 1, entries)
        with open(path, "r+b") as f:
            f.seek(0, os.SEEK_END)
            f.write(log_fragments(payload, f.tell()))
        self.last_sequence += len(entries)
        for key, value in entries:
            if value is None:
                self._values.pop(key, None)
            else:
                self._values[key] = value


class NodeDatabase:
    """One of the node's databases, its values in the clear (the obfuscation key applied)."""

    def __init__(self, path):
        self.db = LevelDB(path)
        record = self.db.get(OBFUSCATION_RECORD_KEY)
        # The record holds a length byte (8) and the key, stored in the clear.
        self.key = record[1:9] if record is not None else bytes(8)

    def _xor(self, value):
        return bytes(byte ^ self.key[i % 8] for i, byte in enumerate(value))

    def get(self, key):
        value = self.db.get(key)
        return None if value is None else self._xor(value)

    def items(self, prefix=b""):
        return [(key, self._xor(value)) for key, value in self.db.items(prefix) if key != OBFUSCATION_RECORD_KEY]

    def put(self, key, value):
        self.db.write([(key, self._xor(value))])

    def delete(self, key):
        self.db.write([(key, None)])


def read_node_varint(data, pos):
    """The node's own VARINT (most significant group first, each continued group offset by one):
    (value, position after it)."""
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, pos
        value += 1


def ser_node_varint(value):
    out = [value & 0x7F]
    while value > 0x7F:
        value = (value >> 7) - 1
        out.append((value & 0x7F) | 0x80)
    return bytes(reversed(out))


BLOCK_HAVE_DATA, BLOCK_HAVE_UNDO = 8, 16


class BlockIndexRecord:
    """A block index entry as the block index database stores it under b"b" + the block's hash:
    its leading VARINT fields decoded, the rest (flex cap record, work scale, header) kept as it is."""

    def __init__(self, value):
        pos = 0
        self.marker, pos = read_node_varint(value, pos)
        self.height, pos = read_node_varint(value, pos)
        self.status, pos = read_node_varint(value, pos)
        self.tx, pos = read_node_varint(value, pos)
        self.file = self.data_pos = self.undo_pos = None
        if self.status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO):
            self.file, pos = read_node_varint(value, pos)
        if self.status & BLOCK_HAVE_DATA:
            self.data_pos, pos = read_node_varint(value, pos)
        if self.status & BLOCK_HAVE_UNDO:
            self.undo_pos, pos = read_node_varint(value, pos)
        self.rest = value[pos:]

    def serialize(self):
        out = b"".join(ser_node_varint(v) for v in (self.marker, self.height, self.status, self.tx))
        if self.status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO):
            out += ser_node_varint(self.file)
        if self.status & BLOCK_HAVE_DATA:
            out += ser_node_varint(self.data_pos)
        if self.status & BLOCK_HAVE_UNDO:
            out += ser_node_varint(self.undo_pos)
        return out + self.rest


def block_index_key(block_hash):
    """The block index database's key of a block given by its hex hash."""
    return b"b" + bytes.fromhex(block_hash)[::-1]


def block_index_path(node):
    return os.path.join(node.netdir, "blocks", "index")
