#include <zozo_io.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <undo.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <limits>
#include <string>
#include <vector>

const std::map<unsigned char, std::string> g_sighash_names{
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x21, "ALL|UNIFIED"},
    {0x22, "NONE|UNIFIED"},
    {0x23, "SINGLE|UNIFIED"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
    {0xa1, "ALL|ANYONECANPAY|UNIFIED"},
    {0xa2, "NONE|ANYONECANPAY|UNIFIED"},
    {0xa3, "SINGLE|ANYONECANPAY|UNIFIED"},
};

namespace {

/** A script that can be spent: not marked with a leading OP_RETURN and within the size limit. */
bool IsSpendableScript(const CScript& script)
{
    return !(script.size() > 0 && script[0] == OP_RETURN) && script.size() <= MAX_SCRIPT_SIZE;
}

std::string HexOf(CScriptBase::const_iterator begin, CScriptBase::const_iterator end)
{
    return HexStr(std::span<const uint8_t>{&*begin, static_cast<size_t>(end - begin)});
}

} // namespace

UniValue FeeRateToUniValue(const CFeeRate& rate)
{
    // Thousandths of a smallest unit per virtual byte are the per-kvB amount itself.
    return UniValue(UniValue::VNUM, FormatMillisAsSeconds(rate.GetFeePerK()));
}

std::string SighashToName(unsigned char hash_type)
{
    const auto it = g_sighash_names.find(hash_type);
    return it == g_sighash_names.end() ? std::string{} : it->second;
}

std::string ScriptToAsmText(const CScript& script, bool decode_sighash)
{
    // Only a spendable script can hold signatures; in data carriers the bytes are shown as they are.
    const bool show_sighash = decode_sighash && IsSpendableScript(script);
    std::string text;
    opcodetype opcode;
    std::vector<unsigned char> data;
    auto pc = script.begin();
    while (pc < script.end()) {
        if (!text.empty()) text += " ";
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) {
            text += "[error]";
            return text;
        }
        if (opcode > OP_PUSHDATA4) {
            text += GetOpName(opcode);
            continue;
        }
        if (data.size() <= 4) {
            text += strprintf("%d", CScriptNum(data, /*require_minimal=*/false).GetInt32());
            continue;
        }
        if (show_sighash && CheckEcdsaSigEncoding(data, SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_HARDFORK, nullptr)) {
            const std::string name = SighashToName(data.back());
            if (!name.empty()) {
                text += HexStr(std::span<const uint8_t>{data.data(), data.size() - 1}) + "[" + name + "]";
                continue;
            }
        }
        text += HexStr(data);
    }
    return text;
}

std::string ScriptToParsableAsm(const CScript& script)
{
    std::string text;
    opcodetype opcode;
    std::vector<unsigned char> data;
    auto pc = script.begin();
    while (pc != script.end()) {
        const auto op_begin = pc;
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) {
            // The unreadable rest goes out as raw bytes, which the reader copies back unchanged.
            text += "0x" + HexOf(op_begin, script.end()) + " ";
            break;
        }
        if (opcode == OP_0) {
            text += "0 ";
            continue;
        }
        if (opcode == OP_1NEGATE || (opcode >= OP_1 && opcode <= OP_16)) {
            text += strprintf("%i ", static_cast<int>(opcode) - static_cast<int>(OP_RESERVED));
            continue;
        }
        if (opcode >= OP_NOP && opcode <= OP_NOP10) {
            const std::string name = GetOpName(opcode);
            if (name.starts_with("OP_")) {
                text += name.substr(3) + " ";
                continue;
            }
        }
        if (!data.empty()) {
            const auto data_begin = pc - data.size();
            text += "0x" + HexOf(op_begin, data_begin) + " 0x" + HexOf(data_begin, pc) + " ";
        } else {
            text += "0x" + HexOf(op_begin, pc) + " ";
        }
    }
    if (!text.empty()) text.pop_back();
    return text;
}

std::string EncodeTxHex(const CTransaction& tx)
{
    DataStream stream;
    stream << TX_WITH_WITNESS(tx);
    return HexStr(std::span<const uint8_t>{UCharCast(stream.data()), stream.size()});
}

void ScriptToJsonObject(const CScript& script, UniValue& result, bool with_hex, bool with_address, const SigningProvider* signing_provider)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = ClassifyOutputScript(script, solutions);

    result.pushKV("asm", ScriptToAsmText(script));
    if (with_address) {
        const SigningProvider& provider = signing_provider ? *signing_provider : EmptySigningProvider;
        result.pushKV("desc", InferDescriptorForScript(script, provider)->ToString());
    }
    if (with_hex) result.pushKV("hex", HexStr(std::span<const uint8_t>{script.data(), script.size()}));

    CTxDestination dest;
    // A bare key has a destination but no address.
    if (with_address && ExtractDestination(script, dest) && type != TxoutType::PUBKEY) {
        result.pushKV("address", EncodeAddress(dest));
    }
    result.pushKV("type", GetTxnOutputType(type));
}

