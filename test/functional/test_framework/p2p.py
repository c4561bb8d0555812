#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A peer for tests that speaks the encrypted transport to a node, in either role, standard library only.

`P2PPeer.connect(port)` opens a connection (we initiate); `P2PListener.accept()` takes one the node
opened (-connect to our port; we respond). Both run the handshake with chosen garbage and decoy
packets, then exchange application messages in V3 frames. Every step can also be sent on its own
or as raw bytes, so that a test can break the protocol exactly where it wants.

The message codec covers "version", "verack", "ping" and "pong", the handshake's feature messages
("wtxidrelay", "sendaddrv2", "sendtxrcncl", "sendcmpct", "sendheaders"), and "getheaders", "headers"
and "inv"; later suites add their own payloads and send them with `send_message`. Every read has a
deadline.
"""

import os
import socket
import struct
import time

from test_framework import v2_transport as v2

REGTEST_MAGIC = bytes.fromhex("fce71ec7")
MAINNET_MAGIC = bytes.fromhex("fce11ec1")

PROTOCOL_VERSION = 70016
NODE_NETWORK = 0x1
NODE_WITNESS = 0x8
NODE_P2P_V3 = 0x4000
DEFAULT_TIMEOUT = 60.0


class PeerClosed(ConnectionError):
    """The node closed the connection."""


# ---------------------------------------------------------------------------------------------------
# Message codec

def ser_compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def deser_compact_size(data, pos):
    first = data[pos]
    if first < 253:
        return first, pos + 1
    size = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + size], "little"), pos + 1 + size


def ser_version(nonce, services=NODE_WITNESS | NODE_P2P_V3, start_height=0, user_agent=b"/harness:0.1/",
                relay=True, version=PROTOCOL_VERSION, timestamp=None):
    """A "version" payload; the addresses are left zero (they are informational)."""
    timestamp = int(time.time()) if timestamp is None else timestamp
    out = struct.pack("<iQq", version, services, timestamp)
    out += struct.pack("<Q", 0) + bytes(16) + struct.pack(">H", 0)
    out += struct.pack("<Q", services) + bytes(16) + struct.pack(">H", 0)
    out += struct.pack("<Q", nonce) + ser_compact_size(len(user_agent)) + user_agent
    out += struct.pack("<i", start_height) + (b"\x01" if relay else b"\x00")
    return out


def deser_version(payload):
    """The fields a test looks at: version, services, time, nonce, user agent, start height, relay."""
    version, services, timestamp = struct.unpack_from("<iQq", payload, 0)
    pos = 20 + 26 + 26
    nonce, = struct.unpack_from("<Q", payload, pos)
    pos += 8
    length, pos = deser_compact_size(payload, pos)
    user_agent = payload[pos:pos + length]
    pos += length
    start_height, = struct.unpack_from("<i", payload, pos)
    relay = payload[pos + 4] != 0 if len(payload) > pos + 4 else True
    return {"version": version, "services": services, "time": timestamp, "nonce": nonce,
            "user_agent": user_agent.decode("ascii", "replace"), "start_height": start_height, "relay": relay}


def ser_ping(nonce):
    return struct.pack("<Q", nonce)


def deser_nonce(payload):
    return struct.unpack("<Q", payload)[0]


# The handshake's feature messages ("wtxidrelay", "sendaddrv2" and "sendheaders" are empty).
def ser_sendtxrcncl(version, salt):
    return struct.pack("<IQ", version, salt)


def deser_sendtxrcncl(payload):
    version, salt = struct.unpack("<IQ", payload)
    return {"version": version, "salt": salt}


def ser_sendcmpct(high_bandwidth, version):
    return struct.pack("<?Q", high_bandwidth, version)


def deser_sendcmpct(payload):
    high_bandwidth, version = struct.unpack("<?Q", payload)
    return {"high_bandwidth": high_bandwidth, "version": version}


# Headers and announcements. Hashes are the 32 bytes as on the wire (internal byte order).
HEADER_V1_SIZE = 80
HEADER_V2_SIZE = 166
VERSION_V2_BIT = 0x80000000
INV_TX = 1
INV_BLOCK = 2
INV_CMPCT_BLOCK = 4
INV_WTX = 5
INV_WITNESS_FLAG = 1 << 30


def ser_getheaders(locator, stop=bytes(32), version=PROTOCOL_VERSION):
    assert all(len(h) == 32 for h in locator) and len(stop) == 32
    return struct.pack("<I", version) + ser_compact_size(len(locator)) + b"".join(locator) + stop


def deser_getheaders(payload):
    version, = struct.unpack_from("<I", payload, 0)
    count, pos = deser_compact_size(payload, 4)
    locator = [payload[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]
    pos += 32 * count
    stop = payload[pos:pos + 32]
    assert pos + 32 == len(payload), "trailing bytes after the stop hash"
    return {"version": version, "locator": locator, "stop": stop}


def header_size(header_start):
    """166 bytes for a version-2 header (bit 31 of the first word set), else 80."""
    word, = struct.unpack_from("<I", header_start, 0)
    return HEADER_V2_SIZE if word & VERSION_V2_BIT else HEADER_V1_SIZE


def ser_headers(headers, tx_count=0):
    """A "headers" payload of serialized headers, each followed by a transaction count."""
    return ser_compact_size(len(headers)) + b"".join(h + ser_compact_size(tx_count) for h in headers)


def deser_headers(payload):
    count, pos = deser_compact_size(payload, 0)
    headers = []
    for _ in range(count):
        size = header_size(payload[pos:pos + 4])
        headers.append(payload[pos:pos + size])
        _, pos = deser_compact_size(payload, pos + size)
    assert pos == len(payload), "trailing bytes after the headers"
    return headers


def header_prev(header):
    return header[4:36]


def ser_inv(items):
    """items: (type, 32-byte hash) pairs."""
    return ser_compact_size(len(items)) + b"".join(struct.pack("<I", t) + h for t, h in items)


def deser_inv(payload):
    count, pos = deser_compact_size(payload, 0)
    items = [(struct.unpack_from("<I", payload, pos + 36 * i)[0], payload[pos + 36 * i + 4:pos + 36 * (i + 1)])
             for i in range(count)]
    assert pos + 36 * count == len(payload), "trailing bytes after the items"
    return items


# ---------------------------------------------------------------------------------------------------
# The connection

class P2PPeer:
    """One encrypted connection to a node.

    `garbage` is what we send after our key; `decoys` the contents of decoy packets sent before our
    version packet. `rng` (a random.Random) makes keys and nonces reproducible from a fixed seed.
    """

    def __init__(self, sock, initiating, rng, magic=REGTEST_MAGIC, garbage=b"", timeout=DEFAULT_TIMEOUT, cipher=None):
        self.sock = sock
        self.initiating = initiating
        self.rng = rng
        self.magic = magic
        self.garbage = garbage
        self.timeout = timeout
        self.cipher = cipher or v2.TransportCipher(magic, rng)
        self.recv_buffer = b""
        self.their_garbage = None
        self.received = []  # every application message (type, payload) in arrival order
        self.sent = []  # every application message we sent, in order
        self.local_port = sock.getsockname()[1]

    # Opening
    @classmethod
    def connect(cls, port, rng, host="127.0.0.1", magic=REGTEST_MAGIC, **kwargs):
        # Our key is made before the connection opens, so that a node's connect time-out does not
        # count our key generation.
        cipher = v2.TransportCipher(magic, rng)
        sock = socket.create_connection((host, port), timeout=10)
        return cls(sock, True, rng, magic=magic, cipher=cipher, **kwargs)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    @property
    def session_id(self):
        return self.cipher.session_id

    # Raw bytes
    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no data from the node in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("no data from the node in time") from None
        except ConnectionResetError:
            raise PeerClosed("connection reset by the node") from None
        if not chunk:
            raise PeerClosed("the node closed the connection")
        self.recv_buffer += chunk

    def recv_exact(self, n, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.recv_buffer) < n:
            self._fill(deadline)
        out, self.recv_buffer = self.recv_buffer[:n], self.recv_buffer[n:]
        return out

    def wait_closed(self, timeout=None):
        """True once the node has closed the connection (whatever it sent before); False on time-out."""
        deadline = time.monotonic() + (timeout or self.timeout)
        try:
            while True:
                self._fill(deadline)
                self.recv_buffer = b""
        except PeerClosed:
            return True
        except TimeoutError:
            return False

    # Handshake
    def send_key(self, with_garbage=True):
        """Our 64-byte key, then (by default) our garbage."""
        self.send_raw(self.cipher.our_pubkey + (self.garbage if with_garbage else b""))

    def receive_key(self, timeout=None):
        their_key = self.recv_exact(64, timeout)
        self.cipher.initialize(their_key, self.initiating)
        return their_key

    def send_terminator_and_version(self, decoys=(), version_contents=v2.VERSION_PACKET_CONTENTS):
        """Our garbage terminator, the decoy packets and the version packet; the first packet carries
        our garbage as associated data."""
        out = self.cipher.send_terminator
        aad = self.garbage
        for contents in decoys:
            out += self.cipher.encrypt_packet(contents, aad=aad, ignore=True)
            aad = b""
        out += self.cipher.encrypt_packet(version_contents, aad=aad)
        self.send_raw(out)

    def receive_garbage_and_version(self, timeout=None):
        """Reads the node's garbage up to its terminator, then packets up to its version packet;
        returns the number of decoys seen."""
        deadline = time.monotonic() + (timeout or self.timeout)
        limit = v2.MAX_GARBAGE_LEN + v2.GARBAGE_TERMINATOR_LEN
        while True:
            pos = self.recv_buffer.find(self.cipher.recv_terminator)
            if 0 <= pos <= v2.MAX_GARBAGE_LEN:
                self.their_garbage = self.recv_buffer[:pos]
                self.recv_buffer = self.recv_buffer[pos + v2.GARBAGE_TERMINATOR_LEN:]
                break
            if len(self.recv_buffer) >= limit:
                raise AssertionError("the node's garbage has no terminator")
            self._fill(deadline)
        aad = self.their_garbage
        decoys = 0
        while True:
            length = self.cipher.decrypt_length(self.recv_exact(v2.LENGTH_LEN, max(0.01, deadline - time.monotonic())))
            result = self.cipher.decrypt_packet(self.recv_exact(length + 17, max(0.01, deadline - time.monotonic())), aad)
            aad = b""
            if result is None:
                raise AssertionError("the node's packet does not authenticate")
            header, _ = result
            if header & v2.IGNORE_BIT:
                decoys += 1
                continue
            return decoys

    def handshake(self, decoys=(), timeout=None):
        """The whole transport handshake in our role."""
        if self.initiating:
            self.send_key()
            self.receive_key(timeout)
        else:
            self.receive_key(timeout)
            self.send_key()
        self.send_terminator_and_version(decoys)
        self.receive_garbage_and_version(timeout)

    # Frames and messages
    def send_frame(self, contents, ignore=False, more=False, header=None):
        self.send_raw(self.cipher.encrypt_frame(contents, ignore=ignore, more=more, header=header))

    def send_unfinished(self, length, head, prefix=b"", v3=True, aad=b""):
        """The start of a packet (v3 False) or frame announcing `length` bytes of contents: its
        header byte `head`, the contents `prefix` and then zero bytes up to the announced length, and
        all of its tag but the last byte, which never comes. What the node must hold of it is what a
        peer that never finishes can make it hold."""
        if v3:
            start = self.cipher.encrypt_frame(prefix, header=head, length=length)
        else:
            start = self.cipher.encrypt_packet(prefix, aad=aad, header=head, length=length)
        start = start[:len(start) - 16]
        rest = length - len(prefix) + 15
        self.send_raw(start)
        zeros = bytes(1 << 20)
        while rest > 0:
            self.send_raw(zeros[:min(rest, len(zeros))])
            rest -= min(rest, len(zeros))

    def send_message(self, msgtype, payload=b"", decoy_between=False, cuts=None):
        """Sends one message in V3 frames: as the node would cut it, or with the payload cut at the
        given offsets (`cuts`) into smaller frames; `decoy_between` puts a decoy frame with MORE set
        between every two frames."""
        if cuts is None:
            frames = v2.split_message(msgtype, payload)
        else:
            bounds = [0] + list(cuts) + [len(payload)]
            pieces = [payload[a:b] for a, b in zip(bounds, bounds[1:])]
            pieces[0] = v2.encode_message_type(msgtype) + len(payload).to_bytes(8, "little") + pieces[0]
            frames = [(piece, i + 1 < len(pieces)) for i, piece in enumerate(pieces)]
        out = b""
        for i, (contents, more) in enumerate(frames):
            if decoy_between and i > 0:
                out += self.cipher.encrypt_frame(b"decoy", ignore=True, more=True)
            out += self.cipher.encrypt_frame(contents, more=more)
        self.send_raw(out)
        self.sent.append((msgtype, payload))

    def recv_frame(self, timeout=None):
        """(header byte, contents) of the next V3 frame."""
        deadline = time.monotonic() + (timeout or self.timeout)
        length = int.from_bytes(self.cipher.recv_length.crypt(self.recv_exact(v2.V3_LENGTH_LEN, timeout)), "little")
        if length > v2.MAX_FRAME_CONTENTS:
            raise AssertionError(f"the node sent a frame of {length} bytes")
        plain = self.cipher.recv_packet.decrypt(b"", self.recv_exact(length + 17, max(0.01, deadline - time.monotonic())))
        if plain is None:
            raise AssertionError("the node's frame does not authenticate")
        if plain[0] & 0x3F:
            raise AssertionError(f"the node set reserved header bits: {plain[0]:#x}")
        return plain[0], plain[1:]

    def recv_message(self, timeout=None):
        """The next application message (type, payload), reassembled from its frames."""
        deadline = time.monotonic() + (timeout or self.timeout)
        msgtype, total, payload = None, 0, b""
        while True:
            header, contents = self.recv_frame(max(0.01, deadline - time.monotonic()))
            if header & v2.IGNORE_BIT:
                continue
            if msgtype is None:
                decoded = v2.decode_message_type(contents)
                assert decoded is not None, f"invalid first frame from the node: {contents[:16].hex()}"
                msgtype, used = decoded
                total = int.from_bytes(contents[used:used + 8], "little")
                payload = contents[used + 8:]
            else:
                payload += contents
            if not header & v2.MORE_BIT:
                assert len(payload) == total, (msgtype, len(payload), total)
                self.received.append((msgtype, payload))
                return msgtype, payload

    def wait_for_message(self, msgtype, timeout=None, answer_pings=True):
        """Reads messages until one of this type arrives; answers the node's pings meanwhile."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            got, payload = self.recv_message(max(0.01, deadline - time.monotonic()))
            if got == msgtype:
                return payload
            if got == "ping" and answer_pings:
                self.send_message("pong", payload)

    def drain(self, seconds):
        """Reads whatever messages arrive within the given time."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                self.recv_message(max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                return

    # Application handshake and keep-alive
    def version_handshake(self, timeout=None):
        """Sends "version", waits for the node's "version" and "verack", sends "verack"."""
        nonce = self.rng.getrandbits(64) or 1
        self.send_message("version", ser_version(nonce))
        version = deser_version(self.wait_for_message("version", timeout))
        self.wait_for_message("verack", timeout)
        self.send_message("verack")
        return version

    def ping(self, nonce=None, timeout=None):
        nonce = nonce if nonce is not None else (self.rng.getrandbits(64) or 1)
        self.send_message("ping", ser_ping(nonce))
        pong = self.wait_for_message("pong", timeout)
        assert deser_nonce(pong) == nonce, (deser_nonce(pong), nonce)
        return nonce


