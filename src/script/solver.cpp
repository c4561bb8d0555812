#include <script/solver.h>

#include <pubkey.h>
#include <script/modernsig.h>
#include <util/check.h>

#include <algorithm>

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

constexpr int MAX_BARE_MULTISIG_KEYS = 20;
constexpr int MAX_MULTI_A_KEYS = 999;

/** The length a public key must have given its first byte (0 when no length fits). */
unsigned int KeyLength(unsigned char first)
{
    if (first == 0x02 || first == 0x03) return 33;
    if (first == 0x04 || first == 0x06 || first == 0x07) return 65;
    return 0;
}

std::vector<unsigned char> Byte(uint32_t value) { return {static_cast<unsigned char>(value)}; }

bool MatchPayToPubKey(const CScript& script, std::vector<unsigned char>& key)
{
    const size_t size = script.size();
    if (size != 35 && size != 67) return false;
    const size_t key_len = size - 2;
    if (script[0] != key_len || script[size - 1] != OP_CHECKSIG) return false;
    if (KeyLength(script[1]) != key_len) return false;
    key.assign(script.begin() + 1, script.begin() + 1 + key_len);
    return true;
}

bool MatchPayToPubKeyHash(const CScript& script, std::vector<unsigned char>& hash)
{
    if (script.size() != 25 || script[0] != OP_DUP || script[1] != OP_HASH160 || script[2] != 20 ||
        script[23] != OP_EQUALVERIFY || script[24] != OP_CHECKSIG) {
        return false;
    }
    hash.assign(script.begin() + 3, script.begin() + 23);
    return true;
}

bool MatchMultisig(const CScript& script, Solutions& solutions)
{
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;
    auto pc = script.begin();
    const auto end = script.end();
    opcodetype opcode;
    std::vector<unsigned char> data;

    if (!ReadScriptOp(pc, end, opcode, &data)) return false;
    const std::optional<int> m = DecodeCountOp(opcode, data, 1, MAX_BARE_MULTISIG_KEYS);
    if (!m) return false;

    Solutions keys;
    bool read_ok;
    while ((read_ok = ReadScriptOp(pc, end, opcode, &data)) && opcode <= OP_PUSHDATA4 && !data.empty() &&
           KeyLength(data[0]) == data.size()) {
        keys.push_back(data);
    }
    if (!read_ok) return false;
    const std::optional<int> n = DecodeCountOp(opcode, data, *m, MAX_BARE_MULTISIG_KEYS);
    if (!n || static_cast<size_t>(*n) != keys.size()) return false;
    if (end - pc != 1) return false; // only the final OP_CHECKMULTISIG may follow

    solutions.push_back(Byte(*m));
    solutions.insert(solutions.end(), keys.begin(), keys.end());
    solutions.push_back(Byte(*n));
    return true;
}

} // namespace

std::string GetTxnOutputType(TxoutType type)
{
    switch (type) {
    case TxoutType::NONSTANDARD: return "nonstandard";
    case TxoutType::ANCHOR: return "anchor";
    case TxoutType::PUBKEY: return "pubkey";
    case TxoutType::PUBKEYHASH: return "pubkeyhash";
    case TxoutType::SCRIPTHASH: return "scripthash";
    case TxoutType::MULTISIG: return "multisig";
    case TxoutType::NULLDATA: return "nulldata";
    case TxoutType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case TxoutType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case TxoutType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case TxoutType::WITNESS_UNKNOWN: return "witness_unknown";
    case TxoutType::CHECKMODERNSIG: return "checkmodernsig";
    case TxoutType::CHECKMODERNPOLICY: return "checkmodernpolicy";
    }
    Assert(false);
    return {};
}

