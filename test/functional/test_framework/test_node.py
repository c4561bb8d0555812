#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""One tarnwickd process under test: its data directory, ports, JSON-RPC client and exit checks.

Standard library only. Every wait is bounded and polls a condition; none sleeps a fixed time.
"""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import time

# Sanitizer builds start slowly and check at exit; generous, since a wait that succeeds returns early.
DEFAULT_TIMEOUT = 120.0
POLL_INTERVAL = 0.05

# What a sanitizer writes to standard error when it finds something.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")

# The regtest key-hash witness address of the private key 1 (public key: the curve's generator,
# compressed; key hash 751e76e8199196d454941c45d1b3a323f1433bd6). Blocks mined by generate() pay it.
MINING_ADDRESS = "gtwkrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kq8jcgd"
# The same key hash as a legacy (base58) address, which the output rules refuse.
MINING_LEGACY_ADDRESS = "fQna6UCypCszqVSDYdkbtmGiv2vAYP9zmo"
# The regtest genesis block's time: nodes that mine run with a -mocktime after it.
REGTEST_GENESIS_TIME = 1789600819


class RPCError(Exception):
    """A JSON-RPC error object returned by the node."""

    def __init__(self, error, http_status=None):
        super().__init__(f"{error.get('message')} ({error.get('code')})")
        self.code = error.get("code")
        self.message = error.get("message")
        self.http_status = http_status


class NodeError(AssertionError):
    """The node did not behave as the test expected."""


def assert_rpc_error(code, message, call, *args, prefix=False, contains=False, **kwargs):
    """Calls call(*args, **kwargs), which must fail with an RPC error of this code whose message equals
    message (begins with it with prefix, holds it with contains; a callable message judges the text).
    Returns the error."""
    try:
        call(*args, **kwargs)
    except RPCError as e:
        if callable(message):
            ok = message(e.message)
        elif prefix:
            ok = e.message.startswith(message)
        elif contains:
            ok = message in e.message
        else:
            ok = e.message == message
        assert e.code == code and ok, (e.code, e.message)
        return e
    raise AssertionError(f"no error {code} {message!r}")


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, what="condition"):
    """Polls predicate until it is true; raises NodeError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise NodeError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(POLL_INTERVAL)


