#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Payments the chain can never accept, through tarnwick-cli on a real node: the addresses the node's
own utilities hand out (a createmultisig script hash, deriveaddresses of key-hash, witness-script-hash
and taproot descriptors, the last decodable here because taproot can start) and "data" outputs are
refused by every paying command with a non-zero exit status, before anything is stored, locked or
reserved, so no coin is frozen; the generate commands refuse them before building a block; an
importdescriptors of such a descriptor is warned of and refused when active. Key-hash and ML-DSA
payments go through as before."""

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

ONLY = " cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"
DATA = "Data outputs cannot be created on this chain"
NEVER = "Outputs of this descriptor cannot be created on this chain; coins can never be received to it"
ACTIVE = "Active descriptors must produce outputs that can be created on this chain"


class WalletUnpayableOutputsTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-keypool=3", "-vbparams=taproot:-1:0"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        expect_result(wallet_cli(node, None, "createwallet", "w"))
        node.generate(3, address=self.cli("getnewaddress"))
        node.generate(signer.COINBASE_MATURITY)
        self.refused_payments()
        self.refused_coinbases()
        self.refused_imports()
        self.payable_kinds()
        node.stop()

    def cli(self, method, *params):
        return expect_result(wallet_cli(self.node, "w", method, *params))

    def wallet_state(self):
        """Balances, locked coins, the key pools and the stored transactions: what a refusal leaves."""
        info = self.cli("getwalletinfo")
        return (self.cli("getbalances"), self.cli("listlockunspent"), info["keypoolsize"], info.get("keypoolsize_hd_internal"),
                info["txcount"], self.cli("listtransactions", "*", 1000), self.node.rpc("getrawmempool"))

    def unpayable_addresses(self):
        """{kind: address} of outputs the chain refuses, as the node's address utilities give them."""
        pubkey = self.cli("getaddressinfo", self.cli("getnewaddress", "", "bech32"))["pubkey"]
        multisig = self.cli("createmultisig", 1, [pubkey])["address"]
        assert self.node.rpc("validateaddress", multisig)["isvalid"], multisig
        addresses = {"script hash": multisig}
        for kind, text in (("key hash", f"pkh({pubkey})"), ("witness script hash", f"wsh(pk({pubkey}))"),
                           ("taproot", f"tr({pubkey[2:]})")):
            checksum = self.node.rpc("getdescriptorinfo", text)["checksum"]
            addresses[kind] = self.node.rpc("deriveaddresses", f"{text}#{checksum}")[0]
        return addresses

    def refused_payments(self):
        self.log("sendtoaddress to a createmultisig address: exit status 5, nothing stored, locked or frozen")
        addresses = self.addresses = self.unpayable_addresses()
        good = self.good = signer.Key.from_seed("wallet_unpayable_outputs good").address
        before = self.wallet_state()
        multisig = addresses["script hash"]
        out, err, status = self.node.cli("-rpcwallet=w", "sendtoaddress", multisig, "20")
        assert (out, err, status) == ("", f"error code: -5\nerror message:\nAddress {multisig}{ONLY}\n", 5), (out, err, status)
        assert self.wallet_state() == before

        self.log("sendtoaddress refuses every such address and a data output")
        for address in addresses.values():
            expect_error(wallet_cli(self.node, "w", "sendtoaddress", address, 20), -5, f"Address {address}{ONLY}")
        expect_error(wallet_cli(self.node, "w", "sendtoaddress", "data", 20), -8, DATA)

        self.log("so does every other paying command, with the script hash beside a good output")
        txid = self.cli("sendtoaddress", good, 1)
        before = self.wallet_state()
        both = {good: 1, multisig: 1}
        lock = {"lock_unspents": True}
        # (method, positional parameters or named ones)
        calls = [
            ("sendmany", ["", both]),
            ("send", {"outputs": both, "options": lock}),
            ("sendall", {"recipients": [multisig], "options": lock}),
            ("walletcreatefundedpsvt", [[], both, 0, {"lockUnspents": True}]),
            ("fundrawtransaction", [self.node.rpc("createrawtransaction", [], both), {"lockUnspents": True}]),
            ("bumpfee", [txid, {"outputs": both}]),
            ("psvtbumpfee", [txid, {"outputs": both}]),
        ]
        for method, params in calls:
            if isinstance(params, dict):
                outcome = wallet_cli(self.node, "w", method, named=params)
            else:
                outcome = wallet_cli(self.node, "w", method, *params)
            expect_error(outcome, -5, f"Address {multisig}{ONLY}")
        assert self.wallet_state() == before

    def refused_coinbases(self):
        self.log("the generate commands refuse such outputs before building a block")
        node = self.node
        tip = node.rpc("getbestblockhash")
        multisig = self.addresses["script hash"]
        for method, params, message in (
                ("generatetoaddress", [1, multisig], f"Address {multisig}{ONLY}"),
                ("generatetoaddress", [1, self.addresses["taproot"]], f"Address {self.addresses['taproot']}{ONLY}"),
                ("generatetodescriptor", [1, f"addr({self.addresses['key hash']})"], f"Address {self.addresses['key hash']}{ONLY}"),
                ("generatetodescriptor", [1, "raw(6a0100)"], DATA),
                ("generateblock", [self.addresses["witness script hash"], []],
                 f"Address {self.addresses['witness script hash']}{ONLY}")):
            expect_error(wallet_cli(node, None, method, *params), -5, message)
        assert node.rpc("getbestblockhash") == tip

    def refused_imports(self):
        self.log("importdescriptors: such a descriptor is imported with a warning, and never made active")
        expect_result(wallet_cli(self.node, None, "createwallet", named={"wallet_name": "watch", "disable_private_keys": True,
                                                                          "blank": True}))
        xpub = self.cli("gethdkeys")[0]["xpub"]

        def request(text, **members):
            checksum = self.node.rpc("getdescriptorinfo", text)["checksum"]
            return {"desc": f"{text}#{checksum}", "timestamp": "now", **members}

        sortedmulti = f"wsh(sortedmulti(1,{xpub}/0/*,{xpub}/1/*))"
        imported = expect_result(wallet_cli(self.node, "watch", "importdescriptors", [
            request(sortedmulti, range=[0, 2]),
            request(sortedmulti.replace("/0/*", "/2/*"), active=True, range=[0, 2]),
            request(f"wpkh({xpub}/3/*)", active=True, range=[0, 2]),
        ]))
        assert imported == [
            {"success": True, "warnings": [NEVER]},
            {"success": False, "error": {"code": -8, "message": ACTIVE}},
            {"success": True},
        ], imported
        # The one active descriptor is the payable one: new addresses are key hashes.
        address = expect_result(wallet_cli(self.node, "watch", "getnewaddress", "", "bech32"))
        assert expect_result(wallet_cli(self.node, "watch", "getaddressinfo", address))["desc"].startswith("wpkh("), address

    def payable_kinds(self):
        self.log("key-hash, ML-DSA-44 and ML-DSA-87 payments are made as before, with the coins the refusals left")
        payee = {kind: self.cli("getnewaddress", "", kind) for kind in ("bech32", "mldsa44", "mldsa87")}
        txid = self.cli("sendmany", "", {address: 1 for address in payee.values()})
        assert txid in self.node.rpc("getrawmempool"), txid
        # Nothing was frozen: every coin can still be swept to a key hash.
        swept = self.cli("sendall", [self.good])
        assert swept["complete"] and swept["txid"] in self.node.rpc("getrawmempool"), swept
        assert self.cli("getbalances")["mine"]["trusted"] == 0, self.cli("getbalances")


if __name__ == "__main__":
    WalletUnpayableOutputsTest().main()