void TxToUniv(const CTransaction& tx, const uint256& block_id, UniValue& result, bool with_hex, const CTxUndo* undo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);

    result.pushKV("txid", tx.GetHash().GetHex());
    result.pushKV("hash", tx.GetWitnessHash().GetHex());
    result.pushKV("version", tx.version);
    result.pushKV("size", tx.GetTotalSize());
    const int64_t weight = GetTransactionWeight(tx);
    // Rounded up; written without the sum so that no weight can overflow it.
    result.pushKV("vsize", weight / WITNESS_SCALE_FACTOR + (weight % WITNESS_SCALE_FACTOR != 0 ? 1 : 0));
    result.pushKV("weight", weight);
    result.pushKV("locktime", tx.nLockTime);

    const bool have_undo = undo != nullptr;
    // Wide sums: undo data that does not belong to the transaction must fail the fee check, not overflow.
    __int128 amt_total_in = 0;
    __int128 amt_total_out = 0;

    UniValue vin{UniValue::VARR};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        UniValue in{UniValue::VOBJ};
        if (tx.IsCoinBase()) {
            in.pushKV("coinbase", HexStr(std::span<const uint8_t>{txin.scriptSig.data(), txin.scriptSig.size()}));
        } else {
            in.pushKV("txid", txin.prevout.hash.GetHex());
            in.pushKV("vout", txin.prevout.n);
            UniValue script_sig{UniValue::VOBJ};
            script_sig.pushKV("asm", ScriptToAsmText(txin.scriptSig, /*decode_sighash=*/true));
            script_sig.pushKV("hex", HexStr(std::span<const uint8_t>{txin.scriptSig.data(), txin.scriptSig.size()}));
            in.pushKV("scriptSig", std::move(script_sig));
        }
        if (!txin.scriptWitness.IsNull()) {
            UniValue witness{UniValue::VARR};
            for (const auto& item : txin.scriptWitness.stack) witness.push_back(HexStr(item));
            in.pushKV("txinwitness", std::move(witness));
        }
        if (have_undo) {
            // The caller passes one spent coin per input.
            const Coin& prev_coin = undo->vprevout.at(i);
            const CTxOut& prev_txout = prev_coin.out;
            amt_total_in += prev_txout.nValue;
            if (verbosity == TxVerbosity::SHOW_PREVOUTS) {
                UniValue o_script_pub_key{UniValue::VOBJ};
                ScriptToJsonObject(prev_txout.scriptPubKey, o_script_pub_key, /*with_hex=*/true, /*with_address=*/true);
                UniValue p{UniValue::VOBJ};
                p.pushKV("generated", static_cast<bool>(prev_coin.fCoinBase));
                p.pushKV("height", static_cast<uint64_t>(prev_coin.nHeight));
                p.pushKV("value", AmountToJson(prev_txout.nValue));
                p.pushKV("scriptPubKey", std::move(o_script_pub_key));
                in.pushKV("prevout", std::move(p));
            }
        }
        in.pushKV("sequence", txin.nSequence);
        vin.push_back(std::move(in));
    }
    result.pushKV("vin", std::move(vin));

    UniValue vout{UniValue::VARR};
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        UniValue out{UniValue::VOBJ};
        out.pushKV("value", AmountToJson(txout.nValue));
        out.pushKV("n", static_cast<uint64_t>(i));
        UniValue o{UniValue::VOBJ};
        ScriptToJsonObject(txout.scriptPubKey, o, /*with_hex=*/true, /*with_address=*/true);
        out.pushKV("scriptPubKey", std::move(o));
        vout.push_back(std::move(out));
        if (have_undo) amt_total_out += txout.nValue;
    }
    result.pushKV("vout", std::move(vout));

    if (have_undo) {
        const __int128 wide_fee = amt_total_in - amt_total_out;
        const CAmount fee = (wide_fee >= 0 && wide_fee <= MAX_MONEY) ? static_cast<CAmount>(wide_fee) : -1;
        CHECK_NONFATAL(MoneyRange(fee));
        result.pushKV("fee", AmountToJson(fee));
    }
    if (!block_id.IsNull()) result.pushKV("blockhash", block_id.GetHex());
    if (with_hex) result.pushKV("hex", EncodeTxHex(tx));
}