class P2PListener:
    """A loopback listening socket; the node connects to it (-connect, -addnode) and we respond."""

    def __init__(self, port=0, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def accept(self, rng, timeout=DEFAULT_TIMEOUT, **kwargs):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        return P2PPeer(conn, False, rng, **kwargs)

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------------------------------
# Message capture files

CAPTURE_RECORD_HEAD = 24


def read_capture_file(path):
    """The records of a capture file: a list of (time in microseconds, type, payload)."""
    with open(path, "rb") as f:
        data = f.read()
    records = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < CAPTURE_RECORD_HEAD:
            raise ValueError(f"{path}: truncated record head at byte {pos}")
        timestamp, = struct.unpack_from("<q", data, pos)
        raw_type = data[pos + 8:pos + 20]
        length, = struct.unpack_from("<I", data, pos + 20)
        pos += CAPTURE_RECORD_HEAD
        if len(data) - pos < length:
            raise ValueError(f"{path}: truncated payload at byte {pos}")
        end = raw_type.find(b"\x00")
        name = raw_type if end < 0 else raw_type[:end]
        if end >= 0 and any(raw_type[end:]):
            raise ValueError(f"{path}: message type not padded with zeros at byte {pos - CAPTURE_RECORD_HEAD}")
        records.append((timestamp, name.decode("ascii"), data[pos:pos + length]))
        pos += length
    return records


def capture_dir(netdir, host, port):
    """The directory of one peer's capture files: its address with port, colons made underscores."""
    return os.path.join(netdir, "message_capture", f"{host}:{port}".replace(":", "_"))
