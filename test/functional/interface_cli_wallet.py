#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""tarnwick-cli against a node with wallets: -generate mines to a new address of the wallet (none, one,
two wallets, -rpcwallet, a refused argument after the address exists, a failing generatetoaddress);
the -getinfo wallet lines, Balance line and Balances table checked whole against the node's own
getwalletinfo and getbalances; and the client's conversion rows equal to the daemon's argument map."""

import json
import os
from decimal import Decimal

from interface_cli_getinfo import expected_dashboard, raw_result
from test_framework.framework import REPO_ROOT, TarnwickTestFramework
from test_framework.signer import COINBASE_MATURITY
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

NO_WALLET = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. (Note: A "
             "default wallet is no longer automatically created)")
WALLET_HINT = (" Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command (run "
               "\"tarnwick-cli -h\" for help or \"tarnwick-cli listwallets\" to see which wallets are currently loaded).")
MULTIPLE = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
            "/wallet/<walletname> URI path.")
ZERO = ("error: the first argument (number of blocks to generate, default: 1) must be an integer value greater than "
        "zero\n")
TOO_MANY = "error: too many arguments (maximum 2 for nblocks and maxtries)\n"
PASSPHRASE = "Vy3-getinfo-passphrase-heron-2207"
CONVERT_ROWS = os.path.join(REPO_ROOT, "src", "test", "data", "cli_convert_rows.txt")


def wallet_path(wallet):
    return "/wallet/" + wallet


def amount_text(units):
    return f"{units // 10**8}.{units % 10**8:08d}"


def wallet_lines(info, balances):
    """The Wallet block and the Balance line as the dashboard prints them, from raw replies."""
    text = f"Wallet: {info['walletname'] or chr(34) * 2}\nKeypool size: {info['keypoolsize']}\n"
    if info.get("unlocked_until") is not None:
        text += f"Unlocked until: {info['unlocked_until']}\n"
    text += f"Transaction fee rate (-paytxfee) (COIN/kvB): {info['paytxfee']}\n\n"
    return text + f"Balance: {balances['mine']['trusted']}\n\n"


def balances_table(balances):
    """The Balances block for {wallet name: trusted balance text}, in the order given."""
    width = max([10] + [len(text) for text in balances.values()])
    rows = "".join(f"{text:>{width}} {name or chr(34) * 2}\n" for name, text in balances.items())
    total = sum(int(Decimal(text) * 10**8) for text in balances.values())
    return f"Balances\n{rows}\nTotal balance: {amount_text(total)}\n\n"


class CliWalletTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-keypool=3"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.generate_without_wallet()
        expect_result(wallet_cli(node, None, "createwallet", "w"))
        self.generate_one_wallet()
        self.getinfo_one_wallet()
        for name, named in (("v", {}), ("", {}), ("enc", {"passphrase": PASSPHRASE})):
            expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": name, **named}))
        self.generate_several_wallets()
        self.getinfo_several_wallets()
        self.conversion_rows()
        node.stop()

    def cli(self, *args):
        out, err, status = self.node.cli(*args)
        return out, err, status

    def labelled(self, wallet):
        """The wallet's receiving addresses (getnewaddress gives each the empty label)."""
        outcome = wallet_cli(self.node, wallet, "getaddressesbylabel", "")
        return set(outcome[1]) if outcome[0] == "result" else set()

    def generate_without_wallet(self):
        self.log("-generate without a wallet: getnewaddress's -18, nothing mined")
        height = self.node.rpc("getblockcount")
        out, err, status = self.cli("-generate")
        assert (out, err, status) == ("", f"error code: -18\nerror message:\n{NO_WALLET}\n", 18), (out, err, status)
        assert self.node.rpc("getblockcount") == height

    def generate_one_wallet(self):
        self.log("-generate: one block to a new ML-DSA-87 address, printed indented by 2")
        node = self.node
        height = node.rpc("getblockcount")
        out, err, status = self.cli("-generate")
        assert status == 0 and err == "", (status, out, err)
        reply = json.loads(out)
        assert out == json.dumps(reply, indent=2) + "\n" and list(reply) == ["address", "blocks"], out
        address, blocks = reply["address"], reply["blocks"]
        assert len(blocks) == 1 and node.rpc("getbestblockhash") == blocks[0] and node.rpc("getblockcount") == height + 1
        info = expect_result(wallet_cli(node, "w", "getaddressinfo", address))
        assert info["ismine"] and info["desc"].startswith("mldsa87("), info
        coinbase = node.rpc("getblock", blocks[0], 2)["tx"][0]
        assert coinbase["vout"][0]["scriptPubKey"]["address"] == address, coinbase["vout"]

        self.log("-generate with the number of blocks and the tries; the coins mature")
        out, err, status = self.cli("-generate", str(COINBASE_MATURITY), "1000000")
        reply = json.loads(out)
        assert status == 0 and len(reply["blocks"]) == COINBASE_MATURITY and reply["address"] != address, (status, err)
        assert node.rpc("getbestblockhash") == reply["blocks"][-1]
        assert expect_result(wallet_cli(node, "w", "getaddressinfo", reply["address"]))["ismine"]

        self.log("-generate refusing its arguments after the address was made; a failing generatetoaddress")
        for args, expected in ((["0"], ZERO), (["1", "2", "3"], TOO_MANY), (["00"], "error: Error parsing JSON: 00\n")):
            before = self.labelled("w")
            height = node.rpc("getblockcount")
            assert self.cli("-generate", *args) == ("", expected, 1), args
            assert len(self.labelled("w") - before) == 1, args
            assert node.rpc("getblockcount") == height, args
        # The daemon's own refusal of the number of blocks comes back as its error, not as "blocks": null.
        height = node.rpc("getblockcount")
        assert self.cli("-generate", "1.5") == ("", "error code: -1\nerror message:\nJSON integer out of range\n", 1)
        assert node.rpc("getblockcount") == height

    def getinfo_one_wallet(self):
        self.log("-getinfo with one wallet: its block and Balance line equal getwalletinfo and getbalances")
        node = self.node
        out, err, status = self.cli("-getinfo")
        assert status == 0 and err == "", (status, err)
        info = raw_result(node, "getwalletinfo", wallet_path("w"))
        balances = raw_result(node, "getbalances", wallet_path("w"))
        assert Decimal(balances["mine"]["trusted"]) > 0, balances
        assert "unlocked_until" not in info, info
        assert out == self.dashboard(wallet_lines(info, balances)), out

    def dashboard(self, wallet_text):
        """The whole dashboard with the wallet part placed before the Warnings line."""
        plain = expected_dashboard(raw_result(self.node, "getblockchaininfo"), raw_result(self.node, "getnetworkinfo"))
        head, _, warnings = plain.rpartition("Warnings: ")
        return head + wallet_text + "Warnings: " + warnings

    def generate_several_wallets(self):
        self.log("-generate with several wallets: -19 with the client's hint; -rpcwallet chooses the wallet")
        node = self.node
        height = node.rpc("getblockcount")
        out, err, status = self.cli("-generate")
        assert (out, err, status) == ("", f"error code: -19\nerror message:\n{MULTIPLE}{WALLET_HINT}\n", 19), err
        assert node.rpc("getblockcount") == height
        # "v" is paid 2 blocks; "" one (its name is the empty path "/wallet/").
        for wallet, count in (("v", 2), ("", 1)):
            out, err, status = self.cli(f"-rpcwallet={wallet}", "-generate", str(count))
            reply = json.loads(out)
            assert status == 0 and len(reply["blocks"]) == count, (wallet, status, err)
            assert expect_result(wallet_cli(node, wallet, "getaddressinfo", reply["address"]))["ismine"], wallet
            assert not expect_result(wallet_cli(node, "w", "getaddressinfo", reply["address"]))["ismine"], wallet
        # The blocks of "v" and "" mature, paying "w"; "enc" receives a payment from "w".
        self.cli("-rpcwallet=w", "-generate", str(COINBASE_MATURITY))
        to = expect_result(wallet_cli(node, "enc", "getnewaddress", "", "bech32"))
        expect_result(wallet_cli(node, "w", "sendtoaddress", to, "1.25"))
        self.cli("-rpcwallet=w", "-generate")

    def getinfo_several_wallets(self):
        self.log("-getinfo with several wallets: no wallet block, the Balances table and its exact total")
        node = self.node
        out, err, status = self.cli("-getinfo")
        assert status == 0 and err == "", (status, err)
        names = node.rpc("listwallets")
        assert sorted(names) == ["", "enc", "v", "w"], names
        trusted = {name: raw_result(node, "getbalances", wallet_path(name))["mine"]["trusted"] for name in names}
        assert all(Decimal(text) > 0 for text in trusted.values()), trusted
        # w's balance has 5 digits before the point, so the column widens past 10.
        assert max(len(text) for text in trusted.values()) > 10, trusted
        assert out == self.dashboard(balances_table(trusted)), out
        assert "Wallet:" not in out and "\nBalance:" not in out, out

        self.log("-getinfo -rpcwallet: that wallet's block only; the empty name; an encrypted wallet unlocked")
        for wallet in ("v", ""):
            out, _, status = self.cli(f"-rpcwallet={wallet}", "-getinfo")
            info = raw_result(node, "getwalletinfo", wallet_path(wallet))
            balances = raw_result(node, "getbalances", wallet_path(wallet))
            assert status == 0 and out == self.dashboard(wallet_lines(info, balances)), (wallet, out)
        assert '\nWallet: ""\n' in out, out
        for unlock in (False, True):
            if unlock:
                expect_result(wallet_cli(node, "enc", "walletpassphrase", 600, options=["-stdinwalletpassphrase"],
                                         stdin=PASSPHRASE + "\n"))
            out, _, status = self.cli("-rpcwallet=enc", "-getinfo")
            info = raw_result(node, "getwalletinfo", wallet_path("enc"))
            balances = raw_result(node, "getbalances", wallet_path("enc"))
            until = int(info["unlocked_until"])
            assert (until > 0) == unlock, info
            assert status == 0 and out == self.dashboard(wallet_lines(info, balances)), out
            assert f"\nUnlocked until: {until}\n" in out and "Balances" not in out, out
        expect_result(wallet_cli(node, "enc", "walletlock"))
        expect_error(wallet_cli(node, None, "getwalletinfo"), -19, MULTIPLE + WALLET_HINT)

    def conversion_rows(self):
        self.log("the client's conversion rows equal the daemon's argument map of every command it serves")
        rows = set()
        with open(CONVERT_ROWS, encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    method, index, name, _ = line.split()
                    rows.add((method, int(index), name))
        assert len(rows) > 300, len(rows)
        served = self.node.rpc("help", "dump_all_command_conversions")
        served_methods = {row[0] for row in served}
        assert {"getnewaddress", "sendtoaddress", "importdescriptors", "generatetoaddress"} <= served_methods
        # echojson's arguments are strings to the daemon; converting them is the client's own choice.
        converted = {(m, i, n) for m, i, n, also_string in served if not also_string or m == "echojson"}
        client = {row for row in rows if row[0] in served_methods}
        assert client == converted, {"client only": sorted(client - converted), "daemon only": sorted(converted - client)}
        unserved = sorted({row[0] for row in rows} - served_methods)
        self.log(f"rows of commands this daemon does not serve, not compared: {', '.join(unserved) or 'none'}")

if __name__ == "__main__":
    CliWalletTest().main()
