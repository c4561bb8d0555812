// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <common/messages.h>
#include <config/tarnwick-config.h>
#include <crypto/hex_base.h>
#include <flatfile.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/mempool_query.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <validation.h>
#include <zozo_io.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Source path inside the tree ("./rest.cpp"), as internal-bug reports show it. */
std::string RestSourcePath(std::string_view file)
{
    const size_t at{file.rfind("/src/")};
    if (at == std::string_view::npos) return std::string{file};
    return "./" + std::string{file.substr(at + 5)};
}

std::string RestInternalBugText(std::string_view what, int line, std::string_view func)
{
    return tinyformat::format("%s:%d (%s)\nInternal bug detected: %s\nYou may report this issue here: %s\n",
                              RestSourcePath(__FILE__), line, func, what, PACKAGE_BUGREPORT);
}

bool RestReplyBytes(HTTPRequest* req, const char* content_type, std::span<const std::byte> bytes)
{
    req->WriteHeader("Content-Type", content_type);
    req->WriteReply(HTTP_OK, bytes);
    return true;
}

bool RestReplyText(HTTPRequest* req, const char* content_type, std::string_view text)
{
    req->WriteHeader("Content-Type", content_type);
    req->WriteReply(HTTP_OK, text);
    return true;
}

/** The binary form as it is, or as hex text with its line end. */
bool RestReplyBinaryOrHex(HTTPRequest* req, RestFormat format, std::span<const std::byte> bytes)
{
    if (format == RestFormat::BINARY) return RestReplyBytes(req, "application/octet-stream", bytes);
    return RestReplyText(req, "text/plain", HexStr(bytes) + "\n");
}

bool RestReplyJson(HTTPRequest* req, const UniValue& value)
{
    return RestReplyText(req, "application/json", value.write() + "\n");
}

bool RestReplyFormatNotFound(HTTPRequest* req)
{
    return RestReplyError(req, HTTP_NOT_FOUND, "output format not found (available: " + RestAvailableFormats() + ")");
}

/**
 * The reply of an endpoint that serves every format: the bytes `binary` returns (a DataStream or a
 * byte span), as they are or as hex text, or the value `json` builds; "output format not found" for
 * none. Only the requested form is built.
 */
template <typename Binary, typename Json>
bool RestReplyInFormat(HTTPRequest* req, RestFormat format, Binary&& binary, Json&& json)
{
    switch (format) {
    case RestFormat::BINARY:
    case RestFormat::HEX: {
        const auto bytes{binary()};
        return RestReplyBinaryOrHex(req, format, std::span<const std::byte>{bytes.data(), bytes.size()});
    }
    case RestFormat::JSON:
        return RestReplyJson(req, json());
    case RestFormat::UNDEF:
        break;
    }
    return RestReplyFormatNotFound(req);
}

bool RestBlockCommon(const std::any& context, HTTPRequest* req, const std::string& path_rest, TxVerbosity verbosity)
{
    if (!RestCheckWarmup(req)) return false;
    std::string hash_text;
    const RestFormat format{RestParseDataFormat(hash_text, path_rest)};
    const std::optional<uint256> hash{RestParseHash(hash_text)};
    if (!hash) return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    node::BlockManager& blockman{chainman->m_blockman};

    // Only the look-ups run under cs_main; the file is read and the reply built without it.
    const CBlockIndex* tip{nullptr};
    const CBlockIndex* blockindex{nullptr};
    {
        LOCK(cs_main);
        tip = chainman->ActiveChain().Tip();
        blockindex = blockman.LookupBlockIndex(*hash);
        if (!blockindex) return RestReplyError(req, HTTP_NOT_FOUND, hash_text + " not found");
        if (!(blockindex->nStatus & BLOCK_HAVE_DATA)) {
            if (blockman.BlockDataMissing(*blockindex)) {
                return RestReplyError(req, HTTP_NOT_FOUND, hash_text + " not available (pruned data)");
            }
            return RestReplyError(req, HTTP_NOT_FOUND, hash_text + " not available (not fully downloaded)");
        }
    }

    // Either form is checked to be this block, transactions included, before it is served.
    std::vector<std::byte> bytes;
    CBlock block;
    node::BlockReadStatus status{node::BlockReadStatus::OK};
    const bool read{format == RestFormat::UNDEF ||
                    (format == RestFormat::JSON ? blockman.ReadBlock(block, *blockindex, /*low_priority=*/false, &status)
                                                : blockman.ReadRawBlock(bytes, *blockindex, /*low_priority=*/false, &status))};
    if (!read && status == node::BlockReadStatus::DAMAGED) {
        return RestReplyError(req, HTTP_INTERNAL_SERVER_ERROR, hash_text + " damaged on disk");
    }
    if (!read) return RestReplyError(req, HTTP_NOT_FOUND, hash_text + " not found");

    return RestReplyInFormat(
        req, format, [&] { return std::span<const std::byte>{bytes}; },
        [&] {
            // Damaged undo data throws here; the endpoint guard turns that into a 500 reply.
            return BlockToJSON(blockman, block, *CHECK_NONFATAL(tip), *blockindex, verbosity, chainman->GetConsensus().nPowLimit);
        });
}

