#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A bounded storm of malformed content for the UTXO-set, proof, output-script, raw-transaction and
PSVT commands over several keep-alive connections: bad hashes, hex, Base64 and PSVT bytes,
descriptors, scan objects and ranges, proofs, outputs, keys and dump columns. (Wrong JSON types and
out-of-range numbers for every argument are interface_storm.py's.) Each answer is the command's own
refusal or an empty result, never an internal error; the node serves and stops cleanly afterwards."""

import base64
import json
import os

from interface_storm import StormTest, storm_bad_hashes
from rpc_mining_descriptors import mining_ext_keys
from test_framework import signer
from test_framework.blocktools import ser_compact_size
from test_framework.indexes import wait_indexes_synced
from test_framework.test_node import REGTEST_GENESIS_TIME

NOW = REGTEST_GENESIS_TIME + 3600
ROUNDS = 2
FEE = 20_000
# Refusal codes by the kind of input refused.
HASH = {-8}
HEX = {-8, -22}
PSVT = {-22}
DESC = {-5, -8}
PROOF = {-1, -5, -8}
# The commands this storm is about: every one of them meets malformed content.
STORM_GROUP = {"gettxout", "gettxoutsetinfo", "scantxoutset", "scanblocks", "getdescriptoractivity", "dumptxoutset",
               "loadtxoutset", "getblockstats", "gettxoutproof", "verifytxoutproof", "listmempooltransactions",
               "validateaddress", "createmultisig", "getdescriptorinfo", "deriveaddresses", "getrawtransaction",
               "createrawtransaction", "decoderawtransaction", "decodescript", "combinerawtransaction",
               "signrawtransactionwithkey", "createpsvt", "converttopsvt", "combinepsvt", "finalizepsvt", "joinpsvts",
               "decodepsvt", "utxoupdatepsvt", "descriptorprocesspsvt", "analyzepsvt"}
# An empty result: a proof that proves nothing, a scan that finds nothing.
EMPTY = ([], {}, None)


def storm_b64(data):
    return base64.b64encode(data).decode()


def storm_bad_psvts(valid):
    """Base64 texts that are not PSVTs, or PSVTs broken in one place, built from a valid one."""
    raw = base64.b64decode(valid)
    magic = b"psvt\xff"
    huge_record = magic + b"\xff" + b"\xff" * 8
    return ["", "not base64", "====", "cHN2dP8", storm_b64(magic), storm_b64(b"psbt\xff" + raw[5:]),
            storm_b64(raw[:-1]), storm_b64(raw + b"\x00"), storm_b64(raw[:len(raw) // 2]), storm_b64(huge_record),
            storm_b64(magic + b"\x01\x00" + ser_compact_size(10**6) + b"\x00" * 16),
            storm_b64(raw.replace(b"\x00", b"\x01", 1)), storm_b64(bytes(range(256)) * 4),
            valid[:-4] + "!!!!"]


def storm_bad_descriptors(key):
    pub = key.pubkey.hex()
    return ["", "wpkh(", "wpkh(nokey)", f"wpkh({pub}", f"wpkh({pub})#00000000", f"wpkh({pub})#", "raw(zz)",
            "addr(notanaddress)", f"mldsapolicy(0,{key.wif()})", f"mldsapolicy(3,{key.wif()})",
            f"sh(wpkh({pub}))x", "wsh(" * 300 + pub + ")" * 300, f"wpkh({key.wif()}/<0;1>)", f"multi(2,{pub})",
            "\u00e9wpkh()", f"wpkh({pub})" + "#" * 10]


def storm_bad_scan_objects(key):
    desc = f"wpkh({key.pubkey.hex()})"
    return [7, [], {}, {"desc": 5}, {"range": 5}, {"desc": desc, "range": -1}, {"desc": desc, "range": [5, 1]},
            {"desc": desc, "range": [0, 2**31]}, {"desc": desc, "range": [-1, 2]}, {"desc": desc, "range": "x"},
            {"desc": desc, "range": [0, 1, 2]}]


class UtxoRawtxStormTest(StormTest):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}", "-blockfilterindex=1", "-txindex", "-rpcthreads=8"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = self.key = signer.Key.from_seed("interface_storm_utxo_rawtx")
        node.rpc("generatetodescriptor", 2, f"wpkh({key.wif()})")
        node.rpc("generatetodescriptor", 1, f"mldsa({key.wif()})")
        node.generate(signer.COINBASE_MATURITY)
        tx = signer.spend_coinbase(node, key, 1, fee=FEE)
        self.txid = node.rpc("sendrawtransaction", tx.serialize().hex())
        self.block = node.generate(1)[0]
        wait_indexes_synced(node, node.rpc("getblockcount"), names=["txindex", "basic block filter index"])
        self.raw = tx.serialize().hex()
        _, _, value = signer.coinbase_output(node, 2)
        self.psvt = node.rpc("createpsvt", [{"txid": signer.coinbase_output(node, 2)[0], "vout": 0}],
                             {key.address: f"{(value - FEE) / signer.COIN:.8f}"})
        self.proof = node.rpc("gettxoutproof", [self.txid], self.block)
        self.witness_proof = node.rpc("gettxoutproof", [self.txid], self.block, {"prove_witness": True})["proof"]
        with open(os.path.join(node.netdir, "garbage.dat"), "wb") as f:
            f.write(b"utxo\xff" + b"\x00" * 100)
        before = self.utxo_set_summary()
        self.auth = node.auth_header()

        cases = self.content_cases()
        uncovered = STORM_GROUP - {case[1] for case in cases}
        assert not uncovered, f"commands without cases: {sorted(uncovered)}"
        self.log(f"{len(cases)} cases, {ROUNDS} rounds over several connections")
        failures = self.storm([case for _ in range(ROUNDS) for case in cases])
        assert not failures, "\n".join(failures[:40]) + f"\n({len(failures)} failures)"

        self.log("the node serves afterwards, its UTXO set untouched, and stops cleanly")
        after = self.utxo_set_summary()
        assert after == before, {k: (before.get(k), after.get(k)) for k in before.keys() | after.keys()
                                 if before.get(k) != after.get(k)}
        assert node.rpc("scantxoutset", "status") is None and node.rpc("scanblocks", "status") is None
        assert node.rpc("verifytxoutproof", self.proof) == [self.txid]
        assert node.rpc("scantxoutset", "start", [f"wpkh({key.wif()})"])["success"] is True
        assert node.rpc("decodepsvt", self.psvt)["tx"]["vin"][0]["vout"] == 0
        node.stop()

    def content_cases(self):
        """(what, method, params, refusal codes, whether an empty result is an answer too)."""
        key, psvt, raw = self.key, self.psvt, self.raw
        wpkh = f"wpkh({key.wif()})"
        cases = []

        def add(method, params, codes, empty_ok=False):
            cases.append((f"{method} {json.dumps(params)[:160]}", method, params, codes, empty_ok))

        for value in storm_bad_hashes():
            add("gettxout", [value, 0], HASH)
            add("gettxoutproof", [[value]], HASH)
            add("gettxoutproof", [[self.txid], value], HASH)
            add("getdescriptoractivity", [[value], [wpkh]], HASH)
            add("getblockstats", [value], HASH)
            add("getrawtransaction", [value], HASH)
            add("getrawtransaction", [self.txid, 1, value], HASH)
            add("createrawtransaction", [[{"txid": value, "vout": 0}], []], HASH)
            add("createpsvt", [[{"txid": value, "vout": 0}], []], HASH)
            add("signrawtransactionwithkey", [raw, [key.wif()], [{"txid": value, "vout": 0, "scriptPubKey": "00"}]], HASH)
        add("gettxoutproof", [[self.txid, self.txid]], {-8})
        add("gettxoutproof", [["00" * 32]], {-5})
        add("gettxoutproof", [["00" * 32], self.block], {-5})
        add("gettxoutsetinfo", ["nosuchhash"], {-8})
        add("gettxoutsetinfo", ["hash_serialized_3", 1], {-8})
        add("gettxoutsetinfo", ["muhash", "zz" * 32], HASH)
        add("getrawtransaction", ["00" * 32], {-5})
        add("getrawtransaction", [self.txid, 1, "00" * 32], {-5})
        add("getblockstats", [2**31 - 1], {-8})
        add("getblockstats", [1, ["nosuchstat"]], {-8})
        add("getblockstats", [1, ["txs", "txs", 5]], {-1, -3, -8})

        for text in storm_bad_psvts(psvt):
            for method, params in (("decodepsvt", [text]), ("analyzepsvt", [text]), ("finalizepsvt", [text]),
                                   ("utxoupdatepsvt", [text]), ("descriptorprocesspsvt", [text, [wpkh]]),
                                   ("combinepsvt", [[psvt, text]]), ("joinpsvts", [[psvt, text]])):
                add(method, params, PSVT)
        add("combinepsvt", [[]], {-8})
        add("joinpsvts", [[psvt]], {-8})
        add("joinpsvts", [[psvt, psvt]], {-8})
        add("descriptorprocesspsvt", [psvt, [wpkh], "NOSUCHHASH"], {-8})
        add("utxoupdatepsvt", [psvt, None, ["zz"]], {-22})
        add("utxoupdatepsvt", [psvt, None, [raw, raw]], {-22})

        for desc in storm_bad_descriptors(key):
            add("getdescriptorinfo", [desc], DESC)
            add("deriveaddresses", [desc], DESC)
            add("scantxoutset", ["start", [desc]], DESC)
            add("scanblocks", ["start", [desc]], DESC)
            add("getdescriptoractivity", [[self.block], [desc]], DESC)
            add("utxoupdatepsvt", [psvt, [desc]], DESC)
            add("descriptorprocesspsvt", [psvt, [desc]], DESC)
        for scan_object in storm_bad_scan_objects(key):
            add("scantxoutset", ["start", [scan_object]], {-3, -5, -8})
            add("scanblocks", ["start", [scan_object]], {-3, -5, -8})
            add("getdescriptoractivity", [[self.block], [scan_object]], {-3, -5, -8})
            add("utxoupdatepsvt", [psvt, [scan_object]], {-3, -5, -8})
        # ML-DSA scripts come from secrets only: a public key parses but expands to nothing.
        mldsa_public = f"mldsa({key.pubkey.hex()})"
        for method, params in (("deriveaddresses", [mldsa_public]), ("scantxoutset", ["start", [mldsa_public]]),
                               ("getdescriptoractivity", [[self.block], [mldsa_public]]),
                               ("scanblocks", ["start", [mldsa_public]])):
            add(method, params, {-5})
        ranged = self.with_checksum(f"wpkh({mining_ext_keys(key, bytes(32))[1]}/0/*)")
        for rng in ([5, 1], [-1, 2], [0, 2**31], [0, 1_000_000], [2**31, 2**31 + 1]):
            add("deriveaddresses", [ranged, rng], {-8})
            add("scantxoutset", ["start", [{"desc": ranged, "range": rng}]], {-8})
        add("deriveaddresses", [ranged], {-8})
        add("deriveaddresses", [self.with_checksum(wpkh), [0, 2]], {-8})
        add("scantxoutset", ["begin", [wpkh]], {-8})
        add("scantxoutset", ["start"], {-1})
        add("scanblocks", ["start", [wpkh], 5, 1], {-1})
        add("scanblocks", ["start", [wpkh], 0, 10**6], {-1})
        add("scanblocks", ["start", [wpkh], 0, 1, "nosuchfilter"], {-5})
        add("scanblocks", ["start", [wpkh], 0, 1, "basic", {"filter_false_positives": "x"}], {-3})

        proof, wproof = self.proof, self.witness_proof
        for text in ("", "0", "zz", "00", proof[:-2], proof[:160], proof[:162] + "ff" + "ff" * 8,
                     proof[:160] + "00000000" + "00" + "00", wproof[:-2], "ff" * 200):
            add("verifytxoutproof", [text], PROOF, empty_ok=True)
            add("verifytxoutproof", [text, {"verify_witness": True}], PROOF, empty_ok=True)
        # Bytes changed in the tree: the proof no longer proves anything.
        flipped = proof[:-10] + ("0" if proof[-10] != "0" else "1") + proof[-9:]
        add("verifytxoutproof", [flipped], PROOF, empty_ok=True)
        add("verifytxoutproof", [proof, {"verify_witness": True}], PROOF, empty_ok=True)
        add("verifytxoutproof", [wproof], PROOF, empty_ok=True)
        add("verifytxoutproof", [proof, {"verify_witness": "x"}], {-3})

        for hexstring in ("zz", "0", "", "00" * 3, "00" * 100, raw[:-2], raw + "00"):
            add("decoderawtransaction", [hexstring], HEX)
            add("converttopsvt", [hexstring], HEX)
            add("signrawtransactionwithkey", [hexstring, [key.wif()]], HEX)
            add("combinerawtransaction", [[raw, hexstring]], HEX | {-25})
            add("utxoupdatepsvt", [psvt, None, [hexstring]], HEX)
        add("combinerawtransaction", [[]], {-22})
        add("converttopsvt", [raw], {-22})
        add("decodescript", ["zz"], HEX)
        add("decodescript", ["0"], HEX)

        for outputs in ([{key.address: -1}], [{key.address: 21_000_001}], [{"notanaddress": 1}],
                        [{key.address: 1}, {key.address: 1}], [{"data": "zz"}], [{"data": "00", "x": 1}],
                        [{key.address: "1.123456789"}], [{key.address: "x"}], [{"data": "00"}, {"data": "01"}]):
            add("createrawtransaction", [[], outputs], {-3, -5, -8})
            add("createpsvt", [[], outputs], {-3, -5, -8})
        for vin in ({"txid": self.txid}, {"txid": self.txid, "vout": -1}, {"txid": self.txid, "vout": 0, "sequence": -1},
                    {"txid": self.txid, "vout": 0, "sequence": 2**32}, {"vout": 0}):
            add("createrawtransaction", [[vin], []], {-3, -8})
            add("createpsvt", [[vin], []], {-3, -8})
        add("createrawtransaction", [[], [], -1], {-8})
        add("createrawtransaction", [[], [], 2**32], {-8})

        for keys in (["notakey"], [key.pubkey.hex()], [""], [key.wif()[:-1]]):
            add("signrawtransactionwithkey", [raw, keys], {-5})
        for prev in ({"txid": "cd" * 32, "vout": 0, "scriptPubKey": "zz"},
                     {"txid": "cd" * 32, "vout": 0, "scriptPubKey": key.script.hex(), "amount": "x"},
                     {"txid": "cd" * 32, "vout": 0, "scriptPubKey": key.script.hex(), "amount": -1}, "x"):
            add("signrawtransactionwithkey", [raw, [key.wif()], [prev]], {-3, -8, -22})
        add("signrawtransactionwithkey", [raw, [key.wif()], None, "NOSUCHHASH"], {-8})

        for address in ("", "notanaddress", "x" * 5000, key.address.upper()[:-1] + "Q", "\u00e9"):
            add("validateaddress", [address], set(), empty_ok=True)
        pub = key.pubkey.hex()
        for nrequired, keys in ((0, [pub]), (2, [pub]), (1, []), (1, ["zz"]), (1, ["02" + "00" * 32]),
                                (1, [pub] * 21), (-1, [pub])):
            add("createmultisig", [nrequired, keys], {-1, -5, -8})
        add("createmultisig", [1, [pub], "nosuchtype"], {-5, -8})

        for columns in (["nosuch"], ["txid", ""], [5]):
            add("dumptxoutset", ["storm.txt", columns], {-3, -8})
        add("dumptxoutset", [self.node.netdir], {-8})
        add("dumptxoutset", ["storm.dat", "nosuchtype"], {-8})
        add("loadtxoutset", ["nosuchfile.dat"], {-8})
        add("loadtxoutset", ["garbage.dat"], {-22})
        add("listmempooltransactions", [-1], {-1})
        add("listmempooltransactions", [0, "x"], {-3})
        return cases

    def utxo_set_summary(self):
        """gettxoutsetinfo without disk_size: the database's own background compaction changes its
        estimate of the files' size while the set stays the same."""
        info = self.node.rpc("gettxoutsetinfo")
        info.pop("disk_size", None)
        return info

    def with_checksum(self, text):
        return f"{text}#{self.node.rpc('getdescriptorinfo', text)['checksum']}"

    def run_case(self, conn, n, case):
        what, method, params, codes, empty_ok = case
        conn.request("POST", "/", body=json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": n}),
                     headers={"Authorization": self.auth, "Content-Type": "application/json"})
        response = conn.getresponse()
        data = response.read()
        try:
            reply = json.loads(data)
        except ValueError:
            return f"{what}: HTTP {response.status}, not JSON: {data[:200]!r}"
        error = reply.get("error")
        if error is None:
            result = reply.get("result")
            if empty_ok and (result in EMPTY or method == "validateaddress" and result.get("isvalid") is False):
                return None
            return f"{what}: succeeded with {json.dumps(result)[:200]}"
        code, message = error.get("code"), error.get("message", "")
        # Scans reserve node-wide: a case may meet another case's scan.
        if code == -8 and message.startswith("Scan already in progress"):
            return None
        if "Internal bug" in message or code not in codes:
            return f"{what}: error {code} {message[:200]!r}"
        return None


if __name__ == "__main__":
    UtxoRawtxStormTest().main()
