#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Describing wallets and changing their flags, HD keys, descriptors, seed and version through
tarnwick-cli on a real node: getwalletinfo's keys in order, setwalletflag's refusals in order and the
flag kept across a restart, gethdkeys' listing, createwalletdescriptor's refusals on a default wallet,
sethdseed on a descriptor wallet and upgradewallet's answers."""

import re

from test_framework.framework import TarnwickTestFramework
from test_framework.signer import B58_ALPHABET, hash160, sha256
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
REUSE_CAVEAT = ("You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this "
                "is done, some destinations may be considered unused, even if the opposite is the case.")
SIGNER_CAVEAT = ("Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may be "
                 "removed in a future update.")
INFO_HEAD = ["walletname", "walletversion", "format", "balance", "unconfirmed_balance", "immature_balance", "txcount",
             "keypoolsize", "keypoolsize_hd_internal"]
INFO_TAIL = ["mintxfee", "paytxfee", "private_keys_enabled", "avoid_reuse", "scanning", "descriptors",
             "external_signer", "blank"]


def b58decode_check(text):
    """The payload of a Base58 text with its four-byte checksum, which must match."""
    number = 0
    for char in text:
        number = number * 58 + B58_ALPHABET.index(char)
    data = number.to_bytes((number.bit_length() + 7) // 8, "big")
    data = b"\x00" * (len(text) - len(text.lstrip("1"))) + data
    payload, checksum = data[:-4], data[-4:]
    assert sha256(sha256(payload))[:4] == checksum, text
    return payload


class WalletInfoTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.start_args = ["-rpcdoccheck", "-keypool=10"]
        node.start_and_wait(self.start_args)
        node.generate(3)
        for name, named in (("w", {}), ("watch", {"disable_private_keys": True}), ("blank", {"blank": True})):
            expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": name, **named}))
        # The passphrase goes over HTTP, never on a command line.
        node.rpc("createwallet", "enc", False, False, "info test passphrase")
        self.walletinfo()
        self.walletflags()
        self.hdkeys()
        self.descriptors()
        self.seed_and_version()
        node.stop()

    def call(self, wallet, method, *params, named=None):
        return wallet_cli(self.node, wallet, method, *params, named=named)

    def walletinfo(self):
        self.log("getwalletinfo: keys in order, conditional ones only under their conditions")
        tip = {"hash": self.node.rpc("getbestblockhash"), "height": self.node.rpc("getblockcount")}
        for name, encrypted, birth, keys_enabled in (("w", False, True, True), ("watch", False, False, False),
                                                     ("blank", False, False, True), ("enc", True, True, True)):
            info = expect_result(self.call(name, "getwalletinfo"))
            keys = INFO_HEAD + (["unlocked_until"] if encrypted else []) + INFO_TAIL + (["birthtime"] if birth else [])
            assert list(info) == keys + ["lastprocessedblock"], (name, list(info))
            assert info["walletname"] == name and info["format"] == "sqlite" and info["walletversion"] == 169900, info
            assert info["scanning"] is False and info["descriptors"] is True, info
            assert info["private_keys_enabled"] is keys_enabled, info
            assert info["lastprocessedblock"] == tip, (info["lastprocessedblock"], tip)
            if encrypted:
                assert info["unlocked_until"] == 0, info
        # Several wallets loaded: a call that names none is refused.
        kind, (code, message) = self.call(None, "getwalletinfo")
        # The client adds its own hint after the node's text.
        assert kind == "error" and code == -19 and message.startswith(
            "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
            "/wallet/<walletname> URI path."), (kind, code, message)

    def walletflags(self):
        self.log("setwalletflag: checks in order, warnings only when turning on, the flag word kept")
        cases = [
            ("w", ["avoid_reuse"], ("result", {"flag_name": "avoid_reuse", "flag_state": True, "warnings": REUSE_CAVEAT})),
            ("w", ["avoid_reuse"], ("error", (-8, "Wallet flag is already set to true: avoid_reuse"))),
            ("w", ["avoid_reuse", False], ("result", {"flag_name": "avoid_reuse", "flag_state": False})),
            ("w", ["avoid_reuse", True], ("result", {"flag_name": "avoid_reuse", "flag_state": True,
                                                     "warnings": REUSE_CAVEAT})),
            ("w", ["nosuchflag"], ("error", (-8, "Unknown wallet flag: nosuchflag"))),
            ("w", ["external_signer"], ("error", (-4, "This flag can only be set on a watch-only descriptor wallet"))),
            ("w", ["external_signer", False],
             ("error", (-4, "This flag can only be set on a watch-only descriptor wallet"))),
            ("w", ["blank", False], ("error", (-8, "Wallet flag is immutable: blank"))),
            ("w", ["descriptor_wallet", True], ("error", (-8, "Wallet flag is immutable: descriptor_wallet"))),
            ("watch", ["external_signer"], ("result", {"flag_name": "external_signer", "flag_state": True,
                                                       "warnings": SIGNER_CAVEAT})),
        ]
        for wallet, params, expected in cases:
            assert self.call(wallet, "setwalletflag", *params) == expected, (wallet, params, expected)
        assert expect_result(self.call("w", "getwalletinfo"))["avoid_reuse"] is True

        self.node.stop()
        self.node.start_and_wait(self.start_args)
        for name in ("w", "watch", "blank", "enc"):
            expect_result(self.call(None, "loadwallet", name))
        assert expect_result(self.call("w", "getwalletinfo"))["avoid_reuse"] is True
        assert expect_result(self.call("watch", "getwalletinfo"))["external_signer"] is True

    def hdkeys(self):
        self.log("gethdkeys: one key under the six default descriptors, in text order")
        keys = expect_result(self.call("w", "gethdkeys"))
        assert len(keys) == 1 and list(keys[0]) == ["xpub", "has_private", "descriptors"], keys
        xpub = keys[0]["xpub"]
        texts = [d["desc"].split("#")[0] for d in keys[0]["descriptors"]]
        assert texts == sorted(texts) and all(len(d["desc"].split("#")[1]) == 8 for d in keys[0]["descriptors"]), texts
        # Written from the account key, with its origin: the root key's fingerprint and the hardened path.
        fingerprint = hash160(b58decode_check(xpub)[-33:])[:4].hex()
        accounts = {}
        for text in texts:
            match = re.fullmatch(r"(\w+)\(\[([0-9a-f]{8})/(\d+)h/1h/0h\](\w+)/([01])/\*\)", text)
            assert match, text
            form, origin, purpose, account, side = match.groups()
            assert origin == fingerprint, (origin, fingerprint)
            accounts.setdefault((form, purpose), set()).add(account)
        assert {key: len(value) for key, value in accounts.items()} == {
            ("mldsa", "44"): 1, ("mldsa87", "87"): 1, ("wpkh", "84"): 1}, accounts
        assert len(texts) == 6, texts
        assert all(d["active"] for d in keys[0]["descriptors"]) and keys[0]["has_private"] is True, keys
        assert expect_result(self.call("w", "gethdkeys", named={"active_only": True})) == keys
        private = expect_result(self.call("w", "gethdkeys", named={"private": True}))
        assert list(private[0]) == ["xpub", "has_private", "xprv", "descriptors"], private
        expect_error(self.call("enc", "gethdkeys", named={"private": True}), -13, LOCKED)
        # The watch-only wallet has no descriptors yet.
        assert expect_result(self.call("watch", "gethdkeys")) == []

    def descriptors(self):
        self.log("createwalletdescriptor: every accepted type exists on a default wallet")
        for kind in ("mldsa87", "mldsa44", "bech32", "segwit"):
            expect_error(self.call("w", "createwalletdescriptor", kind), -4, "Descriptor already exists")
            expect_error(self.call("w", "createwalletdescriptor", named={"type": kind, "internal": False}), -4,
                         "Descriptor already exists")
        for kind in ("legacy", "bech32m"):
            expect_error(self.call("w", "createwalletdescriptor", kind), -5, f"Unknown address type '{kind}'")
        expect_error(self.call("enc", "createwalletdescriptor", "mldsa87"), -13, LOCKED)
        expect_error(self.call("w", "createwalletdescriptor", named={"type": "mldsa44", "hdkey": "notakey"}), -5,
                     "Unable to parse HD key. Please provide a valid xpub")

    def seed_and_version(self):
        self.log("sethdseed refuses descriptor wallets first; upgradewallet answers refusals in its result")
        expect_error(self.call("w", "sethdseed", True, "notawifkey"), -4, "Only legacy wallets are supported by this command")
        assert expect_result(self.call("w", "upgradewallet")) == {
            "wallet_name": "w", "previous_version": 169900, "current_version": 169900,
            "result": "Already at latest version. Wallet version unchanged."}
        assert expect_result(self.call("w", "upgradewallet", 159900)) == {
            "wallet_name": "w", "previous_version": 169900, "current_version": 169900,
            "error": "Cannot downgrade wallet from version 169900 to version 159900. Wallet version unchanged."}
        expect_error(self.call("enc", "upgradewallet"), -13, LOCKED)
        assert expect_result(self.call("w", "getwalletinfo"))["walletversion"] == 169900


if __name__ == "__main__":
    WalletInfoTest().main()