/** Splits at every "/", keeping empty pieces. */
std::vector<std::string> RestSplitPath(const std::string& resource)
{
    std::vector<std::string> pieces;
    size_t start{0};
    while (true) {
        const size_t slash{resource.find('/', start)};
        if (slash == std::string::npos) {
            pieces.push_back(resource.substr(start));
            return pieces;
        }
        pieces.push_back(resource.substr(start, slash - start));
        start = slash + 1;
    }
}

/** The "count" query parameter, or "5"; nothing after a 400 reply when the URI cannot be parsed. */
std::optional<std::string> RestCountFromQuery(HTTPRequest* req)
{
    try {
        return req->GetQueryParameter("count").value_or("5");
    } catch (const std::runtime_error& e) {
        RestReplyError(req, HTTP_BAD_REQUEST, e.what());
        return std::nullopt;
    }
}

/** A run of headers asked for: how many, from which block. */
struct RestHeaderRun {
    size_t count;
    uint256 hash;
};

/**
 * The run a headers request names in `pieces`: "<hash>" with the count query parameter (default
 * 5), or the older "<count>/<hash>". Nothing, after a 400 reply, for another shape (`usage` says
 * the expected one), a count out of range or a malformed hash.
 */
std::optional<RestHeaderRun> RestParseHeaderRun(HTTPRequest* req, std::span<const std::string> pieces, const std::string& usage)
{
    std::string count_text;
    std::string hash_text;
    if (pieces.size() == 1) {
        hash_text = pieces[0];
        std::optional<std::string> from_query{RestCountFromQuery(req)};
        if (!from_query) return std::nullopt;
        count_text = std::move(*from_query);
    } else if (pieces.size() == 2) {
        count_text = pieces[0];
        hash_text = pieces[1];
    } else {
        RestReplyError(req, HTTP_BAD_REQUEST, usage);
        return std::nullopt;
    }
    const std::optional<size_t> count{RestParseHeaderCount(count_text)};
    if (!count) {
        RestReplyError(req, HTTP_BAD_REQUEST,
                       strprintf("Header count is invalid or out of acceptable range (1-%u): %s", RestMaxHeaders, count_text));
        return std::nullopt;
    }
    const std::optional<uint256> hash{RestParseHash(hash_text)};
    if (!hash) {
        RestReplyError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);
        return std::nullopt;
    }
    return RestHeaderRun{*count, *hash};
}

/** Entries of the active chain from hash on, at most count; none when the block is unknown or stale. */
std::vector<const CBlockIndex*> RestActiveRun(ChainstateManager& chainman, const uint256& hash, size_t count)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    std::vector<const CBlockIndex*> entries;
    entries.reserve(count);
    const CChain& active{chainman.ActiveChain()};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    while (active.Includes(entry)) {
        entries.push_back(entry);
        if (entries.size() == count) break;
        entry = active.Successor(entry);
    }
    return entries;
}

/** The filter type of the text with its index, or nothing after a 400 reply. */
BlockFilterIndex* RestFilterIndex(HTTPRequest* req, const std::string& type_text)
{
    BlockFilterType filtertype;
    if (!BlockFilterTypeByName(type_text, filtertype)) {
        RestReplyError(req, HTTP_BAD_REQUEST, "Unknown filtertype " + type_text);
        return nullptr;
    }
    BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
    if (!index) RestReplyError(req, HTTP_BAD_REQUEST, "Index is not enabled for filtertype " + type_text);
    return index;
}

