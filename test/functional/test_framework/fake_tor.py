#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A fake Tor for tests, standard library only.

It speaks the part of the Tor control protocol the node relies on: PROTOCOLINFO, AUTHENTICATE (none,
password or safe cookie), AUTHCHALLENGE SAFECOOKIE, TAKEOWNERSHIP, GETINFO net/listeners/socks,
ADD_ONION and SIGNAL SHUTDOWN. Safe-cookie hashes are computed and checked with hmac here, apart from
the node's own code.

Two ways to run it:

As a control port alone:  fake_tor.py --control --log FILE --cookie FILE [options]
  It writes a cookie to FILE, listens on 127.0.0.1 (a free port), prints "READY 127.0.0.1:<port>" on
  standard output, then reads commands on standard input, one a line, answering each with "OK":
    drop      closes every control connection
  It exits when standard input closes.

As the Tor program the node starts (-torexecute=python3 fake_tor.py [options]): the node appends
"-f <config>". It reads DataDirectory and ControlPortWriteToFile from the configuration, writes its
cookie to <DataDirectory>/control_auth_cookie and its log to <DataDirectory>/fake_tor.log, listens on
127.0.0.1 and writes "PORT=127.0.0.1:<port>" to the control-port file. It exits when standard input
closes, on SIGNAL SHUTDOWN, and when the connection that took ownership closes. Unknown arguments
(such as --quiet or an empty one) are ignored.
  --exit            exit with status 1 at once, writing no control-port file
  --no-port-file    never write the control-port file
  --dead-port       name a port nobody listens on in the control-port file
  --bad-port-line   write "FOO=1" to the control-port file

Options of both:
  --methods LIST            authentication methods offered (default NULL, or COOKIE,SAFECOOKIE when
                            started as Tor)
  --password TEXT           the password HASHEDPASSWORD accepts
  --cookie-len N            cookie length (default 32)
  --wrong-server-hash       send a server hash that does not match the cookie
  --socks LINE              the net/listeners/socks line (without the "250-" prefix); "none" for no line
  --socks-status N          status of the GETINFO reply (default 250)
  --add-onion STATUSES      comma-separated statuses for successive ADD_ONION requests (default all 250;
                            the last one repeats)

The log gets one line per event, flushed at once:
  ARGS <json list>          the argument list (as started by the node)
  CONFIG <json list>        the configuration's lines
  PID <pid>
  CONN <n> / CLOSED <n>     a control connection opened or closed
  REQ <n> <line>            a request line
  AUTH <n> <method>         a successful authentication
  AUTH_FAIL <n> <why>
  ONION <service id> <key>  a service created (key as sent or made)
  EXIT <why>
