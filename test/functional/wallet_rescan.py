#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Rescans over RPC on a real node: rescanblockchain's heights, a long rescan watched through
getwalletinfo on other connections while a second scan, walletlock and abortrescan meet it, a damaged
block file; on a pruned node the pruned-data refusal, and funds proven by gettxoutproof going out with
removeprunedfunds and back with importprunedfunds, each refusal of a bad proof, and SIGKILL right
after either command (the wallet loads at start-up)."""

import os
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS, RPCError, assert_rpc_error, status_kib

BUSY = "Wallet is currently rescanning. Abort existing rescan or wait."
LOCK_REFUSED = ("Error: the wallet is currently being used to rescan the blockchain for related transactions. "
                "Please call `abortrescan` before locking the wallet.")
LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
PRUNED = "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."
PASSPHRASE = "rescan test passphrase"
#: Blocks of the long chain, paying the wallet throughout.
LONG_CHAIN = 3000
#: Blocks that pruning always keeps below the tip.
KEEP = 288


def receive_addresses(node, wallet, count):
    """The first count receiving addresses of the wallet's active bech32 descriptor."""
    listed = node.rpc_as("listdescriptors", [], path=f"/wallet/{wallet}")["descriptors"]
    desc = next(d["desc"] for d in listed if d["active"] and not d["internal"] and d["desc"].startswith("wpkh("))
    return node.rpc("deriveaddresses", desc, [0, count - 1])


class WalletRescanTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        self.node = self.nodes[0]
        self.node.start_and_wait(["-rpcdoccheck", "-rpcthreads=8"])
        self.call = lambda method, *params, wallet="w": self.node.rpc_as(method, list(params), path=f"/wallet/{wallet}")
        self.node.rpc("createwallet", "w", False, False, PASSPHRASE)
        self.call("walletpassphrase", PASSPHRASE, 3600)
        addresses = receive_addresses(self.node, "w", 30)
        self.log(f"mining {LONG_CHAIN} blocks, paying the wallet throughout")
        per_address = LONG_CHAIN // len(addresses)
        for address in addresses:
            self.node.generate(per_address, address=address)
        self.tip = self.node.rpc("getblockcount")
        self.heights()
        self.long_rescan()
        self.damaged_block_file()
        self.node.stop()
        self.pruned_node()

    def heights(self):
        self.log("rescanblockchain: heights against the wallet's tip")
        tip = self.tip
        assert self.call("rescanblockchain", tip - 5) == {"start_height": tip - 5, "stop_height": tip}
        assert self.call("rescanblockchain", tip) == {"start_height": tip, "stop_height": tip}
        assert self.call("rescanblockchain", 7, 7) == {"start_height": 7, "stop_height": 7}
        assert_rpc_error(-8, "Invalid start_height", self.call, "rescanblockchain", tip + 1)
        assert_rpc_error(-8, "Invalid start_height", self.call, "rescanblockchain", -1)
        assert_rpc_error(-8, "Invalid stop_height", self.call, "rescanblockchain", 0, tip + 1)
        assert_rpc_error(-8, "stop_height must be greater than start_height", self.call, "rescanblockchain", 8, 7)
        # Through the client too, the numbers converted from text.
        out, err, status = self.node.cli("-rpcwallet=w", "rescanblockchain", str(tip - 1), str(tip))
        assert status == 0 and err == "", (status, err)
        assert out.replace(" ", "").replace("\n", "") == f'{{"start_height":{tip - 1},"stop_height":{tip}}}', out
        # A locked wallet answers -13 before any height is looked at.
        self.call("walletlock")
        assert_rpc_error(-13, LOCKED, self.call, "rescanblockchain", tip + 1)
        self.call("walletpassphrase", PASSPHRASE, 3600)
        assert self.call("abortrescan") is False

    def long_rescan(self):
        self.log("a rescan of the whole chain, watched from other connections, then aborted")
        outcome = {}

        def scan():
            try:
                outcome["result"] = self.call("rescanblockchain")
            except RPCError as e:
                outcome["error"] = (e.code, e.message)
        worker = threading.Thread(target=scan)
        worker.start()
        progress = []
        deadline = time.time() + 60
        while time.time() < deadline:
            scanning = self.call("getwalletinfo")["scanning"]
            if scanning is not False:
                assert sorted(scanning) == ["duration", "progress"], scanning
                progress.append(scanning["progress"])
                if len(progress) >= 3:
                    break
            elif "result" in outcome or "error" in outcome:
                break
        assert len(progress) >= 3, (progress, outcome)
        assert all(0 <= p <= 1 for p in progress) and progress == sorted(progress), progress
        # Others are refused at once, reads answer meanwhile.
        assert_rpc_error(-4, BUSY, self.call, "rescanblockchain")
        assert_rpc_error(-4, LOCK_REFUSED, self.call, "walletlock")
        assert self.node.rpc("getblockcount") == self.tip
        assert self.call("listdescriptors")["wallet_name"] == "w"
        assert self.call("abortrescan") is True
        assert self.call("abortrescan") is False
        worker.join()
        assert outcome == {"error": (-1, "Rescan aborted.")}, outcome
        assert self.call("getwalletinfo")["scanning"] is False
        assert self.call("abortrescan") is False
        # Idle again: a whole rescan runs to the end.
        assert self.call("rescanblockchain") == {"start_height": 0, "stop_height": self.tip}

    def damaged_block_file(self):
        self.log("a block whose stored data is damaged fails the rescan")
        height = self.tip // 2
        block = self.node.rpc("getblockhash", height)
        location = self.node.rpc("getblocklocations", block, 1)[0]
        path = os.path.join(self.node.netdir, "blocks", f"blk{location['file']:05d}.dat")
        self.node.stop()
        with open(path, "r+b") as f:
            # The record's message start, just before its size and data.
            f.seek(location["data"] - 8)
            f.write(b"\0\0\0\0")
        self.node.start_and_wait(["-rpcdoccheck"])
        self.node.rpc("loadwallet", "w")
        self.call("walletpassphrase", PASSPHRASE, 3600)
        assert_rpc_error(-1, "Rescan failed. Potentially corrupted data files.", self.call, "rescanblockchain")
        assert self.call("rescanblockchain", height + 1) == {"start_height": height + 1, "stop_height": self.tip}

    def pruned_node(self):
        node = self.pruned = self.nodes[1]
        args = ["-rpcdoccheck", "-fastprune", "-prune=1"]
        node.start_and_wait(args)
        call = lambda method, *params: node.rpc_as(method, list(params), path="/wallet/p")
        node.rpc("createwallet", "p", False, False, "", False, True, True)
        address = receive_addresses(node, "p", 1)[0]
        paid_hash = node.generate(1, address=address)[0]
        coinbase = node.rpc("getblock", paid_hash, 2)["tx"][0]
        txid = coinbase["txid"]
        raw = coinbase["hex"]
        proof = node.rpc("gettxoutproof", [txid], paid_hash)
        # A block paying elsewhere, for the proof of a transaction the wallet does not own.
        other_hash = node.generate(1)[0]
        other = node.rpc("getblock", other_hash, 2)["tx"][0]
        other_proof = node.rpc("gettxoutproof", [other["txid"]], other_hash)
        # Enough blocks for two whole small files below the blocks pruning always keeps.
        while True:
            files = node.block_files()
            if len(files) > 2 and files[1]["highest_block"] <= node.rpc("getblockcount") - KEEP:
                break
            node.generate(50)
        # Pruning waits for the coins to reach the disk: a restart flushes them.
        node.stop()
        node.start_and_wait(args)

        self.log("pruned node: rescans at or below the prune height are refused, above it they run")
        tip = node.rpc("getblockcount")
        pruned_to = node.rpc("pruneblockchain", tip - KEEP)
        info = node.rpc("getblockchaininfo")
        assert info["pruned"] and info["pruneheight"] == pruned_to + 1 and pruned_to > 2, (pruned_to, info)
        self.wait_for_tip(call, tip)
        assert_rpc_error(-1, PRUNED, call, "rescanblockchain")
        assert_rpc_error(-1, PRUNED, call, "rescanblockchain", pruned_to)
        assert call("rescanblockchain", pruned_to + 1) == {"start_height": pruned_to + 1, "stop_height": tip}

        self.log("pruned node: a payment removed and proven back")
        txcount = call("getwalletinfo")["txcount"]
        assert call("removeprunedfunds", txid) is None
        assert call("getwalletinfo")["txcount"] == txcount - 1
        assert_rpc_error(-4, f"Transaction {txid} does not belong to this wallet", call, "removeprunedfunds", txid)
        # The refusals, in the order of the checks.
        truncated = proof[:-2]
        extra_flag = self.with_extra_flag_byte(proof)
        huge = self.header_and_count(proof) + "feffffffff"
        assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", call, "importprunedfunds", "zz", proof)
        assert_rpc_error(-8, "proof must be hexadecimal string (not 'zz')", call, "importprunedfunds", raw, "zz")
        assert_rpc_error(-1, "DataStream::read(): end of data", call, "importprunedfunds", raw, truncated)
        assert_rpc_error(-5, "Something wrong with merkleblock", call, "importprunedfunds", raw, extra_flag)
        assert_rpc_error(-5, "Transaction given doesn't exist in proof", call, "importprunedfunds", raw, other_proof)
        assert_rpc_error(-5, "No addresses in wallet correspond to included transaction", call, "importprunedfunds",
                         other["hex"], other_proof)
        # A proof declaring 2^32 - 1 hashes fails without taking memory for them.
        before = status_kib(node.process.pid, "VmHWM")
        assert_rpc_error(-1, "ReadCompactSize(): size too large", call, "importprunedfunds", raw, huge)
        assert status_kib(node.process.pid, "VmHWM") - before < 64 * 1024, (before, status_kib(node.process.pid, "VmHWM"))
        # A block the node does not know: the header changed, the tree still matching its root.
        data = bytearray.fromhex(proof)
        data[4] ^= 1
        assert_rpc_error(-5, "Block not found in chain", call, "importprunedfunds", raw, data.hex())
        assert call("getwalletinfo")["txcount"] == txcount - 1
        # Bytes after the flag bytes are ignored.
        assert call("importprunedfunds", raw, proof + "00ff") is None
        assert call("getwalletinfo")["txcount"] == txcount

        self.log("pruned node: SIGKILL right after importprunedfunds keeps it, right after removeprunedfunds loses it")
        node.kill()
        node.start_and_wait(args)
        assert call("getwalletinfo")["txcount"] == txcount
        assert call("removeprunedfunds", txid) is None
        node.kill()
        node.start_and_wait(args)
        assert call("getwalletinfo")["txcount"] == txcount - 1
        assert_rpc_error(-4, f"Transaction {txid} does not belong to this wallet", call, "removeprunedfunds", txid)
        node.stop()

    @staticmethod
    def wait_for_tip(call, tip):
        deadline = time.time() + 30
        while call("getwalletinfo")["lastprocessedblock"]["height"] != tip:
            assert time.time() < deadline, "wallet did not catch up"
            time.sleep(0.05)

    @staticmethod
    def header_and_count(proof):
        """The hex of the proof's header and transaction count."""
        data = bytes.fromhex(proof)
        header = 166 if data[3] & 0x80 else 80
        return data[:header + 4].hex()

    @staticmethod
    def with_extra_flag_byte(proof):
        """The proof with one more flag byte than its tree needs (header, count, hashes, flags)."""
        data = bytes.fromhex(proof)
        header = 166 if data[3] & 0x80 else 80
        pos = header + 4
        count = data[pos]
        assert count < 0xfd
        pos += 1 + 32 * count
        flags = data[pos]
        assert flags < 0xfd
        body = data[pos + 1:pos + 1 + flags]
        return (data[:pos] + bytes([flags + 1]) + body + b"\0").hex()


if __name__ == "__main__":
    WalletRescanTest().main()
