#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""An index whose database cannot be written any more once it has caught up: the transaction index,
the basic block filter index and the coin statistics index each keep their database on a small tmpfs
that is then filled up. Mining on stops the node cleanly, with status 1 and the fatal-error message
naming the index, what it could not store and the system's reason, never an abort; once the space
is back, the restart resumes the index from what it stored, and it answers for every block.

The full filesystem needs a tmpfs mounted on the index's database directory; where the machine
refuses the mount the test says so and checks nothing (the unit tests fail the writes by a hook)."""

import os
import re

from test_framework import full_disk
from test_framework.full_disk import FullDiskTestFramework
from test_framework.indexes import REBUILD_TEXTS, assert_header_chain
from test_framework.test_node import MINING_ADDRESS, wait_until
from test_framework.wallet_cli import expect_result, wallet_cli

FATAL = "Error: A fatal internal error occurred, see debug.log for details: "
CRASH_TEXTS = ("terminate called", "EXCEPTION", "Assertion", "Aborted")
# Blocks mined before the disk is filled; the index commits at the last of them.
FIRST_BLOCKS = 12
# Each block adds a record of a few hundred bytes at most: a filled filesystem refuses one long
# before this many, once the last page of the database's log file is used up.
MAX_BLOCKS = 200


class IndexCase:
    def __init__(self, name, option, db_dir):
        self.name = name
        self.option = option
        self.db_dir = db_dir


CASES = [
    IndexCase("txindex", "-txindex", ("indexes", "txindex")),
    IndexCase("basic block filter index", "-blockfilterindex=basic", ("indexes", "blockfilter", "basic", "db")),
    IndexCase("coinstatsindex", "-coinstatsindex", ("indexes", "coinstats", "db")),
]


class IndexFullDiskTest(FullDiskTestFramework):
    num_nodes = len(CASES)

    def run_test(self):
        for node, case in zip(self.nodes, CASES):
            db_dir = os.path.join(node.netdir, *case.db_dir)
            if not self.mount_tmpfs(db_dir, "2m"):
                self.log("SKIPPED: no tmpfs mount (refused, or --file-size-limit), so no filesystem can be filled")
                return
            self.log(f"{case.name}: its database on a full tmpfs while it follows the chain")
            self.fail_and_resume(node, case, db_dir)

    def cli(self, node, method, *params):
        return expect_result(wallet_cli(node, None, method, *params))

    def index_info(self, node, case):
        return self.cli(node, "getindexinfo", case.name).get(case.name)

    def wait_synced(self, node, case, height):
        wait_until(lambda: self.index_info(node, case) == {"synced": True, "best_block_height": height},
                   node.timeout, f"{case.name} synced at height {height}")

    def fail_and_resume(self, node, case, db_dir):
        args = [case.option]
        node.start_and_wait(args)
        self.cli(node, "generatetoaddress", FIRST_BLOCKS, MINING_ADDRESS)
        self.wait_synced(node, case, FIRST_BLOCKS)
        # A flush of the chainstate: the index commits there.
        self.cli(node, "gettxoutsetinfo", "none")

        filler = full_disk.fill(db_dir)
        # One call: the reply is cut short once a block's index write stops the node.
        node.cli("generatetoaddress", str(MAX_BLOCKS), MINING_ADDRESS)
        mined = FIRST_BLOCKS + MAX_BLOCKS
        node.wait_for_exit(expected_status=1)
        err = node.stderr()
        for crash in CRASH_TEXTS:
            assert crash not in err, err
        what = "(?:its state at )?block ([0-9a-f]{64}) \\(height (\\d+)\\)"
        reason = f"Fatal LevelDB error: IO error: {re.escape(db_dir)}/[^:\n]+: No space left on device"
        found = re.search(f"{re.escape(FATAL)}Index \"{re.escape(case.name)}\" could not store {what}: {reason}\n", err)
        assert found, err
        failed_hash, failed_height = found.group(1), int(found.group(2))
        assert FIRST_BLOCKS < failed_height <= mined, (failed_height, mined)

        os.remove(filler)
        offset = len(node.debug_log())
        node.start_and_wait(args)
        tip = self.cli(node, "getblockcount")
        assert tip >= failed_height, (tip, failed_height)
        assert self.cli(node, "getblockhash", failed_height) == failed_hash
        self.wait_synced(node, case, tip)
        text = node.debug_log()[offset:]
        # From the block after the one committed before the disk was filled.
        assert f"Syncing {case.name} with block chain from height {FIRST_BLOCKS + 1}\n" in text, text
        for bad in REBUILD_TEXTS:
            assert bad not in text, f"{case.name}: '{bad}' after the restart"
        self.check_answers(node, case, tip)
        node.stop()

    def check_answers(self, node, case, tip):
        if case.name == "txindex":
            # Found without naming the block: only through the index.
            for height in range(1, tip + 1):
                block_hash = self.cli(node, "getblockhash", height)
                txid = self.cli(node, "getblock", block_hash)["tx"][0]
                assert self.cli(node, "getrawtransaction", txid, True)["blockhash"] == block_hash, height
        elif case.name == "coinstatsindex":
            with_index = self.cli(node, "gettxoutsetinfo", "muhash")
            without = self.cli(node, "gettxoutsetinfo", "muhash", None, False)
            for key in ("height", "bestblock", "txouts", "muhash", "total_amount"):
                assert with_index[key] == without[key], (key, with_index, without)
        else:
            assert_header_chain(node, 1, tip)


if __name__ == "__main__":
    IndexFullDiskTest().main()