/** Endpoints in the order their prefixes are tried: a prefix comes before any shorter one it starts with. */
constexpr RestEndpoint REST_ENDPOINTS[]{
    {"/rest/tx/", RestTx},
    {"/rest/block/notxdetails/", RestBlockNoTxDetails},
    {"/rest/block/", RestBlock},
    {"/rest/blockfilter/", RestBlockFilter},
    {"/rest/blockfilterheaders/", RestBlockFilterHeaders},
    {"/rest/chaininfo", RestChainInfo},
    {"/rest/mempool/transactions/", RestMempoolTransactions},
    {"/rest/mempool/", RestMempool},
    {"/rest/headers/", RestHeaders},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/spenttxouts/", RestSpentTxOuts},
    {"/rest/deploymentinfo/", RestDeploymentInfo},
    {"/rest/deploymentinfo", RestDeploymentInfo},
    {"/rest/blockhashbyheight/", RestBlockHashByHeight},
    {"/rest/fee", RestFee},
};

/** Runs one endpoint so that nothing it throws leaves the worker: a failure that escapes before a
 *  reply becomes a 500 with its text; the node keeps serving. */
bool RestRunGuarded(RestHandler handler, const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    std::string failure;
    try {
        return handler(context, req, path_rest);
    } catch (const UniValue& error) {
        const UniValue& message{error.find_value("message")};
        failure = message.isStr() ? message.get_str() : error.write();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    LogWarning("REST request for %s failed: %s", FilterSafeChars(req->GetURI(), SAFE_CHARS_URI).substr(0, 100), failure);
    if (req->ReplySent()) return false;
    return RestReplyError(req, HTTP_INTERNAL_SERVER_ERROR, failure);
}

} // namespace

std::span<const RestEndpoint> RestEndpointTable()
{
    return REST_ENDPOINTS;
}

void StartREST(const std::any& context)
{
    for (const RestEndpoint& endpoint : RestEndpointTable()) {
        const RestHandler handler{endpoint.handler};
        RegisterHTTPHandler(std::string{endpoint.prefix}, /*exactMatch=*/false,
                            [context, handler](HTTPRequest* req, const std::string& path_rest) {
                                return RestRunGuarded(handler, context, req, path_rest);
                            });
    }
}

void InterruptREST()
{
}

void StopREST()
{
    for (const RestEndpoint& endpoint : RestEndpointTable()) {
        UnregisterHTTPHandler(std::string{endpoint.prefix}, /*exactMatch=*/false);
    }
}

RestFormat RestParseDataFormat(std::string& resource, const std::string& path_rest)
{
    resource = path_rest.substr(0, path_rest.rfind('?'));
    const size_t dot{resource.rfind('.')};
    if (dot == std::string::npos) return RestFormat::UNDEF;
    const std::string_view suffix{std::string_view{resource}.substr(dot + 1)};
    for (const RestFormatName& row : RestFormatNames) {
        if (suffix == row.name) {
            resource.erase(dot);
            return row.format;
        }
    }
    return RestFormat::UNDEF;
}

std::string RestAvailableFormats()
{
    std::string formats;
    for (const RestFormatName& row : RestFormatNames) {
        if (row.name.empty()) continue;
        if (!formats.empty()) formats += ", ";
        formats += ".";
        formats += row.name;
    }
    return formats;
}

bool RestReplyError(HTTPRequest* req, int status, const std::string& message)
{
    req->WriteHeader("Content-Type", "text/plain");
    // The message may quote the caller's path, whose bytes need not be UTF-8.
    req->WriteReply(status, Utf8WithReplacements(message) + "\r\n");
    return false;
}

bool RestCheckWarmup(HTTPRequest* req)
{
    std::string status;
    if (IsRPCInWarmup(&status)) {
        return RestReplyError(req, HTTP_SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + status);
    }
    return true;
}

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node) {
        RestReplyError(req, HTTP_INTERNAL_SERVER_ERROR,
                       RestInternalBugText("Node context not found!", __LINE__, __func__));
        return nullptr;
    }
    return *node;
}

ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node || !(*node)->chainman) {
        RestReplyError(req, HTTP_INTERNAL_SERVER_ERROR,
                       RestInternalBugText("Chainman disabled or instance not found!", __LINE__, __func__));
        return nullptr;
    }
    return (*node)->chainman.get();
}

CTxMemPool* RestGetMempool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node || !(*node)->mempool) {
        RestReplyError(req, HTTP_NOT_FOUND, "Mempool disabled or instance not found");
        return nullptr;
    }
    return (*node)->mempool.get();
}

std::optional<uint256> RestParseHash(std::string_view text)
{
    if (text.size() != 64 || !IsHex(text)) return std::nullopt;
    return uint256::FromHex(text);
}

std::optional<uint32_t> RestParseUInt32(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return ToIntegral<uint32_t>(text);
}

