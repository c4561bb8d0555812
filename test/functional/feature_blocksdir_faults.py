#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The blocks directory on a file system of its own (-blocksdir), through tarnwick-cli.

- Moved away while the node runs: the next block stops the node with status 1 and one message naming
  the directory, nothing is made at its path, and once it is moved back the node starts with every
  block and the wallet's balances; blocks appended to the file already open while it was away are
  in it and recovered. Removed, or its file system lazily unmounted: the same stop, nothing made.
- A stop for low disk space, the periodic check's or the start's, ends with status 1 and one line on
  standard error naming the directory and the space it needs.
- pruneblockchain with the blocks' file system below the space floor prunes and the node goes on.
- A blocks path that cannot be made fails the start with one line naming it and the reason.

The file systems are small tmpfs mounts, filled up; where the machine refuses the mount those cases
say so and check nothing."""

import os
import re
import shutil
import subprocess
import tempfile

from test_framework import full_disk
from test_framework.full_disk import FullDiskTestFramework
from test_framework.test_node import NodeError, RPCError
from test_framework.wallet_cli import expect_result, wallet_cli

FATAL = "Error: A fatal internal error occurred, see debug.log for details: "
WALLET = "w"
MIB = 1024 * 1024


def lost_message(blocks):
    return (f"The blocks directory \"{blocks}\" is no longer the directory the node started with: it was moved, removed, "
            "replaced or unmounted. No block is stored anywhere else; put the directory back and start the node again.")


class BlocksDirFaultsTest(FullDiskTestFramework):
    num_nodes = 7

    def run_test(self):
        self.moved_away(self.nodes[0])
        self.removed(self.nodes[1])
        self.unmounted(self.nodes[2])
        self.periodic_check(self.nodes[3])
        self.start_check(self.nodes[4])
        self.prune_below_floor(self.nodes[5])
        self.paths_that_cannot_be_made(self.nodes[6])

    # Helpers.
    def cli(self, node, method, *params, wallet=None):
        return expect_result(wallet_cli(node, wallet, method, *params))

    def w(self, node, method, *params):
        return self.cli(node, method, *params, wallet=WALLET)

    def blocksdir_args(self, node, name):
        """A blocks directory of its own under the test's directory; the node's arguments for it."""
        outer = os.path.join(self.tmpdir, name)
        os.makedirs(outer, exist_ok=True)
        node.outer = outer
        node.blocks = os.path.join(outer, "regtest", "blocks")
        return [f"-blocksdir={outer}"]

    def wallet_history(self, node, args):
        """The issue's start: a wallet, 110 blocks, a send, a restart."""
        node.start_and_wait(args)
        self.cli(node, "createwallet", WALLET)
        address = self.w(node, "getnewaddress")
        self.cli(node, "generatetoaddress", 110, address)
        self.w(node, "sendtoaddress", self.w(node, "getnewaddress"), 1)
        node.stop()
        node.start_and_wait(args)
        self.cli(node, "loadwallet", WALLET)
        return address

    def mine_expecting_stop(self, node, address):
        """Mines as the issue did, 5 blocks at a time with a send after each, and expects the first call
        to end the node: status 1 and exactly one line on standard error, which is returned."""
        try:
            wallet_cli(node, None, "generatetoaddress", 5, address)
        except (AssertionError, OSError, RPCError, NodeError):
            pass
        node.wait_for_exit(expected_status=1)
        return node.stderr()

    def balances(self, node):
        info = self.w(node, "getbalances")["mine"]
        return info["trusted"], info["untrusted_pending"], info["immature"]

    # The directory moved away, then moved back.
    def moved_away(self, node):
        self.log("moved away: a wallet, 110 blocks, a send, a restart, then the directory moved and blocks mined")
        args = self.blocksdir_args(node, "X")
        address = self.wallet_history(node, args)
        before = self.balances(node)
        mempool = node.rpc("getrawmempool")
        assert len(mempool) == 1, mempool
        os.rename(node.blocks, node.blocks + ".away")
        err = self.mine_expecting_stop(node, address)
        assert err == FATAL + lost_message(node.blocks) + "\n", err
        assert not os.path.exists(node.blocks), "the blocks directory was made again"

        self.log("moved back: the node starts with every block, the send and the balances; 3 x 5 blocks with a send after each")
        os.rename(node.blocks + ".away", node.blocks)
        node.start_and_wait(args)
        self.cli(node, "loadwallet", WALLET)
        assert node.rpc("getblockcount") == 110
        assert node.rpc("getrawmempool") == mempool
        assert self.balances(node) == before, (self.balances(node), before)
        for _ in range(3):
            self.cli(node, "generatetoaddress", 5, address)
            self.w(node, "sendtoaddress", self.w(node, "getnewaddress"), 1)
        assert node.rpc("getblockcount") == 125
        after = self.balances(node)
        tip = node.rpc("getbestblockhash")
        node.stop()
        node.start_and_wait(args)
        self.cli(node, "loadwallet", WALLET)
        assert node.rpc("getbestblockhash") == tip
        assert node.rpc("getblock", tip)["height"] == 125
        assert self.balances(node) == after
        assert node.rpc("verifychain", 4, 0)

        self.log("moved away with the block file open: the blocks appended to it stay in the directory, the flush stops the node")
        self.cli(node, "generatetoaddress", 1, address)
        os.rename(node.blocks, node.blocks + ".away")
        hashes = self.cli(node, "generatetoaddress", 2, address)
        # A flush of the chain state (for the statistics) is refused, the node stops, and the command
        # answers the failure rather than the coins database as it was.
        kind, (code, message) = wallet_cli(node, None, "gettxoutsetinfo", "none")
        assert (kind, code) == ("error", -1) and message == "Failed to force flush state (blocks directory lost)", (kind, code, message)
        node.wait_for_exit(expected_status=1)
        err = node.stderr()
        assert err == FATAL + lost_message(node.blocks) + "\n", err
        assert not os.path.exists(node.blocks)
        os.rename(node.blocks + ".away", node.blocks)
        offset = node.debug_log_size()
        node.start_and_wait(args)
        self.cli(node, "loadwallet", WALLET)
        tip = self.cli(node, "waitforblock", hashes[-1], int(node.timeout * 1000))
        assert tip == {"hash": hashes[-1], "height": 128}, tip
        assert "Recovered 3 blocks written after the last flush (blk00000.dat)" in node.debug_log(offset), node.debug_log(offset)
        for h in hashes:
            assert node.rpc("getblock", h)["confirmations"] >= 1
        node.stop()

    def removed(self, node):
        self.log("removed: the next block stops the node naming the directory; nothing, no key file either, is made")
        args = self.blocksdir_args(node, "Y")
        address = self.wallet_history(node, args)
        shutil.rmtree(node.blocks)
        err = self.mine_expecting_stop(node, address)
        assert err == FATAL + lost_message(node.blocks) + "\n", err
        assert os.listdir(os.path.join(node.outer, "regtest")) == [], os.listdir(os.path.join(node.outer, "regtest"))

    def unmounted(self, node):
        outer = os.path.join(self.tmpdir, "Z")
        if not self.mount_tmpfs(outer, "128m"):
            self.log("SKIPPED unmounted: no tmpfs mount (refused, or --file-size-limit)")
            return
        self.log("its file system lazily unmounted: the same stop; nothing is made on the file system below")
        args = self.blocksdir_args(node, "Z")
        address = self.wallet_history(node, args)
        subprocess.run(["umount", "-l", outer], check=True)
        err = self.mine_expecting_stop(node, address)
        assert err == FATAL + lost_message(node.blocks) + "\n", err
        assert os.listdir(outer) == [], os.listdir(outer)

    # Low disk space.
    def mounted_blocksdir(self, node, name, size):
        outer = os.path.join(self.tmpdir, name)
        if not self.mount_tmpfs(outer, size):
            return None
        return self.blocksdir_args(node, name)

    def periodic_check(self, node):
        args = self.mounted_blocksdir(node, "W", "90m")
        if args is None:
            self.log("SKIPPED periodic check: no tmpfs mount")
            return
        self.log("the periodic check: blocks on a 90 MiB file system with 73 MiB free; the start passes, the check stops it")
        node.start_and_wait(args)
        node.stop()
        full_disk.fill(node.outer, 73 * 1024)
        node.start_and_wait(args)
        # The check runs every five minutes on the scheduler.
        node.rpc("mockscheduler", 301)
        node.wait_for_exit(expected_status=1)
        err = node.stderr()
        found = re.fullmatch(f"Error: Disk space is too low for \"{re.escape(node.blocks)}\": (\\d+) MiB free, at least 100 MiB needed.\n", err)
        assert found and 50 <= int(found.group(1)) <= 73, err
        assert "Shutting down due to lack of disk space!" in node.debug_log()
        # Not a clean exit each time: the next start passes the start's check and is stopped again.
        node.start_and_wait(args)
        node.rpc("mockscheduler", 301)
        node.wait_for_exit(expected_status=1)
        os.remove(os.path.join(node.outer, full_disk.FILLER))

    def start_check(self, node):
        args = self.mounted_blocksdir(node, "V", "90m")
        if args is None:
            self.log("SKIPPED start check: no tmpfs mount")
            return
        self.log("the start's check: under 50 MiB free, one line naming the directory, status 1; the stop's flush says nothing more")
        node.start_and_wait(args)
        node.generate(3)
        node.stop()
        full_disk.fill(node.outer, 40 * 1024)
        status, _, err = node.run_to_exit(args)
        found = re.fullmatch(f"Error: Disk space is too low for \"{re.escape(node.blocks)}\": (\\d+) MiB free, at least 50 MiB needed.\n", err)
        assert status == 1 and found, (status, err)
        os.remove(os.path.join(node.outer, full_disk.FILLER))
        node.start_and_wait(args)
        assert node.rpc("getblockcount") == 3
        node.stop()

    def prune_below_floor(self, node):
        args = self.mounted_blocksdir(node, "P", "128m")
        if args is None:
            self.log("SKIPPED prune below the floor: no tmpfs mount")
            return
        self.log("pruneblockchain with the blocks' file system at 45 MiB free: it prunes and the node goes on")
        args += ["-prune=1", "-fastprune"]
        node.start_and_wait(args)
        while True:
            files = node.block_files()
            if len(files) > 3 and files[1]["highest_block"] <= node.rpc("getblockcount") - 288:
                break
            node.generate(100)
        height = node.rpc("getblockcount")
        filler = full_disk.fill(node.outer, 45 * 1024)
        pruned = self.cli(node, "pruneblockchain", height - 288)
        assert pruned >= files[1]["highest_block"], (pruned, files)
        assert not os.path.exists(os.path.join(node.blocks, "blk00000.dat"))
        assert not os.path.exists(os.path.join(node.blocks, "blk00001.dat"))
        assert self.cli(node, "getblockcount") == height
        assert self.cli(node, "getblockchaininfo")["pruneheight"] == pruned + 1
        os.remove(filler)
        node.generate(1)
        node.stop()
        assert "Failed to flush state after manual prune" not in node.debug_log()
        node.start_and_wait(args)
        assert node.rpc("getblockcount") == height + 1
        assert node.rpc("getblockchaininfo")["pruneheight"] == pruned + 1
        node.stop()

    # Blocks paths that cannot be made.
    def paths_that_cannot_be_made(self, node):
        self.log("blocks paths that cannot be made: one line naming the path and the reason, status 1")
        cases = []

        def case(name, prepare, reason):
            outer = os.path.join(self.tmpdir, "paths", name)
            os.makedirs(outer)
            blocks = os.path.join(outer, "regtest", "blocks")
            prepare(outer, blocks)
            cases.append((name, outer, blocks, reason(outer, blocks)))

        def dangling(outer, blocks):
            os.makedirs(os.path.dirname(blocks))
            os.symlink(os.path.join(outer, "nowhere"), blocks)

        def looping(outer, blocks):
            os.makedirs(os.path.dirname(blocks))
            os.symlink("blocks", blocks)

        def regular_file(outer, blocks):
            os.makedirs(os.path.dirname(blocks))
            with open(blocks, "w", encoding="utf-8") as f:
                f.write("x")

        def network_file(outer, blocks):
            with open(os.path.dirname(blocks), "w", encoding="utf-8") as f:
                f.write("x")

        case("dangling", dangling, lambda outer, _: f"it is a symbolic link to \"{outer}/nowhere\", which does not exist")
        case("looping", looping, lambda *_: "Too many levels of symbolic links")
        case("file", regular_file, lambda _, blocks: f"\"{blocks}\" is not a directory")
        case("network-file", network_file, lambda outer, _: f"\"{outer}/regtest\" is not a directory")
        for name, outer, blocks, reason in cases:
            status, _, err = node.run_to_exit([f"-blocksdir={outer}"])
            assert status == 1 and err == f"Error: Cannot create the blocks directory \"{blocks}\": {reason}\n", (name, status, err)

        # A parent the user cannot write: as root, the node runs as nobody, in directories nobody can reach.
        base = tempfile.mkdtemp(prefix="tw_func_unwritable_")
        try:
            os.chmod(base, 0o755)
            outer = os.path.join(base, "blocksdir")
            os.makedirs(outer)
            os.chmod(outer, 0o555)
            if os.geteuid() == 0:
                datadir = os.path.join(base, "data")
                os.makedirs(datadir)
                os.chown(datadir, 65534, 65534)
                cmd = [f"-datadir={datadir}" if a.startswith("-datadir=") else a for a in node.command([f"-blocksdir={outer}"])]
                done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=node.timeout,
                                      user=65534, group=65534, extra_groups=[])
                status, err = done.returncode, done.stderr
            else:
                status, _, err = node.run_to_exit([f"-blocksdir={outer}"])
            expected = f"Error: Cannot create the blocks directory \"{outer}/regtest/blocks\": Permission denied\n"
            assert status == 1 and err == expected, (status, err)
        finally:
            shutil.rmtree(base)

if __name__ == "__main__":
    BlocksDirFaultsTest().main()
