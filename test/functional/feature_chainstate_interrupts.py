#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Stopping the chainstate stage of start-up part way: SIGTERM while the chain loads, while a
-reindex runs and while -loadblock imports ends with status 0 and the restart ends on the tip an
uninterrupted run reaches; SIGKILL during the automatic reindex leaves a reindex the restart resumes."""

import os
import re
import signal

from test_framework.blockgen import generate_blocks
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

CHAIN_LENGTH = 240


def tip_of(text):
    """(hash, height) of the last tip update in a piece of debug log, or None."""
    found = re.findall(r"UpdateTip: new best=([0-9a-f]{64}) height=(\d+)", text)
    return (found[-1][0], int(found[-1][1])) if found else None


def corrupt_leveldb(path):
    """Overwrites every table, log and manifest of a LevelDB directory with garbage."""
    for name in os.listdir(path):
        if name.endswith((".ldb", ".log")) or name.startswith("MANIFEST"):
            with open(os.path.join(path, name), "wb") as f:
                f.write(b"\x5a" * 64)


class ChainstateInterruptsTest(TarnwickTestFramework):
    num_nodes = 1

    def signal_at(self, node, offset, text, signum, extra_args):
        """Starts the node and sends the signal once the debug log shows text (or the node exited)."""
        node.start(extra_args)
        wait_until(lambda: text in node.debug_log()[offset:] or not node.running(), node.timeout, f"'{text}'")
        if node.running():
            node.send_signal(signum)

    def restart_ends_on_tip(self, node, extra_args=None):
        """Starts again and waits until the node serves with the full chain as its tip."""
        offset = len(node.debug_log())
        node.start_and_wait(extra_args)
        wait_until(lambda: tip_of(node.debug_log()) == self.tip, node.timeout, "the uninterrupted run's tip")
        node.stop()
        return node.debug_log()[offset:]

    def run_test(self):
        node = self.nodes[0]
        chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), CHAIN_LENGTH)
        self.tip = (chain.tip_hash, CHAIN_LENGTH)
        load = [f"-loadblock={chain.path}"]

        self.log("SIGTERM while -loadblock imports: status 0; importing again ends on the full chain's tip")
        self.signal_at(node, 0, "Importing blocks file", signal.SIGTERM, load)
        node.wait_for_exit(0)
        self.restart_ends_on_tip(node, load)

        self.log("SIGTERM while the chain loads: status 0, the restart is on the same tip")
        offset = len(node.debug_log())
        self.signal_at(node, offset, "Loading block index", signal.SIGTERM, [])
        node.wait_for_exit(0)
        text = self.restart_ends_on_tip(node)
        assert f"nBestHeight = {CHAIN_LENGTH}" in text

        self.log("SIGTERM during -reindex: status 0; the restart finishes the reindex on the same tip")
        offset = len(node.debug_log())
        self.signal_at(node, offset, "Reindexing block file", signal.SIGTERM, ["-reindex"])
        node.wait_for_exit(0)
        interrupted = "Reindexing finished" not in node.debug_log()[offset:]
        self.log(f"  the reindex was {'cut short' if interrupted else 'already finished'}")
        text = self.restart_ends_on_tip(node)
        if interrupted:
            # The reindex marker survived the stop: the plain restart goes on reindexing.
            assert "Reindexing block file" in text and "Reindexing finished" in text, text[-2000:]

        self.log("SIGKILL during the automatic reindex: the restart resumes it and ends on the same tip")
        corrupt_leveldb(os.path.join(node.netdir, "chainstate"))
        offset = len(node.debug_log())
        self.signal_at(node, offset, "Reindexing block file", signal.SIGKILL, ["-reindex=auto"])
        node.kill()
        killed_log = node.debug_log()[offset:]
        assert "Automatically running a reindex." in killed_log
        resumed = "Reindexing finished" not in killed_log
        self.log(f"  the reindex was {'cut short' if resumed else 'already finished'}")
        text = self.restart_ends_on_tip(node)
        if resumed:
            # Not asked again: the rebuild already under way is resumed from the block files.
            assert "Automatically running a reindex." not in text
            assert "Reindexing block file" in text and "Reindexing finished" in text, text[-2000:]


if __name__ == "__main__":
    ChainstateInterruptsTest().main()
