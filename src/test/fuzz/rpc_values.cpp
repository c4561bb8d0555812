// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The shared parsers of RPC arguments: every JSON value a caller can send gets a value within the
// helper's limits or a JSON-RPC error, never a crash.

#include <test/fuzz/fuzz.h>

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace {

/** Runs one helper; its refusals (error objects, JSON kind and range errors) are expected. */
void RpcValuesTry(const std::function<void()>& f)
{
    try {
        f();
    } catch (const UniValue& error) {
        FUZZ_ASSERT(error["code"].isNum() && error["message"].isStr());
    } catch (const std::runtime_error&) {
    }
}

void RpcValuesCheck(const UniValue& value)
{
    RpcValuesTry([&] {
        const CAmount amount{AmountFromJson(value)};
        FUZZ_ASSERT(amount >= 0 && amount <= MAX_MONEY);
    });
    RpcValuesTry([&] { FUZZ_ASSERT(ParseFeeRateArg(value).GetFeePerK() < COIN); });
    RpcValuesTry([&] { (void)ParseHashValue(value, "hash"); });
    RpcValuesTry([&] { FUZZ_ASSERT(!ParseHexValue(value, "hex").empty()); });
    RpcValuesTry([&] {
        const unsigned int target{ParseConfTarget(value, 1008)};
        FUZZ_ASSERT(target >= 1 && target <= 1008);
    });
    RpcValuesTry([&] {
        const auto [begin, end] = ParseRangeArg(value);
        FUZZ_ASSERT(0 <= begin && begin <= end && end < (int64_t{1} << 31) && end - begin < 1'000'000);
    });
    RpcValuesTry([&] { (void)ParseVerbosityArg(value, 1, true); });
    RpcValuesTry([&] { (void)ParseSighashArg(value); });
    RpcValuesTry([&] {
        for (const CTransactionRef& tx : ParseTxHexArray(value)) FUZZ_ASSERT(tx != nullptr);
    });
    if (value.isStr()) RpcValuesTry([&] { FUZZ_ASSERT(ParseHexPubKey(value.get_str()).IsFullyValid()); });
    if (value.isObject()) {
        const std::map<std::string, UniValueType> expected{{"desc", UniValue::VSTR}, {"range", UniValueType{}}};
        for (const bool strict : {false, true}) {
            RpcValuesTry([&] { CheckJsonObjectTypes(value, expected, /*allow_null=*/true, strict); });
        }
        RpcValuesTry([&] { (void)ParseHashField(value, "txid"); });
        RpcValuesTry([&] { (void)ParseHexField(value, "hex"); });
    }
}

} // namespace

TW_FUZZ_TARGET(rpc_values)
{
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    UniValue value;
    if (!value.read(text)) return;
    RpcValuesCheck(value);
    // The elements and members too, as commands read them from their params.
    if (value.isArray() || value.isObject()) {
        for (const UniValue& inner : value.get_values()) RpcValuesCheck(inner);
    }
}
