// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_convert.h>

#include <array>
#include <stdexcept>

namespace {

// The parameters that are numbers, booleans, arrays or objects. The rows are fixed data of the
// client: the server checks its own arguments and never reads them. A key may appear more than once
// (an options object and its members share a position, a name may sit at two positions); lookups
// take the first row of a key, so the order of rows within one method matters.
constexpr auto RPC_CONVERT_ROWS = std::to_array<RpcConvertRow>({
    {"setmocktime", 0, "timestamp"},
    {"mockscheduler", 0, "delta_time"},
    {"utxoupdatepsvt", 1, "descriptors"},
    {"utxoupdatepsvt", 2, "prevtxs"},
    {"generatetoaddress", 0, "nblocks"},
    {"generatetoaddress", 2, "maxtries"},
    {"generatetodescriptor", 0, "num_blocks"},
    {"generatetodescriptor", 2, "maxtries"},
    {"generateblock", 1, "transactions"},
    {"generateblock", 2, "submit"},
    {"getnetworkhashps", 0, "nblocks"},
    {"getnetworkhashps", 1, "height"},
    {"sendtoaddress", 1, "amount"},
    {"sendtoaddress", 4, "subtractfeefromamount"},
    {"sendtoaddress", 5, "replaceable"},
    {"sendtoaddress", 6, "conf_target"},
    {"sendtoaddress", 8, "avoid_reuse"},
    {"sendtoaddress", 9, "fee_rate"},
    {"sendtoaddress", 10, "verbose"},
    {"setfeerate", 0, "amount"},
    {"settxfee", 0, "amount"},
    {"sethdseed", 0, "newkeypool"},
    {"getreceivedbyaddress", 1, "minconf"},
    {"getreceivedbyaddress", 2, "include_immature_coinbase"},
    {"getreceivedbylabel", 1, "minconf"},
    {"getreceivedbylabel", 2, "include_immature_coinbase"},
    {"listreceivedbyaddress", 0, "minconf"},
    {"listreceivedbyaddress", 1, "include_empty"},
    {"listreceivedbyaddress", 2, "include_watchonly"},
    {"listreceivedbyaddress", 4, "include_immature_coinbase"},
    {"listreceivedbylabel", 0, "minconf"},
    {"listreceivedbylabel", 1, "include_empty"},
    {"listreceivedbylabel", 2, "include_watchonly"},
    {"listreceivedbylabel", 3, "include_immature_coinbase"},
    {"getbalance", 1, "minconf"},
    {"getbalance", 2, "include_watchonly"},
    {"getbalance", 3, "avoid_reuse"},
    {"getblockfrompeer", 1, "peer_id"},
    {"getblockfrompeer", 1, "nodeid"},
    {"getblockhash", 0, "height"},
    {"maxmempool", 0, "megabytes"},
    {"waitforblockheight", 0, "height"},
    {"waitforblockheight", 1, "timeout"},
    {"waitforblock", 1, "timeout"},
    {"waitfornewblock", 0, "timeout"},
    {"listtransactions", 1, "count"},
    {"listtransactions", 2, "skip"},
    {"listtransactions", 3, "include_watchonly"},
    {"walletpassphrase", 1, "timeout"},
    {"getblocktemplate", 0, "template_request"},
    {"listsinceblock", 1, "target_confirmations"},
    {"listsinceblock", 2, "include_watchonly"},
    {"listsinceblock", 3, "include_removed"},
    {"listsinceblock", 4, "include_change"},
    {"sendmany", 1, "amounts"},
    {"sendmany", 2, "minconf"},
    {"sendmany", 4, "subtractfeefrom"},
    {"sendmany", 5, "replaceable"},
    {"sendmany", 6, "conf_target"},
    {"sendmany", 8, "fee_rate"},
    {"sendmany", 9, "verbose"},
    {"deriveaddresses", 1, "range"},
    {"deriveaddresses", 2, "options"},
    {"deriveaddresses", 2, "require_checksum"},
    {"scanblocks", 1, "scanobjects"},
    {"scanblocks", 2, "start_height"},
    {"scanblocks", 3, "stop_height"},
    {"scanblocks", 5, "options"},
    {"scanblocks", 5, "filter_false_positives"},
    {"getdescriptoractivity", 0, "blockhashes"},
    {"getdescriptoractivity", 1, "scanobjects"},
    {"getdescriptoractivity", 2, "include_mempool"},
    {"sweepprivkeys", 0, "options"},
    {"sweepprivkeys", 0, "privkeys"},
    {"scantxoutset", 1, "scanobjects"},
    {"dumptxoutset", 1, "format"},
    {"dumptxoutset", 2, "format"},
    {"dumptxoutset", 2, "show_header"},
    {"addmultisigaddress", 0, "nrequired"},
    {"addmultisigaddress", 1, "keys"},
    {"addmultisigaddress", 2, "options"},
    {"addmultisigaddress", 2, "sort"},
    {"createmultisig", 0, "nrequired"},
    {"createmultisig", 1, "keys"},
    {"createmultisig", 2, "options"},
    {"createmultisig", 2, "sort"},
    {"listunspent", 0, "minconf"},
    {"listunspent", 1, "maxconf"},
    {"listunspent", 2, "addresses"},
    {"listunspent", 3, "include_unsafe"},
    {"listunspent", 4, "query_options"},
    {"listunspent", 4, "minimumAmount"},
    {"listunspent", 4, "maximumAmount"},
    {"listunspent", 4, "maximumCount"},
    {"listunspent", 4, "minimumSumAmount"},
    {"listunspent", 4, "include_immature_coinbase"},
    {"getblock", 1, "verbosity"},
    {"getblock", 1, "verbose"},
    {"getblockheader", 1, "verbose"},
    {"getblocklocations", 1, "nblocks"},
    {"getchaintxstats", 0, "nblocks"},
    {"gettransaction", 1, "include_watchonly"},
    {"gettransaction", 2, "verbose"},
    {"getrawtransaction", 1, "verbosity"},
    {"getrawtransaction", 1, "verbose"},
    {"createrawtransaction", 0, "inputs"},
    {"createrawtransaction", 1, "outputs"},
    {"createrawtransaction", 2, "locktime"},
    {"createrawtransaction", 3, "replaceable"},
    {"decoderawtransaction", 1, "iswitness"},
    {"signrawtransactionwithkey", 1, "privkeys"},
    {"signrawtransactionwithkey", 2, "prevtxs"},
    {"signrawtransactionwithwallet", 1, "prevtxs"},
    {"sendrawtransaction", 1, "maxfeerate"},
    {"sendrawtransaction", 2, "maxburnamount"},
    {"sendrawtransaction", 3, "ignore_rejects"},
    {"testmempoolaccept", 0, "rawtxs"},
    {"testmempoolaccept", 1, "maxfeerate"},
    {"testmempoolaccept", 2, "ignore_rejects"},
    {"submitpackage", 0, "package"},
    {"submitpackage", 1, "maxfeerate"},
    {"submitpackage", 2, "maxburnamount"},
    {"combinerawtransaction", 0, "txs"},
    {"fundrawtransaction", 1, "options"},
    {"fundrawtransaction", 1, "add_inputs"},
    {"fundrawtransaction", 1, "include_unsafe"},
    {"fundrawtransaction", 1, "minconf"},
    {"fundrawtransaction", 1, "maxconf"},
    {"fundrawtransaction", 1, "changePosition"},
    {"fundrawtransaction", 1, "includeWatching"},
    {"fundrawtransaction", 1, "lockUnspents"},
    {"fundrawtransaction", 1, "fee_rate"},
    {"fundrawtransaction", 1, "feeRate"},
    {"fundrawtransaction", 1, "segwit_inputs_only"},
    {"fundrawtransaction", 1, "subtractFeeFromOutputs"},
    {"fundrawtransaction", 1, "input_weights"},
    {"fundrawtransaction", 1, "conf_target"},
    {"fundrawtransaction", 1, "replaceable"},
    {"fundrawtransaction", 1, "solving_data"},
    {"fundrawtransaction", 1, "max_tx_weight"},
    {"fundrawtransaction", 2, "iswitness"},
    {"walletcreatefundedpsvt", 0, "inputs"},
    {"walletcreatefundedpsvt", 1, "outputs"},
    {"walletcreatefundedpsvt", 2, "locktime"},
    {"walletcreatefundedpsvt", 3, "options"},
    {"walletcreatefundedpsvt", 3, "add_inputs"},
    {"walletcreatefundedpsvt", 3, "include_unsafe"},
    {"walletcreatefundedpsvt", 3, "minconf"},
    {"walletcreatefundedpsvt", 3, "maxconf"},
    {"walletcreatefundedpsvt", 3, "changePosition"},
    {"walletcreatefundedpsvt", 3, "includeWatching"},
    {"walletcreatefundedpsvt", 3, "lockUnspents"},
    {"walletcreatefundedpsvt", 3, "fee_rate"},
    {"walletcreatefundedpsvt", 3, "feeRate"},
    {"walletcreatefundedpsvt", 3, "subtractFeeFromOutputs"},
    {"walletcreatefundedpsvt", 3, "conf_target"},
    {"walletcreatefundedpsvt", 3, "replaceable"},
    {"walletcreatefundedpsvt", 3, "solving_data"},
    {"walletcreatefundedpsvt", 3, "max_tx_weight"},
    {"walletcreatefundedpsvt", 4, "vep32derivs"},
    {"walletprocesspsvt", 1, "options"},
    {"walletprocesspsvt", 1, "sign"},
    {"walletprocesspsvt", 1, "vep32derivs"},
    {"walletprocesspsvt", 1, "finalize"},
    {"walletprocesspsvt", 3, "vep32derivs"},
    {"walletprocesspsvt", 4, "finalize"},
    {"descriptorprocesspsvt", 1, "descriptors"},
    // The third position is an options object or a bare sighash name such as ALL|UNIFIED, which is no JSON.
    {"descriptorprocesspsvt", 2, "options", true},
    {"descriptorprocesspsvt", 2, "vep32derivs"},
    {"descriptorprocesspsvt", 2, "finalize"},
    {"descriptorprocesspsvt", 2, "prevtxs"},
    {"descriptorprocesspsvt", 3, "vep32derivs"},
    {"descriptorprocesspsvt", 4, "finalize"},
    {"createpsvt", 0, "inputs"},
    {"createpsvt", 1, "outputs"},
    {"createpsvt", 2, "locktime"},
    {"createpsvt", 3, "replaceable"},
    {"combinepsvt", 0, "txs"},
    {"joinpsvts", 0, "txs"},
    {"finalizepsvt", 1, "extract"},
    {"converttopsvt", 1, "permitsigdata"},
    {"converttopsvt", 2, "iswitness"},
    {"gettxout", 1, "n"},
    {"gettxout", 2, "include_mempool"},
    {"gettxoutproof", 0, "txids"},
    {"gettxoutproof", 2, "options"},
    {"gettxoutproof", 2, "prove_witness"},
    {"verifytxoutproof", 1, "options"},
    {"verifytxoutproof", 1, "verify_witness"},
    {"gettxoutsetinfo", 1, "hash_or_height", true},
    {"gettxoutsetinfo", 2, "use_index"},
    {"dumptxoutset", 2, "options"},
    {"dumptxoutset", 2, "rollback", true},
    {"lockunspent", 0, "unlock"},
    {"lockunspent", 1, "transactions"},
    {"lockunspent", 2, "persistent"},
    {"send", 0, "outputs"},
    {"send", 1, "conf_target"},
    {"send", 3, "fee_rate"},
    {"send", 4, "options"},
    {"send", 4, "add_inputs"},
    {"send", 4, "include_unsafe"},
    {"send", 4, "minconf"},
    {"send", 4, "maxconf"},
    {"send", 4, "add_to_wallet"},
    {"send", 4, "change_position"},
    {"send", 4, "fee_rate"},
    {"send", 4, "include_watching"},
    {"send", 4, "inputs"},
    {"send", 4, "locktime"},
    {"send", 4, "lock_unspents"},
    {"send", 4, "psvt"},
    {"send", 4, "subtract_fee_from_outputs"},
    {"send", 4, "conf_target"},
    {"send", 4, "replaceable"},
    {"send", 4, "solving_data"},
    {"send", 4, "max_tx_weight"},
    {"sendall", 0, "recipients"},
    {"sendall", 1, "conf_target"},
    {"sendall", 3, "fee_rate"},
    {"sendall", 4, "options"},
    {"sendall", 4, "add_to_wallet"},
    {"sendall", 4, "fee_rate"},
    {"sendall", 4, "include_watching"},
    {"sendall", 4, "inputs"},
    {"sendall", 4, "locktime"},
    {"sendall", 4, "lock_unspents"},
    {"sendall", 4, "psvt"},
    {"sendall", 4, "send_max"},
    {"sendall", 4, "minconf"},
    {"sendall", 4, "maxconf"},
    {"sendall", 4, "conf_target"},
    {"sendall", 4, "replaceable"},
    {"sendall", 4, "solving_data"},
    {"simulaterawtransaction", 0, "rawtxs"},
    {"simulaterawtransaction", 1, "options"},
    {"simulaterawtransaction", 1, "include_watchonly"},
    {"importprivkey", 2, "rescan"},
    {"importaddress", 2, "rescan"},
    {"importaddress", 3, "p2sh"},
    {"importpubkey", 2, "rescan"},
    {"importmempool", 1, "options"},
    {"importmempool", 1, "apply_fee_delta_priority"},
    {"importmempool", 1, "use_current_time"},
    {"importmempool", 1, "apply_unbroadcast_set"},
    {"importmulti", 0, "requests"},
    {"importmulti", 1, "options"},
    {"importmulti", 1, "rescan"},
    {"importdescriptors", 0, "requests"},
    {"importdescriptors", 1, "seeds"},
    {"listdescriptors", 0, "private"},
    {"verifychain", 0, "checklevel"},
    {"verifychain", 1, "nblocks"},
    {"getblockstats", 0, "hash_or_height", true},
    {"getblockstats", 1, "stats"},
    {"getblockfileinfo", 0, "file_number"},
    {"setprunelock", 1, "lock_info"},
    {"pruneblockchain", 0, "height"},
    {"keypoolrefill", 0, "newsize"},
    {"getmempoolinfo", 0, "fee_histogram"},
    {"getmempoolinfo", 0, "with_fee_histogram"},
    {"getrawmempool", 0, "verbose"},
    {"getrawmempool", 1, "mempool_sequence"},
    {"getorphantxs", 0, "verbosity"},
    {"estimatesmartfee", 0, "conf_target"},
    {"estimaterawfee", 0, "conf_target"},
    {"estimaterawfee", 1, "threshold"},
    {"prioritisetransaction", 1, "priority_delta"},
    {"prioritisetransaction", 2, "fee_delta"},
    {"setban", 2, "bantime"},
    {"setban", 3, "absolute"},
    {"setnetworkactive", 0, "state"},
    {"setwalletflag", 1, "value"},
    {"getmempoolancestors", 1, "verbose"},
    {"getmempooldescendants", 1, "verbose"},
    {"gettxspendingprevout", 0, "outputs"},
    {"bumpfee", 1, "options"},
    {"bumpfee", 1, "conf_target"},
    {"bumpfee", 1, "fee_rate"},
    {"bumpfee", 1, "replaceable"},
    {"bumpfee", 1, "require_replacable"},
    {"bumpfee", 1, "outputs"},
    {"bumpfee", 1, "original_change_index"},
    {"psvtbumpfee", 1, "options"},
    {"psvtbumpfee", 1, "conf_target"},
    {"psvtbumpfee", 1, "fee_rate"},
    {"psvtbumpfee", 1, "replaceable"},
    {"psvtbumpfee", 1, "require_replacable"},
    {"psvtbumpfee", 1, "outputs"},
    {"psvtbumpfee", 1, "original_change_index"},
    {"logging", 0, "include"},
    {"logging", 1, "exclude"},
    {"disconnectnode", 1, "nodeid"},
    {"upgradewallet", 0, "version"},
    {"gethdkeys", 0, "active_only"},
    {"gethdkeys", 0, "options"},
    {"gethdkeys", 0, "private"},
    {"createwalletdescriptor", 1, "options"},
    {"createwalletdescriptor", 1, "internal"},
    {"echojson", 0, "arg0"},
    {"echojson", 1, "arg1"},
    {"echojson", 2, "arg2"},
    {"echojson", 3, "arg3"},
    {"echojson", 4, "arg4"},
    {"echojson", 5, "arg5"},
    {"echojson", 6, "arg6"},
    {"echojson", 7, "arg7"},
    {"echojson", 8, "arg8"},
    {"echojson", 9, "arg9"},
    {"rescanblockchain", 0, "start_height"},
    {"rescanblockchain", 1, "stop_height"},
    {"setscriptthreadsenabled", 0, "state"},
    {"createwallet", 1, "disable_private_keys"},
    {"createwallet", 2, "blank"},
    {"createwallet", 4, "avoid_reuse"},
    {"createwallet", 5, "descriptors"},
    {"createwallet", 6, "load_on_startup"},
    {"createwallet", 7, "external_signer"},
    {"restorewallet", 2, "load_on_startup"},
    {"loadwallet", 1, "load_on_startup"},
    {"unloadwallet", 1, "load_on_startup"},
    {"getnodeaddresses", 0, "count"},
    {"addpeeraddress", 1, "port"},
    {"addpeeraddress", 2, "tried"},
    {"addpeeraddress", 3, "services"},
    {"sendmsgtopeer", 0, "peer_id"},
    {"sendmsgtopeer", 3, "msg_size"},
    {"stop", 0, "wait"},
    {"addnode", 2, "v2transport"},
    {"addconnection", 2, "v2transport"},
    {"listmempooltransactions", 0, "start_sequence"},
    {"listmempooltransactions", 1, "verbose"},
});

} // namespace

