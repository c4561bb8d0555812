// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Texts users and callers hand to the node: JSON, configuration, addresses and encodings, codex32
// seeds and signed messages.

#include <test/fuzz/fuzz.h>

#include <base58.h>
#include <bech32.h>
#include <codex32.h>
#include <common/args.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
/** Whether every string and key in the value is UTF-8. */
bool AllTextUtf8(const UniValue& value)
{
    // Strings are checked here; numbers, booleans and null match none of the branches and pass as
    // true.
    if (value.isStr()) return IsValidUtf8(value.get_str());
    if (value.isObject()) {
        for (const auto& key : value.get_keys()) {
            if (!IsValidUtf8(key)) return false;
        }
    }
    // An object reaches this loop after its keys have passed, so both halves of each pair are
    // checked. The call recurses once per nesting level.
    if (value.isObject() || value.isArray()) {
        for (const UniValue& member : value.get_values()) {
            if (!AllTextUtf8(member)) return false;
        }
    }
    return true;
}
} // namespace

// Reads the same text three ways: accepting raw bytes, under a memory limit, and with the
// defaults. The default read is the reference the other two are compared with.
TW_FUZZ_TARGET(univalue)
{
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    // Raw bytes that are no UTF-8 are read only when asked for; the writer writes UTF-8 whatever it holds.
    UniValue lenient;
    const bool read_lenient{lenient.read(text, UniValue::ReadOptions{.accept_raw_bytes = true}) == UniValue::ReadResult::OK};
    if (read_lenient) {
        const std::string written{lenient.write()};
        FUZZ_ASSERT(IsValidUtf8(written));
        UniValue strict;
        FUZZ_ASSERT(strict.read(written));
        FUZZ_ASSERT(strict.write() == written);
    }
    // A limit changes only whether the text is read, never what is read.
    const size_t limit{buffer.empty() ? 0 : size_t{buffer[0]} * 16};
    UniValue limited;
    // The limit comes from the text's own first byte, so it runs from 0 to 4080 in steps of 16: a
    // text opening with '{' (123) gets 1968, one opening with '[' (91) gets 1456.
    const UniValue::ReadResult limited_result{limited.read(text, UniValue::ReadOptions{.max_memory = limit})};

    UniValue value;
    if (!value.read(text)) {
        // Any failure will do here, as the limit may be hit before the syntax error is.
        FUZZ_ASSERT(limited_result != UniValue::ReadResult::OK);
        return;
    }
    // Accepting raw bytes may only widen what is read: a text the default read takes must give the
    // same value there.
    FUZZ_ASSERT(read_lenient && lenient.write() == value.write());
    FUZZ_ASSERT(AllTextUtf8(value));
    // The text is known to parse by now, so a refusal under the limit must not be blamed on its
    // syntax.
    FUZZ_ASSERT(limited_result != UniValue::ReadResult::SYNTAX_ERROR);
    if (limited_result == UniValue::ReadResult::OK) FUZZ_ASSERT(limited.write() == value.write());
    // What is read and written reads back equal, in both the compact and the indented form.
    for (const unsigned indent : {0u, 2u}) {
        const std::string written = value.write(indent);
        UniValue again;
        FUZZ_ASSERT(again.read(written));
        // Both rounds compare compact output, so the indented form's whitespace plays no part.
        FUZZ_ASSERT(again.write() == value.write());
    }
    // A valid JSON number need not fit int64_t, 1.5 for one, so a std::runtime_error is an
    // accepted outcome. Any other exception type escapes and ends the run.
    try {
        if (value.isNum()) {
            (void)value.getInt<int64_t>();
        } else if (value.isObject()) {
            for (const auto& key : value.get_keys()) (void)value.find_value(key);
        }
    } catch (const std::runtime_error&) {
    }
}