def process_alive(pid):
    """Whether a process with this id exists (a zombie counts as gone when it is ours)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_using(directory):
    """Ids of the processes whose -datadir lies in this directory (detached nodes included)."""
    # The directory itself or below it: a test named like the start of another's owns none of its nodes.
    exact = os.fsencode(f"-datadir={os.path.normpath(directory)}")
    below = os.fsencode(f"-datadir={os.path.join(os.path.normpath(directory), '')}")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
                if any(arg == exact or arg.startswith(below) for arg in args) and process_alive(int(entry)):
                    found.append(int(entry))
        except OSError:
            continue
    return found


class TestNode:
    """A regtest node in a directory of its own, on ports of its own.

    `index` numbers the nodes of one test; `port_base` is the first of the ports the runner gave the
    test, so that tests running in parallel never share a port.
    """

    def __init__(self, index, tmpdir, binary, port_base, extra_args=None, timeout=DEFAULT_TIMEOUT):
        self.index = index
        self.binary = binary
        self.datadir = os.path.join(tmpdir, f"node{index}")
        self.netdir = os.path.join(self.datadir, "regtest")
        self.p2p_port = port_base + 2 * index
        self.rpc_port = port_base + 2 * index + 1
        self.extra_args = list(extra_args or [])
        self.timeout = timeout
        self.process = None
        self.stdout_path = os.path.join(self.datadir, "stdout.txt")
        self.stderr_path = os.path.join(self.datadir, "stderr.txt")
        self._stdout = None
        self._stderr = None
        os.makedirs(self.datadir, exist_ok=True)

    # Paths.
    @property
    def cookie_path(self):
        return os.path.join(self.netdir, ".cookie")

    @property
    def pid_path(self):
        return os.path.join(self.netdir, "tarnwickd.pid")

    @property
    def debug_log_path(self):
        return os.path.join(self.netdir, "debug.log")

    def base_args(self):
        return [self.binary, f"-datadir={self.datadir}", "-regtest", f"-port={self.p2p_port}",
                f"-rpcport={self.rpc_port}", "-listen=0", "-printtoconsole=0"] + self.network_base_args()

    # Network base configuration: no port mapping and no onion service, so that a test daemon speaks
    # to nothing beyond what its test sets up. A test that gives its own value (a loopback fake Tor,
    # say) overrides these, since later arguments win.
    def network_base_args(self):
        return ["-natpmp=0", "-listenonion=0"]

    def command(self, extra_args=None):
        return self.base_args() + self.extra_args + list(extra_args or [])

    # Starting and stopping.
    def start(self, extra_args=None, env=None, preexec_fn=None):
        """Starts the node in the background; its output goes to files in its data directory.
        preexec_fn runs in the new process before the program (signal dispositions, limits)."""
        if self.process is not None:
            raise NodeError(f"node{self.index} is already running")
        # A killed node leaves its cookie behind: until the new process writes its own, the old one
        # would be read and refused.
        if os.path.exists(self.cookie_path):
            os.remove(self.cookie_path)
        self._stdout = open(self.stdout_path, "w+", encoding="utf-8")
        self._stderr = open(self.stderr_path, "w+", encoding="utf-8")
        self.process = subprocess.Popen(self.command(extra_args), stdin=subprocess.DEVNULL, stdout=self._stdout,
                                        stderr=self._stderr, env=env, preexec_fn=preexec_fn)

    def wait_for_rpc(self):
        """Waits for the cookie, then for a reply that is not the warm-up error."""
        wait_until(lambda: os.path.exists(self.cookie_path) or not self.running(), self.timeout, "the cookie file")
        self.check_running()

        def ready():
            self.check_running()
            try:
                self.rpc("getrpcinfo")
                return True
            except RPCError as e:
                if e.code == -28:
                    return False
                raise
            except (ConnectionError, http.client.HTTPException, OSError):
                return False

        wait_until(ready, self.timeout, "RPC out of warm-up")

    def start_and_wait(self, extra_args=None):
        self.start(extra_args)
        self.wait_for_rpc()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def check_running(self):
        if self.process is None:
            raise NodeError(f"node{self.index} was not started")
        if self.process.poll() is not None:
            raise NodeError(f"node{self.index} exited with status {self.process.returncode}; stderr:\n{self.stderr()}")

    def wait_for_exit(self, expected_status=0):
        """Waits for the process to end and checks its status and that no sanitizer spoke."""
        try:
            status = self.process.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise NodeError(f"node{self.index} did not exit within {self.timeout:.0f} s")
        self.process = None
        self._stdout.close()
        self._stderr.close()
        err = self.stderr()
        for marker in SANITIZER_MARKERS:
            if marker in err:
                raise NodeError(f"node{self.index}: sanitizer report on standard error:\n{err}")
        if status != expected_status:
            raise NodeError(f"node{self.index} exited with status {status}, expected {expected_status}; stderr:\n{err}")
        return status

    def stop(self, expected_status=0):
        """Stops the node through the `stop` command and checks a clean exit."""
        reply = self.rpc("stop")
        self.wait_for_exit(expected_status)
        return reply

    def send_signal(self, signum=signal.SIGTERM):
        self.process.send_signal(signum)

    def kill(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None
            self._stdout.close()
            self._stderr.close()

    # Output.
    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def block_files(self):
        """getblockfileinfo of every block file, in file order."""
        files = []
        while True:
            try:
                files.append(self.rpc("getblockfileinfo", len(files)))
            except RPCError as e:
                assert (e.code, e.message) == (-8, "block file not found"), (e.code, e.message)
                return files

    def debug_log(self, offset=0):
        """The debug log's text from byte `offset` on: polling a -debug=all log reads only what is new."""
        try:
            with open(self.debug_log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def debug_log_size(self):
        try:
            return os.path.getsize(self.debug_log_path)
        except FileNotFoundError:
            return 0

    def wait_for_log(self, text):
        wait_until(lambda: text in self.debug_log(), self.timeout, f"'{text}' in the debug log")

    def wait_for_log_count(self, text, count):
        """Waits until the debug log holds `text` at least `count` times."""
        wait_until(lambda: self.debug_log().count(text) >= count, self.timeout,
                   f"'{text}' {count} times in the debug log")

    # Runs to completion.
    def run_to_exit(self, extra_args=None, timeout=None, args_override=None):
        """Runs the program with the node's arguments until it exits; (status, stdout, stderr)."""
        cmd = args_override if args_override is not None else self.command(extra_args)
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout or self.timeout)
        for marker in SANITIZER_MARKERS:
            if marker in done.stderr:
                raise NodeError(f"sanitizer report on standard error:\n{done.stderr}")
        return done.returncode, done.stdout, done.stderr

    def assert_start_fails(self, expected_stderr, extra_args=None, expected_status=1):
        """Starts the node expecting it to stop on its own with exactly this standard error."""
        status, _, err = self.run_to_exit(extra_args)
        if err != expected_stderr:
            raise NodeError(f"standard error differs:\nexpected: {expected_stderr!r}\n     got: {err!r}")
        if status != expected_status:
            raise NodeError(f"exit status {status}, expected {expected_status}")

    # JSON-RPC.
    def auth_header(self):
        with open(self.cookie_path, encoding="utf-8") as f:
            cookie = f.read().strip()
        return "Basic " + base64.b64encode(cookie.encode()).decode()

    def rpc(self, method, *params, timeout=None):
        """Calls a method with the cookie's credentials; the result, or RPCError."""
        body = json.dumps({"version": "1.1", "method": method, "params": list(params), "id": 1})
        conn = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=timeout or self.timeout)
        try:
            conn.request("POST", "/", body=body,
                         headers={"Authorization": self.auth_header(), "Content-Type": "application/json"})
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        if not data:
            raise NodeError(f"{method}: HTTP {response.status} with an empty body")
        reply = json.loads(data)
        if reply.get("error") is not None:
            raise RPCError(reply["error"])
        return reply["result"]

    # Command-line client.
    @property
    def cli_binary(self):
        """TARNWICKCLI, else the tarnwick-cli beside the daemon under test."""
        return os.environ.get("TARNWICKCLI") or os.path.join(os.path.dirname(self.binary), "tarnwick-cli")

    def cli_args(self):
        return [self.cli_binary, f"-datadir={self.datadir}", "-regtest", f"-rpcport={self.rpc_port}"]

    def cli(self, *args, stdin=None, timeout=None, base=True):
        """Runs tarnwick-cli against this node (with base=False only the given arguments);
        stdin is the text on its standard input. Returns (stdout, stderr, status)."""
        command = (self.cli_args() if base else [self.cli_binary]) + list(args)
        done = subprocess.run(command, input=(stdin or "").encode(), capture_output=True,
                              timeout=timeout or self.timeout)
        err = done.stderr.decode()
        for marker in SANITIZER_MARKERS:
            if marker in err:
                raise NodeError(f"tarnwick-cli: sanitizer report on standard error:\n{err}")
        return done.stdout.decode(), err, done.returncode

    # JSON-RPC with chosen credentials, versions and batches, and raw HTTP.
    def credentials(self):
        """The cookie's (user, password)."""
        with open(self.cookie_path, encoding="utf-8") as f:
            user, password = f.read().strip().split(":", 1)
        return user, password

    def http_post(self, body, auth=None, headers=None, path="/", method="POST", conn=None, timeout=None,
                  host="127.0.0.1", source=None):
        """One HTTP request; (status, headers as a lower-case dict, body bytes).

        auth is (user, password), the literal Authorization value as a str, False for none, or None for
        the cookie. A given keep-alive `conn` is reused and left open.
        """
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        sent = {"Content-Type": "application/json"}
        if auth is None:
            sent["Authorization"] = self.auth_header()
        elif isinstance(auth, tuple):
            sent["Authorization"] = basic_auth_value(*auth)
        elif isinstance(auth, str):
            sent["Authorization"] = auth
        sent.update(headers or {})
        own = conn is None
        if own:
            conn = http.client.HTTPConnection(host, self.rpc_port, timeout=timeout or self.timeout,
                                              source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=body, headers=sent)
            response = conn.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            if own:
                conn.close()

    def rpc_as(self, method, params=None, auth=None, version=None, request_id=1, path="/"):
        """A single call as a given user: the result, RPCError, or NodeError for a non-JSON reply."""
        call = {"method": method, "params": params if params is not None else [], "id": request_id}
        if version is not None:
            call["jsonrpc"] = version
        status, _, data = self.http_post(call, auth=auth, path=path)
        if not data:
            raise NodeError(f"{method}: HTTP {status} with an empty body")
        reply = json.loads(data)
        if reply.get("error") is not None:
            raise RPCError(reply["error"], status)
        return reply["result"]

    def wait_for_rpc_as(self, auth):
        """Like wait_for_rpc, for a node started without a cookie: polls with these credentials."""
        def ready():
            self.check_running()
            try:
                self.rpc_as("getrpcinfo", auth=auth)
                return True
            except RPCError as e:
                if e.code == -28:
                    return False
                raise
            except (ConnectionError, http.client.HTTPException, OSError):
                return False

        wait_until(ready, self.timeout, "RPC out of warm-up")

    def rpc_batch(self, calls, auth=None):
        """A batch; (HTTP status, the parsed reply or None for an empty body)."""
        status, _, data = self.http_post(calls, auth=auth)
        return status, (json.loads(data) if data else None)

    def raw_request(self, data, timeout=10.0, host="127.0.0.1", family=socket.AF_INET):
        """Sends bytes as they are and reads until the server closes or `timeout` passes.

        Returns (bytes received, whether the server closed the connection).
        """
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect((host, self.rpc_port))
            s.sendall(data)
            received = b""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    return received, False
                except ConnectionResetError:
                    return received, True
                if not chunk:
                    return received, True
                received += chunk
            return received, False

    # Mining over RPC.
    def generate(self, nblocks, kind="blake2b", address=None, maxtries=None):
        """Mines nblocks blocks of the work kind with generatetoaddress, paying MINING_ADDRESS unless
        another address is given; the hashes of the new blocks."""
        params = [nblocks, address or MINING_ADDRESS]
        if maxtries is not None or kind != "blake2b":
            params.append(1000000 if maxtries is None else maxtries)
        if kind != "blake2b":
            params.append(kind)
        return self.rpc("generatetoaddress", *params)