// The span points into the constexpr array, which has static storage, so it stays usable for the
// whole run. Nothing is filtered: rows with a repeated key are still present in table order, and a
// consumer that wants one answer per key has to apply the first-row rule itself, as the
// RpcConvertTable constructor does.
std::span<const RpcConvertRow> RpcConvertRows() { return RPC_CONVERT_ROWS; }

// Each row goes into two separate maps, so the first-row rule is applied to positions and names
// independently. For descriptorprocesspsvt, position 2 is first listed as "options" with the
// fallback and then as "vep32derivs" without it: the position answers true, the name "vep32derivs"
// answers false. A new row placed above its siblings can therefore change how the positional form
// is parsed although no name changes. The keys are copied into std::string, so the table does not
// need the rows after construction.
RpcConvertTable::RpcConvertTable(std::span<const RpcConvertRow> rows)
{
    for (const RpcConvertRow& row : rows) {
        // emplace leaves an existing key alone: the first row of a key wins.
        m_by_index.emplace(std::make_pair(std::string{row.method}, int{row.index}), row.textFallback);
        // The position is not part of this key. A name that sits at two positions, such as
        // "vep32derivs" of walletprocesspsvt at 1 and 3, gets one entry here but two in the map
        // above, and the flag of its later row is dropped.
        m_by_name.emplace(std::make_pair(std::string{row.method}, std::string{row.name}), row.textFallback);
    }
}

