// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_MINISCRIPT_H
#define TARNWICK_TEST_UTIL_MINISCRIPT_H

#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <script/miniscript.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace miniscript_testing {

using miniscript::MiniscriptContext;

/**
 * The named keys of the miniscript tests: "A".."Z" and "K0".."K999", each the key of a fixed
 * secret. Built on first use, which needs the signing context (ECC_Start).
 */
class KeyUniverse
{
public:
    static constexpr uint32_t LETTERS = 26;
    static constexpr uint32_t NUMBERED = 1000;

    static const KeyUniverse& Get()
    {
        static const KeyUniverse universe;
        return universe;
    }

    size_t size() const { return m_keys.size(); }
    const CKey& Key(uint32_t i) const { return m_keys.at(i); }
    const CPubKey& PubKey(uint32_t i) const { return m_pubkeys.at(i); }

    static std::string Name(uint32_t i)
    {
        if (i < LETTERS) return std::string(1, static_cast<char>('A' + i));
        return "K" + std::to_string(i - LETTERS);
    }

    /** The index a key name stands for. */
    static std::optional<uint32_t> FromName(std::string_view name)
    {
        if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return name[0] - 'A';
        if (name.size() >= 2 && name.size() <= 4 && name[0] == 'K') {
            const std::string_view digits = name.substr(1);
            if (digits.size() > 1 && digits[0] == '0') return {};
            const auto n = ToIntegral<uint32_t>(digits);
            if (n && digits[0] != '+' && *n < NUMBERED) return LETTERS + *n;
        }
        return {};
    }

    /** The index of a key by the bytes a script holds for it in the context (33 or 32 bytes). */
    std::optional<uint32_t> FindByBytes(MiniscriptContext ctx, const std::vector<unsigned char>& bytes) const
    {
        const auto& map = miniscript::IsTapscript(ctx) ? m_by_xonly : m_by_full;
        const auto it = map.find(bytes);
        if (it == map.end()) return {};
        return it->second;
    }

    /** The index of a key by HASH160 of its bytes in the context. */
    std::optional<uint32_t> FindByHash(MiniscriptContext ctx, const uint160& hash) const
    {
        const auto& map = miniscript::IsTapscript(ctx) ? m_by_xonly_hash : m_by_full_hash;
        const auto it = map.find(hash);
        if (it == map.end()) return {};
        return it->second;
    }

private:
    std::vector<CKey> m_keys;
    std::vector<CPubKey> m_pubkeys;
    std::map<std::vector<unsigned char>, uint32_t> m_by_full, m_by_xonly;
    std::map<uint160, uint32_t> m_by_full_hash, m_by_xonly_hash;

    KeyUniverse()
    {
        for (uint32_t i = 0; i < LETTERS + NUMBERED; ++i) {
            std::vector<unsigned char> secret(32, 0);
            secret[30] = static_cast<unsigned char>((i + 1) >> 8);
            secret[31] = static_cast<unsigned char>(i + 1);
            CKey key;
            key.SetSecret(secret, /*fCompressedIn=*/true);
            Assert(key.IsValid());
            const CPubKey pub = key.GetPubKey();
            const std::vector<unsigned char> full(pub.begin(), pub.end());
            const std::vector<unsigned char> xonly(pub.begin() + 1, pub.end());
            m_by_full.emplace(full, i);
            m_by_xonly.emplace(xonly, i);
            m_by_full_hash.emplace(Hash160(full), i);
            m_by_xonly_hash.emplace(Hash160(xonly), i);
            m_keys.push_back(std::move(key));
            m_pubkeys.push_back(pub);
        }
    }
};

/**
 * A key context over key indices, shaped like the descriptor parser's: each key occurrence gets an
 * index into m_keys. Keys are written as universe names, or as hex of their script bytes (66 digits
 * in P2WSH, 64 x-only digits in tapscript) when they are not in the universe. Tapscript keys are
 * held as 0x02 followed by their x-only bytes unless they come from the universe.
 */
struct KeyContext {
    MiniscriptContext m_ms_ctx;
    mutable std::vector<CPubKey> m_keys;
    //! Key hashes FromPKHBytes could not resolve, in the order met.
    mutable std::vector<uint160> m_missing_key_hashes;

    explicit KeyContext(MiniscriptContext ms_ctx) : m_ms_ctx(ms_ctx) {}

    MiniscriptContext MsContext() const { return m_ms_ctx; }
    bool IsTapscript() const { return miniscript::IsTapscript(m_ms_ctx); }

