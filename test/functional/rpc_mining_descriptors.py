#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Mining to descriptors: generatetodescriptor's script pick and refusals, and generateblock with
listed transactions (mempool txids and raw transactions from the harness's signer), its refusals,
and submit=false returning a solved block that leaves the tip alone."""

import struct

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS, REGTEST_GENESIS_TIME, assert_rpc_error

# The regtest extended key prefixes.
XPUB_VERSION = bytes.fromhex("0435fc1e")
XPRV_VERSION = bytes.fromhex("0435fce4")
RANGED_ERROR = "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"
# The offset of the compact bits in a block header.
HEADER_BITS_OFFSET = 72


def mining_ext_keys(key, chain_code):
    """(xprv, xpub) of a depth-0 extended key made of the key and the chain code."""
    body = b"\x00" + b"\x00" * 4 + b"\x00" * 4 + chain_code
    return (signer.b58check(XPRV_VERSION + body + b"\x00" + key.secret.to_bytes(32, "big")),
            signer.b58check(XPUB_VERSION + body + key.pubkey))


def mining_uncompressed(key):
    x, y = signer.point_mul(signer.G, key.secret)
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


class MiningDescriptorsTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={REGTEST_GENESIS_TIME + 3600}"]]

    def coinbase_script(self, block_hash):
        return self.node.rpc("getblock", block_hash, 2)["tx"][0]["vout"][0]["scriptPubKey"]["hex"]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = signer.Key.from_seed("mining descriptors")
        xprv, xpub = mining_ext_keys(key, bytes(range(32)))

        self.log("generatetodescriptor: wpkh, and the pick among a combination's scripts")
        wpkh = f"wpkh({key.pubkey.hex()})"
        hashes = node.rpc("generatetodescriptor", 1, wpkh)
        assert len(hashes) == 1 and node.rpc("getbestblockhash") == hashes[0], hashes
        assert self.coinbase_script(hashes[0]) == key.script.hex()
        # A compressed key's combination has four scripts: the third is the witness key hash.
        hashes = node.rpc("generatetodescriptor", 1, f"combo({key.pubkey.hex()})")
        assert self.coinbase_script(hashes[0]) == key.script.hex()
        # An uncompressed key's has two (bare key, key hash): the second, a legacy key hash that
        # the output rules refuse, before any block is built.
        legacy = f"pkh({mining_uncompressed(key).hex()})"
        legacy = node.rpc("deriveaddresses", f"{legacy}#{node.rpc('getdescriptorinfo', legacy)['checksum']}")[0]
        legacy_refused = self.legacy_refused = f"Address {legacy} cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"
        assert_rpc_error(-5, legacy_refused, node.rpc, "generatetodescriptor", 1, f"combo({mining_uncompressed(key).hex()})")
        assert node.rpc("getblockcount") == 2

        self.log("generatetodescriptor: ML-DSA of an extended private key at a fixed path")
        mldsa_scripts = []
        # The ML-DSA key comes from the root secret and the position, marked by a second-to-last
        # step of 1 (the change branch); the other steps do not enter it.
        for path in ("0/7", "0/7", "1/7"):
            block_hash = node.rpc("generatetodescriptor", 1, f"mldsa({xprv}/{path})")[0]
            mldsa_scripts.append(self.coinbase_script(block_hash))
        assert all(len(bytes.fromhex(s)) == 36 for s in mldsa_scripts), mldsa_scripts
        assert mldsa_scripts[0] == mldsa_scripts[1] != mldsa_scripts[2], mldsa_scripts

        self.log("generatetodescriptor refusals, in their order: multipath, ranged, expansion, parsing, maxtries")
        height = node.rpc("getblockcount")
        for desc, code, message in [
            (f"wpkh({xpub}/<0;1>)", -8, "Multipath descriptor not accepted"),
            (f"wpkh({xpub}/<0;1>/*h)", -8, "Multipath descriptor not accepted"),
            (f"wpkh({xpub}/*)", -8, RANGED_ERROR),
            (f"wpkh({xpub}/*h)", -8, RANGED_ERROR),
            (f"wpkh({xpub}/1h)", -5, "Cannot derive script without private keys"),
        ]:
            assert_rpc_error(code, message, node.rpc, "generatetodescriptor", 1, desc)
        error = assert_rpc_error(-5, "Provided checksum '00000000' does not match computed checksum '", node.rpc,
                                 "generatetodescriptor", 1, wpkh + "#00000000", prefix=True)
        assert len(error.message) == len("Provided checksum '00000000' does not match computed checksum 'abcdefgh'")
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "generatetodescriptor", 1, wpkh, -1)
        assert node.rpc("generatetodescriptor", 0, wpkh) == []
        assert node.rpc("getblockcount") == height

        self.log("mature coinbases for the signer's spends")
        self.key_heights = [1, 2, node.rpc("getblockcount") + 1]
        node.rpc("generatetodescriptor", signer.COINBASE_MATURITY, wpkh)
        self.generateblock_tests(key, wpkh)

    def generateblock_tests(self, key, wpkh):
        """generateblock; self.key_heights are three heights of mature coinbases that pay key."""
        node = self.node

        self.log("generateblock with no transactions, to an address and to a descriptor")
        for output, script in ((MINING_ADDRESS, None), (wpkh, key.script.hex()), (f"combo({key.pubkey.hex()})", key.script.hex())):
            tip = node.rpc("getbestblockhash")
            result = node.rpc("generateblock", output, [])
            assert list(result) == ["hash"], result
            block = node.rpc("getblock", result["hash"], 2)
            assert node.rpc("getbestblockhash") == result["hash"] and block["previousblockhash"] == tip
            assert len(block["tx"]) == 1
            if script:
                assert block["tx"][0]["vout"][0]["scriptPubKey"]["hex"] == script

        self.log("generateblock refusals leave the chain and the mempool as they were")
        in_pool = signer.spend_coinbase(node, key, self.key_heights[0])
        in_pool_id = node.rpc("sendrawtransaction", in_pool.serialize().hex())
        parent = signer.spend_coinbase(node, key, self.key_heights[1])
        parent_id = hash_to_hex(parent.txid())
        child = signer.create_spend(key, [(parent_id, 0, parent.vout[0][0])], [(parent.vout[0][0] - 10_000, key.script)])
        absent = "ab" * 32
        height = node.rpc("getblockcount")
        for output, txs, code, message in [
            ("notanaddress", [], -5, "Error: Invalid address or descriptor"),
            (f"wpkh({key.pubkey.hex()}", [], -5, "Error: Invalid address or descriptor"),
            (f"combo({mining_uncompressed(key).hex()})", [], -5, self.legacy_refused),
            (f"wpkh({mining_ext_keys(key, bytes(32))[1]}/*)", [], -8, RANGED_ERROR),
            (MINING_ADDRESS, [absent], -5, f"Transaction {absent} not in mempool."),
            # Sixty-four hex digits are a txid, never a raw transaction.
            (MINING_ADDRESS, [absent.upper()], -5, f"Transaction {absent.upper()} not in mempool."),
            (MINING_ADDRESS, ["00"], -22, "Transaction decode failed for 00. Make sure the tx has at least one input."),
            (MINING_ADDRESS, ["zz"], -22, "Transaction decode failed for zz. Make sure the tx has at least one input."),
            (MINING_ADDRESS, [child.serialize().hex(), parent.serialize().hex()], -25, "TestBlockValidity failed: "),
            (MINING_ADDRESS, [in_pool_id, in_pool_id], -25, "TestBlockValidity failed: "),
        ]:
            assert_rpc_error(code, message, node.rpc, "generateblock", output, txs, prefix=message.endswith(": "))
        assert node.rpc("getblockcount") == height
        assert node.rpc("getrawmempool") == [in_pool_id]

        self.log("generateblock with a mempool txid, then a raw transaction spending one listed before it")
        result = node.rpc("generateblock", wpkh, [in_pool_id])
        assert node.rpc("getblock", result["hash"], 1)["tx"][1:] == [in_pool_id]
        assert node.rpc("getrawmempool") == []
        # A confirmed transaction is no longer in the mempool.
        assert_rpc_error(-5, f"Transaction {in_pool_id} not in mempool.", node.rpc, "generateblock", wpkh, [in_pool_id])
        result = node.rpc("generateblock", MINING_ADDRESS, [parent.serialize().hex(), child.serialize().hex()])
        block = node.rpc("getblock", result["hash"], 1)
        assert block["tx"][1:] == [parent_id, hash_to_hex(child.txid())], block["tx"]
        assert node.rpc("getbestblockhash") == result["hash"]

        self.log("submit=false returns the solved block as hex and leaves the tip")
        tip = node.rpc("getbestblockhash")
        spend = signer.spend_coinbase(node, key, self.key_heights[2])
        result = node.rpc("generateblock", wpkh, [spend.serialize().hex()], False)
        assert list(result) == ["hash", "hex"], result
        assert node.rpc("getbestblockhash") == tip
        raw = bytes.fromhex(result["hex"])
        bits = struct.unpack_from("<I", raw, HEADER_BITS_OFFSET)[0]
        target = (bits & 0x007FFFFF) << (8 * ((bits >> 24) - 3))
        assert int(result["hash"], 16) <= target, (result["hash"], hex(bits))
        assert raw[4:36] == bytes.fromhex(tip)[::-1]
        assert spend.serialize() in raw
        # The node takes the block as it stands: it decodes, and its header meets the target.
        assert node.rpc("submitblock", result["hex"]) is None
        assert node.rpc("getbestblockhash") == result["hash"]
        node.stop()


if __name__ == "__main__":
    MiningDescriptorsTest().main()