bool RestTx(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string hash_text;
    const RestFormat format{RestParseDataFormat(hash_text, path_rest)};
    const std::optional<uint256> hash{RestParseHash(hash_text)};
    if (!hash) return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);

    // A transaction mined just now should be found: let the index take the queued blocks first.
    if (g_tx_index) (void)g_tx_index->BlockUntilSyncedToCurrentChain();

    node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    uint256 block_hash;
    const CTransactionRef tx{node::LookupTransaction(/*block_index=*/nullptr, node->mempool.get(), Txid::FromUint256(*hash),
                                                     block_hash, CHECK_NONFATAL(node->chainman)->m_blockman)};
    if (!tx) return RestReplyError(req, HTTP_NOT_FOUND, hash_text + " not found");

    return RestReplyInFormat(
        req, format,
        [&] {
            DataStream stream;
            stream << TX_WITH_WITNESS(*tx);
            return stream;
        },
        [&] {
            UniValue json{UniValue::VOBJ};
            TxToUniv(*tx, block_hash, json, /*with_hex=*/true, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
            return json;
        });
}

bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    return RestBlockCommon(context, req, path_rest, TxVerbosity::SHOW_PREVOUTS);
}

bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    return RestBlockCommon(context, req, path_rest, TxVerbosity::SHOW_IDS_ONLY);
}

std::optional<size_t> RestParseHeaderCount(std::string_view text)
{
    const std::optional<uint64_t> count{ParseDecimalU64(text)};
    if (!count || *count < 1 || *count > RestMaxHeaders) return std::nullopt;
    return static_cast<size_t>(*count);
}

std::vector<std::byte> RestSpentTxOutsBytes(const CBlockUndo* undo)
{
    DataStream stream;
    const size_t records{undo ? undo->vtxundo.size() : 0};
    WriteCompactSize(stream, records + 1);
    WriteCompactSize(stream, 0); // the coinbase spends nothing
    for (size_t i{0}; i < records; ++i) {
        const CTxUndo& tx_undo{undo->vtxundo[i]};
        WriteCompactSize(stream, tx_undo.vprevout.size());
        // An output's wire form is exactly the record's: 8-byte value, then the script with its length.
        for (const Coin& coin : tx_undo.vprevout) stream << coin.out;
    }
    return {stream.begin(), stream.end()};
}

UniValue RestSpentTxOutsJSON(const CBlockUndo* undo)
{
    UniValue result{UniValue::VARR};
    result.push_back(UniValue{UniValue::VARR});
    if (!undo) return result;
    for (const CTxUndo& tx_undo : undo->vtxundo) {
        UniValue spent{UniValue::VARR};
        for (const Coin& coin : tx_undo.vprevout) {
            UniValue output{UniValue::VOBJ};
            output.pushKV("value", AmountToJson(coin.out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptToJsonObject(coin.out.scriptPubKey, script, /*with_hex=*/true, /*with_address=*/true);
            output.pushKV("scriptPubKey", std::move(script));
            spent.push_back(std::move(output));
        }
        result.push_back(std::move(spent));
    }
    return result;
}

bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};
    const std::optional<RestHeaderRun> run{
        RestParseHeaderRun(req, RestSplitPath(resource), "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>")};
    if (!run) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* tip;
    std::vector<const CBlockIndex*> entries;
    {
        LOCK(cs_main);
        tip = chainman->ActiveChain().Tip();
        entries = RestActiveRun(*chainman, run->hash, run->count);
    }

    return RestReplyInFormat(
        req, format,
        [&] {
            DataStream stream;
            for (const CBlockIndex* entry : entries) stream << entry->GetBlockHeader();
            return stream;
        },
        [&] {
            UniValue json{UniValue::VARR};
            for (const CBlockIndex* entry : entries) {
                json.push_back(BlockHeaderToJSON(*CHECK_NONFATAL(tip), *entry, chainman->GetConsensus().nPowLimit));
            }
            return json;
        });
}

bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string height_text;
    const RestFormat format{RestParseDataFormat(height_text, path_rest)};
    int32_t height{0};
    if (!ParseInt32Strict(height_text, &height) || height < 0) {
        return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid height: " + FilterSafeChars(height_text));
    }

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    uint256 hash;
    {
        LOCK(cs_main);
        const CChain& active{chainman->ActiveChain()};
        if (height > active.Height()) return RestReplyError(req, HTTP_NOT_FOUND, "Block height out of range");
        hash = CHECK_NONFATAL(active[height])->GetBlockHash();
    }

    // The hex form is the hash as it is shown, not the hex of its bytes.
    if (format == RestFormat::HEX) return RestReplyText(req, "text/plain", hash.GetHex() + "\n");
    return RestReplyInFormat(
        req, format, [&] { return std::as_bytes(std::span<const unsigned char>{hash.begin(), hash.size()}); },
        [&] {
            UniValue json{UniValue::VOBJ};
            json.pushKV("blockhash", hash.GetHex());
            return json;
        });
}

bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};
    if (resource.find('/') != std::string::npos) {
        return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    }
    const std::optional<uint256> hash{RestParseHash(resource)};
    if (!hash) return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid hash: " + resource);

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* entry;
    bool have_undo;
    {
        LOCK(cs_main);
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        have_undo = entry && (entry->nStatus & BLOCK_HAVE_UNDO);
    }
    if (!entry) return RestReplyError(req, HTTP_NOT_FOUND, resource + " not found");

    // The genesis block has no undo data: it spends nothing.
    std::optional<CBlockUndo> undo;
    if (entry->nHeight > 0) {
        undo.emplace();
        // Served only once it fits the block: a sibling's record passes the checksum, which binds only the parent.
        CBlock block;
        if (!have_undo || !chainman->m_blockman.ReadBlock(block, *entry) || !chainman->m_blockman.ReadBlockUndo(*undo, *entry, block)) {
            return RestReplyError(req, HTTP_NOT_FOUND, resource + " undo not available");
        }
    }
    const CBlockUndo* undo_ptr{undo ? &*undo : nullptr};

    return RestReplyInFormat(
        req, format, [&] { return RestSpentTxOutsBytes(undo_ptr); }, [&] { return RestSpentTxOutsJSON(undo_ptr); });
}

bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};
    const std::vector<std::string> pieces{RestSplitPath(resource)};
    if (pieces.size() != 2) {
        return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    }
    const std::optional<uint256> hash{RestParseHash(pieces[1])};
    if (!hash) return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid hash: " + pieces[1]);
    BlockFilterIndex* index{RestFilterIndex(req, pieces[0])};
    if (!index) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* entry;
    bool block_was_connected;
    {
        LOCK(cs_main);
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!entry) return RestReplyError(req, HTTP_NOT_FOUND, pieces[1] + " not found");
        block_was_connected = entry->IsValid(BLOCK_VALID_SCRIPTS);
    }
    // Without cs_main: this may wait for the queued block notifications to reach the index.
    const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

    BlockFilter filter;
    if (!index->LookupFilter(entry, filter)) {
        std::string message{"Filter not found."};
        if (!block_was_connected) {
            message += " Block was not connected to active chain.";
        } else if (!index_ready) {
            message += " Block filters are still in the process of being indexed.";
        } else {
            message += " This error is unexpected and indicates index corruption.";
        }
        return RestReplyError(req, HTTP_NOT_FOUND, message);
    }

    return RestReplyInFormat(
        req, format,
        [&] {
            DataStream stream;
            stream << filter;
            return stream;
        },
        [&] {
            UniValue json{UniValue::VOBJ};
            json.pushKV("filter", HexStr(filter.GetEncodedFilter()));
            return json;
        });
}

bool RestBlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};
    // The filter type comes first, then the run as for plain headers.
    const std::vector<std::string> pieces{RestSplitPath(resource)};
    const std::optional<RestHeaderRun> run{
        RestParseHeaderRun(req, std::span{pieces}.subspan(1),
                           "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>")};
    if (!run) return false;
    BlockFilterIndex* index{RestFilterIndex(req, pieces[0])};
    if (!index) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    std::vector<const CBlockIndex*> entries;
    {
        LOCK(cs_main);
        entries = RestActiveRun(*chainman, run->hash, run->count);
    }
    // Without cs_main: this may wait for the queued block notifications to reach the index.
    const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

    std::vector<uint256> filter_headers;
    filter_headers.reserve(entries.size());
    for (const CBlockIndex* entry : entries) {
        uint256 filter_header;
        if (!index->LookupFilterHeader(entry, filter_header)) {
            return RestReplyError(req, HTTP_NOT_FOUND,
                                  index_ready ? "Filter not found. This error is unexpected and indicates index corruption."
                                              : "Filter not found. Block filters are still in the process of being indexed.");
        }
        filter_headers.push_back(filter_header);
    }

    return RestReplyInFormat(
        req, format,
        [&] {
            DataStream stream;
            for (const uint256& header : filter_headers) stream << header;
            return stream;
        },
        [&] {
            UniValue json{UniValue::VARR};
            for (const uint256& header : filter_headers) json.push_back(header.GetHex());
            return json;
        });
}

