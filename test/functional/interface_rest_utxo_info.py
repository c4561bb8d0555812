#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The REST UTXO query and the chain, deployment, mempool and fee endpoints over raw HTTP, on one
node with -rest: getutxos in the URI and body forms with and without the pool, its limits and parse
errors; chaininfo and deploymentinfo against their commands; mempool info, contents and
transactions with their query checks; fee path, mode and target checks."""

import json
import struct

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.rest import rest_request
from test_framework.test_node import REGTEST_GENESIS_TIME

NOW = REGTEST_GENESIS_TIME + 3600
JSON_ONLY = "output format not found (available: json)\r\n"
MEMPOOL_HEIGHT = 2147483647
FLOORS = [1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, 170, 200, 250,
          300, 400, 500, 600, 700, 800, 1000, 1200, 1400, 1700, 2000, 2500, 3000, 4000, 5000, 6000, 7000, 8000, 10000]


class RestUtxoInfoTest(TarnwickTestFramework):
    num_nodes = 1

    def request(self, method, path, body=None):
        return rest_request(self.node, path, method, body)

    def expect(self, path, status, text, method="GET", body=None):
        got = self.request(method, path, body)
        want = text.encode() if text.endswith("\r\n") else (text + "\r\n").encode()
        assert got[0] == status and got[2] == want, (path, got, status, want)

    def get_json(self, path, method="GET", body=None):
        status, ctype, data = self.request(method, path, body)
        assert status == 200 and ctype == "application/json", (path, status, data)
        assert data.endswith(b"\n"), data[-10:]
        return json.loads(data)

    def get_bin(self, path, body=None):
        status, ctype, data = self.request("POST" if body is not None else "GET", path, body)
        assert status == 200 and ctype == "application/octet-stream", (path, status, data)
        return data

    def run_test(self):
        self.node = node = self.nodes[0]
        self.key = signer.Key.from_seed("interface_rest_utxo_info")
        node.start_and_wait([f"-mocktime={NOW}", "-rest"])
        node.generate(5, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.test_chain_and_deployment(node)
        self.test_getutxos(node)
        self.test_mempool(node)
        self.test_fee(node)
        node.stop()

    def test_chain_and_deployment(self, node):
        self.log("chaininfo and deploymentinfo answer what their commands answer")
        assert self.get_json("/rest/chaininfo.json") == node.rpc("getblockchaininfo")
        assert self.get_json("/rest/chaininfoABC.json") == node.rpc("getblockchaininfo")
        self.expect("/rest/chaininfo.bin", 404, JSON_ONLY)
        self.expect("/rest/chaininfo", 404, JSON_ONLY)

        at_tip = node.rpc("getdeploymentinfo")
        assert self.get_json("/rest/deploymentinfo.json") == at_tip
        assert self.get_json("/rest/deploymentinfo/.json") == at_tip
        # A block off the active chain: the tip is replaced by a sibling.
        stale = node.rpc("getbestblockhash")
        node.rpc("invalidateblock", stale)
        node.generate(1, address=signer.Key.from_seed("other branch").address)
        node.rpc("reconsiderblock", stale)
        tip = node.rpc("getbestblockhash")
        other = next(t["hash"] for t in node.rpc("getchaintips") if t["status"] != "active")
        assert other != tip
        assert self.get_json(f"/rest/deploymentinfo/{other}.json") == node.rpc("getdeploymentinfo", other)
        assert self.get_json(f"/rest/deploymentinfo/{other.upper()}.json")["hash"] == other
        self.expect(f"/rest/deploymentinfo/{other[:63]}.json", 400, f"Invalid hash: {other[:63]}")
        self.expect(f"/rest/deploymentinfo/{'ab' * 32}.json", 400, "Block not found")

    def test_getutxos(self, node):
        self.log("getutxos: chain and pool outputs, limits, parse errors, body forms")
        c1, _, c1_value = signer.coinbase_output(node, 1)
        found = self.get_json(f"/rest/getutxos/{c1}-0.json")
        assert found["chainHeight"] == node.rpc("getblockcount")
        assert found["chaintipHash"] == node.rpc("getbestblockhash")
        assert found["bitmap"] == "1" and len(found["utxos"]) == 1, found
        utxo = found["utxos"][0]
        assert utxo["height"] == 1 and round(utxo["value"] * signer.COIN) == c1_value, utxo
        assert utxo["scriptPubKey"]["hex"] == self.key.script.hex()
        assert list(found) == ["chainHeight", "chaintipHash", "bitmap", "utxos"]

        spend = signer.spend_coinbase(node, self.key, 1)
        pool_txid = node.rpc("sendrawtransaction", spend.serialize().hex())
        in_pool = self.get_json(f"/rest/getutxos/checkmempool/{pool_txid}-0.json")
        assert in_pool["bitmap"] == "1" and in_pool["utxos"][0]["height"] == MEMPOOL_HEIGHT, in_pool
        assert self.get_json(f"/rest/getutxos/{pool_txid}-0.json")["bitmap"] == "0"
        # The spent coinbase output: found in the chain, spent with the pool.
        assert self.get_json(f"/rest/getutxos/{c1}-0.json")["bitmap"] == "1"
        assert self.get_json(f"/rest/getutxos/checkmempool/{c1}-0.json")["bitmap"] == "0"
        # Any character after the prefix is dropped.
        assert self.get_json(f"/rest/getutxosX{c1}-0.json")["bitmap"] == "1"

        items = "/".join(f"{c1}-{i}" for i in range(15))
        assert self.get_json(f"/rest/getutxos/{items}.json")["bitmap"] == "1" + "0" * 14
        self.expect(f"/rest/getutxos/{items}/{c1}-15.json", 400, "Error: max outpoints exceeded (max: 15, tried: 16)")
        self.expect("/rest/getutxos.json", 400, "Error: empty request")
        self.expect("/rest/getutxos/checkmempool.json", 400, "Error: empty request")
        for bad in (f"{c1}0", f"{c1}-4294967296", f"{c1}-0//{c1}-1", f"{c1}-0/"):
            self.expect(f"/rest/getutxos/{bad}.json", 400, "Parse error")

        self.log("getutxos: binary replies and bodies")
        empty = self.get_bin("/rest/getutxos.bin", body=b"\x01\x00")
        assert empty[36:] == b"\x00\x00", empty.hex()
        assert struct.unpack("<i", empty[:4])[0] == node.rpc("getblockcount")
        assert empty[4:36][::-1].hex() == node.rpc("getbestblockhash")
        self.expect("/rest/getutxos.bin", 400, "Parse error", method="POST", body=b"\x00\x02" + b"\x11" * 36)
        combination = "Combination of URI scheme inputs and raw post data is not allowed"
        self.expect(f"/rest/getutxos/{c1}-0.bin", 400, combination, method="POST", body=b"\x01\x00")
        assert self.get_json(f"/rest/getutxos/{c1}-0.json", method="POST", body=b"\x01\x00")["bitmap"] == "1"
        # Nine outpoints, only the last found: bit 0 of the second bitmap byte.
        outpoint = bytes.fromhex(c1)[::-1] + struct.pack("<I", 0)
        missing = bytes.fromhex(c1)[::-1] + struct.pack("<I", 7)
        nine = self.get_bin("/rest/getutxos.bin", body=b"\x00\x09" + missing * 8 + outpoint)
        assert nine[36:39] == b"\x02\x00\x01", nine[36:39].hex()
        assert nine[39] == 1 and nine[40:48] == struct.pack("<ii", 0, 1), nine[39:48].hex()
        from_hex = self.request("POST", "/rest/getutxos.hex", (b"\x00\x09" + missing * 8 + outpoint).hex())
        assert from_hex[0] == 200 and from_hex[2] == nine.hex().encode() + b"\n", from_hex

    def test_mempool(self, node):
        self.log("mempool info, contents and transactions")
        assert self.get_json("/rest/mempool/info.json") == node.rpc("getmempoolinfo")
        with_histogram = self.get_json("/rest/mempool/info/with_fee_histogram.json")
        groups = [k for k in with_histogram["fee_histogram"] if k != "total_fees"]
        assert len(groups) == 45 and groups[0] == "1" and groups[-1] == "10000", groups
        assert with_histogram == node.rpc("getmempoolinfo", FLOORS)
        assert self.get_json("/rest/mempool/contents.json") == node.rpc("getrawmempool", True)
        self.expect("/rest/mempool/contents.json?verbose=TRUE", 400,
                    'The "verbose" query parameter must be either "true" or "false".')
        self.expect("/rest/mempool/contents.json?mempool_sequence=1", 400,
                    'The "mempool_sequence" query parameter must be either "true" or "false".')
        self.expect("/rest/mempool/contents.json?mempool_sequence=true", 400,
                    'Verbose results cannot contain mempool sequence values. (hint: set "verbose=false")')
        listing = self.get_json("/rest/mempool/contents.json?verbose=false&mempool_sequence=true")
        assert listing == node.rpc("getrawmempool", False, True), listing
        assert sorted(listing) == ["mempool_sequence", "txids"]
        self.expect("/rest/mempool/info.xml", 400,
                    "Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json")
        self.expect("/rest/mempool/info.bin", 404, JSON_ONLY)

        txs = self.get_json("/rest/mempool/transactions/info.json")
        assert len(txs["txs"]) == 1 and txs["txs"][0]["txid"] == listing["txids"][0], txs
        for start in ("", "-1", "%2B1", "%201", str(2**64)):
            self.expect(f"/rest/mempool/transactions/info.json?sequence_start={start}", 400, "Parse error")
        later = self.get_json(f"/rest/mempool/transactions/info.json?sequence_start={txs['mempool_sequence'] + 1}")
        assert later == {"mempool_sequence": txs["mempool_sequence"], "txs": []}, later
        contents = self.get_json("/rest/mempool/transactions/contents.json")
        assert contents["txs"][0]["txid"] == listing["txids"][0] and "vin" in contents["txs"][0], contents

    def test_fee(self, node):
        self.log("fee: path, mode and target checks; no estimate yet")
        path_text = "Path must be /rest/fee/<MODE>/<TARGET>.json"
        for path in ("/rest/fee/economical.json", "/rest/fee/economical/6/1.json", "/rest/fee//economical/6.json"):
            self.expect(path, 400, path_text)
        self.expect("/rest/fee/fast/6.json", 400, "<MODE> must be one of <unset|economical|conservative>")
        for target in (0, 1009):
            self.expect(f"/rest/fee/economical/{target}.json", 400,
                        "Invalid confirmation target, must be in between 1 - 1008")
        self.expect("/rest/fee/economical/6", 404, JSON_ONLY)
        for mode in ("economical", "ECONOMICAL"):
            self.expect(f"/rest/fee/{mode}/6.json", 503, "Insufficient data or no feerate found")


if __name__ == "__main__":
    RestUtxoInfoTest().main()