    uint32_t Add(const CPubKey& key) const
    {
        m_keys.push_back(key);
        return static_cast<uint32_t>(m_keys.size() - 1);
    }

    template <typename It>
    std::optional<uint32_t> FromString(It first, It last) const
    {
        const std::string text(first, last);
        if (const auto index = KeyUniverse::FromName(text)) return Add(KeyUniverse::Get().PubKey(*index));
        const size_t want = IsTapscript() ? 64 : 66;
        if (text.size() != want || !IsHexString(text)) return {};
        const std::vector<unsigned char> bytes = ParseHex(text);
        return FromPKBytes(bytes.begin(), bytes.end());
    }

    std::vector<unsigned char> ToPKBytes(uint32_t key) const
    {
        const CPubKey& pub = m_keys.at(key);
        if (IsTapscript()) return {pub.begin() + 1, pub.begin() + 33};
        return {pub.begin(), pub.end()};
    }

    std::vector<unsigned char> ToPKHBytes(uint32_t key) const
    {
        const uint160 hash = Hash160(ToPKBytes(key));
        return {hash.begin(), hash.end()};
    }

    std::optional<std::string> ToString(uint32_t key) const
    {
        const std::vector<unsigned char> bytes = ToPKBytes(key);
        if (const auto index = KeyUniverse::Get().FindByBytes(m_ms_ctx, bytes)) return KeyUniverse::Name(*index);
        return HexStr(bytes);
    }

    bool KeyCompare(uint32_t a, uint32_t b) const { return ToPKBytes(a) < ToPKBytes(b); }

    /** P2WSH: 33 bytes starting 0x02 or 0x03 (no curve check); tapscript: any 32 bytes. */
    template <typename It>
    std::optional<uint32_t> FromPKBytes(It first, It last) const
    {
        const std::vector<unsigned char> bytes(first, last);
        if (IsTapscript()) {
            if (bytes.size() != 32) return {};
            if (const auto index = KeyUniverse::Get().FindByBytes(m_ms_ctx, bytes)) {
                return Add(KeyUniverse::Get().PubKey(*index));
            }
            std::vector<unsigned char> even{0x02};
            even.insert(even.end(), bytes.begin(), bytes.end());
            return Add(CPubKey(even));
        }
        if (bytes.size() != 33 || (bytes[0] != 0x02 && bytes[0] != 0x03)) return {};
        return Add(CPubKey(bytes));
    }

    /** Universe keys only; a miss is recorded. */
    template <typename It>
    std::optional<uint32_t> FromPKHBytes(It first, It last) const
    {
        Assert(last - first == 20);
        const uint160 hash{std::span<const unsigned char>{&*first, 20}};
        if (const auto index = KeyUniverse::Get().FindByHash(m_ms_ctx, hash)) return Add(KeyUniverse::Get().PubKey(*index));
        m_missing_key_hashes.push_back(hash);
        return {};
    }
};

/** Fixed preimages of the four hash fragments and their hashes. */
struct HashPreimages {
    std::vector<unsigned char> sha256_pre, hash256_pre, ripemd160_pre, hash160_pre;
    std::vector<unsigned char> sha256, hash256, ripemd160, hash160;

    static const HashPreimages& Get()
    {
        static const HashPreimages preimages;
        return preimages;
    }

private:
    HashPreimages()
        : sha256_pre(32, 0x51), hash256_pre(32, 0x52), ripemd160_pre(32, 0x53), hash160_pre(32, 0x54),
          sha256(CSHA256::OUTPUT_SIZE), ripemd160(CRIPEMD160::OUTPUT_SIZE)
    {
        CSHA256().Write(sha256_pre.data(), sha256_pre.size()).Finalize(sha256.data());
        const uint256 h256 = Hash(hash256_pre);
        hash256.assign(h256.begin(), h256.end());
        CRIPEMD160().Write(ripemd160_pre.data(), ripemd160_pre.size()).Finalize(ripemd160.data());
        const uint160 h160 = Hash160(hash160_pre);
        hash160.assign(h160.begin(), h160.end());
    }
};

/**
 * Well-typed expressions (each of type B) that together use every fragment and every short form, in
 * the given context, with the hashes of HashPreimages.
 */