std::optional<int> DecodeCountOp(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max)
{
    int value;
    if (opcode >= OP_1 && opcode <= OP_16) {
        value = CScript::DecodeOP_N(opcode);
    } else if (opcode >= 0x01 && opcode <= OP_PUSHDATA4) {
        if (!CheckMinimalPush(data, opcode)) return std::nullopt;
        try {
            value = CScriptNum(data, /*require_minimal=*/true).GetInt32();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

TxoutType ClassifyOutputScript(const CScript& script, Solutions& solutions)
{
    solutions.clear();

    if (const auto single = MatchModernSigScript(script); single && single->kind != nullptr) {
        solutions.emplace_back(single->key_hash.begin(), single->key_hash.end());
        solutions.push_back(Byte(single->version));
        solutions.push_back(Byte(single->type));
        return TxoutType::CHECKMODERNSIG;
    }
    if (const auto policy = MatchModernPolicyScript(script); policy && policy->kind != nullptr) {
        solutions.push_back(Byte(policy->m));
        for (const uint256& hash : policy->key_hashes) solutions.emplace_back(hash.begin(), hash.end());
        solutions.push_back(Byte(policy->n));
        solutions.push_back(Byte(policy->version));
        solutions.push_back(Byte(policy->type));
        return TxoutType::CHECKMODERNPOLICY;
    }

    if (script.IsPayToScriptHash()) {
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return TxoutType::SCRIPTHASH;
    }

    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) {
        if (version == 0 && program.size() == 20) {
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_V0_KEYHASH;
        }
        if (version == 0 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_V0_SCRIPTHASH;
        }
        if (version == 1 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_V1_TAPROOT;
        }
        if (script.IsPayToAnchor()) return TxoutType::ANCHOR;
        if (version != 0) {
            solutions.push_back(Byte(static_cast<uint32_t>(version)));
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_UNKNOWN;
        }
        return TxoutType::NONSTANDARD;
    }

    if (!script.empty() && script[0] == OP_RETURN && script.IsPushOnlyFrom(script.begin() + 1)) {
        return TxoutType::NULLDATA;
    }

    std::vector<unsigned char> data;
    if (MatchPayToPubKey(script, data)) {
        solutions.push_back(std::move(data));
        return TxoutType::PUBKEY;
    }
    if (MatchPayToPubKeyHash(script, data)) {
        solutions.push_back(std::move(data));
        return TxoutType::PUBKEYHASH;
    }
    if (MatchMultisig(script, solutions)) return TxoutType::MULTISIG;

    solutions.clear();
    return TxoutType::NONSTANDARD;
}

CScript ScriptForRawPubKey(const CPubKey& pubkey)
{
    CScript script;
    script << std::span<const unsigned char>{pubkey.begin(), pubkey.end()} << OP_CHECKSIG;
    return script;
}

CScript BuildMultisigScript(int required, const std::vector<CPubKey>& keys, bool sorted)
{
    std::vector<std::vector<unsigned char>> key_bytes;
    key_bytes.reserve(keys.size());
    for (const CPubKey& key : keys) key_bytes.emplace_back(key.begin(), key.end());
    if (sorted) std::sort(key_bytes.begin(), key_bytes.end());

    CScript script;
    script.PushInteger(required);
    for (const auto& bytes : key_bytes) {
        script.AppendPushData(bytes.size());
        script.insert(script.end(), bytes.begin(), bytes.end());
    }
    script.PushInteger(static_cast<int64_t>(keys.size()));
    script << OP_CHECKMULTISIG;
    return script;
}

std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchMultiA(const CScript& script)
{
    constexpr size_t KEY_STEP = 34; // 0x20, 32 key bytes, CHECKSIG or CHECKSIGADD
    if (script.empty() || script[0] != 0x20 || script.back() != OP_NUMEQUAL) return std::nullopt;

    std::vector<std::span<const unsigned char>> keys;
    auto pc = script.begin();
    const auto end = script.end();
    while (static_cast<size_t>(end - pc) >= KEY_STEP) {
        if (*pc != 0x20) return std::nullopt;
        const opcodetype expected = keys.empty() ? OP_CHECKSIG : OP_CHECKSIGADD;
        if (*(pc + 33) != expected) return std::nullopt;
        keys.emplace_back(&*(pc + 1), size_t{32});
        pc += KEY_STEP;
    }
    if (keys.empty() || keys.size() > MAX_MULTI_A_KEYS) return std::nullopt;

    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!ReadScriptOp(pc, end, opcode, &data)) return std::nullopt;
    if (end - pc != 1 || *pc != OP_NUMEQUAL) return std::nullopt;
    const std::optional<int> k = DecodeCountOp(opcode, data, 1, static_cast<int>(keys.size()));
    if (!k) return std::nullopt;
    return std::make_pair(*k, std::move(keys));
}
