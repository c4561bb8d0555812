#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The output-script utilities on a running node: validateaddress over every address kind (Taproot
active), createmultisig, getdescriptorinfo and deriveaddresses, ML-DSA addresses derived from
private keys matching the coinbases mined to their descriptors, the same answers through the
client, and the four under "Util" in help."""

import json

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.rpc_groups import help_sections
from test_framework.test_node import MINING_ADDRESS, REGTEST_GENESIS_TIME, RPCError, assert_rpc_error

OUTSCRIPT_COMMANDS = ["createmultisig", "deriveaddresses", "getdescriptorinfo", "validateaddress"]


def outscript_wif(key):
    """The compressed-key private key text of the key on regtest."""
    return key.wif()


class OutputScriptTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={REGTEST_GENESIS_TIME + 3600}", "-vbparams=taproot:-1:0"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = signer.Key.from_seed("output script utilities")
        pub = key.pubkey.hex()

        self.log("help lists the four under Util")
        assert set(OUTSCRIPT_COMMANDS) <= set(help_sections(node.rpc("help"))["Util"])

        self.log("validateaddress of every kind, Taproot active")
        derive = self.derive_one
        kinds = [
            (MINING_ADDRESS, {"isscript": False, "iswitness": True, "witness_version": 0,
                              "witness_program": "751e76e8199196d454941c45d1b3a323f1433bd6"}),
            (derive(f"tr({pub[2:]})"), {"isscript": True, "iswitness": True, "witness_version": 1}),
            (derive("raw(51024e73)"), {"isscript": True, "iswitness": True}),
            (derive("raw(5210" + "11" * 16 + ")"), {"iswitness": True, "witness_version": 2,
                                                    "witness_program": "11" * 16}),
            (derive(f"pkh({pub})"), {"isscript": False, "iswitness": False}),
            (derive(f"sh(pkh({pub}))"), {"isscript": True, "iswitness": False}),
        ]
        for address, want in kinds:
            info = node.rpc("validateaddress", address)
            assert info["isvalid"] and info["address"] == address, info
            for name, value in want.items():
                assert info[name] == value, (name, info)
            shown = {k for k in info if k not in ("isvalid", "address", "scriptPubKey")}
            assert shown <= {"isscript", "iswitness", "witness_version", "witness_program"}, info
            assert ("witness_program" in info) == ("witness_version" in info), info
        anchor = node.rpc("validateaddress", kinds[2][0])
        assert anchor["scriptPubKey"] == "51024e73" and "witness_version" not in anchor, anchor
        upper = node.rpc("validateaddress", MINING_ADDRESS.upper())
        assert upper["address"] == MINING_ADDRESS, upper
        bad = node.rpc("validateaddress", MINING_ADDRESS[:-1] + ("q" if MINING_ADDRESS[-1] != "q" else "p"))
        assert not bad["isvalid"] and bad["error_index"] == bad["error_locations"][0], bad
        assert_rpc_error(-8, "Unknown address type 'bech32m'", node.rpc, "validateaddress", MINING_ADDRESS, "bech32m")

        self.log("createmultisig, getdescriptorinfo, deriveaddresses")
        other = signer.Key.from_seed("output script utilities 2").pubkey.hex()
        made = node.rpc("createmultisig", 2, [pub, other])
        assert made["redeemScript"] == f"5221{pub}21{other}52ae", made
        assert made["descriptor"].startswith(f"sh(multi(2,{pub},{other}))#") and "warnings" not in made, made
        assert node.rpc("deriveaddresses", made["descriptor"]) == [made["address"]]
        witness = node.rpc("createmultisig", 2, [pub, other], {"address_type": "bech32"})
        assert witness["descriptor"].startswith("wsh(multi(2,"), witness
        assert_rpc_error(-5, "createmultisig cannot create Dilithium multisig addresses",
                         node.rpc, "createmultisig", 1, ["zz"], "mldsa44")
        info = node.rpc("getdescriptorinfo", f"wpkh({pub})")
        assert info["descriptor"] == f"wpkh({pub})#{info['checksum']}", info
        assert_rpc_error(-5, "Missing checksum", node.rpc, "deriveaddresses", f"wpkh({pub})")
        assert node.rpc("deriveaddresses", f"wpkh({pub})", None, {"require_checksum": False}) == \
            [key.address]

        self.log("ML-DSA addresses from private keys are the coinbases mined to them")
        wif = outscript_wif(key)
        wif2 = outscript_wif(signer.Key.from_seed("output script utilities 3"))
        for text in (f"mldsa({wif})", f"mldsapolicy(1,{wif},{wif2})"):
            desc = node.rpc("getdescriptorinfo", text)
            # A key written as a private key text is one key, so one position.
            assert desc["hasprivatekeys"] and not desc["isrange"], desc
            private = f"{text}#{desc['checksum']}"
            addresses = node.rpc("deriveaddresses", private)
            block = node.rpc("generatetodescriptor", 1, private)[0]
            coinbase = node.rpc("getblock", block, 2)["tx"][0]["vout"][0]["scriptPubKey"]["hex"]
            assert node.rpc("validateaddress", addresses[0])["scriptPubKey"] == coinbase, (text, coinbase)
            assert_rpc_error(-8, "Range should not be specified for an un-ranged descriptor",
                             node.rpc, "deriveaddresses", private, [0, 2])
            for address in addresses:
                info = node.rpc("validateaddress", address)
                assert info["isvalid"] and info["isscript"] and info["iswitness"], info
                assert "witness_version" not in info and "witness_program" not in info, info
            assert_rpc_error(-5, "Cannot derive script without private keys", node.rpc, "deriveaddresses",
                             desc["descriptor"])

        self.log("the client gives the same answers")
        calls = [("validateaddress", [MINING_ADDRESS]), ("getdescriptorinfo", [f"wpkh({pub})"]),
                 ("deriveaddresses", [made["descriptor"]]), ("createmultisig", [2, [pub, other], {"address_type": "bech32"}]),
                 ("deriveaddresses", [f"wpkh({pub})"])]
        for method, params in calls:
            words = [p if isinstance(p, str) else json.dumps(p) for p in params]
            out, err, status = node.cli(method, *words)
            try:
                want = node.rpc(method, *params)
            except RPCError as e:
                assert status != 0 and e.message in err, (method, status, err)
                continue
            assert status == 0 and json.loads(out) == want, (method, out, err)
        node.stop()

    def derive_one(self, text):
        """The one address of an unranged descriptor written without its checksum."""
        return self.node.rpc("deriveaddresses", text, None, {"require_checksum": False})[0]


if __name__ == "__main__":
    OutputScriptTest().main()
