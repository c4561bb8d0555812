// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/miniscript.h>

#include <script/parsing.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <algorithm>
#include <string_view>

namespace miniscript {
namespace internal {

namespace {

/** Whether one satisfaction path may need a time-based and a height-based lock of the same kind. */
bool Mix(Type a, Type b)
{
    // A transaction has one nLockTime and an input one nSequence, each holding a time or a height,
    // so g with h, or i with j, cannot both be met. g with j is no conflict, as they read
    // different fields.
    return (a << "g"_mst && b << "h"_mst) || (a << "h"_mst && b << "g"_mst) || (a << "i"_mst && b << "j"_mst) ||
           (a << "j"_mst && b << "i"_mst);
}

/** The structural invariants of a node; a violation is a programming error, never bad input. */
void CheckStructure(Fragment fragment, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::SHA256:
    case Fragment::HASH256:
        CHECK_NONFATAL(data_size == 32);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        CHECK_NONFATAL(data_size == 20);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::OLDER:
    case Fragment::AFTER:
        CHECK_NONFATAL(data_size == 0);
        // The upper bound keeps k within a 4-byte script number: 0x7fffffff takes 4 bytes, while
        // 0x80000000 would need a fifth for the sign.
        CHECK_NONFATAL(k >= 1 && k < 0x80000000UL);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::MULTI:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k >= 1 && k <= n_keys);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
        return;
    case Fragment::MULTI_A:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k >= 1 && k <= n_keys);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        CHECK_NONFATAL(IsTapscript(ms_ctx));
        return;
    case Fragment::THRESH:
        CHECK_NONFATAL(data_size == 0);
        // Together the bounds force at least one child, and ThreshType relies on k <= n_subs so
        // that its unsigned n - k does not wrap.
        CHECK_NONFATAL(k >= 1 && k <= n_subs);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::AND_V:
    case Fragment::AND_B:
    case Fragment::OR_B:
    case Fragment::OR_C:
    case Fragment::OR_D:
    case Fragment::OR_I:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 2);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::ANDOR:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 3);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::WRAP_A:
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_D:
    case Fragment::WRAP_V:
    case Fragment::WRAP_J:
    case Fragment::WRAP_N:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 1);
        CHECK_NONFATAL(n_keys == 0);
        return;
    case Fragment::PK_K:
    case Fragment::PK_H:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys == 1);
        return;
    case Fragment::JUST_0:
    case Fragment::JUST_1:
        CHECK_NONFATAL(data_size == 0);
        CHECK_NONFATAL(k == 0);
        CHECK_NONFATAL(n_subs == 0);
        CHECK_NONFATAL(n_keys == 0);
        return;
    }
    Assert(false);
}

// Gathers the type in one pass. A single child of the wrong basic type, or lacking d or u, empties
// the result: OP_ADD can only count children that leave exactly 0 or 1.
Type ThreshType(const std::vector<Type>& sub_types, uint32_t k)
{
    const size_t n = sub_types.size();
    bool all_e = true;
    bool all_m = true;
    uint32_t args = 0;
    uint32_t num_s = 0;
    Type acc = "k"_mst;
    for (size_t i = 0; i < n; ++i) {
        const Type t = sub_types[i];
        // The first child runs as a plain B; each later one starts with an earlier result on top
        // of the stack, so it must be a W.
        const Type needed = i == 0 ? "Bdu"_mst : "Wdu"_mst;
        if (!(t << needed)) return ""_mst;
        if (!(t << "e"_mst)) all_e = false;
        if (!(t << "m"_mst)) all_m = false;
        if (t << "s"_mst) num_s += 1;
        // Here 2 stands for anything beyond z or o, as only the totals 0 and 1 matter: one o child
        // among z children gives o, two o children give neither.
        args += (t << "z"_mst) ? 0 : (t << "o"_mst) ? 1 : 2;
        // Once lost, k stays lost, because acc must already hold it. With a threshold of 1 only
        // one child needs satisfying, so differing locks in two children do not meet and Mix is
        // skipped.
        acc = ((acc | t) & "ghij"_mst) | "k"_mst.If(acc << "k"_mst && t << "k"_mst && (k <= 1 || !Mix(acc, t)));
    }
    // For s, at most k - 1 children may lack it, so that each choice of k includes a signature; m
    // gets by with one fewer. With n = 3 and k = 2, e needs 3 children with s, s needs 2 and m
    // needs 1.
    return "Bdu"_mst | "z"_mst.If(args == 0) | "o"_mst.If(args == 1) | "e"_mst.If(all_e && num_s == n) |
           "m"_mst.If(all_e && all_m && num_s >= n - k) | "s"_mst.If(num_s >= n - k + 1) | acc;
}

} // namespace

