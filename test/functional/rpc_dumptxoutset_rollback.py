#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""dumptxoutset with a rollback, through tarnwick-cli, followed by a kill: the restart is on the full
chain with no invalid chain tip. At 120 blocks a dump into a pipe not read yet, rolled back to 115:
the user's invalidateblock of block 118, reconsiderblock and preciousblock are refused while it
lasts; the dump ends at 120 with block 118 valid, and then invalidateblock takes effect; the same
dump killed (-9) instead: the restart undoes the rollback, at 120. At 120 blocks a dump rolled back
to block 100, five more blocks mined and the node killed (-9): the restart is at 125. A dump into a
pipe nobody drains, killed while it writes: the start-up undoes the rollback and says so. A dump onto
a full filesystem: the error names the file and the system's reason, no ".incomplete" file stays, the
chain is back at once; five more blocks and a kill: the restart is at the full height.

The full filesystem is a small tmpfs, filled up, where the machine allows the mount; otherwise a
file-size limit put on the running node, above every file the node writes meanwhile and far below
the dump (a text dump of many columns). The mode in use is logged."""

import fcntl
import os
import struct
import termios
import threading

from test_framework import full_disk
from test_framework.full_disk import FullDiskTestFramework, ignore_file_size_signal
from test_framework.test_node import REGTEST_GENESIS_TIME, wait_until
from test_framework.wallet_cli import cli_result, cli_word

ARGS = [f"-mocktime={REGTEST_GENESIS_TIME + 3600}"]
F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
UNDONE = "Undid a rollback left unfinished by dumptxoutset: "
FIELDS = ["txid", "vout", "value", "coinbase", "height", "scriptPubKey"]
REFUSED = ("A rollback dump is in progress: dumptxoutset has rolled the chain back for a while and would undo this when "
           "it ends. Try again once it has finished.")


def text_options(fields):
    """The named options of a text dump of these columns rolled back to block 100."""
    return "options=" + cli_word({"rollback": 100, "format": fields})


class StalledDump:
    """dumptxoutset into a FIFO that is open for reading but not read: once the pipe is full the dump
    stands in its write, the chain rolled back. The client runs on a thread of its own."""

    def __init__(self, node, name, before, after, named_path=False):
        """before: the client's words up to the method, after: those after the path, given as
        path=<path> with named_path."""
        self.node = node
        self.path = os.path.join(node.netdir, name)
        os.mkfifo(self.path)
        # Open before the dump opens its end, which would otherwise wait for a reader.
        self.reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self.reader, F_SETPIPE_SZ, 4096)
        self.outcome = None
        path_word = f"path={self.path}" if named_path else self.path
        self.caller = threading.Thread(target=self.call, args=(before + [path_word] + after,))
        self.caller.start()
        capacity = fcntl.fcntl(self.reader, F_GETPIPE_SZ)
        # Full: the writer can get no further than where it stands, in the dump's write.
        wait_until(lambda: self.queued() >= capacity, node.timeout, "a full pipe")

    def call(self, words):
        self.outcome = self.node.cli(*words)

    def queued(self):
        return struct.unpack("i", fcntl.ioctl(self.reader, termios.FIONREAD, b"\0\0\0\0"))[0]

    def drain(self):
        """Reads the pipe to its end, which the dump closes when it is done; the client's (stdout,
        stderr, status)."""
        os.set_blocking(self.reader, True)
        while os.read(self.reader, 65536):
            pass
        self.caller.join(self.node.timeout)
        return self.outcome

    def close(self):
        """The client has ended (after a kill it fails with the node)."""
        os.close(self.reader)
        self.caller.join(self.node.timeout)


class DumpTxOutSetRollbackTest(FullDiskTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        # Beside the node's directory: only the dump writes there.
        self.mount_tmpfs(os.path.join(self.tmpdir, "full"), "64k")
        self.mode = "tmpfs" if self.mounted else "file-size limit"
        self.log(f"the full filesystem is a {self.mode}")
        self.start()
        node.generate(120)
        self.users_edits_refused()
        self.repro()
        self.killed_while_writing()
        self.full_filesystem()

    def start(self):
        self.node.start(ARGS, preexec_fn=None if self.mounted else ignore_file_size_signal)
        self.node.wait_for_rpc()

    def cli(self, *words):
        """("result", value) or ("error", (code, message)) of tarnwick-cli with these words."""
        out, err, status = self.node.cli(*words)
        if status != 0:
            head, _, message = err.partition("\nerror message:\n")
            assert head.startswith("error code: ") and message.endswith("\n"), (words, status, err)
            return "error", (int(head[len("error code: "):]), message[:-1])
        assert err == "", (words, err)
        return "result", cli_result(out)

    def restart_after_kill(self, height):
        """Kills the node (-9), starts it again and waits for start-up's activation to reach height:
        then no chain tip may be invalid."""
        node = self.node
        node.kill()
        log_start = node.debug_log_size()
        self.start()
        tip = node.rpc("waitforblockheight", height, int(node.timeout * 1000))
        assert tip["height"] == height and node.rpc("getblockcount") == height, tip
        tips = node.rpc("getchaintips")
        assert [t for t in tips if t["status"] == "invalid"] == [], tips
        assert [t for t in tips if t["status"] == "active"][0]["height"] == height, tips
        return node.debug_log(log_start)

    def users_edits_refused(self):
        self.log("the repro: at 120 a dump into a pipe not read yet, rolled back to 115; invalidateblock 118 is refused")
        node = self.node
        block = {height: node.rpc("getblockhash", height) for height in (116, 118, 120)}
        # The request, by name: the client reads a second positional word as a column list.
        words = ["type=rollback", "options=" + cli_word({"format": [], "rollback": 115})]
        dump = StalledDump(node, "pipe-115", ["-named", "dumptxoutset"], words, named_path=True)
        try:
            assert node.rpc("getblockcount") == 115
            for method, height in (("invalidateblock", 118), ("reconsiderblock", 116), ("preciousblock", 118)):
                assert self.cli(method, block[height]) == ("error", (-1, REFUSED)), method
            assert node.rpc("getblockcount") == 115
            out, err, status = dump.drain()
        finally:
            dump.close()
        assert status == 0 and err == "", (status, err)
        assert cli_result(out)["base_height"] == 115, out
        self.log("the dump has ended: back at 120 with block 118 valid, and invalidateblock now takes effect")
        assert node.rpc("getbestblockhash") == block[120]
        assert node.rpc("getblockheader", block[118])["confirmations"] == 3
        assert [t for t in node.rpc("getchaintips") if t["status"] == "invalid"] == []
        assert self.cli("invalidateblock", block[118]) == ("result", None)
        assert node.rpc("getblockcount") == 117
        assert self.cli("reconsiderblock", block[118]) == ("result", None)
        assert node.rpc("getbestblockhash") == block[120]

        self.log("the same dump killed (-9) while it lasts: the refused invalidation left nothing, the restart is at 120")
        dump = StalledDump(node, "pipe-115-killed", ["-named", "dumptxoutset"], words, named_path=True)
        try:
            assert self.cli("invalidateblock", block[118]) == ("error", (-1, REFUSED))
            log = self.restart_after_kill(120)
        finally:
            dump.close()
        assert f"{UNDONE}5 block(s) from block {block[116]} on are no longer marked invalid" in log, log
        assert node.rpc("getblockheader", block[118])["confirmations"] == 3

    def repro(self):
        self.log("the repro: at 120, dumptxoutset <path> rollback=100, 5 more blocks, kill -9: the restart is at 125")
        node = self.node
        path = os.path.join(node.netdir, "utxo-100.dat")
        kind, result = self.cli("-named", "dumptxoutset", path, "rollback=100")
        assert kind == "result" and result["base_height"] == 100 and result["path"] == path, (kind, result)
        assert node.rpc("getblockcount") == 120 and node.rpc("getnetworkinfo")["networkactive"]
        node.generate(5)
        log = self.restart_after_kill(125)
        # The dump had ended its rollback: nothing was left to undo.
        assert UNDONE not in log, log

    def killed_while_writing(self):
        self.log("killed while the dump writes into a pipe nobody drains: the start undoes the rollback")
        node = self.node
        tip = node.rpc("getblockcount")
        first = node.rpc("getblockhash", 101)
        # Every field twice: far more than the pipe and the writer's buffer hold.
        # Its client fails with the node: only the start after the kill is looked at.
        dump = StalledDump(node, "pipe", ["-named", "dumptxoutset"], [text_options(FIELDS * 2)])
        try:
            log = self.restart_after_kill(tip)
        finally:
            dump.close()
        assert f"{UNDONE}{tip - 100} block(s) from block {first} on are no longer marked invalid" in log, log
        assert "Loaded best chain: hashBestChain=" + node.rpc("getblockhash", 100) in log, log

    def full_filesystem(self):
        self.log("a dump onto a full filesystem: the file and the reason, nothing left, the chain back")
        node = self.node
        tip, tip_hash = node.rpc("getblockcount"), node.rpc("getbestblockhash")
        directory = self.mounted or node.netdir
        path = os.path.join(directory, "full.txt")
        fields = self.make_writes_fail(path)
        kind, (code, message) = self.cli("-named", "dumptxoutset", path, text_options(fields))
        self.make_writes_work()
        reason = "No space left on device (28)" if self.mounted else "File too large (27)"
        assert (kind, code, message) == ("error", -1, f"Error writing {path}.incomplete: {reason}"), (kind, code, message)
        assert not os.path.exists(path + ".incomplete") and not os.path.exists(path)
        assert node.rpc("getbestblockhash") == tip_hash and node.rpc("getnetworkinfo")["networkactive"]
        assert [t for t in node.rpc("getchaintips") if t["status"] == "invalid"] == []
        node.generate(5)
        log = self.restart_after_kill(tip + 5)
        assert UNDONE not in log, log
        node.stop()

    # The two ways of failing the dump's writes.
    def make_writes_fail(self, path):
        """Fills the tmpfs, or limits the size of the node's files; the dump's columns."""
        if self.mounted:
            self.filler = full_disk.fill(self.mounted)
            return FIELDS
        # Above every file of the node, with room for what it writes meanwhile (log lines, the index
        # and coins writes of the rollback) ...
        largest = 0
        for root, _, files in os.walk(self.node.datadir):
            for name in files:
                if not name.startswith(("blk", "rev")):
                    largest = max(largest, os.path.getsize(os.path.join(root, name)))
        limit = largest + (1 << 20)
        # ... and the dump of the hundred coins at block 100 far beyond it: "txid" and a separator
        # are 65 bytes.
        columns = 4 * limit // (100 * 65)
        full_disk.limit_file_size(self.node.process.pid, limit)
        return ["txid"] * columns

    def make_writes_work(self):
        if self.mounted:
            os.remove(self.filler)
        else:
            full_disk.lift_file_size_limit(self.node.process.pid)


if __name__ == "__main__":
    DumpTxOutSetRollbackTest().main()
