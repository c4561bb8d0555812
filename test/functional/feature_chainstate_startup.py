#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The chainstate stage of start-up: loading, the persisted mempool, the rebuild offer after a
corrupted chainstate, -reindex, -stopafterblockimport, the software-expiry notices and a SIGTERM
while loading."""

import os
import signal
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

# The message's own line break is escaped on standard error as in the log.
REBUILD_HINT = ".\\x0aPlease restart with -reindex or -reindex-chainstate to recover.\n"
PRUNED_REBUILD_HINT = ".\\x0aPlease restart with -reindex to recover.\n"
IMPORTED_NONE = ("Imported mempool transactions from file: 0 succeeded, 0 failed, 0 expired, 0 already there, "
                 "0 waiting for initial broadcast")


def corrupt_leveldb(path):
    """Overwrites every table, log and manifest of a LevelDB directory with garbage."""
    for name in os.listdir(path):
        if name.endswith((".ldb", ".log")) or name.startswith("MANIFEST"):
            with open(os.path.join(path, name), "wb") as f:
                f.write(b"\x5a" * 64)


class ChainstateStartupTest(TarnwickTestFramework):
    num_nodes = 1

    def log_since(self, node, offset):
        return node.debug_log()[offset:]

    def wait_lines(self, node, offset, lines):
        """Waits until every line is in the debug log written since the offset."""
        wait_until(lambda: all(line in self.log_since(node, offset) for line in lines), node.timeout,
                   f"{lines} in the debug log")

    def run_test(self):
        node = self.nodes[0]
        mempool_path = os.path.join(node.netdir, "mempool.dat")

        self.log("a fresh directory loads, connects genesis and serves")
        node.start_and_wait()
        self.wait_lines(node, 0, ["Cache configuration:", "* Using 2.0 MiB for block index database",
                                  "Block index and chainstate loaded", "block tree size = 1", "nBestHeight = 0",
                                  "Setting NODE_NETWORK in non-prune mode",
                                  # The file is written at stop only once the load has run.
                                  "Failed to open mempool file. Continuing anyway."])
        node.stop()
        assert os.path.getsize(mempool_path) == 27, os.path.getsize(mempool_path)
        # The fee estimator, created in the network stage, writes its file at every stop.
        assert os.path.exists(os.path.join(node.netdir, "fee_estimates.dat"))

        self.log("the restart imports the empty mempool file; the legacy format is 18 bytes")
        offset = len(node.debug_log())
        node.start_and_wait(["-persistmempoolv1"])
        self.wait_lines(node, offset, [IMPORTED_NONE, "nBestHeight = 0"])
        node.stop()
        assert os.path.getsize(mempool_path) == 18, os.path.getsize(mempool_path)

        self.log("-stopafterblockimport imports, exits 0 and loads no mempool: the file is set aside")
        offset = len(node.debug_log())
        status, _, err = node.run_to_exit(["-stopafterblockimport"])
        assert status == 0 and err == "", (status, err)
        text = self.log_since(node, offset)
        assert "Stopping after block import" in text
        assert "Imported mempool transactions" not in text
        assert f"Renamed {mempool_path} to {mempool_path}.old, which this start does not load" in text, text
        assert not os.path.exists(mempool_path) and os.path.getsize(mempool_path + ".old") == 18
        # Put back by hand, it is the current file again.
        os.rename(mempool_path + ".old", mempool_path)

        self.log("-reindex rebuilds the index and connects genesis again")
        offset = len(node.debug_log())
        node.start_and_wait(["-reindex"])
        self.wait_lines(node, offset, ["Reindexing finished", "nBestHeight = 0", "block tree size = 1", IMPORTED_NONE])
        node.stop()

        self.log("a corrupted chainstate: the non-interactive offer names the recovery and exits 1")
        chainstate = os.path.join(node.netdir, "chainstate")
        corrupt_leveldb(chainstate)
        status, _, err = node.run_to_exit()
        assert status == 1, status
        assert err.endswith("Error opening coins database" + REBUILD_HINT), err
        status, _, err = node.run_to_exit(["-prune=550"])
        assert status == 1 and err.endswith("Error opening coins database" + PRUNED_REBUILD_HINT), (status, err)

        self.log("-test=reindex_after_failure_noninteractive_yes rebuilds without asking")
        offset = len(node.debug_log())
        node.start_and_wait(["-test=reindex_after_failure_noninteractive_yes"])
        self.wait_lines(node, offset, ["Reindexing finished", "nBestHeight = 0"])
        assert "Automatically running a reindex." not in self.log_since(node, offset)
        node.stop()

        self.log("-reindex=auto rebuilds and says so")
        corrupt_leveldb(chainstate)
        offset = len(node.debug_log())
        node.start_and_wait(["-reindex=auto"])
        self.wait_lines(node, offset, ["Automatically running a reindex.", "Reindexing finished", "nBestHeight = 0"])
        node.stop()

        self.log("SIGTERM while loading ends with status 0, and the restart is whole")
        offset = len(node.debug_log())
        node.start()
        wait_until(lambda: "Cache configuration:" in self.log_since(node, offset) or not node.running(),
                   node.timeout, "the chainstate stage")
        node.send_signal(signal.SIGTERM)
        node.wait_for_exit(0)
        node.start_and_wait()
        self.wait_lines(node, offset, ["nBestHeight = 0"])
        node.stop()

        self.log("a software expiry a few seconds ahead shows both notices and the node goes on")
        expiry = int(time.time()) + 3
        node.start_and_wait([f"-softwareexpiry={expiry}"])
        wait_until(lambda: "This software is expired" in node.stderr(), node.timeout, "the expired notice")
        err = node.stderr()
        assert "Warning: This software expires soon, and may fall out of consensus." in err, err
        assert "Error: This software is expired, and may be out of consensus." in err, err
        assert node.rpc("uptime") >= 0
        node.stop()

        self.log("an expiry far in the future is scheduled without overflow")
        node.start_and_wait([f"-softwareexpiry={2**62}"])
        assert "expire" not in node.stderr()
        assert node.rpc("uptime") >= 0
        node.stop()


if __name__ == "__main__":
    ChainstateStartupTest().main()
