#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A mempool file two stops old must not bring back a payment the user abandoned: payment D is in the
mempool at a stop, so mempool.dat holds it; a run with -persistmempool=0 -walletbroadcast=0, which
does not load the file, sets it aside as mempool.dat.old; there the user abandons D and spends its
coins again with sendall, and stops. The next default start loads no mempool file: D stays out of the
mempool and abandoned, and the sendall is the payment that is mined.

Before that, a default start (with -walletbroadcast=0, so that only the file can bring D back) shows
that with persistence on the file is still loaded as before; after it, a run with
-stopafterblockimport, which stops before the load, sets the file aside as well."""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS, wait_until
from test_framework.wallet_cli import expect_result, wallet_cli

WALLET = "payer"
FEE_RATE = 25
#: The log lines of a start-up mempool load that has ended (without a file, or with one).
LOAD_ENDS = ("Failed to open mempool file. Continuing anyway.", "Imported mempool transactions from file: ")


class AbandonedMempoolFileTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        mempool_file = os.path.join(node.netdir, "mempool.dat")
        old_file = mempool_file + ".old"

        self.log("payment D is in the mempool at a stop")
        node.start_and_wait()
        expect_result(wallet_cli(node, None, "createwallet", WALLET))
        own = self.w("getnewaddress")
        self.cli("generatetoaddress", 101, own)
        d = self.w("sendtoaddress", named={"address": MINING_ADDRESS, "amount": 1, "fee_rate": FEE_RATE})
        assert self.cli("getrawmempool") == [d]
        d_inputs = [{"txid": vin["txid"], "vout": vin["vout"]}
                    for vin in self.cli("decoderawtransaction", self.w("gettransaction", d)["hex"])["vin"]]
        node.stop()
        assert os.path.exists(mempool_file)

        self.log("with the default persistence the file is loaded as before")
        offset = len(node.debug_log())
        node.start_and_wait([f"-wallet={WALLET}", "-walletbroadcast=0"])
        loaded = "Imported mempool transactions from file: 1 succeeded"
        wait_until(lambda: loaded in node.debug_log(offset), node.timeout, "the mempool file loaded")
        assert self.cli("getrawmempool") == [d]
        node.stop()

        self.log("-persistmempool=0 -walletbroadcast=0: the file is set aside; D abandoned, its coins sent again")
        offset = len(node.debug_log())
        node.start_and_wait([f"-wallet={WALLET}", "-persistmempool=0", "-walletbroadcast=0"])
        text = node.debug_log()[offset:]
        assert (f"Renamed {mempool_file} to {old_file}, which this start does not load, so that no later start takes "
                "it for the current mempool\n") in text, text
        assert not os.path.exists(mempool_file) and os.path.exists(old_file)
        assert self.cli("getrawmempool") == []
        assert self.w("abandontransaction", d) is None
        resent = self.w("sendall", named={"recipients": [own], "fee_rate": FEE_RATE, "inputs": d_inputs})
        e = resent["txid"]
        assert self.cli("getrawmempool") == []
        node.stop()
        assert not os.path.exists(mempool_file)

        self.log("the next default start: D stays out and abandoned, the sendall is mined")
        offset = len(node.debug_log())
        node.start_and_wait([f"-wallet={WALLET}"])
        # The load finds no file: nothing two stops old is offered, whichever comes first, the load or
        # the wallet's offer of its sendall.
        wait_until(lambda: any(end in node.debug_log(offset) for end in LOAD_ENDS), node.timeout, "the mempool load")
        text = node.debug_log(offset)
        assert "Failed to open mempool file. Continuing anyway." in text and "mempool transactions from file" not in text, text
        # The wallet offers its unconfirmed sendall again at start.
        wait_until(lambda: self.cli("getrawmempool") == [e], node.timeout, "the sendall in the mempool")
        assert self.abandoned(d)
        block = self.cli("generatetoaddress", 1, MINING_ADDRESS)[0]
        assert self.w("gettransaction", e)["blockhash"] == block
        assert d not in self.cli("getblock", block)["tx"]
        # Conflicted by the block now: no longer abandonable, one block deep on the other side.
        payment = self.w("gettransaction", d)
        assert payment["confirmations"] == -1 and payment["walletconflicts"] == [e], payment
        node.stop()

        self.log("-stopafterblockimport loads no mempool either: the file just written is set aside too")
        assert os.path.exists(mempool_file)
        os.remove(old_file)
        status, _, err = node.run_to_exit([f"-wallet={WALLET}", "-stopafterblockimport"])
        assert status == 0, err
        assert not os.path.exists(mempool_file) and os.path.exists(old_file)

    def cli(self, method, *params):
        return expect_result(wallet_cli(self.node, None, method, *params))

    def abandoned(self, txid):
        details = self.w("gettransaction", txid)["details"]
        return bool(details) and all(entry["abandoned"] is True for entry in details)

    def w(self, method, *params, named=None):
        return expect_result(wallet_cli(self.node, WALLET, method, *params, named=named))


if __name__ == "__main__":
    AbandonedMempoolFileTest().main()