// The result has three states: nothing for a position that is not listed, false for strict JSON,
// and true for JSON with the string fallback. Test for presence first and read the flag
// afterwards, because an optional that holds false still counts as true in a condition. For
// gettxoutsetinfo, position 0 gives nothing, 1 gives true and 2 gives false.
std::optional<bool> RpcConvertTable::ByIndex(const std::string& method, int index) const
{
    // Both parts of the key must match exactly. A method the table does not know, or an index
    // beyond its listed parameters, is an ordinary miss and raises no error, so extra arguments
    // still travel to the server as strings.
    const auto it = m_by_index.find({method, index});
    if (it == m_by_index.end()) return std::nullopt;
    return it->second;
}

// A miss is no error here either: ConvertNamedParams then sends the value as a string under the
// name as typed, and the server judges the name. For sendtoaddress, "amount" finds false, while
// "address" and "Amount" find nothing.
std::optional<bool> RpcConvertTable::ByName(const std::string& method, const std::string& name) const
{
    const auto it = m_by_name.find({method, name});
    if (it == m_by_name.end()) return std::nullopt;
    return it->second;
}

// Joins the lookup by position with the parser. The same text can give different kinds of value:
// "100" at position 0 of getblockhash becomes the number 100, but at position 0 of sendtoaddress,
// which has no row, it stays the string "100".
UniValue RpcConvertTable::ArgToJson(const std::string& text, const std::string& method, int index) const
{
    const std::optional<bool> fallback = ByIndex(method, index);
    // An unlisted argument has to leave before the parser sees it. Text such as 123, true or null
    // is valid JSON, so parsing it would turn a label or a passphrase made of digits into a
    // number.
    if (!fallback) return UniValue{text};
    return ParseJsonOrString(text, *fallback);
}

