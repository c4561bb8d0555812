#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""tarnwick-cli against plain HTTP for every command of the chain, mempool, fee, mining and wallet
lifecycle groups: each call of the table, positional and -named, gives through the client the result
that HTTP gives, and an error exits with the client's status and prints the same code and message."""

import concurrent.futures
import json

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.rpc_groups import GROUP_COMMANDS
from test_framework.test_node import MINING_ADDRESS, REGTEST_GENESIS_TIME, RPCError

NOW = REGTEST_GENESIS_TIME + 3600
CLI_PARITY_WORKERS = 6
# Commands that load, create, restore, unload or migrate the wallet their first argument names. While
# one holds a name, the node rightly refuses another load of it ("Wallet already loading."), so the
# client's calls of one name run one after the other, in table order, as over HTTP.
WALLET_LIFECYCLE_COMMANDS = ("loadwallet", "createwallet", "restorewallet", "unloadwallet", "migratewallet")


def cli_parity_status(code):
    """The client's exit status for an error code: its absolute value as the system keeps it."""
    status = abs(code) % 256
    return status or 1


def cli_parity_tasks(calls):
    """The calls as tasks of the pool, each a list of indexes into calls run in order: all calls on one
    wallet name make one task; every other call is a task of its own."""
    tasks = []
    by_wallet = {}
    for index, (method, arguments, _) in enumerate(calls):
        if method not in WALLET_LIFECYCLE_COMMANDS:
            tasks.append([index])
            continue
        argument, name = arguments[0]
        assert argument in ("filename", "wallet_name"), (method, arguments)
        if name not in by_wallet:
            by_wallet[name] = []
            tasks.append(by_wallet[name])
        by_wallet[name].append(index)
    return tasks


def cli_parity_text(value):
    """A value as it is typed on the client's command line."""
    return value if isinstance(value, str) else json.dumps(value)


class CliParityTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}", "-blockfilterindex=1", "-rest"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = signer.Key.from_seed("interface_cli_parity")
        node.generate(3, address=key.address)
        node.generate(signer.COINBASE_MATURITY)
        _, _, value = signer.coinbase_output(node, 1)
        half = value // 2
        parent = signer.spend_coinbase(node, key, height=1, outputs=[(half, key.script), (half - 20_000, key.script)])
        parent_id = hash_to_hex(parent.txid())
        child = signer.create_spend(key, [(parent_id, 0, half)], [(half - 10_000, key.script)])
        child_id = hash_to_hex(child.txid())
        spare = signer.spend_coinbase(node, key, height=2)
        node.rpc("sendrawtransaction", parent.serialize().hex())
        node.rpc("sendrawtransaction", child.serialize().hex())
        node.rpc("syncwithvalidationinterfacequeue")

        tip = node.rpc("getbestblockhash")
        genesis = node.rpc("getblockhash", 0)
        at5 = node.rpc("getblockhash", 5)
        missing = "00" * 32
        coinbase5 = node.rpc("getblock", at5)["tx"][0]
        proof5 = node.rpc("gettxoutproof", [coinbase5], at5)
        savefile = f"{node.datadir}/nosuchfile.dat"
        # One input and one output at most in a join, so its shuffled order is the only one.
        blank_psvt = node.rpc("createpsvt", [{"txid": parent_id, "vout": 1}], {key.address: "0.2"})
        other_psvt = node.rpc("createpsvt", [], [])
        # (command, [(argument name, value), ...]); each row is called positionally and by name.
        table = [
            ("getblockchaininfo", []),
            ("getchaintxstats", [("nblocks", 10), ("blockhash", tip)]),
            ("getchaintxstats", [("nblocks", 1000)]),
            ("getbestblockhash", []),
            ("getblockcount", []),
            ("getblock", [("blockhash", tip), ("verbosity", 0)]),
            ("getblock", [("blockhash", tip), ("verbosity", 1)]),
            ("getblock", [("blockhash", at5), ("verbosity", 2)]),
            ("getblock", [("blockhash", at5), ("verbosity", 3)]),
            ("getblock", [("blockhash", missing)]),
            ("getblockfrompeer", [("blockhash", tip), ("peer_id", 0)]),
            ("getblockhash", [("height", 5)]),
            ("getblockhash", [("height", 1000000)]),
            ("getblockheader", [("blockhash", at5), ("verbose", False)]),
            ("getblockheader", [("blockhash", at5), ("verbose", True)]),
            ("getblockheader", [("blockhash", "ab" * 31)]),
            ("getchaintips", []),
            ("getdifficulty", []),
            ("getdeploymentinfo", [("blockhash", at5)]),
            ("listprunelocks", []),
            ("setprunelock", [("id", "parity"), ("lock_info", {"height": 5})]),
            ("pruneblockchain", [("height", 10)]),
            ("verifychain", [("checklevel", 1), ("nblocks", 3)]),
            ("scriptthreadsinfo", []),
            ("setscriptthreadsenabled", [("state", True)]),
            ("preciousblock", [("blockhash", tip)]),
            ("getblockfilter", [("blockhash", tip), ("filtertype", "basic")]),
            ("getblockfilter", [("blockhash", tip), ("filtertype", "nosuchtype")]),
            ("getchainstates", []),
            ("getblockstats", [("hash_or_height", 5), ("stats", ["height", "txs", "totalfee"])]),
            ("gettxoutsetinfo", [("hash_type", "none")]),
            ("gettxout", [("txid", coinbase5), ("n", 0), ("include_mempool", False)]),
            ("gettxout", [("txid", coinbase5), ("n", -1)]),
            # Scans reserve node-wide and the client's calls run side by side: only refusals here.
            ("scantxoutset", [("action", "pause"), ("scanobjects", [f"addr({key.address})"])]),
            ("scanblocks", [("action", "pause"), ("scanobjects", [f"addr({key.address})"]), ("start_height", 0),
                            ("stop_height", 5), ("filtertype", "basic"), ("options", {"filter_false_positives": True})]),
            ("getdescriptoractivity", [("blockhashes", [at5]), ("scanobjects", [f"addr({key.address})"]),
                                       ("include_mempool", True)]),
            ("getdescriptoractivity", [("blockhashes", [missing]), ("scanobjects", [])]),
            # No wallet is loaded: the sweep is refused before it looks for coins.
            ("sweepprivkeys", [("options", {"privkeys": [key.wif()], "label": "swept"})]),
            # Refusals only: a dump over an existing path, a load of a missing file.
            ("dumptxoutset", [("path", f"{node.datadir}/regtest")]),
            ("loadtxoutset", [("path", savefile)]),
            ("getblockfileinfo", [("file_number", 0)]),
            ("invalidateblock", [("blockhash", genesis)]),
            ("reconsiderblock", [("blockhash", genesis)]),
            ("waitfornewblock", [("timeout", 1)]),
            ("waitforblock", [("blockhash", tip), ("timeout", 1000)]),
            ("waitforblockheight", [("height", 3), ("timeout", 1000)]),
            ("syncwithvalidationinterfacequeue", []),
            ("getblocklocations", [("blockhash", tip), ("nblocks", 2)]),
            ("gettxoutproof", [("txids", [coinbase5]), ("blockhash", at5), ("options", {"prove_witness": True})]),
            ("gettxoutproof", [("txids", [child_id])]),
            ("verifytxoutproof", [("proof", proof5)]),
            ("verifytxoutproof", [("proof", "abc")]),
            ("estimatesmartfee", [("conf_target", 2), ("estimate_mode", "conservative")]),
            ("estimatesmartfee", [("conf_target", 0)]),
            ("savefeeestimates", []),
            ("estimaterawfee", [("conf_target", 6), ("threshold", 0.9)]),
            ("sendrawtransaction", [("hexstring", "00")]),
            ("sendrawtransaction", [("hexstring", parent.serialize().hex()), ("maxfeerate", 0)]),
            ("testmempoolaccept", [("rawtxs", [spare.serialize().hex()])]),
            ("getmempoolancestors", [("txid", child_id), ("verbose", True)]),
            ("getmempoolancestors", [("txid", child_id), ("verbose", False)]),
            ("getmempooldescendants", [("txid", parent_id), ("verbose", True)]),
            ("getmempoolentry", [("txid", parent_id)]),
            ("getmempoolentry", [("txid", missing)]),
            ("gettxspendingprevout", [("outputs", [{"txid": parent_id, "vout": 0}, {"txid": parent_id, "vout": 1}])]),
            ("getmempoolinfo", []),
            ("getrawmempool", [("verbose", True)]),
            ("getrawmempool", [("verbose", False), ("mempool_sequence", True)]),
            ("importmempool", [("filepath", savefile)]),
            ("savemempool", []),
            ("maxmempool", [("megabytes", 300)]),
            ("getorphantxs", [("verbosity", 1)]),
            ("submitpackage", [("package", [parent.serialize().hex(), child.serialize().hex()])]),
            ("listmempooltransactions", [("start_sequence", 0), ("verbose", True)]),
            ("listmempooltransactions", [("start_sequence", -1)]),
            ("validateaddress", [("address", MINING_ADDRESS)]),
            ("validateaddress", [("address", "notanaddress")]),
            ("createmultisig", [("nrequired", 1), ("keys", [key.pubkey.hex()])]),
            ("createmultisig", [("nrequired", 0), ("keys", [key.pubkey.hex()])]),
            ("getdescriptorinfo", [("descriptor", f"wpkh({key.pubkey.hex()})")]),
            ("deriveaddresses", [("descriptor", f"addr({MINING_ADDRESS})")]),
            ("deriveaddresses", [("descriptor", f"addr({MINING_ADDRESS})#00000000")]),
            ("getrawtransaction", [("txid", child_id), ("verbosity", 1)]),
            ("getrawtransaction", [("txid", parent_id), ("verbosity", 0), ("blockhash", tip)]),
            ("createrawtransaction", [("inputs", [{"txid": parent_id, "vout": 0}]),
                                      ("outputs", [{key.address: 0.1}, {"data": "0102"}]), ("locktime", 5),
                                      ("replaceable", False)]),
            ("createrawtransaction", [("inputs", [{"txid": parent_id, "vout": -1}]), ("outputs", {key.address: 1})]),
            ("createpsvt", [("inputs", [{"txid": parent_id, "vout": 1}]), ("outputs", {key.address: "0.2"})]),
            ("decoderawtransaction", [("hexstring", child.serialize().hex()), ("iswitness", True)]),
            ("decoderawtransaction", [("hexstring", child.serialize().hex()), ("iswitness", False)]),
            ("decodescript", [("hexstring", key.script.hex())]),
            ("decodescript", [("hexstring", "zz")]),
            ("combinerawtransaction", [("txs", [child.serialize().hex()])]),
            ("combinerawtransaction", [("txs", [])]),
            ("signrawtransactionwithkey", [("hexstring", child.serialize().hex()), ("privkeys", [key.wif()]),
                                           ("prevtxs", None), ("sighashtype", "ALL|UNIFIED")]),
            ("signrawtransactionwithkey", [("hexstring", "00"), ("privkeys", [])]),
            ("converttopsvt", [("hexstring", child.serialize().hex()), ("permitsigdata", True)]),
            ("converttopsvt", [("hexstring", child.serialize().hex())]),
            ("combinepsvt", [("txs", [blank_psvt])]),
            ("combinepsvt", [("txs", [])]),
            ("finalizepsvt", [("psvt", blank_psvt), ("extract", False)]),
            ("finalizepsvt", [("psvt", "not base64")]),
            ("joinpsvts", [("txs", [blank_psvt, other_psvt])]),
            ("joinpsvts", [("txs", [blank_psvt])]),
            ("decodepsvt", [("psvt", blank_psvt)]),
            ("decodepsvt", [("psvt", "not base64")]),
            ("utxoupdatepsvt", [("psvt", blank_psvt), ("descriptors", [f"wpkh({key.pubkey.hex()})"])]),
            ("utxoupdatepsvt", [("psvt", blank_psvt), ("descriptors", None), ("prevtxs", [parent.serialize().hex()] * 2)]),
            ("descriptorprocesspsvt", [("psvt", blank_psvt), ("descriptors", [f"wpkh({key.wif()})"]),
                                       ("options", {"sighashtype": "ALL|UNIFIED", "finalize": False})]),
            # A bare sighash name in the third position is no JSON text: the client sends it as a string.
            ("descriptorprocesspsvt", [("psvt", blank_psvt), ("descriptors", []), ("sighashtype", "ALL|UNIFIED")]),
            ("descriptorprocesspsvt", [("psvt", blank_psvt), ("descriptors", []), ("options", {"sighashtype": "all"})]),
            ("analyzepsvt", [("psvt", blank_psvt)]),
            ("analyzepsvt", [("psvt", "not base64")]),
            ("getnetworkhashps", [("nblocks", 10), ("height", 50)]),
            ("prioritisetransaction", [("txid", parent_id), ("priority_delta", 0), ("fee_delta", 0)]),
            ("getprioritisedtransactions", []),
            ("getblocktemplate", [("template_request", {"rules": ["segwit", "blake2b"]})]),
            ("getblocktemplate", [("template_request", {"rules": ["segwit"]})]),
            # After the template, whose figures it reports.
            ("getmininginfo", []),
            ("submitblock", [("hexdata", "00")]),
            ("submitheader", [("hexdata", "00")]),
            ("generatetoaddress", [("nblocks", 0), ("address", MINING_ADDRESS)]),
            ("generatetoaddress", [("nblocks", 1), ("address", "notanaddress")]),
            ("generatetodescriptor", [("num_blocks", 0), ("descriptor", f"addr({MINING_ADDRESS})")]),
            ("generatetodescriptor", [("num_blocks", 1), ("descriptor", f"addr({MINING_ADDRESS})#00000000")]),
            ("generateblock", [("output", "notanaddress"), ("transactions", [])]),
            ("generateblock", [("output", MINING_ADDRESS), ("transactions", ["00"]), ("submit", False)]),
            ("generate", []),
            ("enumeratesigners", []),
            # Wallet lifecycle calls that find nothing to change.
            ("listwallets", []),
            ("listwalletdir", []),
            ("loadwallet", [("filename", "nosuchwallet")]),
            ("createwallet", [("wallet_name", "legacy"), ("disable_private_keys", False), ("blank", False),
                              ("passphrase", ""), ("avoid_reuse", False), ("descriptors", False)]),
            ("unloadwallet", [("wallet_name", "nosuchwallet")]),
            ("migratewallet", [("wallet_name", "nosuchwallet")]),
            # Wallet coin calls, which find no wallet loaded.
            ("getbalance", [("dummy", "*"), ("minconf", 1)]),
            ("getunconfirmedbalance", []),
            ("getbalances", []),
            ("getreceivedbyaddress", [("address", MINING_ADDRESS), ("minconf", 1)]),
            ("getreceivedbylabel", [("label", "tabby")]),
            ("lockunspent", [("unlock", True)]),
            ("listlockunspent", []),
            ("listunspent", [("minconf", 1), ("maxconf", 9999999)]),
            # Wallet address calls, refused with no wallet loaded.
            ("getnewaddress", [("label", "x"), ("address_type", "mldsa44")]),
            ("getrawchangeaddress", [("address_type", "bech32")]),
            ("setlabel", [("address", MINING_ADDRESS), ("label", "x")]),
            ("getaddressesbylabel", [("label", "x")]),
            ("listlabels", [("purpose", "send")]),
            ("keypoolrefill", [("newsize", 5)]),
            ("newkeypool", []),
            ("getaddressinfo", [("address", MINING_ADDRESS)]),
            ("addmultisigaddress", [("nrequired", 1), ("keys", [MINING_ADDRESS]), ("options", {"sort": True})]),
            ("listaddressgroupings", []),
            ("walletdisplayaddress", [("address", MINING_ADDRESS)]),
            ("simulaterawtransaction", [("rawtxs", []), ("options", {"include_watchonly": True})]),
            # Paying and funding find no wallet loaded; the client converts their arguments all the same.
            ("sendtoaddress", [("address", MINING_ADDRESS), ("amount", 0.1), ("comment", "c"), ("comment_to", "t"),
                               ("subtractfeefromamount", True), ("replaceable", False), ("conf_target", 6),
                               ("estimate_mode", "economical"), ("avoid_reuse", False), ("fee_rate", None),
                               ("verbose", True)]),
            ("sendmany", [("dummy", ""), ("amounts", {MINING_ADDRESS: 0.1}), ("minconf", 1), ("comment", "c"),
                          ("subtractfeefrom", [MINING_ADDRESS]), ("replaceable", True), ("conf_target", None),
                          ("estimate_mode", "unset"), ("fee_rate", 1.5), ("verbose", False)]),
            ("send", [("outputs", [{MINING_ADDRESS: 0.1}]), ("conf_target", None), ("estimate_mode", "unset"), ("fee_rate", 1),
                      ("options", {"add_to_wallet": False, "psvt": True, "lock_unspents": False})]),
            ("sendall", [("recipients", [MINING_ADDRESS]), ("conf_target", 6), ("estimate_mode", "economical"),
                         ("fee_rate", None), ("options", {"send_max": True, "minconf": 1})]),
            ("fundrawtransaction", [("hexstring", "00"), ("options", {"add_inputs": True, "changePosition": 0}),
                                    ("iswitness", False)]),
            ("settxfee", [("amount", 0)]),
            ("setfeerate", [("amount", 1)]),
            # PSVTs and raw transactions with the wallet's keys find no wallet loaded; the client converts
            # the outputs, options and flags all the same.
            ("walletcreatefundedpsvt", [("inputs", []), ("outputs", [{MINING_ADDRESS: 0.1}]), ("locktime", 0),
                                        ("options", {"fee_rate": 1, "subtractFeeFromOutputs": [0]}), ("vep32derivs", False)]),
            ("walletprocesspsvt", [("psvt", "cHN2dP8="), ("options", {"sign": False, "sighashtype": "ALL"})]),
            ("signrawtransactionwithwallet", [("hexstring", "00"), ("prevtxs", [{"txid": missing, "vout": 0, "scriptPubKey": "51"}]),
                                              ("sighashtype", "ALL")]),
            # Stuck transactions find no wallet loaded; the client converts the options all the same.
            ("bumpfee", [("txid", missing), ("options", {"fee_rate": 2, "replaceable": False, "outputs": []})]),
            ("psvtbumpfee", [("txid", missing), ("options", {"conf_target": 6, "original_change_index": 0})]),
            ("abandontransaction", [("txid", missing)]),
            ("rescanblockchain", [("start_height", 0), ("stop_height", 0)]),
            ("abortrescan", []),
            ("importprunedfunds", [("rawtransaction", "00"), ("txoutproof", "00")]),
            ("removeprunedfunds", [("txid", "00" * 32)]),
            ("importdescriptors", [("requests", []), ("seeds", [])]),
            ("listdescriptors", [("private", False)]),
            ("dumpprivkey", [("address", MINING_ADDRESS)]),
            ("dumpmasterprivkey", []),
            ("importprivkey", [("privkey", "notakey"), ("label", "x"), ("rescan", False)]),
            ("importaddress", [("address", MINING_ADDRESS), ("label", "x"), ("rescan", False), ("p2sh", False)]),
            ("importpubkey", [("pubkey", "00"), ("label", "x"), ("rescan", False)]),
            ("importmulti", [("requests", []), ("options", {"rescan": False})]),
            # Backups and key dump files find no wallet loaded; restoring finds no backup file.
            ("backupwallet", [("destination", "backup.dat")]),
            ("restorewallet", [("wallet_name", "restored"), ("backup_file", "no such backup"), ("load_on_startup", True)]),
            ("dumpwallet", [("filename", "dump.txt")]),
            ("importwallet", [("filename", "dump.txt")]),
            # Wallet commands with no wallet loaded.
            ("getwalletinfo", []),
            ("setwalletflag", [("flag", "avoid_reuse"), ("value", False)]),
            ("gethdkeys", [("options", {"active_only": True})]),
            ("createwalletdescriptor", [("type", "mldsa87"), ("options", {"internal": False})]),
            ("sethdseed", [("newkeypool", False)]),
            ("upgradewallet", [("version", 169900)]),
            ("encryptwallet", [("passphrase", "not a secret")]),
            ("walletpassphrase", [("passphrase", "not a secret"), ("timeout", 1)]),
            ("walletlock", []),
            ("walletpassphrasechange", [("oldpassphrase", "not a secret"), ("newpassphrase", "not a secret")]),
            ("signmessage", [("address", MINING_ADDRESS), ("message", "text")]),
            # Wallet history without a wallet: the same refusal both ways.
            ("gettransaction", [("txid", missing), ("include_watchonly", True), ("verbose", True)]),
            ("listreceivedbyaddress", [("minconf", 0), ("include_empty", True), ("include_watchonly", False)]),
            ("listreceivedbylabel", [("minconf", 0), ("include_empty", True)]),
            ("listsinceblock", [("blockhash", tip), ("target_confirmations", 6)]),
            ("listtransactions", [("label", "*"), ("count", 20), ("skip", 100)]),
        ]
        uncovered = set(GROUP_COMMANDS) - {method for method, _ in table}
        assert not uncovered, f"commands missing from the table: {sorted(uncovered)}"

        calls = [(method, arguments, named) for method, arguments in table for named in (False, True)
                 if arguments or not named]
        calls += [("help", [("command", "getblock")], False), ("help", [("command", "getblock")], True),
                  ("nosuchcommand", [], False)]
        self.log(f"{len(calls)} calls of {len(table)} rows, positional and named, over HTTP and through the client")
        # HTTP first, in table order; then the client's calls side by side (a sanitized client is slow
        # to start), except those on one wallet name, which keep their order. The table's calls leave
        # the node as they found it, so both see one state.
        expected = [self.http(*call) for call in calls]
        tasks = cli_parity_tasks(calls)
        outputs = [None] * len(calls)
        with concurrent.futures.ThreadPoolExecutor(max_workers=CLI_PARITY_WORKERS) as pool:
            done = pool.map(lambda task: [self.run_cli(*calls[index]) for index in task], tasks)
            for task, task_outputs in zip(tasks, done):
                for index, output in zip(task, task_outputs):
                    outputs[index] = output
        errors = sum(self.compare(call, want, got) for call, want, got in zip(calls, expected, outputs))
        assert errors >= 20, errors  # the table's error rows really failed
        node.stop()

    def http(self, method, arguments, named):
        params = {name: value for name, value in arguments} if named else [value for _, value in arguments]
        try:
            return "result", self.node.rpc_as(method, params, version="2.0")
        except RPCError as e:
            return "error", (e.code, e.message)

    def run_cli(self, method, arguments, named):
        words = ["-named"] if named else []
        words.append(method)
        words += [f"{name}={cli_parity_text(value)}" if named else cli_parity_text(value) for name, value in arguments]
        return self.node.cli(*words)

    def compare(self, call, want, got):
        """Checks the client's output against the HTTP answer; 1 when the call is an error."""
        method, arguments, named = call
        what = f"{method} {'named' if named else 'positional'} {arguments!r}"[:300]
        kind, expected = want
        out, err, status = got
        if kind == "error":
            code, message = expected
            assert status == cli_parity_status(code), (what, status, code, err)
            assert out == "" and err == f"error code: {code}\nerror message:\n{message}\n", (what, out, err)
            return 1
        assert status == 0 and err == "", (what, status, err)
        if isinstance(expected, str):
            assert out == expected + "\n", (what, out, expected)
        elif expected is None:
            assert out == "", (what, out)
        else:
            got_value = json.loads(out)
            if method == "gettxoutsetinfo":
                # The coin database's estimate of its size on disk changes whenever its own
                # background compaction runs (started at random after a flush), so it is each
                # answer's own: a count in both or in neither, and left out of the comparison.
                expected = dict(expected)
                sizes = [answer.pop("disk_size", None) for answer in (got_value, expected)]
                assert all(isinstance(size, int) for size in sizes) or sizes == [None, None], (what, out, sizes)
            assert got_value == expected, (what, out, expected)
        return 0


if __name__ == "__main__":
    CliParityTest().main()
