#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Receiving and change addresses, labels and key pools through tarnwick-cli on a real node: the
address kinds decoded by the harness's own bech32 reader, the order of the refusals, a locked wallet
refusing ML-DSA addresses, -changetype, labels and purposes, keypoolrefill's sizes, and a node
killed with SIGKILL right after it handed out an address."""

from test_framework.framework import TarnwickTestFramework
from test_framework.wallet_cli import wallet_cli
from test_framework.signer import decode_modern_address, decode_witness_v0_address

OP_CHECKMODERNSIG = 0xBB
# Version 1 and the kind's number, as small-number opcodes.
MODERN_KIND = {"mldsa44": bytes([0x51, 0x51]), "mldsa87": bytes([0x51, 0x52])}
MAIN_NETWORK_ADDRESS = "gtwk1qrthjqquv65endx9k9drsd6haq688c5j005j922"
NO_KEYS = (-4, "Error: This wallet has no available keys")
BAD_LABEL = (-11, "Invalid label name")
LOCKED_OUT = (-12, "Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses.")
OUT_OF_RANGE = (-1, "JSON integer out of range")
PURPOSE = (-8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'.")
KEYPOOL = 3


def unknown_type(text):
    return (-5, f"Unknown address type '{text}'")


def kind_of(address):
    """The address kind by the bytes of the address alone: an ML-DSA script or a version-0 key hash."""
    try:
        script = decode_modern_address(address)
    except ValueError:
        script = b""
    if len(script) == 36 and script[0] == 32 and script[-1] == OP_CHECKMODERNSIG:
        for name, kind in MODERN_KIND.items():
            if script[33:35] == kind:
                return name
    if len(decode_witness_v0_address(address)) == 20:
        return "bech32"
    raise AssertionError(f"unexpected address {address}")


class WalletAddressesTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.args = ["-rpcdoccheck", f"-keypool={KEYPOOL}"]
        node.start_and_wait(self.args)
        for name, options in (("w", {}), ("blank", {"blank": True}), ("watch", {"disable_private_keys": True})):
            node.rpc("createwallet", name, options.get("disable_private_keys", False), options.get("blank", False))
        self.receiving()
        self.locked_wallet()
        self.change()
        self.labels()
        self.key_pools()
        self.killed_after_reply()
        node.stop()

    def cli(self, wallet, method, *params):
        return wallet_cli(self.node, wallet, method, *params)

    def ok(self, wallet, method, *params):
        kind, value = self.cli(wallet, method, *params)
        assert kind == "result", (method, params, value)
        return value

    def refused(self, wallet, method, params, error):
        assert self.cli(wallet, method, *params) == ("error", error), (wallet, method, params, error)

    def receiving(self):
        self.log("getnewaddress: each kind by its bytes; refusals in the order label, kind, keys")
        for params, kind in (([], "mldsa87"), (["r", "mldsa87"], "mldsa87"), (["r", "mldsa44"], "mldsa44"),
                             (["r", "bech32"], "bech32"), (["r", "segwit"], "bech32")):
            address = self.ok("w", "getnewaddress", *params)
            assert kind_of(address) == kind, (params, address)
        for wallet, params, error in (
                ("w", ["r", "legacy"], unknown_type("legacy")),
                ("w", ["r", "p2sh-segwit"], unknown_type("p2sh-segwit")),
                ("w", ["r", "bech32m"], unknown_type("bech32m")),
                ("w", ["r", "MLDSA87"], unknown_type("MLDSA87")),
                ("w", ["*"], BAD_LABEL),
                ("w", ["*", "legacy"], BAD_LABEL),
                ("blank", ["", "legacy"], unknown_type("legacy")),
                ("blank", ["*", "bech32m"], BAD_LABEL),
                ("blank", [], NO_KEYS),
                ("watch", [], NO_KEYS)):
            self.refused(wallet, "getnewaddress", params, error)

    def locked_wallet(self):
        self.log("a locked wallet derives no ML-DSA address; its secp256k1 children still come")
        self.node.rpc("createwallet", "enc", False, False, "a pass phrase")
        for method, params in (("getnewaddress", []), ("getnewaddress", ["", "mldsa44"]), ("getrawchangeaddress", [])):
            self.refused("enc", method, params, LOCKED_OUT)
        assert kind_of(self.ok("enc", "getnewaddress", "", "bech32")) == "bech32"
        self.refused("enc", "getnewaddress", ["*"], BAD_LABEL)
        # Unlocked over HTTP, so that the pass phrase stays off every command line.
        self.node.rpc_as("walletpassphrase", ["a pass phrase", 600], path="/wallet/enc")
        assert kind_of(self.ok("enc", "getnewaddress")) == "mldsa87"
        self.node.rpc_as("walletlock", [], path="/wallet/enc")
        self.refused("enc", "getnewaddress", [], LOCKED_OUT)

    def change(self):
        self.log("getrawchangeaddress: the default kind, no address-book entry, -changetype on a reload")
        change = self.ok("w", "getrawchangeaddress")
        assert kind_of(change) == "mldsa87", change
        assert kind_of(self.ok("w", "getrawchangeaddress", "segwit")) == "bech32"
        self.refused("w", "getrawchangeaddress", ["bech32m"], unknown_type("bech32m"))
        self.refused("blank", "getrawchangeaddress", [], NO_KEYS)
        receiving = self.ok("w", "getnewaddress")
        listed = self.ok("w", "getaddressesbylabel", "")
        assert receiving in listed and change not in listed, listed

        self.node.stop()
        self.node.start_and_wait(self.args + ["-changetype=bech32"])
        self.node.rpc("loadwallet", "w")
        assert kind_of(self.ok("w", "getrawchangeaddress")) == "bech32"
        assert kind_of(self.ok("w", "getrawchangeaddress", "mldsa44")) == "mldsa44"
        assert kind_of(self.ok("w", "getnewaddress")) == "mldsa87"
        self.node.stop()
        self.node.start_and_wait(self.args)
        for name in ("w", "blank", "watch", "enc"):
            self.node.rpc("loadwallet", name)

    def labels(self):
        self.log("labels: purposes, byte order, the empty label, refusals")
        self.node.rpc("createwallet", "l")
        own_b = self.ok("l", "getnewaddress", "b")
        own_a = self.ok("l", "getnewaddress", "a")
        foreign = self.ok("w", "getnewaddress", "elsewhere")
        foreign_empty = self.ok("w", "getnewaddress", "elsewhere")
        assert self.ok("l", "setlabel", foreign, "a") is None
        assert self.ok("l", "setlabel", foreign_empty, "") is None
        assert self.ok("l", "getaddressesbylabel", "a") == {own_a: {"purpose": "receive"}, foreign: {"purpose": "send"}}
        assert self.ok("l", "getaddressesbylabel", "") == {foreign_empty: {"purpose": "send"}}
        assert self.ok("l", "listlabels") == ["", "a", "b"]
        assert self.ok("l", "listlabels", "") == ["", "a", "b"]
        assert self.ok("l", "listlabels", "send") == ["", "a"]
        assert self.ok("l", "listlabels", "receive") == ["a", "b"]
        assert self.ok("l", "listlabels", "refund") == []
        self.ok("l", "setlabel", own_b, "a")
        assert self.ok("l", "listlabels") == ["", "a"]
        for method, params, error in (
                ("listlabels", ["Receive"], PURPOSE),
                ("getaddressesbylabel", ["b"], (-11, "No addresses with label b")),
                ("getaddressesbylabel", ["*"], BAD_LABEL),
                ("setlabel", [MAIN_NETWORK_ADDRESS, "x"], (-5, "Invalid Veldrin address")),
                ("setlabel", [foreign, "*"], BAD_LABEL)):
            self.refused("l", method, params, error)

    def key_pools(self):
        self.log("keypoolrefill: sizes, the lock, a large refill; newkeypool on descriptor wallets")
        for wallet, params, error in (
                ("w", [-1], (-8, "Invalid parameter, expected valid size.")),
                ("w", [3000000000], OUT_OF_RANGE),
                ("w", [2.5], OUT_OF_RANGE),
                ("enc", [-1], (-8, "Invalid parameter, expected valid size.")),
                ("enc", [10], (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")),
                ("watch", [5], (-4, "Error refreshing keypool."))):
            self.refused(wallet, "keypoolrefill", params, error)
        for params in ([], [0]):
            assert self.ok("w", "keypoolrefill", *params) is None
        before = self.ok("l", "getwalletinfo")["keypoolsize"]
        assert before < 5000, before
        assert self.ok("l", "keypoolrefill", 5000) is None
        info = self.ok("l", "getwalletinfo")
        assert info["keypoolsize"] + info["keypoolsize_hd_internal"] >= 5000, info
        for wallet in ("w", "blank", "watch", "enc"):
            self.refused(wallet, "newkeypool", [], (-4, "Only legacy wallets are supported by this command"))

    def killed_after_reply(self):
        self.log("killed with SIGKILL right after getnewaddress replied")
        self.node.rpc("createwallet", "k", False, False, "", False, True, True)
        before = self.ok("k", "getnewaddress", "kept")
        self.node.kill()
        self.node.start_and_wait(self.args)
        assert "k" in self.node.rpc("listwallets")
        assert self.ok("k", "getaddressesbylabel", "kept") == {before: {"purpose": "receive"}}
        after = self.ok("k", "getnewaddress", "kept")
        assert after != before, after
        assert self.ok("k", "getaddressesbylabel", "kept") == {before: {"purpose": "receive"},
                                                                after: {"purpose": "receive"}}


if __name__ == "__main__":
    WalletAddressesTest().main()
