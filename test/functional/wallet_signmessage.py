#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""signmessage through tarnwick-cli on a real node: bech32, ML-DSA-44 and ML-DSA-87 addresses of the
wallet sign messages that verifymessage accepts, for that message only (the empty one included); a
locked wallet refuses before it reads the address; other networks' and foreign addresses are refused."""

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS
from test_framework.wallet_cli import expect_error, expect_result, first_receiving_addresses, wallet_cli

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
# A key-hash address of the main network.
MAIN_NETWORK_ADDRESS = "Fa1RbW1A7A2rUhZ91x9Rr5shE7abztmy5W"


class WalletSignMessageTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-keypool=5"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        expect_result(wallet_cli(node, None, "createwallet", "w"))
        expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": "watch", "disable_private_keys": True}))
        # Over HTTP: a passphrase is never put on a command line.
        node.rpc("createwallet", "locked", False, False, "signmessage test passphrase")

        self.log("each kind of the wallet's addresses signs; the signature verifies for its message only")
        for kind, address in first_receiving_addresses(node, "w"):
            for message in ("a message to sign", ""):
                signature = expect_result(wallet_cli(node, "w", "signmessage", address, message))
                assert expect_result(wallet_cli(node, None, "verifymessage", address, signature, message)) is True, kind
                assert expect_result(wallet_cli(node, None, "verifymessage", address, signature,
                                                message + "x")) is False, kind
            self.log(f"{kind}: {address[:12]}... signed")

        self.log("refusals: locked first, then the address, then the key")
        expect_error(wallet_cli(node, "locked", "signmessage", "not an address", "text"), -13, LOCKED)
        for address in ("not an address", MAIN_NETWORK_ADDRESS):
            expect_error(wallet_cli(node, "w", "signmessage", address, "text"), -5, "Invalid address")
        expect_error(wallet_cli(node, "w", "signmessage", MINING_ADDRESS, "text"), -4, "Private key not available")
        expect_error(wallet_cli(node, "watch", "signmessage", MINING_ADDRESS, "text"), -4, "Private key not available")
        node.stop()


if __name__ == "__main__":
    WalletSignMessageTest().main()
