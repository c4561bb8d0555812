#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""SIGKILL of the node at random moments (fixed seeds) while a wallet works, then a restart:

- during bursts of getnewaddress and sendtoaddress on parallel connections, with encryptwallet (or,
  once encrypted, walletpassphrasechange) started among them: every address returned is the wallet's,
  every txid returned is in the wallet and in the mempool or a block, and the wallet is unencrypted or
  opened by exactly one of the passphrases it was given;
- during block connection, blocks carrying payments to the wallet signed by the test's key and
  coinbases paying it: every payment in the active chain is in the wallet with its depth.

After each restart getbalances equals its value after a rescanblockchain from genesis."""

import random
import threading
import time

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

WALLET = "w"
BURST_SEEDS = range(6)
BLOCK_SEEDS = range(4)
KINDS = ("mldsa87", "mldsa44", "bech32")
WRONG = "Error: The wallet passphrase entered was incorrect."
FEE = 10_000
# Test-key coinbases mature for the block-connection payments.
SPENDABLE = 60


class Worker(threading.Thread):
    """Calls step(i) for i = 0, 1, ... (up to `times` calls) until the node goes away; keeps what the
    calls returned."""

    def __init__(self, step, delay=0.0, times=None):
        super().__init__()
        self.step, self.delay, self.times, self.returned, self.refused = step, delay, times, [], []

    def run(self):
        time.sleep(self.delay)
        i = 0
        while self.times is None or i < self.times:
            try:
                self.returned.append(self.step(i))
            except RPCError as e:
                self.refused.append((e.code, e.message))
            except (OSError, ValueError):
                return  # the connection died with the node
            i += 1


class WalletCrashTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcthreads=8", "-keypool=10"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.key = signer.Key.from_seed("wallet_crash")
        node.rpc("createwallet", WALLET, False, False, "", False, True, True)
        # Coins for the sends, and test-key coinbases for the payments the blocks carry.
        for kind in KINDS:
            node.generate(10, address=self.w("getnewaddress", "", kind))
        self.first_key_coinbase = node.rpc("getblockcount") + 1
        node.generate(signer.COINBASE_MATURITY + SPENDABLE, address=self.key.address)
        self.elsewhere = signer.encode_witness_v0_address(signer.Key.from_seed("elsewhere").key_hash)
        # A clean stop writes the chain state: the kills below interrupt the wallet's work, not a node
        # that has never saved its chain.
        node.stop()
        # Passphrases given so far; the wallet opens with the last one that took effect.
        self.passphrases = []
        self.current = None
        self.addresses = []
        self.txids = []

        outcomes = [self.burst(seed) for seed in BURST_SEEDS]
        self.log(f"bursts: {outcomes}")
        assert self.addresses and self.txids, "no call returned before the kills"
        self.next_coinbase = self.first_key_coinbase
        for seed in BLOCK_SEEDS:
            self.block_connection(seed)

    def w(self, method, *params):
        return self.node.rpc_as(method, list(params), path=f"/wallet/{WALLET}")

    def start_after_kill(self):
        """Starts the killed node and waits until it has connected every block it knows (a kill can
        leave its chain state behind its stored blocks) and the wallet has followed."""
        node = self.node
        node.start_and_wait()

        def caught_up():
            info = node.rpc("getblockchaininfo")
            if info["blocks"] != info["headers"]:
                return False
            return self.w("getwalletinfo")["lastprocessedblock"]["height"] == info["blocks"]
        wait_until(caught_up, node.timeout, "the chain and the wallet to catch up")

    def check_against_rescan(self):
        """getbalances of the restarted wallet equals its value after a rescan from genesis."""
        before = self.w("getbalances")
        tip = self.node.rpc("getblockcount")
        scanned = self.w("rescanblockchain", 0)
        assert scanned == {"start_height": 0, "stop_height": tip}, (scanned, tip)
        after = self.w("getbalances")
        assert before == after, (before, after)

    def burst(self, seed):
        rng = random.Random(f"burst-{seed}")
        if not self.node.running():
            self.node.start_and_wait()
        if self.current is not None:
            self.w("walletpassphrase", self.current, 3600)
        encrypt = self.current is None
        new = f"crash passphrase {seed}"
        if encrypt:
            protect = lambda i: self.w("encryptwallet", new)
        else:
            protect = lambda i: self.w("walletpassphrasechange", self.current, new)
        workers = [Worker(lambda i: self.w("getnewaddress", "", KINDS[i % 3])),
                   Worker(lambda i: self.w("sendtoaddress", self.elsewhere, 0.001 * (1 + i % 7))),
                   Worker(protect, delay=rng.uniform(0.0, 0.4), times=1)]
        for worker in workers:
            worker.start()
        time.sleep(rng.uniform(0.2, 1.5))
        self.node.kill()
        for worker in workers:
            worker.join()
        self.addresses += workers[0].returned
        self.txids += workers[1].returned

        self.start_after_kill()
        info = self.w("getwalletinfo")
        if "unlocked_until" in info:
            opened = []
            for passphrase in filter(None, [self.current, new]):
                try:
                    self.w("walletpassphrase", passphrase, 3600)
                    opened.append(passphrase)
                except RPCError as e:
                    assert (e.code, e.message) == (-14, WRONG), (e.code, e.message)
            assert len(opened) == 1, (opened, self.current, new)
            self.current = opened[0]
        else:
            assert self.current is None, "an encrypted wallet came back unencrypted"
        self.check_against_rescan()

        for address in self.addresses:
            assert self.w("getaddressinfo", address)["ismine"] is True, address
        pool = set(self.node.rpc("getrawmempool"))
        for txid in self.txids:
            tx = self.w("gettransaction", txid)
            assert txid in pool or tx["confirmations"] > 0, tx
        # Each round confirms what it sent, so the next round's sends start from confirmed coins.
        self.node.generate(1)
        self.node.stop()
        state = "unencrypted" if self.current is None else ("new" if self.current == new else "kept")
        return (len(workers[0].returned), len(workers[1].returned), state)

    def block_connection(self, seed):
        rng = random.Random(f"blocks-{seed}")
        node = self.node
        node.start_and_wait()
        if self.current is not None:
            self.w("walletpassphrase", self.current, 3600)
        scripts = [bytes.fromhex(self.w("getaddressinfo", self.w("getnewaddress", "", kind))["scriptPubKey"])
                   for kind in KINDS]
        payments = []

        def pay_and_mine(i):
            txid, n, value = signer.coinbase_output(node, self.next_coinbase)
            self.next_coinbase += 1
            amount = 1_000_000 * (1 + i % 5)
            tx = signer.create_spend(self.key, [(txid, n, value)],
                                     [(amount, scripts[i % 3]), (value - amount - FEE, self.key.script)])
            payments.append(node.rpc("sendrawtransaction", tx.serialize().hex()))
            address = self.key.address if i % 2 else self.w("getnewaddress", "", KINDS[i % 3])
            return node.generate(1, address=address)[0]

        worker = Worker(pay_and_mine)
        worker.start()
        time.sleep(rng.uniform(0.2, 1.5))
        node.kill()
        worker.join()
        self.start_after_kill()
        if self.current is not None:
            self.w("walletpassphrase", self.current, 3600)
        tip = node.rpc("getblockcount")
        assert self.w("getwalletinfo")["lastprocessedblock"]["height"] == tip
        # A block that generate returned holds the payment sent just before it. After the kill the node
        # may be back at an earlier tip; every block of the returned ones still in the active chain must
        # have its payment in the wallet at its depth.
        kept = 0
        for txid, block in zip(payments, worker.returned):
            try:
                header = node.rpc("getblockheader", block)
            except RPCError as e:
                # Mined but not yet in the node's stored block index when the kill came.
                assert (e.code, e.message) == (-5, "Block not found"), (e.code, e.message)
                continue
            if header["confirmations"] < 1:
                continue
            tx = self.w("gettransaction", txid)
            assert (tx["blockhash"], tx["confirmations"]) == (block, header["confirmations"]), (tx, header)
            kept += 1
        self.log(f"block seed {seed}: {len(worker.returned)} blocks returned, {kept} kept in the active chain")
        self.check_against_rescan()
        node.stop()


if __name__ == "__main__":
    WalletCrashTest().main()
