#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A mempool file that its run did not finish loading must not bring back a payment the user
abandoned in that run. Each case: payment D is in the mempool at a stop, so mempool.dat holds it; a
run that does not get as far as loading the file (each start moves it to mempool.dat.old until it has
loaded all of it), with -walletbroadcast=0; there the user abandons D and spends its coins again with
sendall; that run ends. The next default start loads no mempool file: D stays out of the mempool and
abandoned, and the sendall is the payment that is mined.

First a default start (with -walletbroadcast=0, so that only the file can bring D back) shows that
the file is still loaded as before, and back under its name once loaded. The runs that do not load:
an import from a pipe that does not end, stopped (the issue's three runs as written) and killed (-9);
-persistmempool=0; and -stopafterblockimport, which stops before the load.

Last, the same fault within one run: the import from the pipe ends (the pipe is closed) after the user
has abandoned D and spent its coins again, so that the load runs in that run. It skips D and, with it,
D's child; the file's other payment is loaded, and the next block confirms the sendall."""

import contextlib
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
        self.mempool_file = os.path.join(node.netdir, "mempool.dat")
        self.old_file = self.mempool_file + ".old"

        self.log("payment D is in the mempool at a stop")
        node.start_and_wait()
        expect_result(wallet_cli(node, None, "createwallet", WALLET))
        self.own = self.w("getnewaddress")
        self.cli("generatetoaddress", 101, self.own)
        d = self.pay()
        node.stop()
        assert os.path.exists(self.mempool_file)

        self.log("with the default persistence the file is loaded as before, and back under its name then")
        offset = len(node.debug_log())
        node.start_and_wait([f"-wallet={WALLET}", "-walletbroadcast=0"])
        # The rename back is the load's last line.
        wait_until(lambda: self.renamed_back() in node.debug_log(offset), node.timeout, "the mempool file loaded")
        text = node.debug_log(offset)
        assert "Imported mempool transactions from file: 1 succeeded" in text, text
        assert (f"Renamed {self.mempool_file} to {self.old_file} until this start has loaded it, so that no later start "
                "takes it for the current mempool if this one does not\n") in text, text
        assert os.path.exists(self.mempool_file) and not os.path.exists(self.old_file)
        assert self.cli("getrawmempool") == [d]
        node.stop()

        self.log("the issue's runs: an import from a pipe that does not end, stopped; D abandoned, its coins sent again")
        e = self.abandon_in_import_from_pipe(d, kill=False)
        d = self.next_default_start_mines(d, e)

        self.log("the same import killed (-9) instead of stopped")
        e = self.abandon_in_import_from_pipe(d, kill=True)
        d = self.next_default_start_mines(d, e)

        self.log("-persistmempool=0 -walletbroadcast=0: the file is set aside; D abandoned, its coins sent again")
        offset = len(node.debug_log())
        node.start_and_wait([f"-wallet={WALLET}", "-persistmempool=0", "-walletbroadcast=0"])
        text = node.debug_log()[offset:]
        assert (f"Renamed {self.mempool_file} to {self.old_file}, which this start does not load, so that no later start takes "
                "it for the current mempool\n") in text, text
        assert not os.path.exists(self.mempool_file) and os.path.exists(self.old_file)
        assert self.cli("getrawmempool") == []
        e = self.abandon_and_resend(d)
        node.stop()
        assert not os.path.exists(self.mempool_file)
        self.next_default_start_mines(d, e, pay_again=False)
        node.stop()

        self.log("-stopafterblockimport loads no mempool either: the file just written is set aside too")
        assert os.path.exists(self.mempool_file)
        os.remove(self.old_file)
        status, _, err = node.run_to_exit([f"-wallet={WALLET}", "-stopafterblockimport"])
        assert status == 0, err
        assert not os.path.exists(self.mempool_file) and os.path.exists(self.old_file)

        self.log("the same run: D abandoned and its coins sent again during an import that then ends; the load skips D")
        self.abandon_before_the_load_of_the_same_run()

    def abandon_before_the_load_of_the_same_run(self):
        """A default run leaves payment D, its child C and an unrelated payment X in the mempool file.
        The next run imports from a pipe with -walletbroadcast=0; meanwhile the user abandons D (and
        with it C) and spends D's coins again with sendall; then the pipe is closed, so that the import
        ends and the load runs. D and C stay out of the mempool and abandoned, X is loaded, and the
        sendall, offered by hand, is confirmed by the next block with X."""
        node = self.node
        node.start_and_wait([f"-wallet={WALLET}"])
        d = self.pay()
        change = [coin for coin in self.w("listunspent", 0) if coin["txid"] == d][0]
        c = self.w("sendall", named={"recipients": [self.own], "fee_rate": FEE_RATE,
                                     "inputs": [{"txid": d, "vout": change["vout"]}]})["txid"]
        coin = [coin for coin in self.w("listunspent") if coin["confirmations"] > 0][0]
        x = self.w("sendall", named={"recipients": [MINING_ADDRESS], "fee_rate": FEE_RATE,
                                     "inputs": [{"txid": coin["txid"], "vout": coin["vout"]}]})["txid"]
        assert sorted(self.cli("getrawmempool")) == sorted([d, c, x])
        node.stop()

        # Once the block is left, the import reads the pipe's end and the load follows.
        with self.importing_from_pipe() as offset:
            e = self.abandon_and_resend(d)
            assert self.abandoned(c)
            assert "mempool transactions from file" not in node.debug_log(offset)
        wait_until(lambda: self.renamed_back() in node.debug_log(offset), node.timeout, "the mempool load")
        text = node.debug_log(offset)
        for skipped in (d, c):
            assert f"Skipped mempool transaction {skipped} from file: it was abandoned before the mempool was loaded\n" in text, text
        assert f"Skipped mempool transaction {x}" not in text, text
        assert "Imported mempool transactions from file: 1 succeeded, 2 failed, 0 expired, 0 already there" in text, text
        assert self.cli("getrawmempool") == [x]
        assert self.abandoned(d) and self.abandoned(c)
        # Not broadcast by the wallet: offered by hand, it meets no D in the mempool to conflict with.
        assert self.cli("sendrawtransaction", self.w("gettransaction", e)["hex"]) == e
        block = self.cli("generatetoaddress", 1, MINING_ADDRESS)[0]
        assert sorted(self.cli("getblock", block)["tx"][1:]) == sorted([e, x])
        assert self.w("gettransaction", e)["blockhash"] == block
        payment = self.w("gettransaction", d)
        assert payment["confirmations"] == -1 and payment["walletconflicts"] == [e], payment
        node.stop()

    def renamed_back(self):
        """The last line of a start-up load of the whole file."""
        return f"Renamed {self.old_file} back to {self.mempool_file}, which this start has loaded\n"

    def pay(self):
        """A payment from the wallet, alone in the mempool."""
        d = self.w("sendtoaddress", named={"address": MINING_ADDRESS, "amount": 1, "fee_rate": FEE_RATE})
        assert self.cli("getrawmempool") == [d]
        return d

    def abandon_and_resend(self, d):
        """Abandons D, not in the mempool, and spends its inputs again with sendall (not broadcast);
        the sendall's txid."""
        inputs = [{"txid": vin["txid"], "vout": vin["vout"]}
                  for vin in self.cli("decoderawtransaction", self.w("gettransaction", d)["hex"])["vin"]]
        assert self.w("abandontransaction", d) is None
        e = self.w("sendall", named={"recipients": [self.own], "fee_rate": FEE_RATE, "inputs": inputs})["txid"]
        assert self.cli("getrawmempool") == []
        return e

    def abandon_in_import_from_pipe(self, d, kill):
        """A run with -loadblock=<a pipe that does not end> and -walletbroadcast=0, where the user
        abandons D and resends its coins, then stops the node (the pipe ends once the stop is
        requested, so that the import sees it) or kills it; the sendall's txid."""
        node = self.node
        with self.importing_from_pipe() as offset:
            assert not os.path.exists(self.mempool_file) and os.path.exists(self.old_file)
            e = self.abandon_and_resend(d)
            if kill:
                node.kill()
            else:
                node.rpc("stop")
        if not kill:
            node.wait_for_exit()
        text = node.debug_log(offset)
        assert (f"Renamed {self.mempool_file} to {self.old_file} until this start has loaded it, so that no later start "
                "takes it for the current mempool if this one does not\n") in text, text
        if not kill:
            assert "Interrupt requested. Exit ImportBlocks" in text, text
        assert "mempool transactions from file" not in text and f"back to {self.mempool_file}" not in text, text
        assert not os.path.exists(self.mempool_file) and os.path.exists(self.old_file)
        return e

    @contextlib.contextmanager
    def importing_from_pipe(self):
        """A start with -loadblock=<a pipe that does not end> and -walletbroadcast=0, from the moment
        its import has begun; gives the offset of the start's log. The pipe ends when the block is left
        (its last writer closed)."""
        node = self.node
        pipe = os.path.join(self.tmpdir, "blocks-pipe")
        if not os.path.exists(pipe):
            os.mkfifo(pipe)
        # Open for reading and writing: the node's open does not wait, and its reads wait for data
        # that never comes until this end is closed.
        writer = os.open(pipe, os.O_RDWR)
        try:
            offset = len(node.debug_log())
            node.start_and_wait([f"-wallet={WALLET}", f"-loadblock={pipe}", "-walletbroadcast=0"])
            wait_until(lambda: f"Importing blocks file {pipe}..." in node.debug_log(offset), node.timeout, "the import")
            yield offset
        finally:
            os.close(writer)

    def next_default_start_mines(self, d, e, pay_again=True):
        """The next default start: D stays out and abandoned, the sendall E is mined and D conflicted.
        With pay_again a new payment is in the mempool at the stop; it is returned."""
        node = self.node
        offset = len(node.debug_log())
        node.start_and_wait([f"-wallet={WALLET}"])
        # The load finds no file: nothing that a run did not finish loading is offered, whichever comes
        # first, the load or the wallet's offer of its sendall.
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
        if not pay_again:
            return None
        d = self.pay()
        node.stop()
        assert os.path.exists(self.mempool_file)
        return d

    def cli(self, method, *params):
        return expect_result(wallet_cli(self.node, None, method, *params))

    def abandoned(self, txid):
        details = self.w("gettransaction", txid)["details"]
        return bool(details) and all(entry["abandoned"] is True for entry in details)

    def w(self, method, *params, named=None):
        return expect_result(wallet_cli(self.node, WALLET, method, *params, named=named))


if __name__ == "__main__":
    AbandonedMempoolFileTest().main()
