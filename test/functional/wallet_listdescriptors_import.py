#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""listdescriptors read back by importdescriptors under -keypool=1, where every address handed out
empties the keypool: a wallet's private listing, imported as it stands into a blank wallet, is accepted
in full; the copy owns every address the wallet gave out, from the same descriptor and key, lists the same descriptors,
ranges, next indexes and creation times, and both then hand out the same receiving and change
addresses of each kind."""

from test_framework.framework import TarnwickTestFramework
from test_framework.wallet_build import CliWallet

KINDS = ("bech32", "mldsa44", "mldsa87")


class WalletListDescriptorsImportTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(["-keypool=1"])
        node.rpc("createwallet", "source")
        node.rpc_as("createwallet", {"wallet_name": "copy", "blank": True})
        source, copy = CliWallet(node, "source"), CliWallet(node, "copy")

        self.log("the source hands out three receiving and two change addresses of each kind")
        given = [source.new_address(kind) for kind in KINDS for _ in range(3)]
        given += [source("getrawchangeaddress", kind) for kind in KINDS for _ in range(2)]
        listed = source("listdescriptors", True)["descriptors"]
        for entry in listed:
            if "range" in entry:
                assert entry["next"] == entry["next_index"], entry
                assert entry["range"][0] <= entry["next_index"] <= entry["range"][1], entry

        self.log("its listing imports into a blank wallet as it stands")
        requests = [{"desc": d["desc"], "timestamp": d["timestamp"], "active": d["active"],
                     **({"internal": d["internal"]} if "internal" in d else {}),
                     **({"range": d["range"], "next_index": d["next_index"]} if "range" in d else {})} for d in listed]
        results = copy("importdescriptors", requests)
        assert results == [{"success": True}] * len(requests), results
        assert copy("listdescriptors", True)["descriptors"] == source("listdescriptors", True)["descriptors"]

        self.log("the copy owns what the source gave out; both hand out the same addresses next")
        for address in given:
            info, known = copy("getaddressinfo", address), source("getaddressinfo", address)
            # The same key at the same place of the same descriptor.
            assert info["ismine"] and (info["desc"], info["parent_desc"]) == (known["desc"], known["parent_desc"]), (info, known)
        for kind in KINDS:
            for _ in range(2):
                assert copy("getnewaddress", "", kind) == source("getnewaddress", "", kind), kind
                assert copy("getrawchangeaddress", kind) == source("getrawchangeaddress", kind), kind
        node.stop()


if __name__ == "__main__":
    WalletListDescriptorsImportTest().main()