"""

import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import threading

SERVER_KEY = b"Tor safe cookie authentication server-to-controller hash"
CLIENT_KEY = b"Tor safe cookie authentication controller-to-server hash"


def service_id_of(key_blob):
    """A valid v3 onion name for a key: public key, SHA3-256 checksum and version 3, in base32."""
    pubkey = hashlib.sha256(key_blob).digest()
    version = b"\x03"
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + version).digest()[:2]
    return base64.b32encode(pubkey + checksum + version).decode().lower()


def unquote(text):
    """The content of a quoted string with backslash escapes, or None."""
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        return None
    out = []
    i = 1
    while i < len(text) - 1:
        c = text[i]
        if c == "\\":
            i += 1
            if i >= len(text) - 1:
                return None
            out.append(text[i])
        elif c == '"':
            return None
        else:
            out.append(c)
        i += 1
    return "".join(out)


class Options:
    def __init__(self, argv):
        self.control = False
        self.log = None
        self.cookie = None
        self.config = None
        self.methods = None
        self.password = None
        self.cookie_len = 32
        self.wrong_server_hash = False
        self.socks = '"127.0.0.1:9050"'
        self.socks_status = 250
        self.add_onion = [250]
        self.exit = False
        self.no_port_file = False
        self.dead_port = False
        self.bad_port_line = False
        i = 0
        while i < len(argv):
            a = argv[i]
            nxt = argv[i + 1] if i + 1 < len(argv) else None
            takes_value = True
            if a == "--control":
                self.control, takes_value = True, False
            elif a == "--log":
                self.log = nxt
            elif a == "--cookie":
                self.cookie = nxt
            elif a == "-f":
                self.config = nxt
            elif a == "--methods":
                self.methods = nxt
            elif a == "--password":
                self.password = nxt
            elif a == "--cookie-len":
                self.cookie_len = int(nxt)
            elif a == "--socks":
                self.socks = nxt
            elif a == "--socks-status":
                self.socks_status = int(nxt)
            elif a == "--add-onion":
                self.add_onion = [int(s) for s in nxt.split(",")]
            else:
                takes_value = False
                if a == "--wrong-server-hash":
                    self.wrong_server_hash = True
                elif a == "--exit":
                    self.exit = True
                elif a == "--no-port-file":
                    self.no_port_file = True
                elif a == "--dead-port":
                    self.dead_port = True
                elif a == "--bad-port-line":
                    self.bad_port_line = True
            i += 2 if takes_value else 1


class FakeTor:
    def __init__(self, opts, log_path, cookie_path):
        self.opts = opts
        self.lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8")
        self.cookie_path = cookie_path
        self.cookie = os.urandom(opts.cookie_len)
        with open(cookie_path, "wb") as f:
            f.write(self.cookie)
        self.conns = {}
        self.next_conn = 0
        self.add_onion_count = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def log(self, line):
        with self.lock:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def quit(self, why):
        self.log("EXIT " + why)
        os._exit(0)

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                n = self.next_conn
                self.next_conn += 1
                self.conns[n] = conn
            threading.Thread(target=self.handle, args=(n, conn), daemon=True).start()

    def drop_all(self):
        with self.lock:
            conns = list(self.conns.values())
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle(self, n, conn):
        self.log(f"CONN {n}")
        state = {"authed": False, "nonces": None, "owner": False}
        buf = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                while b"\r\n" in buf:
                    raw, buf = buf.split(b"\r\n", 1)
                    line = raw.decode("latin-1")
                    self.log(f"REQ {n} {line}")
                    replies, close = self.answer(n, line, state)
                    if replies:
                        conn.sendall("".join(r + "\r\n" for r in replies).encode("latin-1"))
                    if close:
                        raise ConnectionError
        except (OSError, ConnectionError):
            pass
        with self.lock:
            self.conns.pop(n, None)
        try:
            conn.close()
        except OSError:
            pass
        self.log(f"CLOSED {n}")
        if state["owner"]:
            self.quit("owner gone")

    def answer(self, n, line, state):
        word, _, rest = line.partition(" ")
        word = word.upper()
        if word == "PROTOCOLINFO":
            methods = self.opts.methods
            quoted_cookie = self.cookie_path.replace("\\", "\\\\").replace('"', '\\"')
            return ["250-PROTOCOLINFO 1", f'250-AUTH METHODS={methods} COOKIEFILE="{quoted_cookie}"',
                    '250-VERSION Tor="0.4.8.10"', "250 OK"], False
        if word == "AUTHCHALLENGE":
            parts = rest.split(" ")
            if len(parts) != 2 or parts[0] != "SAFECOOKIE":
                return ["513 Invalid argument"], True
            client_nonce = bytes.fromhex(parts[1])
            server_nonce = os.urandom(32)
            server_hash = hmac.new(SERVER_KEY, self.cookie + client_nonce + server_nonce, hashlib.sha256).digest()
            if self.opts.wrong_server_hash:
                server_hash = bytes([server_hash[0] ^ 1]) + server_hash[1:]
            state["nonces"] = (client_nonce, server_nonce)
            return [f"250 AUTHCHALLENGE SERVERHASH={server_hash.hex().upper()} "
                    f"SERVERNONCE={server_nonce.hex().upper()}"], False
        if word == "AUTHENTICATE":
            methods = self.opts.methods.split(",")
            if rest == "" and "NULL" in methods:
                state["authed"] = True
                self.log(f"AUTH {n} NULL")
                return ["250 OK"], False
            if rest.startswith('"'):
                password = unquote(rest)
                if "HASHEDPASSWORD" in methods and password is not None and password == self.opts.password:
                    state["authed"] = True
                    self.log(f"AUTH {n} HASHEDPASSWORD")
                    return ["250 OK"], False
                self.log(f"AUTH_FAIL {n} password")
                return ["515 Authentication failed: Password did not match HashedControlPassword value."], True
            if state["nonces"] is not None:
                client_nonce, server_nonce = state["nonces"]
                expected = hmac.new(CLIENT_KEY, self.cookie + client_nonce + server_nonce, hashlib.sha256).digest()
                try:
                    got = bytes.fromhex(rest)
                except ValueError:
                    got = b""
                if hmac.compare_digest(got, expected):
                    state["authed"] = True
                    self.log(f"AUTH {n} SAFECOOKIE")
                    return ["250 OK"], False
            self.log(f"AUTH_FAIL {n} cookie")
            return ["515 Authentication failed: Safe cookie response did not match expected value."], True
        if not state["authed"]:
            return ["514 Authentication required."], True
        if word == "TAKEOWNERSHIP":
            state["owner"] = True
            return ["250 OK"], False
        if word == "GETINFO" and rest == "net/listeners/socks":
            if self.opts.socks_status != 250:
                return [f"{self.opts.socks_status} Unrecognized key"], False
            if self.opts.socks == "none":
                return ["250 OK"], False
            return ["250-net/listeners/socks=" + self.opts.socks, "250 OK"], False
        if word == "ADD_ONION":
            statuses = self.opts.add_onion
            status = statuses[min(self.add_onion_count, len(statuses) - 1)]
            self.add_onion_count += 1
            if status != 250:
                return [f"{status} Bad arguments"], False
            key = rest.split(" ")[0]
            replies = []
            if key == "NEW:ED25519-V3":
                key = "ED25519-V3:" + base64.b64encode(os.urandom(64)).decode()
                sid = service_id_of(key.encode())
                replies = [f"250-ServiceID={sid}", f"250-PrivateKey={key}", "250 OK"]
            else:
                sid = service_id_of(key.encode())
                replies = [f"250-ServiceID={sid}", "250 OK"]
            self.log(f"ONION {sid} {key}")
            return replies, False
        if word == "SIGNAL" and rest == "SHUTDOWN":
            threading.Timer(0.05, self.quit, args=("SIGNAL SHUTDOWN",)).start()
            return ["250 OK"], False
        return [f'510 Unrecognized command "{word}"'], False


def watch_stdin(on_line, on_eof):
    while True:
        line = sys.stdin.readline()
        if not line:
            on_eof()
            return
        on_line(line.strip())


def run_control(opts):
    if opts.methods is None:
        opts.methods = "NULL"
    tor = FakeTor(opts, opts.log, opts.cookie)
    threading.Thread(target=tor.serve, daemon=True).start()
    print(f"READY 127.0.0.1:{tor.port}", flush=True)

    def on_line(cmd):
        if cmd == "drop":
            tor.drop_all()
        print("OK", flush=True)

    watch_stdin(on_line, lambda: tor.quit("stdin closed"))


def run_as_tor(opts, argv):
    settings = {}
    with open(opts.config, encoding="utf-8") as f:
        config_lines = f.read().split("\n")
    for line in config_lines:
        key, _, value = line.partition(" ")
        settings[key] = value
    data_dir = settings["DataDirectory"]
    if opts.methods is None:
        opts.methods = "COOKIE,SAFECOOKIE"
    tor = FakeTor(opts, os.path.join(data_dir, "fake_tor.log"), os.path.join(data_dir, "control_auth_cookie"))
    tor.log("ARGS " + json.dumps(argv))
    tor.log("CONFIG " + json.dumps(config_lines))
    tor.log(f"PID {os.getpid()}")
    if opts.exit:
        tor.log("EXIT asked to")
        os._exit(1)
    threading.Thread(target=tor.serve, daemon=True).start()
    port_file = settings["ControlPortWriteToFile"]
    if not opts.no_port_file:
        port = tor.port
        if opts.dead_port:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
        text = "FOO=1\n" if opts.bad_port_line else f"PORT=127.0.0.1:{port}\n"
        tmp = port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(tmp, port_file)
    watch_stdin(lambda _line: None, lambda: tor.quit("stdin closed"))


def main():
    argv = sys.argv
    opts = Options(argv[1:])
    if opts.control:
        run_control(opts)
    else:
        run_as_tor(opts, argv)


if __name__ == "__main__":
    main()
