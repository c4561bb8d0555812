// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_REST_H
#define TARNWICK_REST_H

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <univalue/univalue.h>

class CBlockUndo;
class ChainstateManager;
class CTxMemPool;
class HTTPRequest;
class uint256;
namespace node {
struct NodeContext;
} // namespace node

/** The form of a REST reply, chosen by the path's suffix. */
enum class RestFormat {
    UNDEF = 0,
    BINARY = 1,
    HEX = 2,
    JSON = 3,
};

struct RestFormatName {
    RestFormat format;
    std::string_view name;
};

/** Suffix names in the order they are tried; the empty name makes a trailing "." undefined. */
inline constexpr std::array<RestFormatName, 4> RestFormatNames{{
    {RestFormat::UNDEF, ""},
    {RestFormat::BINARY, "bin"},
    {RestFormat::HEX, "hex"},
    {RestFormat::JSON, "json"},
}};

/**
 * One endpoint's handler: (REST context, request, URI after the prefix with its query). It writes
 * exactly one reply and returns true after a success, false after an error reply. The context is a
 * std::any holding a node::NodeContext pointer.
 */
using RestHandler = bool (*)(const std::any& context, HTTPRequest* req, const std::string& path_rest);

struct RestEndpoint {
    std::string_view prefix;
    RestHandler handler;
};

/** The endpoints in registration order; the first prefix a URI starts with takes the request. */
std::span<const RestEndpoint> RestEndpointTable();

/** Registers every endpoint with the HTTP server. The context is copied into each handler. */
void StartREST(const std::any& context);
/** Nothing to interrupt: REST has no work of its own. */
void InterruptREST();
/** Unregisters every endpoint; requests already queued are still answered. */
void StopREST();

/**
 * Splits the path rest into the resource text and the format: the query (from the last "?") is cut
 * first, then a known suffix after the last "." is removed. An unknown suffix stays in the resource.
 */
RestFormat RestParseDataFormat(std::string& resource, const std::string& path_rest);
/** ".bin, .hex, .json" */
std::string RestAvailableFormats();
/** Replies status with a text/plain body of message and "\r\n"; returns false. */
bool RestReplyError(HTTPRequest* req, int status, const std::string& message);
/** False after a 503 reply while RPC is still warming up. */
bool RestCheckWarmup(HTTPRequest* req);
/** The node context, or null after a 500 reply. */
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req);
/** The chainstate manager, or null after a 500 reply. */
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req);
/** The mempool, or null after a 404 reply. */
CTxMemPool* RestGetMempool(const std::any& context, HTTPRequest* req);
/** Exactly 64 hex digits of either case; nothing otherwise. */
std::optional<uint256> RestParseHash(std::string_view text);
/** One or more decimal digits, nothing else, at most 2^32 - 1. */
std::optional<uint32_t> RestParseUInt32(std::string_view text);

/** /rest/tx/<txid>.<bin|hex|json>: a pool transaction, or a confirmed one with -txindex. */
bool RestTx(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/block/<hash>.<bin|hex|json>: every transaction in full, with the outputs it spends. */
bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/block/notxdetails/<hash>.<bin|hex|json>: transaction ids only. */
bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& path_rest);

/** The largest number of headers /rest/headers and /rest/blockfilterheaders return at once. */
inline constexpr unsigned int RestMaxHeaders{2000};
/** A header count: decimal digits only (no sign), 1 to RestMaxHeaders. */
std::optional<size_t> RestParseHeaderCount(std::string_view text);
/** The spent-outputs record: CompactSize transaction count, 0x00 for the coinbase, then per further
 *  transaction a CompactSize count and each spent output (8-byte value, script). Null: genesis. */
std::vector<std::byte> RestSpentTxOutsBytes(const CBlockUndo* undo);
/** The same as JSON: [[], [{"value", "scriptPubKey"}, ...], ...]. */
UniValue RestSpentTxOutsJSON(const CBlockUndo* undo);

/** /rest/headers/<hash>.<ext>?count=<n> or /rest/headers/<n>/<hash>.<ext>: active-chain headers. */
bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/blockhashbyheight/<height>.<ext>: the active chain's block hash at that height. */
bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/spenttxouts/<hash>.<ext>: the outputs each transaction of the block spent, from undo data. */
bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/blockfilter/<type>/<hash>.<ext>: the block's serialized filter. */
bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/blockfilterheaders/<type>/<hash>.<ext>?count=<n> or /<type>/<n>/<hash>.<ext>. */
bool RestBlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& path_rest);

/** The most outpoints one /rest/getutxos request may ask for. */
inline constexpr size_t RestMaxUtxoOutpoints{15};

/** /rest/getutxos[/checkmempool]/<txid>-<n>/...<.bin|.hex|.json>, or a binary or hex body. */
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/chaininfo.json: the getblockchaininfo result. */
bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/deploymentinfo[/<hash>].json: the getdeploymentinfo result at the tip or at a block. */
bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/mempool/<info|info/with_fee_histogram|contents>.json */
bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/mempool/transactions/<info|contents>.json?sequence_start=<n> */
bool RestMempoolTransactions(const std::any& context, HTTPRequest* req, const std::string& path_rest);
/** /rest/fee/<mode>/<target>.json: a fee-rate estimate raised to the pool's floors. */
bool RestFee(const std::any& context, HTTPRequest* req, const std::string& path_rest);

#endif // TARNWICK_REST_H