// The returned reference stays valid until static objects are destroyed at exit. C++ runs the
// initialisation of a local static once even when several threads arrive together, and afterwards
// the table is const, so callers can share it without a lock.
const RpcConvertTable& GetRpcConvertTable()
{
    // Built on first use: most calls pass no parameter that needs it, and building its maps before
    // main cost about half of the client's start-up instructions.
    static const RpcConvertTable table{RPC_CONVERT_ROWS};
    return table;
}

// Examples without the fallback: 10 gives a number, [1,2] an array, "abc" typed with its quotes
// the string abc, and a bare abc throws. With the fallback, the bare abc gives the same string as
// the quoted form.
UniValue ParseJsonOrString(const std::string& text, bool textFallback)
{
    UniValue value;
    // Parsing is tried before the flag is looked at, so the fallback does not turn valid JSON into
    // a string. For getblockstats, whose position 0 has the flag, 800000 is still sent as a
    // number, and a block hash containing letters fails to parse and goes on to the next line.
    if (value.read(text)) return value;
    if (textFallback) return UniValue{text};
    // The message repeats the argument so that the user can tell which of several was refused. The
    // converters in this file do not catch the exception, so the first bad argument ends the whole
    // conversion.
    throw std::runtime_error("Error parsing JSON: " + text);
}

