#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Notification commands leave the node's signal handling alone and never fail what led to them.

While a -startupnotify or -blocknotify command runs, the node ignores neither SIGINT nor SIGQUIT and
SIGINT stops it; the command's processes start with every signal at its default disposition, none
blocked, and only descriptors 0, 1 and 2. With never-ending -blocknotify and -walletnotify commands
under a memory limit that leaves no room for more threads, generatetoaddress through tarnwick-cli
answers every block, each block is connected and credited to the wallet, the commands that found no
thread are dropped and logged, and so is the -alertnotify command of the software-expiry notice, the
node running on.
"""

import fcntl
import json
import os
import re
import resource
import signal
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS, built_with_asan, process_alive, status_kib, wait_until

MIB = 1 << 20
EXPIRY_WARNING = "This software expires soon, and may fall out of consensus."
# The early expiry notice comes 28 days before the expiry; one that far ahead plus half an hour is
# due after half an hour, which mockscheduler brings forward.
NOTICE_WINDOW = 28 * 86400
DROPPED_THREAD = "command (cannot start a thread: Resource temporarily unavailable (11)): "


def signal_bit(signum):
    return 1 << (signum - 1)


def signal_set(pid, field):
    """A signal set of a process's status file ("SigIgn", "SigBlk"), as a number."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise AssertionError(f"no {field} line for {pid}")


def descendants(pid):
    """Ids of the processes below pid, children first."""
    found = []
    queue = [pid]
    while queue:
        parent = queue.pop(0)
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children", encoding="ascii") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            queue += children
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def asleep(pid):
    """Whether the process waits in sleep(1)'s system call (clock_nanosleep on x86-64): past the
    loader, whose descriptors are open just after the exec."""
    try:
        with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
            return f.read().split()[0] == "230"
    except (OSError, IndexError):
        return False