// The result is a union of separate terms, one per property or group. When children do not fit,
// the basic type drops out but other letters may remain; SanitizeType reduces such a set to the
// empty type.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    CheckStructure(fragment, k, data_size, n_subs, n_keys, ms_ctx);
    const Type timelocks = "ghij"_mst;
    switch (fragment) {
    case Fragment::JUST_0: return "Bzudemsxk"_mst;
    case Fragment::JUST_1: return "Bzufmxk"_mst;
    case Fragment::PK_K: return "Konudemsxk"_mst;
    case Fragment::PK_H: return "Knudemsxk"_mst;
    case Fragment::OLDER:
        // Bit 22 of a relative lock selects time-based locks.
        return "g"_mst.If(k & 0x400000) | "h"_mst.If(!(k & 0x400000)) | "Bzfmxk"_mst;
    case Fragment::AFTER:
        // Absolute locks from 500000000 on are times, below it heights.
        return "i"_mst.If(k >= 500000000) | "j"_mst.If(k < 500000000) | "Bzfmxk"_mst;
    case Fragment::SHA256:
    case Fragment::RIPEMD160:
    case Fragment::HASH256:
    case Fragment::HASH160: return "Bonudmk"_mst;
    case Fragment::WRAP_A: return "W"_mst.If(x << "B"_mst) | (x & "udfems"_mst) | (x & timelocks) | (x & "k"_mst) | "x"_mst;
    // OP_SWAP brings up a single element, so X must take exactly one input. It stands first in the
    // script, so X's last opcode still decides x, unlike a:, which ends in OP_FROMALTSTACK.
    case Fragment::WRAP_S: return "W"_mst.If(x << "Bo"_mst) | (x & "udfemsx"_mst) | (x & timelocks) | (x & "k"_mst);
    case Fragment::WRAP_C: return "B"_mst.If(x << "K"_mst) | (x & "ondfem"_mst) | (x & timelocks) | (x & "k"_mst) | "us"_mst;
    // The value OP_DUP copied is left as the result, so X must add nothing (V) and consume nothing
    // (z). Tapscript consensus requires the OP_IF argument to be exactly 1, hence u there; for
    // P2WSH that is only relay policy.
    case Fragment::WRAP_D:
        return "B"_mst.If(x << "Vz"_mst) | "o"_mst.If(x << "z"_mst) | "e"_mst.If(x << "f"_mst) | (x & "ms"_mst) |
               (x & timelocks) | (x & "k"_mst) | "ndx"_mst | "u"_mst.If(IsTapscript(ms_ctx));
    case Fragment::WRAP_V: return "V"_mst.If(x << "B"_mst) | (x & "zonms"_mst) | (x & timelocks) | (x & "k"_mst) | "fx"_mst;
    // An empty top element skips X and stays as the false result. X must be n, because a
    // satisfaction with an empty top element would be skipped too.
    case Fragment::WRAP_J:
        return "B"_mst.If(x << "Bn"_mst) | "e"_mst.If(x << "f"_mst) | (x & "oums"_mst) | (x & timelocks) |
               (x & "k"_mst) | "ndx"_mst;
    case Fragment::WRAP_N: return (x & "Bzondfems"_mst) | (x & timelocks) | (x & "k"_mst) | "ux"_mst;
    // X is a V and aborts on failure, so a dissatisfaction of the whole has to satisfy X. If X is
    // s, that takes a signature, which is enough for f.
    case Fragment::AND_V:
        return (y & "KVB"_mst).If(x << "V"_mst) | "n"_mst.If(x << "n"_mst || (x << "z"_mst && y << "n"_mst)) |
               "o"_mst.If((x << "o"_mst && y << "z"_mst) || (x << "z"_mst && y << "o"_mst)) | (x & y & "dmz"_mst) |
               ((x | y) & "s"_mst) | "f"_mst.If(y << "f"_mst || x << "s"_mst) | (y & "ux"_mst) | ((x | y) & timelocks) |
               "k"_mst.If(x << "k"_mst && y << "k"_mst && !Mix(x, y));
    case Fragment::AND_B:
        return "B"_mst.If(x << "B"_mst && y << "W"_mst) |
               "o"_mst.If((x << "o"_mst && y << "z"_mst) || (x << "z"_mst && y << "o"_mst)) |
               "n"_mst.If(x << "n"_mst || (x << "z"_mst && y << "n"_mst)) |
               "e"_mst.If(x << "e"_mst && y << "e"_mst && x << "s"_mst && y << "s"_mst) | (x & y & "dzm"_mst) |
               "f"_mst.If((x << "f"_mst && y << "f"_mst) || x << "sf"_mst || y << "sf"_mst) | ((x | y) & "s"_mst) |
               "ux"_mst | ((x | y) & timelocks) | "k"_mst.If(x << "k"_mst && y << "k"_mst && !Mix(x, y));
    // Both sides run, so each must be dissatisfiable while the other is satisfied. Mix is not
    // consulted, because a canonical satisfaction satisfies one side only.
    case Fragment::OR_B:
        return "B"_mst.If(x << "Bd"_mst && y << "Wd"_mst) |
               "o"_mst.If((x << "o"_mst && y << "z"_mst) || (x << "z"_mst && y << "o"_mst)) |
               "m"_mst.If(x << "me"_mst && y << "me"_mst && (x << "s"_mst || y << "s"_mst)) | (x & y & "zse"_mst) |
               "dux"_mst | ((x | y) & timelocks) | (x & y & "k"_mst);
    case Fragment::OR_C:
        return "V"_mst.If(y << "V"_mst && x << "Bdu"_mst) | "o"_mst.If(x << "o"_mst && y << "z"_mst) |
               "m"_mst.If(x << "me"_mst && y << "m"_mst && (x << "s"_mst || y << "s"_mst)) | (x & y & "zs"_mst) |
               "fx"_mst | ((x | y) & timelocks) | (x & y & "k"_mst);
    case Fragment::OR_D:
        return "B"_mst.If(y << "B"_mst && x << "Bdu"_mst) | "o"_mst.If(x << "o"_mst && y << "z"_mst) |
               "m"_mst.If(x << "me"_mst && y << "m"_mst && (x << "s"_mst || y << "s"_mst)) | (x & y & "zs"_mst) |
               (y & "udfe"_mst) | "x"_mst | ((x | y) & timelocks) | (x & y & "k"_mst);
    // The OP_IF argument is an input of its own, so z is impossible and o needs two z branches. e
    // needs one branch e and the other f: with two unsigned dissatisfactions, a third party could
    // switch branches.
    case Fragment::OR_I:
        return (x & y & "VBKufs"_mst) | "o"_mst.If(x << "z"_mst && y << "z"_mst) |
               "e"_mst.If((x << "e"_mst && y << "f"_mst) || (x << "f"_mst && y << "e"_mst)) |
               "m"_mst.If(x << "m"_mst && y << "m"_mst && (x << "s"_mst || y << "s"_mst)) | ((x | y) & "d"_mst) |
               "x"_mst | ((x | y) & timelocks) | (x & y & "k"_mst);
    // Mix compares only X and Y, because Z runs when X is dissatisfied: a height lock in X and a
    // time lock in Z keep k.
    case Fragment::ANDOR:
        return (y & z & "BKV"_mst).If(x << "Bdu"_mst) | (x & y & z & "z"_mst) |
               "o"_mst.If((x << "o"_mst && y << "z"_mst && z << "z"_mst) || (x << "z"_mst && y << "o"_mst && z << "o"_mst)) |
               (y & z & "u"_mst) | "f"_mst.If(z << "f"_mst && (x << "s"_mst || y << "f"_mst)) | (z & "d"_mst) |
               "e"_mst.If(z << "e"_mst && (x << "s"_mst || y << "f"_mst)) |
               "m"_mst.If(x << "em"_mst && y << "m"_mst && z << "m"_mst && (x << "s"_mst || y << "s"_mst || z << "s"_mst)) |
               "s"_mst.If(z << "s"_mst && (x << "s"_mst || y << "s"_mst)) | "x"_mst | ((x | y | z) & timelocks) |
               "k"_mst.If(x << "k"_mst && y << "k"_mst && z << "k"_mst && !Mix(x, y));
    case Fragment::MULTI: return "Bnudemsk"_mst;
    // There is no n, unlike multi: the top element belongs to the first key and is empty when that
    // key does not sign.
    case Fragment::MULTI_A: return "Budemsk"_mst;
    case Fragment::THRESH: return ThreshType(sub_types, k);
    }
    Assert(false);
    return ""_mst;
}