def status_kib(pid, field):
    """A memory figure of a process in KiB, from its status file ("VmRSS", "VmHWM", ...)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} line")


def rss_kib(pid):
    """A process's resident memory in KiB."""
    return status_kib(pid, "VmRSS")


def built_with_asan(binary):
    """Whether the program was built with the address sanitizer, whose allocator holds freed memory
    back (its quarantine, 256 MiB by default) and never hands it to the system as a node's does."""
    with open(binary, "rb") as f:
        tail = b""
        while chunk := f.read(1 << 20):
            if b"__asan_init" in tail + chunk:
                return True
            tail = chunk[-16:]
    return False


def basic_auth_value(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def http_status_of(raw):
    """The status code of a raw HTTP reply, or None for no reply."""
    if not raw.startswith(b"HTTP/1."):
        return None
    return int(raw.split(b" ", 2)[1])


def port_is_listening(port, host="127.0.0.1", family=socket.AF_INET):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def local_non_loopback_ipv4():
    """A local IPv4 address of this machine outside 127.0.0.0/8, or None (read from the kernel's table)."""
    try:
        with open("/proc/net/fib_trie", encoding="ascii") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for previous, line in zip(lines, lines[1:]):
        if line.strip() == "/32 host LOCAL":
            address = previous.split()[-1]
            if not address.startswith("127."):
                return address
    return None


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False