def end_processes(pids):
    """Ends processes this test's node started and that outlive it."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in pids:
        wait_until(lambda: not process_alive(pid), 30, f"process {pid} to end")


class NotifyCommandsTest(TarnwickTestFramework):
    def run_test(self):
        # A node inherits what this process ignores, and a shell ignores SIGQUIT in a job it starts in
        # the background: put back as a node started from a terminal has it, so that the node's own
        # handling is what the checks see.
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)
        node = self.nodes[0]
        self.asan = built_with_asan(self.binary)
        self.startupnotify_then_sigint(node)
        self.stuck_blocknotify_then_sigint(node)
        # The limit as the report gives it needs a program that does not reserve terabytes of
        # address space at start, as the address sanitizer does; under it only the limit set on the
        # running node (below) can work.
        if not self.asan:
            self.unstartable_commands(self.fresh_node(1), "ulimit -v 4200000", blocks=500, start_limit=4200000 * 1024)
        else:
            self.log("the node is built with the address sanitizer: no `ulimit -v 4200000` run")
        self.unstartable_commands(self.fresh_node(2), "a limit just above the running node's address space", blocks=10)

    def cleanup(self):
        """Also ends the commands a failed case leaves running, which outlive their node."""
        left = [p for node in self.nodes if node.running() for p in descendants(node.process.pid)]
        super().cleanup()
        end_processes(left)

    # Helpers.
    def fresh_node(self, index):
        node = self.new_node(index)
        self.nodes.append(node)
        return node

    def cli_json(self, node, *args):
        out, err, status = node.cli(*args)
        assert status == 0, (args, status, out, err)
        text = out.strip()
        if not text:
            return None
        # The client prints a string result bare.
        try:
            return json.loads(text)
        except json.JSONDecodeError:
            return text

    def wait_for_commands(self, node, argv, count):
        """Waits for `count` processes below the node running argv, asleep; (those, all below it)."""
        def running():
            return [p for p in descendants(node.process.pid) if command_line(p) == argv and asleep(p)]
        wait_until(lambda: len(running()) >= count, node.timeout, f"{count} of {' '.join(argv)} asleep")
        commands = running()
        assert len(commands) == count, [command_line(p) for p in descendants(node.process.pid)]
        return commands, descendants(node.process.pid)

    def check_while_commands_run(self, node, commands):
        """The node's signal handling as without a command, and the commands' as from a terminal."""
        ignored = signal_set(node.process.pid, "SigIgn")
        assert ignored & (signal_bit(signal.SIGINT) | signal_bit(signal.SIGQUIT)) == 0, hex(ignored)
        assert ignored & signal_bit(signal.SIGPIPE), "the node itself still ignores SIGPIPE"
        # Every signal at its default, save the ones the C library keeps for itself (32 up to its
        # first real-time signal), which it leaves ignored across an exec for system() too.
        reserved = sum(signal_bit(s) for s in range(32, signal.SIGRTMIN))
        for pid in commands:
            what = f"{pid} {command_line(pid)}"
            assert signal_set(pid, "SigIgn") & ~reserved == 0, (what, hex(signal_set(pid, "SigIgn")))
            assert signal_set(pid, "SigBlk") == 0, (what, hex(signal_set(pid, "SigBlk")))
            fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
            assert fds == [0, 1, 2], (what, fds)

    def sigint_stops(self, node, below):
        try:
            node.send_signal(signal.SIGINT)
            node.wait_for_exit(0)
        finally:
            end_processes(below)
        assert node.debug_log().rstrip().endswith("Shutdown: done")

    # Cases.
    def startupnotify_then_sigint(self, node):
        self.log('-startupnotify="sleep 100005", then SIGINT: the node stops')
        node.start_and_wait(["-startupnotify=sleep 100005"])
        commands, below = self.wait_for_commands(node, ["sleep", "100005"], 1)
        self.check_while_commands_run(node, commands)
        self.sigint_stops(node, below)

    def stuck_blocknotify_then_sigint(self, node):
        self.log("stuck -blocknotify commands, then SIGINT: the node stops")
        node.start_and_wait(["-blocknotify=sleep 100006"])
        hashes = self.cli_json(node, "generatetoaddress", "2", MINING_ADDRESS)
        assert len(hashes) == 2, hashes
        commands, below = self.wait_for_commands(node, ["sleep", "100006"], 2)
        self.check_while_commands_run(node, commands)
        self.sigint_stops(node, below)

    def unstartable_commands(self, node, limit_text, blocks, start_limit=None):
        self.log(f"never-ending -blocknotify and -walletnotify under {limit_text}: generatetoaddress {blocks}")
        # The commands wait for a shared lock on this file, which the test holds until the end.
        lock_path = os.path.join(self.tmpdir, "release.lock")
        alerts = os.path.join(self.tmpdir, "alerts.txt")
        never = f"flock -s {lock_path} true"
        lock = open(lock_path, "w", encoding="ascii")
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Thread stacks of 256 MiB (the default stack size of a new thread follows RLIMIT_STACK) make
        # the limit set below room for a few threads and still leave the heap what it needs.
        stack = 256 * MIB if start_limit is None else None

        def limits():
            if start_limit is not None:
                resource.setrlimit(resource.RLIMIT_AS, (start_limit, start_limit))
            if stack is not None:
                resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))

        node.start([f"-blocknotify={never} # %s", f"-walletnotify={never} # %s",
                    f"-alertnotify=echo %s >> {alerts}", f"-softwareexpiry={int(time.time()) + NOTICE_WINDOW + 1800}"],
                   preexec_fn=limits)
        node.wait_for_rpc()
        offset = node.debug_log_size()
        self.cli_json(node, "createwallet", "w")
        address = self.cli_json(node, "getnewaddress")
        if stack is not None:
            pid = node.process.pid
            size = status_kib(pid, "VmSize") * 1024
            resource.prlimit(pid, resource.RLIMIT_AS, (size + 3 * stack + stack // 2,) * 2)

        hashes = self.cli_json(node, "generatetoaddress", str(blocks), address)
        assert len(hashes) == blocks, len(hashes)
        assert self.cli_json(node, "getblockcount") == blocks
        assert self.cli_json(node, "getbestblockhash") == hashes[-1]
        assert self.cli_json(node, "getwalletinfo")["txcount"] == blocks
        credited = self.cli_json(node, "listtransactions", "*", str(blocks + 1))
        assert sorted(t["blockhash"] for t in credited) == sorted(hashes), len(credited)

        # The commands of the last block found no thread either: nothing has given the room back.
        for option in ("-blocknotify", "-walletnotify"):
            node.wait_for_log(f"[warning] Dropped {option} {DROPPED_THREAD}{never} # ")
        log = node.debug_log(offset)
        dropped_blocks = set(re.findall(rf"Dropped -blocknotify {re.escape(DROPPED_THREAD + never)} # ([0-9a-f]{{64}})", log))
        assert hashes[-1] in dropped_blocks and dropped_blocks <= set(hashes), (len(dropped_blocks), hashes[-1])
        dropped_txids = set(re.findall(rf"Dropped -walletnotify {re.escape(DROPPED_THREAD + never)} # ([0-9a-f]{{64}})", log))
        last_coinbase = self.cli_json(node, "getblock", hashes[-1])["tx"][0]
        assert last_coinbase in dropped_txids, len(dropped_txids)
        self.log(f"{len(dropped_blocks)} -blocknotify and {len(dropped_txids)} -walletnotify commands dropped")

        self.log("the software-expiry notice's -alertnotify command is dropped and the node runs on")
        assert self.cli_json(node, "mockscheduler", "3600") is None
        node.wait_for_log(f"[warning] Dropped -alertnotify {DROPPED_THREAD}echo \"{EXPIRY_WARNING}")
        warnings = self.cli_json(node, "getblockchaininfo")["warnings"]
        assert any(EXPIRY_WARNING in w for w in warnings), warnings
        assert self.cli_json(node, "getblockcount") == blocks
        assert not os.path.exists(alerts)
        assert "terminate called" not in node.stderr()

        # The commands that did start end once released; then the node stops as usual.
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
        wait_until(lambda: not descendants(node.process.pid), node.timeout, "the released commands to end")
        node.stop()
        os.remove(lock_path)


if __name__ == "__main__":
    NotifyCommandsTest().main()
