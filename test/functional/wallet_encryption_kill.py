#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""SIGKILL of the node at random moments (fixed seeds) while encryptwallet or walletpassphrasechange
runs: after a restart the wallet loads, either unencrypted with every key and every address it had
handed out, or opened by the passphrase of the last step that finished and on a new seed."""

import random
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError

SEEDS = range(10)
FIRST = "kill test passphrase one"
SECOND = "kill test passphrase two"
WRONG = "Error: The wallet passphrase entered was incorrect."


class WalletEncryptionKillTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-keypool=10"]]

    def run_test(self):
        self.node = self.nodes[0]
        self.measure()
        outcomes = []
        for seed in SEEDS:
            # A new unencrypted wallet for each seed.
            name = f"w{seed}"
            self.node.start_and_wait()
            self.node.rpc("createwallet", name)
            xpub = self.node.rpc("gethdkeys")[0]["xpub"]
            self.handed_out = [self.node.rpc("getnewaddress", "", kind) for kind in ("mldsa87", "mldsa44", "bech32")]
            self.node.stop()
            first = self.kill_during(name, xpub, "encryptwallet", [FIRST], seed)
            second = self.kill_during(name, xpub, "walletpassphrasechange", [FIRST, SECOND], seed) if first == "encrypted" else "-"
            self.log(f"seed {seed}: {first}, then {second}")
            outcomes.append((first, second))
        # The seeds reach both sides of the first step.
        assert {first for first, _ in outcomes} == {"unencrypted", "encrypted"}, outcomes

    def measure(self):
        """How long each step takes here undisturbed: the kills fall on both sides of its end."""
        self.node.start_and_wait()
        self.node.rpc("createwallet", "probe")
        self.took = {}
        for method, params in (("encryptwallet", [FIRST]), ("walletpassphrasechange", [FIRST, SECOND])):
            start = time.monotonic()
            self.node.rpc(method, *params)
            self.took[method] = time.monotonic() - start
        self.node.rpc("unloadwallet", "probe")
        self.node.stop()
        self.log(f"undisturbed: {self.took}")

    def kill_during(self, name, xpub, method, params, seed):
        """Runs method on the wallet in the background and kills the node after a seeded delay; the wallet's
        state after the restart: "unencrypted", "encrypted" (the first passphrase opens it) or "changed"
        (the second)."""
        node = self.node
        node.start_and_wait()
        node.rpc("loadwallet", name)

        def run():
            try:
                node.rpc(method, *params)
            except (RPCError, OSError, ValueError):
                pass
        worker = threading.Thread(target=run)
        worker.start()
        time.sleep(random.Random(f"{method}-{seed}").uniform(0.0, 1.5 * self.took[method]))
        node.kill()
        worker.join()

        node.start_and_wait()
        node.rpc("loadwallet", name)
        info = node.rpc("getwalletinfo")
        # Every key the wallet had is still there with its private key.
        keys = {entry["xpub"]: entry["has_private"] for entry in node.rpc("gethdkeys")}
        assert keys.get(xpub) is True, keys
        for address in self.handed_out:
            assert node.rpc("getaddressinfo", address)["ismine"] is True, address
        if "unlocked_until" not in info:
            assert method == "encryptwallet", info
            state = "unencrypted"
        else:
            opened = []
            for state_name, passphrase in (("encrypted", FIRST), ("changed", SECOND)):
                try:
                    node.rpc("walletpassphrase", passphrase, 0)
                    opened.append(state_name)
                except RPCError as e:
                    assert (e.code, e.message) == (-14, WRONG), (e.code, e.message)
            assert len(opened) == 1, opened
            state = opened[0]
            assert state == "encrypted" or method == "walletpassphrasechange", state
            # Encrypted only ever on a new seed: the key that was in the clear is active no more.
            active = [entry["xpub"] for entry in node.rpc("gethdkeys", {"active_only": True})]
            assert active and xpub not in active, (xpub, active)
        node.rpc("unloadwallet", name)
        node.stop()
        return state


if __name__ == "__main__":
    WalletEncryptionKillTest().main()
