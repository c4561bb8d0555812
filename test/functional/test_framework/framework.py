#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Base class of a functional test: options, nodes, clean-up and the test's exit status.

A test script subclasses TarnwickTestFramework, sets `num_nodes` (and `extra_args`) and writes
run_test(). Run alone it makes a temporary directory and keeps it when the test fails; the runner
gives each test its own directory and port range.
"""

import argparse
import errno
import fcntl
import os
import socket
import sys
import tempfile
import traceback

from test_framework.test_node import TestNode, processes_using, process_alive, wait_until

# Each test owns PORTS_PER_TEST ports from PORT_MIN + portseed * PORTS_PER_TEST.
PORT_MIN = 12000
PORTS_PER_TEST = 20
REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def default_binary():
    """TARNWICKD, else the first tarnwickd found in the usual build trees."""
    if os.environ.get("TARNWICKD"):
        return os.environ["TARNWICKD"]
    for tree in ("build-test", "build", "build-dev"):
        path = os.path.join(REPO_ROOT, tree, "src", "tarnwickd")
        if os.access(path, os.X_OK):
            return path
    return os.path.join(REPO_ROOT, "build", "src", "tarnwickd")


# Below the kernel's usual ephemeral range (32768 and up): a port the system hands to some outgoing
# connection would make a node's fixed listening port fail to bind.
PORT_SEEDS = (32768 - PORT_MIN) // PORTS_PER_TEST
# One byte of this file per port range: a test holds a lock on its range's byte while it runs, so
# that tests of different runners on one machine (other checkouts, other users of the machine's
# cores) never share a port. The lock goes with the process that holds it, also when it is killed.
PORT_LOCK_FILE = os.path.join(tempfile.gettempdir(), "tarnwick-functional-ports.lock")


def port_base_for(portseed):
    return PORT_MIN + portseed * PORTS_PER_TEST


def port_bindable(port):
    """Whether the port can be bound on the loopback address now (nothing listens)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # As a node binds: a port whose last connection is still in TIME_WAIT is free.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def listen_on(port):
    """A socket listening on the loopback port, bound as a node binds: a connection of an earlier
    test on the port that is still in TIME_WAIT does not keep it from the caller."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen()
    except OSError:
        s.close()
        raise
    return s


def port_range_bindable(portseed):
    """Whether every port of the range can be bound on the loopback address now (nothing listens)."""
    base = port_base_for(portseed)
    return all(port_bindable(port) for port in range(base, base + PORTS_PER_TEST))


def claim_port_seed(first, lock_file=PORT_LOCK_FILE):
    """Claims the first free port range from seed `first` on (wrapping round): one no other test
    holds and whose ports nothing else has bound. Returns the seed and the open lock file; the
    claim lasts until that file is closed or the process ends."""
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    holder = os.fdopen(fd, "r+b", buffering=0)
    for step in range(PORT_SEEDS):
        seed = (first + step) % PORT_SEEDS
        try:
            fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, seed, os.SEEK_SET)
        except OSError as e:
            if e.errno in (errno.EACCES, errno.EAGAIN):
                continue
            holder.close()
            raise
        # A process outside these claims (a node left behind, a runner of an older checkout) may
        # still listen on the range.
        if port_range_bindable(seed):
            return seed, holder
        fcntl.lockf(holder, fcntl.LOCK_UN, 1, seed, os.SEEK_SET)
    holder.close()
    raise RuntimeError(f"no free port range: all {PORT_SEEDS} are held or in use")


def claim_fixed_port(candidates, lock_dir=None):
    """Claims one of the given fixed ports (for a test that needs a particular kind of port, not a
    port of its range): the first that no other test holds and nothing has bound. Returns the port
    and the open lock file; the claim lasts until that file is closed or the process ends."""
    lock_dir = lock_dir or tempfile.gettempdir()
    for port in candidates:
        # A file of its own per port, locked with flock: a record lock on the ranges' file would be
        # dropped, together with the process's claim of its range, when this claim is closed.
        fd = os.open(os.path.join(lock_dir, f"tarnwick-functional-port-{port}.lock"),
                     os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        holder = os.fdopen(fd, "r+b", buffering=0)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            holder.close()
            if e.errno in (errno.EACCES, errno.EAGAIN):
                continue
            raise
        if port_bindable(port):
            return port, holder
        holder.close()
    raise RuntimeError(f"none of the ports {list(candidates)} is free")


class TarnwickTestFramework:
    num_nodes = 1
    #: Arguments per node, added to every start of that node.
    extra_args = None

    def run_test(self):
        raise NotImplementedError

    def log(self, text):
        print(f"[{type(self).__name__}] {text}", flush=True)

    def add_options(self, parser):
        parser.add_argument("--tmpdir", help="directory for the nodes (default: a new temporary one)")
        parser.add_argument("--portseed", type=int, default=os.getpid() % PORT_SEEDS,
                            help="the first port range tried (default: from the process id); the test "
                                 "takes the first one from there that no other test holds")
        parser.add_argument("--tarnwickd", default=default_binary(), help="the daemon to test")

    def main(self):
        parser = argparse.ArgumentParser(description=self.__doc__)
        self.add_options(parser)
        self.options = parser.parse_args()
        self.binary = os.path.abspath(self.options.tarnwickd)
        if not os.access(self.binary, os.X_OK):
            print(f"no daemon at {self.binary} (build it, or pass --tarnwickd)", file=sys.stderr)
            sys.exit(1)
        if self.options.tmpdir:
            os.makedirs(self.options.tmpdir, exist_ok=True)
            self.tmpdir = self.options.tmpdir
        else:
            self.tmpdir = tempfile.mkdtemp(prefix="tw_func_")
        self.portseed, self.port_claim = claim_port_seed(self.options.portseed % PORT_SEEDS)
        self.port_base = port_base_for(self.portseed)
        extra = self.extra_args or [[] for _ in range(self.num_nodes)]
        self.nodes = [TestNode(i, self.tmpdir, self.binary, self.port_base, extra[i]) for i in range(self.num_nodes)]

        ok = False
        try:
            self.run_test()
            ok = True
        except Exception:
            traceback.print_exc()
            self.dump_nodes()
        finally:
            self.cleanup()
        if ok:
            self.log("passed")
            if not self.options.tmpdir:
                import shutil
                shutil.rmtree(self.tmpdir, ignore_errors=True)
            sys.exit(0)
        self.log(f"FAILED; the nodes' directories are kept in {self.tmpdir}")
        sys.exit(1)

    def new_node(self, index, extra_args=None):
        """A further node object (own directory and ports) beyond num_nodes."""
        return TestNode(index, self.tmpdir, self.binary, self.port_base, extra_args)

    def dump_nodes(self):
        for node in self.nodes:
            for name, path in (("stderr", node.stderr_path), ("debug.log", node.debug_log_path)):
                try:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        lines = f.readlines()[-40:]
                except OSError:
                    continue
                print(f"--- node{node.index} {name} (last {len(lines)} lines) ---", file=sys.stderr)
                sys.stderr.writelines(lines)

    def cleanup(self):
        """Ends whatever the test left running, detached nodes included."""
        for node in self.nodes:
            node.kill()
        for pid in processes_using(self.tmpdir):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
            wait_until(lambda: not process_alive(pid), 30, f"process {pid} to end")
