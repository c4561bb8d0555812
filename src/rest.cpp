// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rest.h>

#include <chain.h>
#include <config/tarnwick-config.h>
#include <crypto/hex_base.h>
#include <flatfile.h>
#include <httpserver.h>
#include <index/txindex.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>
#include <zozo_io.h>

#include <exception>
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

bool RestReplyFormatNotFound(HTTPRequest* req)
{
    return RestReplyError(req, HTTP_NOT_FOUND, "output format not found (available: " + RestAvailableFormats() + ")");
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
    FlatFilePos pos;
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
        pos = FlatFilePos{blockindex->nFile, blockindex->nDataOffset};
    }

    std::vector<std::byte> bytes;
    if (!blockman.ReadRawBlock(bytes, pos, /*low_priority=*/false)) {
        return RestReplyError(req, HTTP_NOT_FOUND, hash_text + " not found");
    }

    switch (format) {
    case RestFormat::BINARY:
        return RestReplyBytes(req, "application/octet-stream", bytes);
    case RestFormat::HEX:
        return RestReplyText(req, "text/plain", HexStr(bytes) + "\n");
    case RestFormat::JSON: {
        // Damaged bytes or undo data throw here; the endpoint guard turns that into a 500 reply.
        CBlock block;
        DataStream stream{std::span<const std::byte>{bytes}};
        stream >> TX_WITH_WITNESS(block);
        const UniValue json{BlockToJSON(blockman, block, *CHECK_NONFATAL(tip), *blockindex, verbosity,
                                        chainman->GetConsensus().nPowLimit)};
        return RestReplyText(req, "application/json", json.write() + "\n");
    }
    case RestFormat::UNDEF:
        break;
    }
    return RestReplyFormatNotFound(req);
}

/** Endpoints in the order their prefixes are tried. Endpoints of other kinds join at their rows. */
constexpr RestEndpoint REST_ENDPOINTS[]{
    {"/rest/tx/", RestTx},
    {"/rest/block/notxdetails/", RestBlockNoTxDetails},
    {"/rest/block/", RestBlock},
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
    req->WriteReply(status, message + "\r\n");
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

    switch (format) {
    case RestFormat::BINARY: {
        DataStream stream;
        stream << TX_WITH_WITNESS(*tx);
        return RestReplyBytes(req, "application/octet-stream", std::span<const std::byte>{stream.data(), stream.size()});
    }
    case RestFormat::HEX: {
        DataStream stream;
        stream << TX_WITH_WITNESS(*tx);
        return RestReplyText(req, "text/plain", HexStr(std::span<const std::byte>{stream.data(), stream.size()}) + "\n");
    }
    case RestFormat::JSON: {
        UniValue json{UniValue::VOBJ};
        TxToUniv(*tx, block_hash, json, /*with_hex=*/true, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
        return RestReplyText(req, "application/json", json.write() + "\n");
    }
    case RestFormat::UNDEF:
        break;
    }
    return RestReplyFormatNotFound(req);
}

bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    return RestBlockCommon(context, req, path_rest, TxVerbosity::SHOW_PREVOUTS);
}

bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& path_rest)
{
    return RestBlockCommon(context, req, path_rest, TxVerbosity::SHOW_IDS_ONLY);
}