Type SanitizeType(Type e)
{
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    // A mistyped node can still carry letters, such as "us" from c: over a child that is not K.
    // They are dropped before the checks, and since parents require a basic type from their
    // children, the failure carries up to the root.
    if (num_types == 0) return ""_mst;
    CHECK_NONFATAL(num_types == 1);
    CHECK_NONFATAL(!(e << "z"_mst) || !(e << "o"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "z"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "W"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "d"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "u"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "u"_mst));
    // e promises a dissatisfaction without a signature and f that every dissatisfaction needs one,
    // so they exclude each other; d and f clash for the same reason.
    CHECK_NONFATAL(!(e << "e"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || (e << "d"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "e"_mst));
    CHECK_NONFATAL(!(e << "d"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || (e << "f"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "s"_mst));
    CHECK_NONFATAL(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

size_t PushLength(int64_t n)
{
    if (n == 0 || n == -1 || (n >= 1 && n <= 16)) return 1;
    // One length byte plus the number's bytes: 127 gives 2, while 128 needs a second byte to keep
    // the sign bit clear and gives 3.
    return 1 + CScriptNum::Encode(n).size();
}

// Adds the node's own bytes to subsize. The figures must agree with what AppendScriptPiece emits
// and with the text parser's running size, which is asserted equal to the root's length.
size_t ComputeScriptLen(Fragment fragment, Type sub0typ, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::JUST_1:
    case Fragment::JUST_0: return 1;
    case Fragment::PK_K: return IsTapscript(ms_ctx) ? 33 : 34;
    case Fragment::PK_H: return 3 + 21;
    case Fragment::OLDER:
    case Fragment::AFTER: return 1 + PushLength(k);
    case Fragment::HASH256:
    case Fragment::SHA256: return 4 + 2 + 33;
    case Fragment::HASH160:
    case Fragment::RIPEMD160: return 4 + 2 + 21;
    case Fragment::MULTI: return 1 + PushLength(static_cast<int64_t>(n_keys)) + PushLength(k) + 34 * n_keys;
    case Fragment::MULTI_A: return (1 + 32 + 1) * n_keys + PushLength(k) + 1;
    case Fragment::AND_V: return subsize;
    // x means X's last opcode has no VERIFY form, so a separate OP_VERIFY costs one byte.
    // Otherwise that opcode is swapped for its VERIFY form and the length stays the same.
    case Fragment::WRAP_V: return subsize + (sub0typ << "x"_mst);
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_N:
    case Fragment::AND_B:
    case Fragment::OR_B: return subsize + 1;
    case Fragment::WRAP_A:
    case Fragment::OR_C: return subsize + 2;
    case Fragment::WRAP_D:
    case Fragment::OR_D:
    case Fragment::OR_I:
    case Fragment::ANDOR: return subsize + 3;
    case Fragment::WRAP_J: return subsize + 4;
    // The n_subs - 1 OP_ADD and the final OP_EQUAL make n_subs bytes.
    case Fragment::THRESH: return subsize + n_subs + PushLength(k);
    }
    Assert(false);
    return 0;
}

std::optional<int64_t> NumberFromOp(opcodetype opcode, const std::vector<unsigned char>& data)
{
    if (opcode == OP_0) return 0;
    if (data.empty()) return {};
    // OP_1 to OP_16 lie outside this range and skip the check, since their payload was filled in
    // by SplitScriptOps and is not a push.
    if (opcode >= 1 && opcode <= OP_PUSHDATA4 && !CheckMinimalPush(data, opcode)) return {};
    try {
        return CScriptNum(data, /*require_minimal=*/true).GetInt64();
    } catch (const scriptnum_error&) {
        return {};
    }
}

std::optional<std::vector<Opcode>> SplitScriptOps(const CScript& script)
{
    std::vector<Opcode> out;
    auto it = script.begin();
    while (it != script.end()) {
        opcodetype opcode;
        std::vector<unsigned char> push_data;
        if (!ReadScriptOp(it, script.end(), opcode, &push_data)) return {};
        if (opcode >= OP_1 && opcode <= OP_16) {
            // Small numbers carry their value, so that NumberFromOp reads them like pushes.
            out.emplace_back(opcode, std::vector<unsigned char>{static_cast<unsigned char>(CScript::DecodeOP_N(opcode))});
        } else if (opcode == OP_CHECKSIGVERIFY) {
            // After the reversal below, OP_VERIFY comes first: the decoder takes it as a v:
            // wrapper, then reads OP_CHECKSIG as an ordinary expression.
            out.emplace_back(OP_CHECKSIG, std::vector<unsigned char>{});
            out.emplace_back(OP_VERIFY, std::vector<unsigned char>{});
        } else if (opcode == OP_CHECKMULTISIGVERIFY) {
            out.emplace_back(OP_CHECKMULTISIG, std::vector<unsigned char>{});
            out.emplace_back(OP_VERIFY, std::vector<unsigned char>{});
        } else if (opcode == OP_EQUALVERIFY) {
            out.emplace_back(OP_EQUAL, std::vector<unsigned char>{});
            out.emplace_back(OP_VERIFY, std::vector<unsigned char>{});
        } else if (opcode == OP_NUMEQUALVERIFY) {
            out.emplace_back(OP_NUMEQUAL, std::vector<unsigned char>{});
            out.emplace_back(OP_VERIFY, std::vector<unsigned char>{});
        } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
            // Accepting a longer push would let two different scripts decode to one tree, which
            // can only write the minimal form.
            if (!CheckMinimalPush(push_data, opcode)) return {};
            out.emplace_back(opcode, std::move(push_data));
        } else if ((opcode == OP_EQUAL || opcode == OP_NUMEQUAL || opcode == OP_CHECKSIG || opcode == OP_CHECKMULTISIG) &&
                   it != script.end() && *it == OP_VERIFY) {
            // Miniscript always writes the combined VERIFY opcode here.
            return {};
        } else {
            out.emplace_back(opcode, std::vector<unsigned char>{});
        }
    }
    // The decoder recognises an expression by its last opcode, so it reads from the end of the
    // script.
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<std::pair<std::vector<unsigned char>, int>> ParseHashArgument(std::span<const char> in, size_t expected_size)
{
    const int hash_size = script::FindCharBeforeClose(in, ')');
    if (hash_size < 1) return {};
    const std::string_view text{in.data(), static_cast<size_t>(hash_size)};
    if (!IsHexString(text)) return {};
    std::vector<unsigned char> hash = ParseHex(text);
    if (hash.size() != expected_size) return {};
    // Callers skip one character more, to pass the bracket: a 32-byte hash has 64 hex digits, so
    // 65 characters are consumed.
    return {{std::move(hash), hash_size}};
}

std::optional<std::pair<uint32_t, int>> ParseTimelockArgument(std::span<const char> in)
{
    const int arg_size = script::FindCharBeforeClose(in, ')');
    if (arg_size < 1) return {};
    const std::optional<int64_t> num = ParseDecimalInt64(std::string_view{in.data(), static_cast<size_t>(arg_size)});
    // The range matches CheckStructure, so a bad number in the text is a parse failure and not a
    // raised check. It is tested before the cast, which would turn 4294967297 into 1.
    if (!num || *num < 1 || *num > 0x7FFFFFFFL) return {};
    return {{static_cast<uint32_t>(*num), arg_size}};
}

std::optional<std::pair<int64_t, int>> ParseThresholdArgument(std::span<const char> in)
{
    const int arg_size = script::FindCharBeforeClose(in, ',');
    if (arg_size < 1) return {};
    const std::optional<int64_t> num = ParseDecimalInt64(std::string_view{in.data(), static_cast<size_t>(arg_size)});
    if (!num) return {};
    // No range is checked here. The callers compare the signed 64-bit value with 1 and with the
    // number of children or keys before narrowing it to 32 bits.
    return {{*num, arg_size}};
}

} // namespace internal
} // namespace miniscript
