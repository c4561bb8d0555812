#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A wallet following the chain on a real node: payments to its mldsa87, mldsa44 and bech32 addresses
(signed by the test's key, and coinbases from generatetoaddress), shown by getbalances and
gettransaction in the mempool, mined, with the paying block and the coinbases' blocks invalidated and
reconsidered; a double-spend of its payment mined on a competing branch that conflicts the payment and
the wallet's own child spend (negative confirmations, "walletconflicts", balances without them), kept
across a restart. Every transaction change runs -walletnotify, whose marker lines are checked for each
event; the wallet's name holds a blank and a quote, which the command must pass through the shell."""

import os
from urllib.parse import quote

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

NAME = "chain's wallet"
KINDS = ("mldsa87", "mldsa44", "bech32")
PAYMENT = signer.COIN
FEE = 10_000
# Paid to the wallet by the double-spend of the first payment.
DOUBLE_SPEND_PAYMENT = 25_000_000
UNCONFIRMED = ("unconfirmed", -1)


def units(amount):
    return round(amount * signer.COIN)


class WalletChainFollowingTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.marker = os.path.join(self.tmpdir, "notify marker.txt")
        self.marker_seen = 0
        self.last_notified = set()
        # %w is quoted by the node; the marker's own path is quoted here, as a user would.
        self.args = ["-rpcdoccheck", "-keypool=5", f"-walletnotify=echo %s %b %h %w >> '{self.marker}'"]
        node.start_and_wait(self.args)
        self.key = signer.Key.from_seed("wallet_chain_following")
        node.generate(signer.COINBASE_MATURITY + 10, address=self.key.address)
        self.fork_height = node.rpc("getblockcount")
        node.rpc("createwallet", NAME)
        self.addresses = {kind: self.w("getnewaddress", "", kind) for kind in KINDS}
        self.scripts = {kind: bytes.fromhex(self.w("getaddressinfo", a)["scriptPubKey"])
                        for kind, a in self.addresses.items()}
        self.expect_balances(0, 0, 0)

        self.payment_in_mempool_and_mined()
        self.coinbases()
        self.paying_block_invalidated()
        self.double_spend_on_competing_branch()
        self.conflicts_survive_restart()
        node.stop()

    # Helpers.
    def w(self, method, *params):
        return self.node.rpc_as(method, list(params), path="/wallet/" + quote(NAME, safe=""))

    def tx(self, txid):
        return self.w("gettransaction", txid)

    def expect_balances(self, trusted, pending, immature):
        mine = self.w("getbalances")["mine"]
        got = (units(mine["trusted"]), units(mine["untrusted_pending"]), units(mine["immature"]))
        assert got == (trusted, pending, immature), (got, (trusted, pending, immature))

    def expect_tx(self, txid, confirmations, block=None, conflicts=None):
        tx = self.tx(txid)
        assert tx["confirmations"] == confirmations, (txid, tx)
        if confirmations > 0:
            assert (tx["blockhash"], tx["blockheight"]) == block, (txid, tx, block)
        else:
            assert "blockhash" not in tx or confirmations < 0, tx
        if conflicts is not None:
            assert tx["walletconflicts"] == conflicts, (txid, tx["walletconflicts"], conflicts)
        return tx

    def marker_lines(self):
        """The complete lines of the marker file beyond what earlier checks consumed, and their text."""
        try:
            with open(self.marker, encoding="utf-8") as f:
                text = f.read()[self.marker_seen:]
        except FileNotFoundError:
            return "", []
        complete = text[:text.rfind("\n") + 1]
        return complete, complete.splitlines()

    def notified(self, expected):
        """Lets the wallet take every queued event, then waits until the marker file holds a line for each
        (txid, block, height) of expected beyond what earlier calls consumed. A change may run the command more than once, on threads of its own: a
        late repeat of the previous event's lines is allowed, any other line is not."""
        want = {f"{txid} {block} {height} {NAME}" for txid, block, height in expected}
        # Every chain and mempool event so far has reached the wallet once this returns.
        self.node.rpc("syncwithvalidationinterfacequeue")
        wait_until(lambda: want <= set(self.marker_lines()[1]), self.node.timeout, f"notify lines {sorted(want)}")
        complete, lines = self.marker_lines()
        self.marker_seen += len(complete)
        assert want <= set(lines) <= want | self.last_notified, (lines, want)
        self.last_notified = want

    def expect_no_new_notification(self, what):
        _, lines = self.marker_lines()
        assert set(lines) <= self.last_notified, (what, lines)

    def pay_wallet(self, height, outputs, fee=FEE):
        """A payment signed by the test's key from the coinbase at height: outputs (value, script) and the
        rest back to the key. Not sent; the transaction."""
        txid, n, value = signer.coinbase_output(self.node, height)
        change = value - sum(v for v, _ in outputs) - fee
        return signer.create_spend(self.key, [(txid, n, value)], list(outputs) + [(change, self.key.script)])

    def block_of(self, block_hash):
        return block_hash, self.node.rpc("getblockheader", block_hash)["height"]

    # Parts.
    def payment_in_mempool_and_mined(self):
        self.log("a payment to each address kind: in the mempool, then mined")
        node = self.node
        tx = self.pay_wallet(1, [(PAYMENT, self.scripts[kind]) for kind in KINDS])
        self.paid = node.rpc("sendrawtransaction", tx.serialize().hex())
        self.notified([(self.paid, *UNCONFIRMED)])
        self.expect_balances(0, 3 * PAYMENT, 0)
        entry = self.expect_tx(self.paid, 0, conflicts=[])
        assert units(entry["amount"]) == 3 * PAYMENT and entry["trusted"] is False, entry
        received = sorted((d["address"], units(d["amount"]), d["category"]) for d in entry["details"])
        assert received == sorted((a, PAYMENT, "receive") for a in self.addresses.values()), received

        [block] = node.generate(1, address=self.key.address)
        self.paying_block = self.block_of(block)
        self.notified([(self.paid, *self.paying_block)])
        self.expect_balances(3 * PAYMENT, 0, 0)
        entry = self.expect_tx(self.paid, 1, self.paying_block)
        assert "trusted" not in entry, entry

    def coinbases(self):
        self.log("coinbases paying each address kind; their blocks invalidated and reconsidered")
        node = self.node
        self.coinbase_blocks = []
        self.coinbase_txids = []
        for kind in KINDS:
            [block] = node.generate(1, address=self.addresses[kind])
            self.coinbase_blocks.append(self.block_of(block))
            self.coinbase_txids.append(node.rpc("getblock", block)["tx"][0])
        self.notified(zip(self.coinbase_txids, *zip(*self.coinbase_blocks)))
        self.subsidy = units(self.tx(self.coinbase_txids[0])["details"][0]["amount"])
        assert self.subsidy > 0
        self.expect_coinbases_active()

        node.rpc("invalidateblock", self.coinbase_blocks[0][0])
        self.notified([(txid, *UNCONFIRMED) for txid in self.coinbase_txids])
        self.expect_coinbases_gone()
        self.expect_balances(3 * PAYMENT, 0, 0)

        node.rpc("reconsiderblock", self.coinbase_blocks[0][0])
        self.notified(zip(self.coinbase_txids, *zip(*self.coinbase_blocks)))
        self.expect_coinbases_active()

    def expect_coinbases_active(self):
        self.expect_balances(3 * PAYMENT, 0, 3 * self.subsidy)
        tip = self.node.rpc("getblockcount")
        for txid, block in zip(self.coinbase_txids, self.coinbase_blocks):
            entry = self.expect_tx(txid, tip - block[1] + 1, block)
            assert entry["generated"] is True and entry["details"][0]["category"] == "immature", entry

    def expect_coinbases_gone(self):
        for txid in self.coinbase_txids:
            entry = self.expect_tx(txid, 0)
            assert entry["details"][0]["category"] == "orphan", entry

    def paying_block_invalidated(self):
        self.log("the paying block invalidated: the payment back in the mempool, then mined again")
        node = self.node
        node.rpc("invalidateblock", self.paying_block[0])
        self.notified([(txid, *UNCONFIRMED) for txid in [self.paid] + self.coinbase_txids])
        assert node.rpc("getrawmempool") == [self.paid]
        self.expect_balances(0, 3 * PAYMENT, 0)
        self.expect_tx(self.paid, 0)
        self.expect_coinbases_gone()

        node.rpc("reconsiderblock", self.paying_block[0])
        self.notified([(self.paid, *self.paying_block)] + list(zip(self.coinbase_txids, *zip(*self.coinbase_blocks))))
        assert node.rpc("getrawmempool") == []
        self.expect_tx(self.paid, node.rpc("getblockcount") - self.paying_block[1] + 1, self.paying_block)
        self.expect_coinbases_active()

    def double_spend_on_competing_branch(self):
        self.log("a double-spend of the payment mined on a longer branch conflicts it and the wallet's child")
        node = self.node
        to = signer.encode_witness_v0_address(signer.Key.from_seed("elsewhere").key_hash)
        self.child = self.w("sendtoaddress", to, 0.5)
        self.notified([(self.child, *UNCONFIRMED)])
        child = self.tx(self.child)
        fee = -units(child["fee"])
        assert [(i["txid"]) for i in node.rpc("decoderawtransaction", child["hex"])["vin"]] == [self.paid], child
        # The child's change is the wallet's own, hence trusted while unconfirmed.
        self.expect_balances(3 * PAYMENT - PAYMENT // 2 - fee, 0, 3 * self.subsidy)
        [block] = node.generate(1, address=self.key.address)
        self.notified([(self.child, *self.block_of(block))])
        old_branch = node.rpc("getblockcount") - self.fork_height

        # Back to the fork point; the payment and its child return to the mempool.
        node.rpc("invalidateblock", self.paying_block[0])
        self.notified([(txid, *UNCONFIRMED) for txid in [self.paid, self.child] + self.coinbase_txids])
        pool = node.rpc("getrawmempool")
        # The child confirmed in a later block than its parent may or may not be readmitted after the
        # disconnection of both; the wallet follows the mempool either way.
        assert self.paid in pool and set(pool) <= {self.paid, self.child}, pool
        double = self.pay_wallet(1, [(DOUBLE_SPEND_PAYMENT, self.scripts["bech32"])], fee=5 * FEE)
        self.double = double.txid()[::-1].hex()
        mined = self.block_of(node.rpc("generateblock", self.key.address, [double.serialize().hex()])["hash"])
        # The mempool drops what it held as conflicts before the block reaches the wallet.
        self.notified([(txid, *UNCONFIRMED) for txid in pool] + [(self.double, *mined)])
        assert node.rpc("getrawmempool") == []
        node.generate(old_branch, address=self.key.address)
        # The old branch is valid again, but shorter: it stays aside.
        node.rpc("reconsiderblock", self.paying_block[0])
        tips = {t["hash"]: t for t in node.rpc("getchaintips")}
        assert tips[node.rpc("getbestblockhash")]["height"] == self.fork_height + old_branch + 1, tips
        assert node.rpc("getblockcount") == self.fork_height + old_branch + 1
        self.mined_double = mined
        self.expect_conflicted()
        self.expect_no_new_notification("a notify line without a change")

    def expect_conflicted(self):
        depth = self.node.rpc("getblockcount") - self.mined_double[1] + 1
        self.expect_tx(self.paid, -depth, conflicts=[self.double])
        self.expect_tx(self.child, -depth, conflicts=[])
        self.expect_tx(self.double, depth, self.mined_double, conflicts=[self.paid])
        # Only the double-spend's payment counts; the conflicted outputs and the stale coinbases do not.
        self.expect_balances(DOUBLE_SPEND_PAYMENT, 0, 0)
        unspent = [(u["txid"], units(u["amount"])) for u in self.w("listunspent", 0)]
        assert unspent == [(self.double, DOUBLE_SPEND_PAYMENT)], unspent
        for txid in self.coinbase_txids:
            assert self.tx(txid)["confirmations"] == 0

    def conflicts_survive_restart(self):
        self.log("after a restart the wallet shows the same conflicts and balances")
        self.node.stop()
        self.node.start_and_wait(self.args + [f"-wallet={NAME}"])
        self.expect_conflicted()
        self.expect_no_new_notification("loading the wallet ran a notify command")


if __name__ == "__main__":
    WalletChainFollowingTest().main()
