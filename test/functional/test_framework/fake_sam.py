#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A fake I2P SAM 3.1 bridge for tests, standard library only.

It speaks the part of the protocol the node relies on: HELLO, DEST GENERATE, SESSION CREATE (with a
stored key or DESTINATION=TRANSIENT), NAMING LOOKUP, STREAM CONNECT (the stream then echoes what it
receives) and STREAM ACCEPT (the stream then receives a peer's destination line).

Run as a child:  fake_sam.py (--tcp | --unix PATH) --log FILE
It prints "READY <host:port or unix:PATH>" on standard output, then reads one JSON command a line on
standard input and answers each with "OK" once it is in force; it exits when standard input closes.

Commands:
  {"cmd": "override", "match": PREFIX, "reply": LINE or null, "times": N,
   "close": BOOL, "drop_control": BOOL, "skip": K}
      the next N requests starting with PREFIX get LINE instead of the normal answer (none when
      null); drop_control first closes every session's control connection; close ends the connection
      after the reply. With skip, the first K such requests that reach this override pass it by
      (overrides are tried in the order given, so a skip counts what earlier ones left).
  {"cmd": "accept", "mode": "peer" | "hold" | "gated", "delay": SECONDS}
      what an accepted stream receives: the peer's destination after the delay, or nothing; gated:
      the peer's destination once the bridge is released (below), then after the delay.
  {"cmd": "release"}
      lets gated accepted streams go on, those waiting and all later ones.
  {"cmd": "accept_line", "line": LINE}
      the next accepted stream receives LINE instead (queued, one per accept).
  {"cmd": "drop_control"}
      closes every session's control connection.

The log file gets one line per event, flushed at once:
  PEER <b32 name>           the destination NAMING LOOKUP answers and accepted streams receive
  CONN <n>                  connection n opened
  REQ <n> <line>            a request line
  GENERATED <i2p base64>    a private key made for DEST GENERATE or a transient session
  SESSION <id> <b32 name>   a session created, with its address
  SESSION_CLOSED <id>       its control connection closed
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import socketserver
import sys
import threading
import time

I2P_SWAP = str.maketrans("+/-~", "-~+/")


def i2p_b64encode(data):
    return base64.b64encode(data).decode().translate(I2P_SWAP)


def i2p_b64decode(text):
    return base64.b64decode(text.translate(I2P_SWAP), validate=True)


def destination_of(key):
    """The destination at the front of a private key: 387 bytes plus the certificate's length."""
    if len(key) < 387:
        return None
    length = 387 + int.from_bytes(key[385:387], "big")
    return key[:length] if len(key) >= length else None


def b32_name(dest):
    return base64.b32encode(hashlib.sha256(dest).digest()).decode().lower().rstrip("=") + ".b32.i2p"


def new_private_key():
    """384 key bytes, a key certificate (type 5, length 4: signing type 7, crypto type 0), then the
    private key material."""
    dest = os.urandom(384) + bytes([5, 0, 4, 0, 7, 0, 0])
    return dest + os.urandom(256 + 32)


class Bridge:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8")
        self.overrides = []
        self.sessions = {}  # id -> control socket
        self.accept_mode = "peer"
        self.accept_delay = 0.0
        self.accept_lines = []
        self.released = threading.Event()
        self.next_conn = 0
        self.peer_dest = bytes((i * 7 + 3) % 256 for i in range(384)) + bytes([5, 0, 4, 0, 7, 0, 0])
        self.log("PEER " + b32_name(self.peer_dest))

    def log(self, text):
        with self.lock:
            self.log_file.write(text + "\n")
            self.log_file.flush()

    def take_override(self, line):
        with self.lock:
            for o in self.overrides:
                if o["times"] > 0 and line.startswith(o["match"]):
                    if o["skip"] > 0:
                        o["skip"] -= 1
                        continue
                    o["times"] -= 1
                    return dict(o)
        return None

    def drop_control(self):
        with self.lock:
            controls = list(self.sessions.values())
        for sock in controls:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def command(self, cmd):
        kind = cmd["cmd"]
        if kind == "override":
            with self.lock:
                self.overrides.append({"match": cmd["match"], "reply": cmd.get("reply"),
                                       "times": cmd.get("times", 1), "close": cmd.get("close", False),
                                       "drop_control": cmd.get("drop_control", False),
                                       "skip": cmd.get("skip", 0)})
        elif kind == "accept":
            with self.lock:
                self.accept_mode = cmd["mode"]
                self.accept_delay = cmd.get("delay", 0.0)
        elif kind == "accept_line":
            with self.lock:
                self.accept_lines.append(cmd["line"])
        elif kind == "release":
            self.released.set()
        elif kind == "drop_control":
            self.drop_control()
        else:
            raise ValueError("unknown command " + kind)


def words(line):
    fields = {}
    for word in line.split(" "):
        key, eq, value = word.partition("=")
        fields.setdefault(key, value if eq else None)
    return fields


class Handler(socketserver.StreamRequestHandler):
    def send(self, line):
        self.wfile.write((line + "\n").encode())
        self.wfile.flush()

    def handle(self):
        try:
            self.converse()
        except OSError:
            pass  # the node went away mid-conversation

    def converse(self):
        bridge = self.server.bridge
        with bridge.lock:
            bridge.next_conn += 1
            conn = bridge.next_conn
        bridge.log("CONN %d" % conn)
        session_id = None
        try:
            while True:
                raw = self.rfile.readline()
                if not raw:
                    return
                line = raw.decode(errors="replace").rstrip("\n")
                bridge.log("REQ %d %s" % (conn, line))
                o = bridge.take_override(line)
                if o is not None:
                    if o["drop_control"]:
                        bridge.drop_control()
                    if o["reply"] is not None:
                        self.send(o["reply"])
                    if o["close"]:
                        return
                    continue
                outcome = self.answer(bridge, line)
                if outcome == "close":
                    return
                if isinstance(outcome, tuple) and outcome[0] == "session":
                    session_id = outcome[1]
                elif outcome == "stream":
                    self.echo()
                    return
                elif outcome == "accepted":
                    self.accepted(bridge)
                    return
        finally:
            if session_id is not None:
                with bridge.lock:
                    bridge.sessions.pop(session_id, None)
                bridge.log("SESSION_CLOSED " + session_id)

    def answer(self, bridge, line):
        f = words(line)
        if line.startswith("HELLO VERSION"):
            self.send("HELLO REPLY RESULT=OK VERSION=3.1")
        elif line.startswith("DEST GENERATE"):
            key = new_private_key()
            bridge.log("GENERATED " + i2p_b64encode(key))
            self.send("DEST REPLY PUB=%s PRIV=%s" % (i2p_b64encode(destination_of(key)), i2p_b64encode(key)))
        elif line.startswith("SESSION CREATE"):
            sid, dest_text = f.get("ID"), f.get("DESTINATION")
            if dest_text == "TRANSIENT":
                key = new_private_key()
                bridge.log("GENERATED " + i2p_b64encode(key))
            else:
                try:
                    key = i2p_b64decode(dest_text or "")
                except ValueError:
                    key = None
            # Any decodable key is taken, so that the node's own checks of a malformed key show.
            if not sid or key is None:
                self.send("SESSION STATUS RESULT=INVALID_KEY")
                return None
            with bridge.lock:
                if sid in bridge.sessions:
                    duplicate = True
                else:
                    duplicate = False
                    bridge.sessions[sid] = self.connection
            if duplicate:
                self.send("SESSION STATUS RESULT=DUPLICATED_ID")
                return None
            dest = destination_of(key)
            bridge.log("SESSION %s %s" % (sid, b32_name(dest) if dest is not None else "?"))
            self.send("SESSION STATUS RESULT=OK DESTINATION=" + i2p_b64encode(key))
            return ("session", sid)
        elif line.startswith("NAMING LOOKUP"):
            self.send("NAMING REPLY RESULT=OK NAME=%s VALUE=%s" % (f.get("NAME"), i2p_b64encode(bridge.peer_dest)))
        elif line.startswith("STREAM CONNECT") or line.startswith("STREAM ACCEPT"):
            with bridge.lock:
                known = f.get("ID") in bridge.sessions
            if not known:
                self.send("STREAM STATUS RESULT=INVALID_ID")
                return None
            self.send("STREAM STATUS RESULT=OK")
            return "stream" if line.startswith("STREAM CONNECT") else "accepted"
        else:
            self.send("RESULT=I2P_ERROR")
        return None

    def echo(self):
        while True:
            data = self.connection.recv(4096)
            if not data:
                return
            self.connection.sendall(data)

    def accepted(self, bridge):
        with bridge.lock:
            line = bridge.accept_lines.pop(0) if bridge.accept_lines else None
            mode, delay = bridge.accept_mode, bridge.accept_delay
        if line is None and mode in ("peer", "gated"):
            if mode == "gated":
                bridge.released.wait()
            line = i2p_b64encode(bridge.peer_dest)
        if line is None:
            # Held open until the node goes away.
            while self.connection.recv(4096):
                pass
            return
        time.sleep(delay)
        self.send(line)
        self.echo()


class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", action="store_true", help="listen on 127.0.0.1, a port of the system's choice")
    where.add_argument("--unix", metavar="PATH", help="listen on a UNIX socket")
    parser.add_argument("--log", required=True, help="file the events are appended to")
    args = parser.parse_args()

    bridge = Bridge(args.log)
    if args.tcp:
        server = TcpServer(("127.0.0.1", 0), Handler)
        where_text = "127.0.0.1:%d" % server.server_address[1]
    else:
        server = UnixServer(args.unix, Handler)
        where_text = "unix:" + args.unix
    server.bridge = bridge
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY " + where_text, flush=True)

    for raw in sys.stdin:
        if not raw.strip():
            continue
        bridge.command(json.loads(raw))
        print("OK", flush=True)
    # Standard input closed: the test is over (or its process died).
    os._exit(0)


if __name__ == "__main__":
    main()