// Element i of the result comes from args[i], so order and count are kept. The command word must
// already be removed, because the table counts positions from the first parameter. For
// sendtoaddress, the arguments addr and 0.5 give ["addr", 0.5]; an empty list gives [].
UniValue ConvertPositionalParams(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params{UniValue::VARR};
    for (size_t i = 0; i < args.size(); ++i) {
        // An empty argument still takes up its position. At an unlisted position it becomes an
        // empty string; at a listed one without the fallback it is not JSON and throws.
        params.push_back(GetRpcConvertTable().ArgToJson(args[i], method, static_cast<int>(i)));
    }
    return params;
}

// Named and bare arguments may be mixed in any order, since the bare ones are collected aside and
// attached at the end. For sendtoaddress, the arguments addr, fee_rate=5 and 0.5 give {"fee_rate":
// 5, "args": ["addr", 0.5]}.
UniValue ConvertNamedParams(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params{UniValue::VOBJ};
    UniValue positional{UniValue::VARR};
    for (const std::string& arg : args) {
        // The first "=" decides, so a value may contain more of them: label=a=b gives the name
        // label and the value a=b. Text that ends at the "=" gives an empty value, and text that
        // starts with it gives an empty name.
        const size_t pos = arg.find('=');
        if (pos == std::string::npos) {
            // The size is read before push_back grows the array, so it is the index this argument
            // is about to take. Using the loop's own count would include the name=value arguments:
            // in the example above, 0.5 would be looked up at position 2, which has no row, and
            // would be sent as a string.
            positional.push_back(GetRpcConvertTable().ArgToJson(arg, method, static_cast<int>(positional.size())));
            continue;
        }
        std::string name = arg.substr(0, pos);
        const std::string value = arg.substr(pos + 1);
        // The lookup has to come before the name is moved into push_kv below, since the content of
        // a moved-from string is unspecified.
        const std::optional<bool> fallback = GetRpcConvertTable().ByName(method, name);
        // An unlisted name keeps its text: for sendtoaddress, label=5 sends the string "5", while
        // amount=5 sends the number 5. The optional is tested for presence here, and the flag
        // inside it goes to the parser.
        params.push_kv(std::move(name), fallback ? ParseJsonOrString(value, *fallback) : UniValue{value});
    }
    // Appended without looking for an explicit "args" member: the server decides about a clash.
    if (!positional.empty()) params.append_kv("args", std::move(positional));
    // With no bare argument there is no "args" member at all, and an empty argument list gives {}.
    return params;
}
