#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""dumptxoutset with a rollback, through tarnwick-cli, followed by a kill: the restart is on the full
chain with no invalid chain tip. At 120 blocks a dump rolled back to block 100, five more blocks
mined and the node killed (-9): the restart is at 125. A dump into a pipe nobody drains, killed while
it writes: the start-up undoes the rollback and says so. A dump onto a full filesystem: the error
names the file and the system's reason, no ".incomplete" file stays, the chain is back at once; five
more blocks and a kill: the restart is at the full height.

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


def text_options(fields):
    """The named options of a text dump of these columns rolled back to block 100."""
    return "options=" + cli_word({"rollback": 100, "format": fields})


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
        pipe = os.path.join(node.netdir, "pipe")
        os.mkfifo(pipe)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
            capacity = fcntl.fcntl(reader, F_GETPIPE_SZ)

            def queued():
                return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0\0\0\0"))[0]

            # Every field twice: far more than the pipe and the writer's buffer hold.
            # Its client fails with the node: only the start after the kill is looked at.
            caller = threading.Thread(target=node.cli, args=("-named", "dumptxoutset", pipe, text_options(FIELDS * 2)))
            caller.start()
            # Full: the writer can get no further than where it stands, in the dump's write.
            wait_until(lambda: queued() >= capacity, node.timeout, "a full pipe")
            log = self.restart_after_kill(tip)
            caller.join(node.timeout)
        finally:
            os.close(reader)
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
