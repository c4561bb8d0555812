# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The chain, mempool, fee and mining command groups as the node registers them, and readers of the
node's own help texts, shared by the tests that go over every command of these groups."""

import re

# Every command of the four groups with the help category it is registered under; "hidden" ones are
# left out of the help listing but answer.
GROUP_COMMANDS = {
    # Blockchain.
    "getblockchaininfo": "blockchain",
    "getchaintxstats": "blockchain",
    "getbestblockhash": "blockchain",
    "getblockcount": "blockchain",
    "getblock": "blockchain",
    "getblockfrompeer": "blockchain",
    "getblockhash": "blockchain",
    "getblockheader": "blockchain",
    "getchaintips": "blockchain",
    "getdifficulty": "blockchain",
    "getdeploymentinfo": "blockchain",
    "listprunelocks": "blockchain",
    "setprunelock": "blockchain",
    "pruneblockchain": "blockchain",
    "verifychain": "blockchain",
    "scriptthreadsinfo": "blockchain",
    "setscriptthreadsenabled": "blockchain",
    "preciousblock": "blockchain",
    "getblockfilter": "blockchain",
    "getchainstates": "blockchain",
    "getblockstats": "blockchain",
    "gettxoutsetinfo": "blockchain",
    "gettxout": "blockchain",
    "scantxoutset": "blockchain",
    "scanblocks": "blockchain",
    "getdescriptoractivity": "blockchain",
    "sweepprivkeys": "wallet",
    "dumptxoutset": "blockchain",
    "loadtxoutset": "blockchain",
    "getblockfileinfo": "hidden",
    "invalidateblock": "hidden",
    "reconsiderblock": "hidden",
    "waitfornewblock": "blockchain",
    "waitforblock": "blockchain",
    "waitforblockheight": "blockchain",
    "syncwithvalidationinterfacequeue": "hidden",
    "getblocklocations": "hidden",
    "gettxoutproof": "blockchain",
    "verifytxoutproof": "blockchain",
    # Fee estimation.
    "estimatesmartfee": "util",
    "savefeeestimates": "util",
    "estimaterawfee": "hidden",
    # Mempool.
    "sendrawtransaction": "rawtransactions",
    "testmempoolaccept": "rawtransactions",
    "getmempoolancestors": "blockchain",
    "getmempooldescendants": "blockchain",
    "getmempoolentry": "blockchain",
    "gettxspendingprevout": "blockchain",
    "getmempoolinfo": "blockchain",
    "getrawmempool": "blockchain",
    "importmempool": "blockchain",
    "savemempool": "blockchain",
    "maxmempool": "blockchain",
    "getorphantxs": "hidden",
    "submitpackage": "rawtransactions",
    "listmempooltransactions": "rawtransactions",
    # Output-script utilities.
    "validateaddress": "util",
    "createmultisig": "util",
    "deriveaddresses": "util",
    "getdescriptorinfo": "util",
    # Raw transactions.
    "getrawtransaction": "rawtransactions",
    "createrawtransaction": "rawtransactions",
    "decoderawtransaction": "rawtransactions",
    "decodescript": "rawtransactions",
    "combinerawtransaction": "rawtransactions",
    "signrawtransactionwithkey": "rawtransactions",
    "createpsvt": "rawtransactions",
    "converttopsvt": "rawtransactions",
    "combinepsvt": "rawtransactions",
    "finalizepsvt": "rawtransactions",
    "joinpsvts": "rawtransactions",
    "decodepsvt": "rawtransactions",
    "utxoupdatepsvt": "rawtransactions",
    "descriptorprocesspsvt": "rawtransactions",
    "analyzepsvt": "rawtransactions",
    # Mining.
    "getnetworkhashps": "mining",
    "getmininginfo": "mining",
    "prioritisetransaction": "mining",
    "getprioritisedtransactions": "mining",
    "getblocktemplate": "mining",
    "submitblock": "mining",
    "submitheader": "mining",
    "generatetoaddress": "hidden",
    "generatetodescriptor": "hidden",
    "generateblock": "hidden",
    "generate": "hidden",
    # External signers.
    "enumeratesigners": "signer",
    # Wallet lifecycle.
    "listwallets": "wallet",
    "listwalletdir": "wallet",
    "loadwallet": "wallet",
    "createwallet": "wallet",
    "unloadwallet": "wallet",
    "migratewallet": "wallet",
    # Wallet coins and balances.
    "getbalance": "wallet",
    "getunconfirmedbalance": "wallet",
    "getbalances": "wallet",
    "getreceivedbyaddress": "wallet",
    "getreceivedbylabel": "wallet",
    "lockunspent": "wallet",
    "listlockunspent": "wallet",
    "listunspent": "wallet",
    # Wallet addresses, labels and key pools.
    "getnewaddress": "wallet",
    "getrawchangeaddress": "wallet",
    "setlabel": "wallet",
    "getaddressesbylabel": "wallet",
    "listlabels": "wallet",
    "keypoolrefill": "wallet",
    "newkeypool": "wallet",
    "getaddressinfo": "wallet",
    "addmultisigaddress": "wallet",
    "listaddressgroupings": "wallet",
    "walletdisplayaddress": "wallet",
    "simulaterawtransaction": "wallet",
    # Paying and funding.
    "sendtoaddress": "wallet",
    "sendmany": "wallet",
    "fundrawtransaction": "rawtransactions",
    "settxfee": "wallet",
    "setfeerate": "wallet",
    # PSVTs and raw transactions with the wallet's keys.
    "walletcreatefundedpsvt": "wallet",
    "walletprocesspsvt": "wallet",
    "signrawtransactionwithwallet": "wallet",
    # Stuck transactions.
    "bumpfee": "wallet",
    "psvtbumpfee": "wallet",
    "abandontransaction": "wallet",
    # Wallet rescans and pruned-chain funds.
    "rescanblockchain": "wallet",
    "abortrescan": "wallet",
    "importprunedfunds": "wallet",
    "removeprunedfunds": "wallet",
    "importdescriptors": "wallet",
    "listdescriptors": "wallet",
    # Key reveals and key, address and script imports.
    "dumpprivkey": "wallet",
    "dumpmasterprivkey": "wallet",
    "importprivkey": "wallet",
    "importaddress": "wallet",
    "importpubkey": "wallet",
    "importmulti": "wallet",
    # Wallet backups and key dump files.
    "backupwallet": "wallet",
    "restorewallet": "wallet",
    "dumpwallet": "wallet",
    "importwallet": "wallet",
    # Wallet information, flags, HD keys, seed and version.
    "getwalletinfo": "wallet",
    "setwalletflag": "wallet",
    "gethdkeys": "wallet",
    "createwalletdescriptor": "wallet",
    "sethdseed": "wallet",
    "upgradewallet": "wallet",
    # Wallet encryption and message signing.
    "encryptwallet": "wallet",
    "walletpassphrase": "wallet",
    "walletlock": "wallet",
    "walletpassphrasechange": "wallet",
    "signmessage": "wallet",
    # Wallet history.
    "gettransaction": "wallet",
    "listreceivedbyaddress": "wallet",
    "listreceivedbylabel": "wallet",
    "listsinceblock": "wallet",
    "listtransactions": "wallet",
}

