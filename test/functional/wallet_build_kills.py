#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Sends and fee bumps cut by SIGKILL, every wallet call through tarnwick-cli: rounds of payments and
bumps from one wallet, each round ending with the daemon killed at a random moment (fixed seeds) while
one more send or bump runs. After each restart (without a saved pool) the wallet loads with every
txid it answered; no coin is both listed unspent and spent by a stored transaction; every stored
unconfirmed transaction that no other has replaced returns to the pool; and the balance is what the
wallet held less what the surviving payments paid out and their fees, so a replaced payment and its
replacement count once."""

import random
import threading

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until
from test_framework.wallet_build import CliWallet, amount, check_paid_for, inspect_tx, tokens
from test_framework.wallet_cli import cli_result, expect_result, wallet_cli

ROUNDS = 8
SEED = 216
ARGS = [f"-fallbackfee={amount(20_000)}", "-keypool=1", "-persistmempool=0"]
EXTERNAL = signer.Key.from_seed("wallet_build_kills payee").address
# Refusals a bump may meet in a random walk (a child in the wallet, a payment already mined, ...).
BUMP_REFUSALS = (-4, -8)


class WalletBuildKillsTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait(["-keypool=1"])
        for name in ("miner", "k"):
            expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": name}))
        miner, self.k = CliWallet(node, "miner"), CliWallet(node, "k")
        node.generate(5, address=miner("getnewaddress"))
        node.generate(101)
        miner("sendmany", "", {self.k.new_address(kind): 5 for kind in ("mldsa87", "mldsa44", "bech32") for _ in range(4)})
        node.generate(1)
        node.stop()
        self.held = 60 * 10**8
        self.mine_cache = {}
        self.answered = set()
        self.tally = {"bumps": 0, "answered before a kill": 0, "cut by a kill": 0}
        node.start_and_wait(ARGS + ["-wallet=k", "-wallet=miner"])
        assert tokens(self.k("getbalance")) == self.held
        for round_ in range(ROUNDS):
            rng = random.Random(SEED + round_)
            self.log(f"round {round_}: payments and bumps, then a kill during one more")
            for _ in range(rng.randint(2, 4)):
                self.one_operation(rng)
            if rng.random() < 0.4:
                node.generate(1)
            self.killed_during(rng)
            self.restart()
            self.check_after_restart()
        self.log(f"{len(self.answered)} payments answered; {self.tally}")
        node.stop()

    def operation(self, rng):
        """The tarnwick-cli words of a random send, sendmany or bump (a send when nothing can be
        bumped), and the rate in tokens per vB it asks for."""
        what = rng.choice(("send", "sendmany", "bump", "bump"))
        candidates = sorted(t for t in self.answered if self.bumpable(t)) if what == "bump" else []
        if what == "bump" and candidates:
            rate = rng.randint(40, 90)
            return ["bumpfee", rng.choice(candidates), '{"fee_rate": %d}' % rate], rate
        value = amount(rng.randint(10, 200) * 10**6)
        rate = rng.randint(2, 20)
        if what == "sendmany":
            other = signer.Key.from_seed(f"wallet_build_kills {rng.random()}").address
            return ["-named", "sendmany", f'amounts={{"{EXTERNAL}": {value}, "{other}": 0.01}}', f"fee_rate={rate}"], rate
        return ["-named", "sendtoaddress", f"address={EXTERNAL}", f"amount={value}", f"fee_rate={rate}"], rate

    def bumpable(self, txid):
        stored = self.k.rpc("gettransaction", txid)
        return stored["confirmations"] == 0 and "replaced_by_txid" not in stored and stored.get("vep125-replaceable") != "no"

    def run(self, words):
        """(status, reply) of one tarnwick-cli call on the wallet."""
        out, err, status = self.node.cli("-rpcwallet=k", *words)
        return status, (cli_result(out) if status == 0 else err)

    def record(self, words, rate, status, reply):
        if status != 0:
            # Only a bump may be refused, and only for a reason of the walk.
            assert words[0] == "bumpfee" and any(f"error code: {code}\n" in reply for code in BUMP_REFUSALS), (words, reply)
            return
        txid = reply["txid"] if words[0] == "bumpfee" else reply
        self.answered.add(txid)
        self.tally["bumps"] += words[0] == "bumpfee"
        built = inspect_tx(self.k, txid)
        check_paid_for(built, rate * 1000)

    def one_operation(self, rng):
        words, rate = self.operation(rng)
        self.record(words, rate, *self.run(words))

    def killed_during(self, rng):
        words, _ = self.operation(rng)
        outcome = []
        call = threading.Thread(target=lambda: outcome.append(self.run(words)))
        call.start()
        # A fixed-seed moment somewhere in the call: before, during or after its commit.
        threading.Event().wait(rng.uniform(0.0, 0.8))
        self.node.kill()
        call.join()
        status, reply = outcome[0]
        self.tally["answered before a kill" if status == 0 else "cut by a kill"] += 1
        if status == 0:
            self.answered.add(reply["txid"] if words[0] == "bumpfee" else reply)

    def is_mine(self, address):
        if address not in self.mine_cache:
            self.mine_cache[address] = self.k.rpc("getaddressinfo", address)["ismine"]
        return self.mine_cache[address]

    def restart(self):
        """Starts the node again and loads the wallet once the node has connected every block it
        stored before the kill: a wallet loaded earlier offers its payments to a pool that does not
        yet know those blocks, and one whose parent the pool then refused waits for the next
        periodic resend."""
        self.node.start_and_wait(ARGS)
        wait_until(lambda: (lambda info: info["blocks"] == info["headers"])(self.node.rpc("getblockchaininfo")),
                   what="the stored blocks connected")
        expect_result(wallet_cli(self.node, None, "loadwallet", "k"))

    def stored(self):
        """{txid: decoded} of every transaction the wallet sent, as stored."""
        txids = {e["txid"] for e in self.k.rpc("listtransactions", "*", 10_000) if e["category"] == "send"}
        return {txid: inspect_tx(self.k, txid) for txid in txids}

    def check_after_restart(self):
        node = self.node
        stored = self.stored()
        missing = self.answered - set(stored)
        assert not missing, ("answered but lost", missing)

        spent = {}
        for txid, built in stored.items():
            for point in built.outpoints():
                spent.setdefault(point, set()).add(txid)
        unspent = {(c["txid"], c["vout"]) for c in self.k("listunspent", 0)}
        assert not unspent & set(spent), ("listed unspent and spent by a stored transaction", unspent & set(spent))

        # Every stored unconfirmed payment is back in the pool, or another spending one of its coins is.
        def settled():
            pool = set(node.rpc("getrawmempool"))
            return all(self.k.rpc("gettransaction", txid)["confirmations"] != 0 or
                       any(other in pool for point in built.outpoints() for other in spent[point])
                       for txid, built in stored.items())

        wait_until(settled, what="the stored payments back in the pool")
        pool = set(node.rpc("getrawmempool"))
        surviving = [b for t, b in stored.items() if t in pool or self.k.rpc("gettransaction", t)["confirmations"] > 0]
        for point, spenders in spent.items():
            assert len(spenders & {b.txid for b in surviving}) == 1, (point, spenders)
        paid_out = sum(value for b in surviving for address, value in b.outputs if not self.is_mine(address))
        fees = sum(b.fee for b in surviving)
        balances = self.k("getbalances")["mine"]
        total = tokens(balances["trusted"]) + tokens(balances["untrusted_pending"])
        assert total == self.held - paid_out - fees, (total, self.held, paid_out, fees)


if __name__ == "__main__":
    WalletBuildKillsTest().main()
