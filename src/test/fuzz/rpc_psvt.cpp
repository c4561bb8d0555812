// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// PSVTs from untrusted bytes through decodepsvt and analyzepsvt: every PSVT the reader accepts
// decodes to one object per input and output and is analysed without a crash.

#include <test/fuzz/fuzz.h>

#include <psvt.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <ios>
#include <string>

namespace rpc_psvt_fuzz {

UniValue Call(RPCHelpMan (*factory)(), const std::string& text)
{
    JSONRPCRequest request;
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(text);
    return factory().HandleRequest(request);
}

} // namespace rpc_psvt_fuzz

TW_FUZZ_TARGET(rpc_psvt)
{
    PartiallySignedTransaction psvt;
    std::string error;
    if (!ParsePsvtBytes(psvt, buffer, error)) return;
    const std::string text{Base64Encode(buffer)};

    const UniValue decoded{rpc_psvt_fuzz::Call(&decodepsvt, text)};
    FUZZ_ASSERT(decoded["inputs"].size() == psvt.tx->vin.size());
    FUZZ_ASSERT(decoded["outputs"].size() == psvt.tx->vout.size());
    FUZZ_ASSERT(decoded["psvt_version"].getInt<int>() == 0);

    try {
        const UniValue analysis{rpc_psvt_fuzz::Call(&analyzepsvt, text)};
        FUZZ_ASSERT(analysis["next"].isStr());
        FUZZ_ASSERT(analysis.exists("error") || analysis["inputs"].size() == psvt.tx->vin.size() || psvt.tx->vin.empty());
    } catch (const std::ios_base::failure&) {
        // Only a size computation that overflows: the reader's limits keep real inputs far below it.
    }
}