// The input is consumed in order: a count byte, that many command-line words, and the remainder as
// the configuration file. Both sources fill the same ArgsManager, which is then queried.
TW_FUZZ_TARGET(config)
{
    FuzzInput input{buffer};
    ArgsManager args;
    for (const char* name : {"-datadir", "-conf", "-chain", "-regtest", "-testnet", "-signet", "-dbcache", "-rpcuser",
                             "-rpcpassword", "-connect", "-debug", "-includeconf", "-prune"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    args.AddArg("-listen", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC, OptionsCategory::GENERAL);
    args.AddArg("-port", "", ArgsManager::VALUE_REQUIRED | ArgsManager::NEGATION_FORBIDDEN, OptionsCategory::GENERAL);

    // The first word stands for the program name, as in a real argv.
    std::vector<std::string> words{"tarnwickd"};
    // The count is 0 to 11: a byte of 200 gives 200 % 12 = 8 words.
    for (int n = input.Integral<uint8_t>() % 12; n > 0; --n) words.push_back(input.String(200));
    std::vector<const char*> argv;
    // The pointers refer into the strings of words, so they are taken once it has stopped growing;
    // a later push_back could leave them dangling.
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    (void)args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);

    std::istringstream stream{input.RestString()};
    error.clear();
    // The program name counts too: two fuzzed words make a size of 3 and set the flag, three make
    // 4 and clear it.
    const bool ignore_invalid = words.size() % 2;
    (void)args.ReadConfigStream(stream, "fuzz.conf", error, ignore_invalid);
    // The queries run even when parsing failed, over whatever was stored by then. One throw skips
    // the remaining queries for this input.
    try {
        (void)args.ChainArgument();
        for (const char* name : {"-datadir", "-chain", "-dbcache", "-listen", "-port", "-prune", "-debug"}) {
            (void)args.GetString(name, "");
            (void)args.GetStrings(name);
            (void)args.GetBoolOpt(name);
            (void)args.GetIntOpt(name);
            (void)args.GetFixedPoint(name, 8);
            (void)args.IsNegated(name);
        }
    } catch (const std::runtime_error&) {
    }
}

TW_FUZZ_TARGET(address)
{
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    std::vector<unsigned char> out;
    // The same limit of 1000 applies to both reads, so bytes that fitted once must fit again.
    if (DecodeBase58(text, out, 1000)) {
        // Leading and trailing whitespace is allowed on reading and never written.
        const std::string again = EncodeBase58(out);
        std::vector<unsigned char> back;
        FUZZ_ASSERT(DecodeBase58(again, back, 1000) && back == out);
    }
    if (DecodeBase58WithChecksum(text, out, 1000)) {
        std::vector<unsigned char> back;
        FUZZ_ASSERT(DecodeBase58WithChecksum(EncodeBase58WithChecksum(out), back, 1000) && back == out);
    }
    const auto decoded = bech32::Decode(text, 1023);
    (void)decoded;
    (void)bech32::FindErrors(text, 1023);
    std::string error;
    std::vector<int> locations;
    const CTxDestination dest = DecodeAddressWithError(text, error, &locations);
    // Destinations are compared rather than texts, because one destination can be spelled in
    // several ways: bech32 is valid in all upper or all lower case.
    if (IsValidDestination(dest)) {
        FUZZ_ASSERT(error.empty());
        // An address decodes to a destination that encodes to an address of the same destination.
        FUZZ_ASSERT(DecodeAddress(EncodeAddress(dest)) == dest);
    }
}

// The first value drawn picks the path: parse one string and round-trip it, or combine several
// shares into a derived one.
TW_FUZZ_TARGET(codex32)
{
    FuzzInput input{buffer};
    const bool combine = input.Bool();
    if (!combine) {
        const codex32::Result result{input.RestString()};
        if (!result.IsValid()) {
            (void)codex32::ErrorString(result.error());
            return;
        }
        // A valid string re-encodes to one that parses equal.
        FUZZ_ASSERT(codex32::Result{result.Encode()} == result);
        (void)result.GetPayload();
        return;
    }
    std::vector<codex32::Result> shares;
    // Up to five strings are tried and those that don't parse are dropped, so the list may end up
    // shorter than the count, or empty.
    for (int n = input.Integral<uint8_t>() % 6; n > 0; --n) {
        codex32::Result share{input.String(200)};
        if (share.IsValid()) shares.push_back(std::move(share));
    }
    // The index can be any byte value, including ones outside the codex32 alphabet.
    const char index = static_cast<char>(input.Integral<uint8_t>());
    if (shares.empty()) return;
    // The shares were parsed separately and need not belong together, so an invalid result is as
    // acceptable as a valid one.
    const codex32::Result derived{shares, index};
    if (!derived.IsValid()) (void)codex32::ErrorString(derived.error());
}

TW_FUZZ_TARGET(message_verify)
{
    FuzzInput input{buffer};
    const std::string address = input.String(120);
    const std::string signature = input.String(20000);
    const std::string message = input.RestString();
    (void)VerifySignedMessage(address, signature, message);
    // The proof check is also called directly, which needs a valid destination and a signature
    // that decodes as Base64.
    const CTxDestination dest = DecodeAddress(address);
    if (IsValidDestination(dest)) {
        const auto proof = DecodeBase64(signature);
        if (proof) (void)VerifyMessageProof(dest, *proof, message, MessageVerifyResult::MALFORMED_SIGNATURE);
    }
}
