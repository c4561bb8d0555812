#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What a wallet tells about addresses, through tarnwick-cli on a real node: getaddressinfo for the
wallet's own, change and foreign addresses and for texts that are no address of the network;
addmultisigaddress refused on descriptor wallets; listaddressgroupings before and after mined coins;
simulaterawtransaction on spends of the wallet's coins and its refusals."""

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS
from test_framework.wallet_cli import wallet_cli

MAIN_NETWORK_ADDRESS = "gtwk1qrthjqquv65endx9k9drsd6haq688c5j005j922"
LEGACY_ONLY = (-4, "Only legacy wallets are supported by this command")
OWN_MEMBERS = ["address", "scriptPubKey", "ismine", "isactive", "solvable", "desc", "parent_desc", "iswatchonly",
               "isscript", "iswitness"]
FOREIGN = {"ismine": False, "isactive": False, "solvable": False, "iswatchonly": False, "ischange": False,
           "labels": [], "use_txids": []}


class WalletAddressInfoTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait(["-rpcdoccheck", "-keypool=3"])
        node.rpc("createwallet", "w")
        node.rpc("createwallet", "other")
        self.address_info()
        self.multisig_refused()
        self.groupings_and_simulation()
        node.stop()

    def cli(self, wallet, method, *params):
        return wallet_cli(self.node, wallet, method, *params)

    def ok(self, wallet, method, *params):
        kind, value = self.cli(wallet, method, *params)
        assert kind == "result", (method, params, value)
        return value

    def address_info(self):
        self.log("getaddressinfo: own, bech32, change, foreign, and texts that are no address here")
        receiving = self.ok("w", "getnewaddress", "lab")
        segwit = self.ok("w", "getnewaddress", "", "bech32")
        change = self.ok("w", "getrawchangeaddress")
        foreign = self.ok("other", "getnewaddress", "elsewhere")

        own = self.ok("w", "getaddressinfo", receiving)
        assert list(own) == OWN_MEMBERS + ["ischange", "timestamp", "hdkeypath", "hdseedid", "hdmasterfingerprint",
                                           "labels", "use_txids"], list(own)
        assert own["hdkeypath"] == "m/87h/1h/0h/0/0", own
        assert (own["address"], own["ismine"], own["isactive"], own["iswatchonly"], own["solvable"]) == \
            (receiving, True, True, False, True), own
        assert (own["isscript"], own["iswitness"], own["ischange"]) == (True, True, False), own
        assert "witness_version" not in own and "pubkey" not in own, own
        assert own["parent_desc"].startswith("mldsa87("), own
        assert (own["labels"], own["use_txids"]) == (["lab"], []), own

        seg = self.ok("w", "getaddressinfo", segwit)
        assert (seg["ismine"], seg["iswitness"], seg["isscript"], seg["witness_version"]) == (True, True, False, 0), seg
        assert len(seg["pubkey"]) == 66 and seg["hdkeypath"] == "m/84h/1h/0h/0/0", seg
        assert seg["parent_desc"].startswith("wpkh(") and seg["desc"].startswith("wpkh("), seg
        assert seg["labels"] == [""], seg

        ch = self.ok("w", "getaddressinfo", change)
        assert (ch["ismine"], ch["ischange"], ch["labels"]) == (True, True, []), ch

        other = self.ok("w", "getaddressinfo", foreign)
        assert {k: other[k] for k in FOREIGN} == FOREIGN, other
        assert "desc" not in other and "parent_desc" not in other and "timestamp" not in other, other
        # The other wallet's own view of it.
        assert self.ok("other", "getaddressinfo", foreign)["ismine"] is True

        for text in (MAIN_NETWORK_ADDRESS, ""):
            kind, (code, message) = self.cli("w", "getaddressinfo", text)
            assert kind == "error" and code == -5 and message, (text, code, message)

    def multisig_refused(self):
        self.log("addmultisigaddress: refused on a descriptor wallet before its arguments are read")
        pubkey = self.ok("w", "getaddressinfo", self.ok("w", "getnewaddress", "", "bech32"))["pubkey"]
        # The client reads the third argument as JSON: a label goes as a JSON string.
        for params in ([1, [pubkey]], [1, [pubkey], {"address_type": "legacy"}], [0, []], [1, [pubkey], '"*"']):
            assert self.cli("w", "addmultisigaddress", *params) == ("error", LEGACY_ONLY), params

    def groupings_and_simulation(self):
        self.log("listaddressgroupings: none, then a mined coin under its address")
        node = self.node
        assert self.ok("w", "listaddressgroupings") == []
        mined = self.ok("w", "getnewaddress", "mined")
        [block] = node.rpc("generatetoaddress", 1, mined)
        coinbase = node.rpc("getblock", block, 2)["tx"][0]
        value = coinbase["vout"][0]["value"]
        assert self.ok("w", "listaddressgroupings") == [[[mined, 0, "mined"]]]
        node.generate(100)
        assert self.ok("w", "listaddressgroupings") == [[[mined, value, "mined"]]]

        self.log("simulaterawtransaction: a spend of the mined coin, its refusals")
        spend = node.rpc("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}], {MINING_ADDRESS: 1})
        assert self.ok("w", "simulaterawtransaction", [spend]) == {"balance_change": -value}
        assert self.ok("other", "simulaterawtransaction", [spend]) == {"balance_change": 0}
        assert self.ok("w", "simulaterawtransaction", []) == {"balance_change": 0}
        assert self.ok("w", "simulaterawtransaction", [spend], {"include_watchonly": True}) == {"balance_change": -value}
        for params, error in (
                ([[spend, spend]], (-8, "Transaction(s) are spending the same output more than once")),
                ([["nothex"]], (-22, "Transaction hex string decoding failure.")),
                ([[spend], {"foo": True}], (-3, "Unexpected key foo"))):
            assert self.cli("w", "simulaterawtransaction", *params) == ("error", error), params


if __name__ == "__main__":
    WalletAddressInfoTest().main()