inline std::vector<std::string> MiniscriptCorpus(MiniscriptContext ctx)
{
    const auto& h = HashPreimages::Get();
    const std::string sha = HexStr(h.sha256), h256 = HexStr(h.hash256), rmd = HexStr(h.ripemd160), h160 = HexStr(h.hash160);
    std::vector<std::string> corpus{
        "0",
        "1",
        "pk(A)",
        "pkh(B)",
        "c:pk_k(C)",
        "c:pk_h(D)",
        "older(144)",
        "after(500000000)",
        "sha256(" + sha + ")",
        "and_v(v:pk(A),pk(B))",
        "and_b(pk(A),s:pk(B))",
        "and_b(pk(A),a:pk(B))",
        "and_b(n:pk(A),a:pkh(B))",
        "or_b(pk(A),s:pk(B))",
        "or_b(pk(A),a:pk(B))",
        "and_v(or_c(pk(A),v:pk(B)),pk(C))",
        "or_d(pk(A),pk(B))",
        "or_i(pk(A),pk(B))",
        "andor(pk(A),pk(B),pk(C))",
        "and_n(pk(A),pk(B))",
        "thresh(2,pk(A),s:pk(B),s:pk(C))",
        "thresh(1,pk(A),a:pk(B))",
        "thresh(2,pk(A),s:pk(B),sln:older(144))",
        "and_v(v:pk(A),older(144))",
        "and_v(v:pk(A),older(4194305))",
        "and_v(v:pk(A),after(100))",
        "and_v(v:pk(A),sha256(" + sha + "))",
        "and_v(v:hash256(" + h256 + "),pk(A))",
        "and_v(v:pk(A),ripemd160(" + rmd + "))",
        "or_d(pk(A),and_v(v:hash160(" + h160 + "),pk(B)))",
        "or_d(pk(A),dv:older(144))",
        "j:pk(A)",
        "and_v(v:pk(A),j:pk(B))",
        "tv:pk(A)",
        "u:pk(A)",
        "l:pk(A)",
        "or_i(and_v(v:pk(A),older(144)),pk(B))",
        "andor(pk(A),older(144),pk(B))",
        "c:or_i(pk_k(A),pk_h(B))",
        "or_d(pk(A),and_n(pk(B),after(100)))",
        "thresh(3,pk(A),s:pk(B),s:pk(C),sln:after(100))",
        "or_b(sha256(" + sha + "),a:pk(A))",
    };
    if (miniscript::IsTapscript(ctx)) {
        corpus.push_back("multi_a(2,A,B,C)");
        corpus.push_back("and_v(v:multi_a(1,A,B),pk(C))");
        corpus.push_back("dv:older(144)");
    } else {
        corpus.push_back("multi(2,A,B,C)");
        corpus.push_back("and_v(v:multi(1,A,B),pk(C))");
    }
    return corpus;
}

/** Whether two trees are the same: fragments, numbers, hashes and key bytes, node by node. */
template <typename KeyA, typename CtxA, typename KeyB, typename CtxB>
bool NodesEqual(const miniscript::Node<KeyA>& a, const CtxA& ctx_a, const miniscript::Node<KeyB>& b, const CtxB& ctx_b)
{
    std::vector<std::pair<const miniscript::Node<KeyA>*, const miniscript::Node<KeyB>*>> todo{{&a, &b}};
    while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        if (x->fragment != y->fragment || x->k != y->k || x->data != y->data || x->ms_ctx != y->ms_ctx) return false;
        if (x->keys.size() != y->keys.size() || x->subs.size() != y->subs.size()) return false;
        for (size_t i = 0; i < x->keys.size(); ++i) {
            if (ctx_a.ToPKBytes(x->keys[i]) != ctx_b.ToPKBytes(y->keys[i])) return false;
        }
        for (size_t i = 0; i < x->subs.size(); ++i) todo.emplace_back(x->subs[i].get(), y->subs[i].get());
    }
    return true;
}

/**
 * Runs fn on a thread with a small stack (256 KiB), so that work recursing with the depth of a tree
 * crashes instead of passing. True when the thread ran and fn returned true.
 */
inline bool RunOnSmallStack(const std::function<bool()>& fn)
{
    static constexpr size_t STACK_SIZE = 256 * 1024;
    struct Job {
        const std::function<bool()>& fn;
        bool ok{false};
    } job{fn};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, STACK_SIZE) == 0 &&
                         pthread_create(&thread, &attr, [](void* arg) -> void* {
                             auto& j = *static_cast<Job*>(arg);
                             j.ok = j.fn();
                             return nullptr;
                         }, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started || pthread_join(thread, nullptr) != 0) return false;
    return job.ok;
}

} // namespace miniscript_testing

#endif // TARNWICK_TEST_UTIL_MINISCRIPT_H
