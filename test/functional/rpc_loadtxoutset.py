#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""loadtxoutset on a daemon with -rpcdoccheck: paths relative to the network's data directory, an
empty path, a wallet-restricted user, files whose metadata cannot be read, and a dump of the node's own
chain, which no snapshot height lists; after every refusal the node serves, keeps one chainstate and
its services, and restarts unchanged."""

import hashlib
import hmac
import os
import secrets

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
NODE_NETWORK = 1
MAINNET_MESSAGE_START = bytes.fromhex("fce11ec1")
MAGIC_TEXT = ("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are "
              "using an outdated snapshot format.")


def rpcauth_value(user, password, wallet):
    salt = secrets.token_hex(16)
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return f"{user}:{salt}${digest}:{wallet}"


class LoadTxOutSetTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        password = "pw-" + secrets.token_hex(8)
        args = ["-rpcdoccheck", f"-mocktime={NOW}", f"-rpcauth={rpcauth_value('carol', password, 'mywallet')}"]
        node.start_and_wait(args)
        node.generate(12)
        dump = node.rpc("dumptxoutset", "own.dat", "latest")
        own = dump["path"]
        with open(own, "rb") as f:
            good = f.read()
        state = self.state(node)

        self.log("the file is found in the network's data directory, or refused")
        assert_rpc_error(-8, "Couldn't open file  for reading.", node.rpc, "loadtxoutset", "")
        missing = os.path.join(node.netdir, "missing.dat")
        assert_rpc_error(-8, f"Couldn't open file {missing} for reading.", node.rpc, "loadtxoutset", "missing.dat")
        try:
            node.rpc_as("loadtxoutset", ["own.dat"], auth=("carol", password))
            raise AssertionError("a wallet-restricted user loaded a snapshot")
        except RPCError as e:
            assert (e.code, e.message) == (-32601, "Method not available for wallet-restricted RPC users"), (e.code, e.message)

        self.log("metadata that cannot be read: -22 with the reader's text")
        cases = [
            ("short.dat", good[:4], "AutoFile::read: end of file"),
            ("other.dat", b"x" * 80, MAGIC_TEXT),
            ("mainnet.dat", good[:7] + MAINNET_MESSAGE_START + good[11:],
             "The network of the snapshot (main) does not match the network of this node (regtest)."),
            ("version3.dat", good[:5] + b"\x03\x00" + good[7:], "Version of snapshot 3 does not match any of the supported versions."),
        ]
        for name, data, text in cases:
            with open(os.path.join(node.netdir, name), "wb") as f:
                f.write(data)
            assert_rpc_error(-22, f"Unable to parse metadata: {text}", node.rpc, "loadtxoutset", name)
            assert self.state(node) == state, name

        self.log("a dump of the node's own chain: no snapshot height lists its base")
        expected = (f"Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not recognized "
                    f"(hash: {dump['base_hash']}). The following snapshot heights are available: . ({own})")
        assert_rpc_error(-32603, expected, node.rpc, "loadtxoutset", "own.dat")
        assert_rpc_error(-32603, expected, node.rpc, "loadtxoutset", own)
        assert self.state(node) == state
        node.generate(1)
        assert node.rpc("getblockcount") == dump["base_height"] + 1

        node.stop()
        node.start_and_wait(args)
        after = self.state(node)
        assert after["services"] == state["services"] and after["entries"] == state["entries"], (after, state)
        assert len(after["chainstates"]["chainstates"]) == 1 and after["chainstates"]["chainstates"][0]["validated"]
        assert node.rpc("getblockcount") == dump["base_height"] + 1
        node.stop()

    @staticmethod
    def state(node):
        """What a refused load must leave alone: the chainstates, the local services and the
        chainstate directories of the data directory."""
        services = int(node.rpc("getnetworkinfo")["localservices"], 16)
        assert services & NODE_NETWORK, hex(services)
        chainstates = node.rpc("getchainstates")
        entries = sorted(e for e in os.listdir(node.netdir) if e.startswith("chainstate"))
        return {"services": services, "chainstates": chainstates, "entries": entries}


if __name__ == "__main__":
    LoadTxOutSetTest().main()