namespace {

/** Group floors of the histogram of /rest/mempool/info/with_fee_histogram.json, built once. */
const MempoolHistogramFeeRates RestFeeHistogramFloors(DEFAULT_FEE_HISTOGRAM_FLOORS.begin(), DEFAULT_FEE_HISTOGRAM_FLOORS.end());

bool RestReplyJsonOnlyFormatNotFound(HTTPRequest* req)
{
    return RestReplyError(req, HTTP_NOT_FOUND, "output format not found (available: json)");
}

/** A request for an RPC command run in place: the REST context and the given parameters. */
JSONRPCRequest RestInPlaceRequest(const std::any& context, UniValue params)
{
    JSONRPCRequest request;
    request.context = context;
    request.params = std::move(params);
    return request;
}

/** Outpoints read one at a time: a count the body cannot hold fails without reserving for it. */
std::vector<COutPoint> RestReadUtxoBody(std::span<const std::byte> body, bool& check_mempool)
{
    SpanReader reader{body};
    uint8_t flag;
    reader >> flag;
    check_mempool = flag != 0;
    const uint64_t count{ReadCompactSize(reader)};
    std::vector<COutPoint> outpoints;
    for (uint64_t i{0}; i < count; ++i) {
        COutPoint outpoint;
        reader >> outpoint;
        outpoints.push_back(outpoint);
    }
    return outpoints;
}

} // namespace

bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};

    // The character after the prefix is dropped whatever it is; empty pieces are kept.
    std::vector<std::string> uri_parts;
    if (resource.size() > 1) uri_parts = SplitString(std::string_view{resource}.substr(1), '/');

    std::string body{req->ReadBody()};
    if (body.empty() && uri_parts.empty()) return RestReplyError(req, HTTP_BAD_REQUEST, "Error: empty request");

    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
    if (!uri_parts.empty()) {
        size_t first_item{0};
        if (uri_parts[0] == "checkmempool") {
            check_mempool = true;
            first_item = 1;
        }
        for (size_t i{first_item}; i < uri_parts.size(); ++i) {
            const std::vector<std::string> pieces{SplitString(uri_parts[i], '-')};
            if (pieces.size() != 2) return RestReplyError(req, HTTP_BAD_REQUEST, "Parse error");
            const std::optional<uint256> txid{RestParseHash(pieces[0])};
            const std::optional<uint32_t> index{RestParseUInt32(pieces[1])};
            if (!txid || !index) return RestReplyError(req, HTTP_BAD_REQUEST, "Parse error");
            outpoints.emplace_back(Txid::FromUint256(*txid), *index);
        }
        if (outpoints.empty()) return RestReplyError(req, HTTP_BAD_REQUEST, "Error: empty request");
    }

    switch (format) {
    case RestFormat::HEX:
    case RestFormat::BINARY: {
        std::vector<std::byte> raw;
        if (format == RestFormat::HEX) {
            // A body that is not hex counts as empty.
            if (const auto decoded{TryParseHexBytes(body)}) {
                raw.resize(decoded->size());
                std::transform(decoded->begin(), decoded->end(), raw.begin(), [](uint8_t b) { return std::byte{b}; });
            }
        } else {
            raw.resize(body.size());
            std::transform(body.begin(), body.end(), raw.begin(), [](char c) { return std::byte(static_cast<unsigned char>(c)); });
        }
        if (!raw.empty()) {
            if (!outpoints.empty()) {
                return RestReplyError(req, HTTP_BAD_REQUEST, "Combination of URI scheme inputs and raw post data is not allowed");
            }
            try {
                outpoints = RestReadUtxoBody(raw, check_mempool);
            } catch (const std::exception&) {
                return RestReplyError(req, HTTP_BAD_REQUEST, "Parse error");
            }
        }
        break;
    }
    case RestFormat::JSON:
        if (outpoints.empty()) return RestReplyError(req, HTTP_BAD_REQUEST, "Error: empty request");
        break;
    case RestFormat::UNDEF:
        return RestReplyFormatNotFound(req);
    }

    if (outpoints.size() > RestMaxUtxoOutpoints) {
        return RestReplyError(req, HTTP_BAD_REQUEST,
                              tinyformat::format("Error: max outpoints exceeded (max: %d, tried: %d)", RestMaxUtxoOutpoints, outpoints.size()));
    }

    std::vector<uint8_t> bitmap((outpoints.size() + 7) / 8, 0);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    std::vector<bool> found(outpoints.size(), false);
    std::vector<Coin> coins;
    int chain_height{0};
    uint256 tip_hash;
    // One hold covers the look-ups and the tip, so the reply describes one state.
    const auto look_up{[&](const CCoinsView& view, const CTxMemPool* mempool) EXCLUSIVE_LOCKS_REQUIRED(cs_main) {
        for (size_t i{0}; i < outpoints.size(); ++i) {
            if (mempool && mempool->IsOutpointSpent(outpoints[i])) continue;
            std::optional<Coin> coin{view.GetCoin(outpoints[i])};
            if (!coin) continue;
            found[i] = true;
            coins.push_back(std::move(*coin));
        }
        chain_height = chainman->ActiveChain().Height();
        tip_hash = chainman->ActiveChain().Tip()->GetBlockHash();
    }};
    if (check_mempool) {
        const CTxMemPool* mempool{RestGetMempool(context, req)};
        if (!mempool) return false;
        LOCK2(cs_main, mempool->cs_pool);
        CCoinsViewMemPool view{&chainman->ActiveChainstate().CoinsTip(), *mempool};
        look_up(view, mempool);
    } else {
        LOCK(cs_main);
        look_up(chainman->ActiveChainstate().CoinsTip(), nullptr);
    }

    std::string bitmap_text;
    bitmap_text.reserve(outpoints.size());
    for (size_t i{0}; i < outpoints.size(); ++i) {
        bitmap_text += found[i] ? '1' : '0';
        if (found[i]) bitmap[i / 8] |= static_cast<uint8_t>(1U << (i % 8));
    }

    return RestReplyInFormat(
        req, format,
        [&] {
            DataStream stream;
            stream << chain_height << tip_hash << bitmap;
            WriteCompactSize(stream, coins.size());
            for (const Coin& coin : coins) {
                stream << uint32_t{0} << static_cast<uint32_t>(coin.nHeight) << coin.out;
            }
            return stream;
        },
        [&] {
            UniValue utxos{UniValue::VARR};
            for (const Coin& coin : coins) {
                UniValue utxo{UniValue::VOBJ};
                utxo.pushKV("height", static_cast<int32_t>(coin.nHeight));
                utxo.pushKV("value", AmountToJson(coin.out.nValue));
                UniValue script{UniValue::VOBJ};
                ScriptToJsonObject(coin.out.scriptPubKey, script, /*with_hex=*/true, /*with_address=*/true);
                utxo.pushKV("scriptPubKey", std::move(script));
                utxos.push_back(std::move(utxo));
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("chainHeight", chain_height);
            result.pushKV("chaintipHash", tip_hash.GetHex());
            result.pushKV("bitmap", bitmap_text);
            result.pushKV("utxos", std::move(utxos));
            return result;
        });
}

bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    if (RestParseDataFormat(resource, path_rest) != RestFormat::JSON) return RestReplyJsonOnlyFormatNotFound(req);
    const UniValue result{BlockchainInfoCommand().HandleRequest(RestInPlaceRequest(context, UniValue{UniValue::VARR}))};
    return RestReplyJson(req, result);
}

bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string hash_text;
    if (RestParseDataFormat(hash_text, path_rest) != RestFormat::JSON) return RestReplyJsonOnlyFormatNotFound(req);

    UniValue params{UniValue::VARR};
    if (!hash_text.empty()) {
        const std::optional<uint256> hash{RestParseHash(hash_text)};
        if (!hash) return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        {
            LOCK(cs_main);
            if (!chainman->m_blockman.LookupBlockIndex(*hash)) return RestReplyError(req, HTTP_BAD_REQUEST, "Block not found");
        }
        params.push_back(hash_text);
    }
    const UniValue result{DeploymentInfoCommand().HandleRequest(RestInPlaceRequest(context, std::move(params)))};
    return RestReplyJson(req, result);
}

bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};
    if (resource != "contents" && resource != "info" && resource != "info/with_fee_histogram") {
        return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json");
    }
    const CTxMemPool* mempool{RestGetMempool(context, req)};
    if (!mempool) return false;
    if (format != RestFormat::JSON) return RestReplyJsonOnlyFormatNotFound(req);

    if (resource == "contents") {
        std::optional<std::string> verbose_param;
        std::optional<std::string> sequence_param;
        try {
            verbose_param = req->GetQueryParameter("verbose");
            sequence_param = req->GetQueryParameter("mempool_sequence");
        } catch (const std::runtime_error& e) {
            return RestReplyError(req, HTTP_BAD_REQUEST, e.what());
        }
        const std::string verbose_text{verbose_param.value_or("true")};
        if (verbose_text != "true" && verbose_text != "false") {
            return RestReplyError(req, HTTP_BAD_REQUEST, "The \"verbose\" query parameter must be either \"true\" or \"false\".");
        }
        const std::string sequence_text{sequence_param.value_or("false")};
        if (sequence_text != "true" && sequence_text != "false") {
            return RestReplyError(req, HTTP_BAD_REQUEST, "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".");
        }
        const bool verbose{verbose_text == "true"};
        const bool with_sequence{sequence_text == "true"};
        if (verbose && with_sequence) {
            return RestReplyError(req, HTTP_BAD_REQUEST, "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
        }
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        return RestReplyJson(req, MempoolToJSON(*chainman, *mempool, verbose, with_sequence));
    }
    if (resource == "info") return RestReplyJson(req, MempoolInfoToJSON(*mempool));
    return RestReplyJson(req, MempoolInfoToJSON(*mempool, RestFeeHistogramFloors));
}

bool RestMempoolTransactions(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    std::string resource;
    const RestFormat format{RestParseDataFormat(resource, path_rest)};
    if (resource != "contents" && resource != "info") {
        return RestReplyError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/mempool/transactions/<info|contents>.json");
    }
    const CTxMemPool* mempool{RestGetMempool(context, req)};
    if (!mempool) return false;
    if (format != RestFormat::JSON) return RestReplyJsonOnlyFormatNotFound(req);

    std::optional<std::string> start_param;
    try {
        start_param = req->GetQueryParameter("sequence_start");
    } catch (const std::runtime_error& e) {
        return RestReplyError(req, HTTP_BAD_REQUEST, e.what());
    }
    const std::optional<uint64_t> start{ParseDecimalU64(start_param.value_or("0"))};
    if (!start) return RestReplyError(req, HTTP_BAD_REQUEST, "Parse error");
    return RestReplyJson(req, MempoolTxsToJSON(*mempool, /*verbose=*/resource == "contents", *start));
}

bool RestFee(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    if (!RestCheckWarmup(req)) return false;
    node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    // Without an estimator no reply is written; the HTTP server answers "Unhandled request".
    if (!node->fee_estimator) return false;
    CBlockPolicyEstimator& fee_estimator{*node->fee_estimator};

    std::string resource;
    if (RestParseDataFormat(resource, path_rest) != RestFormat::JSON) return RestReplyJsonOnlyFormatNotFound(req);
    std::vector<std::string> pieces{SplitString(resource, '/')};
    if (!pieces.empty()) pieces.erase(pieces.begin());
    if (pieces.size() != 2) return RestReplyError(req, HTTP_BAD_REQUEST, "Path must be /rest/fee/<MODE>/<TARGET>.json");

    FeeEstimateMode mode;
    if (!common::ParseFeeMode(ToUpperAscii(pieces[0]), mode)) {
        return RestReplyError(req, HTTP_BAD_REQUEST, "<MODE> must be one of <unset|economical|conservative>");
    }
    const std::optional<uint32_t> target{RestParseUInt32(pieces[1])};
    if (!target) return RestReplyError(req, HTTP_BAD_REQUEST, "Unable to parse confirmation target to int");
    const unsigned int max_target{fee_estimator.HighestTargetTracked(FeeEstimateHorizon::Long)};
    if (*target == 0 || *target > max_target) {
        return RestReplyError(req, HTTP_BAD_REQUEST, tinyformat::format("Invalid confirmation target, must be in between %u - %u", 1, max_target));
    }

    FeeEstimateDetail detail;
    CFeeRate feerate{fee_estimator.estimateFeeWithFallback(static_cast<int>(*target), &detail, mode == FeeEstimateMode::CONSERVATIVE)};
    if (feerate == CFeeRate{0}) return RestReplyError(req, HTTP_SERVICE_UNAVAILABLE, "Insufficient data or no feerate found");

    // Read the pool directly: its 404 reply would be a second reply after this one. Without a pool
    // the estimate is answered unadjusted.
    if (const CTxMemPool* mempool{node->mempool.get()}) {
        feerate = std::max({feerate, mempool->RollingMinFeeRate(mempool->m_opts.max_size_bytes), mempool->m_opts.min_relay_feerate});
    }
    UniValue result{UniValue::VOBJ};
    result.pushKV("feerate", AmountToJson(feerate.GetFeePerK()));
    result.pushKV("blocks", detail.usedTarget);
    return RestReplyJson(req, result);
}