# The JSON kinds an argument's help type admits.
_KINDS_OF_TYPE = {
    "string": {"str"},
    "numeric": {"num"},
    "boolean": {"bool"},
    "json array": {"arr"},
    "json object": {"obj"},
    # How help shows an amount.
    "numeric or string": {"num", "str", "amount"},
}

_ARGUMENT_LINE = re.compile(r"^(\d+)\. (\S+)\s+\(([^)]*)\)")


def help_sections(text):
    """{category title: [command names]} of the `help` listing."""
    sections = {}
    current = None
    for line in text.splitlines():
        if line.startswith("== ") and line.endswith(" =="):
            current = line[3:-3]
            sections[current] = []
        elif line.strip() and current is not None:
            sections[current].append(line.split()[0])
    return sections


def help_arguments(text):
    """[(name, set of admitted JSON kinds, required)] of a command's help text, in position order.
    The kinds are empty when the help type is not one of the plain ones; an amount, which the
    command's handler checks itself, adds the kind "amount"."""
    arguments = []
    in_section = False
    for line in text.splitlines():
        if line == "Arguments:":
            in_section = True
            continue
        if in_section:
            # The section ends at the next heading ("Named Arguments:", "Result:", "Examples:");
            # descriptions may hold empty lines.
            if line and not line[0].isspace() and not line[0].isdigit():
                break
            match = _ARGUMENT_LINE.match(line)
            if not match:
                continue  # a member of an object or array argument
            details = [d.strip() for d in match.group(3).split(",")]
            kinds = set(_KINDS_OF_TYPE.get(details[0], set()))
            arguments.append((match.group(2), kinds, "required" in details[1:2]))
    return arguments
