#include <zozo_io.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

/**
 * Opcode names that script assembly accepts: OP_RESERVED and OP_NOP..OP_CHECKMODERNPOLICY, each under
 * its full name and without the "OP_" prefix. Pushes and small numbers are written as numbers instead.
 */
const std::map<std::string, opcodetype, std::less<>>& OpcodeNames()
{
    static const std::map<std::string, opcodetype, std::less<>> names = [] {
        std::map<std::string, opcodetype, std::less<>> table;
        auto add = [&table](unsigned int value) {
            const auto op = static_cast<opcodetype>(value);
            const std::string name = GetOpName(op);
            if (name == "OP_UNKNOWN") return;
            table[name] = op;
            if (name.size() > 2 && name.starts_with("OP_")) table[name.substr(3)] = op;
        };
        add(OP_RESERVED);
        for (unsigned int value = OP_NOP; value <= OP_CHECKMODERNPOLICY; ++value) add(value);
        return table;
    }();
    return names;
}

const std::map<std::string, int, std::less<>>& SighashNameValues()
{
    static const std::map<std::string, int, std::less<>> names{
        {"DEFAULT", 0x00},
        {"ALL", 0x01},
        {"ALL|ANYONECANPAY", 0x81},
        {"NONE", 0x02},
        {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 0x03},
        {"SINGLE|ANYONECANPAY", 0x83},
        {"ALL|UNIFIED", 0x21},
        {"ALL|ANYONECANPAY|UNIFIED", 0xa1},
        {"NONE|UNIFIED", 0x22},
        {"NONE|ANYONECANPAY|UNIFIED", 0xa2},
        {"SINGLE|UNIFIED", 0x23},
        {"SINGLE|ANYONECANPAY|UNIFIED", 0xa3},
    };
    return names;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool IsDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/** A script that a real transaction could carry: every operation readable and within the size limit. */
bool IsPlausibleScript(const CScript& script)
{
    return script.HasValidOps() && script.size() <= MAX_SCRIPT_SIZE;
}

/** One reading of the whole byte string in the given form; none when it fails or leaves bytes over. */
std::optional<CMutableTransaction> TryReadTx(std::span<const uint8_t> bytes, const TxSerParams& params)
{
    try {
        SpanReader reader{bytes};
        ParamsStream stream{reader, params};
        CMutableTransaction tx;
        stream >> tx;
        if (!reader.empty()) return std::nullopt;
        return tx;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<int64_t> ParseDecimalInt64(std::string_view text)
{
    const std::string_view digits = (!text.empty() && text.front() == '-') ? text.substr(1) : text;
    if (!IsDigits(digits)) return std::nullopt;
    int64_t value{0};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

CScript ParseScriptAsm(std::string_view text)
{
    static constexpr int64_t LIMIT = 0xFFFFFFFF;
    CScript result;
    size_t pos = 0;
    while (pos < text.size()) {
        if (IsSeparator(text[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        const std::string_view word = text.substr(pos, end - pos);
        pos = end;

        if (IsDigits(word) || (word.size() >= 2 && word.front() == '-' && IsDigits(word.substr(1)))) {
            const std::optional<int64_t> n = ParseDecimalInt64(word);
            if (!n || *n > LIMIT || *n < -LIMIT) {
                throw std::runtime_error("script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF");
            }
            if (*n == 0) {
                result << OP_0;
            } else if (*n == -1 || (*n >= 1 && *n <= 16)) {
                result << static_cast<opcodetype>(*n + (OP_1 - 1));
            } else {
                result << CScriptNum::Encode(*n);
            }
        } else if (word.size() > 2 && word.starts_with("0x") && IsHexString(word.substr(2))) {
            const std::vector<uint8_t> raw = ParseHex(word.substr(2));
            result.insert(result.end(), raw.begin(), raw.end());
        } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
            const std::string_view data = word.substr(1, word.size() - 2);
            result << std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
        } else {
            const auto& names = OpcodeNames();
            const auto it = names.find(word);
            if (it == names.end()) throw std::runtime_error("script parse error: unknown opcode");
            result << it->second;
        }
    }
    return result;
}

util::Result<int> ParseSighashName(const std::string& name)
{
    const auto& names = SighashNameValues();
    const auto it = names.find(name);
    if (it == names.end()) return util::Error{Untranslated(strprintf("'%s' is not a valid sighash parameter.", name))};
    return it->second;
}

bool HasPlausibleScripts(const CMutableTransaction& tx)
{
    // A coinbase's input script is free-form data.
    const bool coinbase = tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
    if (!coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!IsPlausibleScript(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!IsPlausibleScript(out.scriptPubKey)) return false;
    }
    return true;
}

bool DeserializeTxHeuristic(CMutableTransaction& tx, std::span<const uint8_t> bytes, bool try_legacy, bool try_extended)
{
    // A legacy transaction without inputs starts like the witness marker, and some byte strings read
    // both ways; plausible scripts decide, and the witness reading wins ties.
    std::optional<CMutableTransaction> extended;
    if (try_extended) {
        extended = TryReadTx(bytes, TX_WITH_WITNESS);
        if (extended && HasPlausibleScripts(*extended)) {
            tx = std::move(*extended);
            return true;
        }
    }
    std::optional<CMutableTransaction> legacy;
    if (try_legacy) {
        legacy = TryReadTx(bytes, TX_NO_WITNESS);
        if (legacy && HasPlausibleScripts(*legacy)) {
            tx = std::move(*legacy);
            return true;
        }
    }
    if (extended) {
        tx = std::move(*extended);
        return true;
    }
    if (legacy) {
        tx = std::move(*legacy);
        return true;
    }
    return false;
}

bool DecodeTxHex(CMutableTransaction& tx, std::string_view hex, bool try_legacy, bool try_extended)
{
    if (!IsHexString(hex)) return false;
    const std::vector<uint8_t> bytes = ParseHex(hex);
    return DeserializeTxHeuristic(tx, bytes, try_legacy, try_extended);
}

bool DecodeBlockHeaderHex(CBlockHeader& header, std::string_view hex)
{
    if (!IsHexString(hex)) return false;
    DataStream stream{std::span<const uint8_t>{ParseHex(hex)}};
    try {
        UnserializeBlockHeader(stream, header);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool DecodeBlockHex(CBlock& block, std::string_view hex)
{
    if (!IsHexString(hex)) return false;
    DataStream stream{std::span<const uint8_t>{ParseHex(hex)}};
    try {
        ParamsStream params_stream{stream, TX_WITH_WITNESS};
        UnserializeBlock(params_stream, block);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
