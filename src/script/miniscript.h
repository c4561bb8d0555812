// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SCRIPT_MINISCRIPT_H
#define TARNWICK_SCRIPT_MINISCRIPT_H

#include <crypto/hex_base.h>
#include <script/build_script.h>
#include <script/interpreter.h>
#include <script/parsing.h>
#include <script/script.h>
#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

/**
 * Miniscript: a structured subset of output scripts. Every such script is a tree of fragments; from
 * the tree alone follow its script bytes, a type saying how it uses the stack, resource bounds and,
 * given keys, signatures and preimages, its cheapest witness.
 *
 * Trees are generic over the key type (a key index for descriptors, CPubKey for P2WSH signing,
 * XOnlyPubKey for tapscript signing). The operations that need to know more about keys take a key
 * context object, which supplies what the operation uses of these members:
 *
 *   MiniscriptContext MsContext() const;                          parsing, decoding
 *   std::optional<Key> FromString(It first, It last) const;       parsing: one key expression's text
 *   bool KeyCompare(const Key& a, const Key& b) const;            duplicate-key check: strict order
 *   std::optional<std::string> ToString(const Key&) const;        text form (a plain string also works)
 *   std::vector<unsigned char> ToPKBytes(const Key&) const;       script output, pk_h satisfaction: the key bytes
 *   std::vector<unsigned char> ToPKHBytes(const Key&) const;      script output: HASH160 of the key bytes
 *   std::optional<Key> FromPKBytes(It first, It last) const;      decoding: a 32- or 33-byte push
 *   std::optional<Key> FromPKHBytes(It first, It last) const;     decoding: a 20-byte key hash
 *
 * Satisfaction (ProduceInput) takes a satisfier, which also answers:
 *
 *   Availability Sign(const Key&, std::vector<unsigned char>& sig) const;
 *   bool CheckOlder(uint32_t k) const;                            relative lock of k met
 *   bool CheckAfter(uint32_t k) const;                            absolute lock of k met
 *   Availability SatSHA256(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const;
 *   (likewise SatHASH256, SatRIPEMD160, SatHASH160)
 *
 * No operation over a whole tree recurses in proportion to its depth: parsing, decoding, evaluation,
 * output and destruction all keep their work on the heap.
 */
namespace miniscript {

/** The script context of a tree: version 0 witness scripts, or tapscript leaves. */
enum class MiniscriptContext : uint32_t {
    P2WSH = 0,
    TAPSCRIPT = 1,
};

/** True for tapscript; an unknown context value is a broken invariant. */
inline bool IsTapscript(MiniscriptContext ms_ctx)
{
    switch (ms_ctx) {
    case MiniscriptContext::P2WSH: return false;
    case MiniscriptContext::TAPSCRIPT: return true;
    }
    Assert(false);
    return false;
}

/** Keys a multi_a fragment may list. */
static constexpr uint32_t MAX_PUBKEYS_PER_MULTI_A = 999;
/** Largest witness script that standard P2WSH spends may reveal. */
static constexpr uint32_t MAX_STANDARD_P2WSH_SCRIPT_SIZE = 3600;
/** Items the initial witness stack of a standard P2WSH spend may hold (the script not counted). */
static constexpr uint32_t MAX_STANDARD_P2WSH_STACK_ITEMS = 100;
/** Largest tapscript leaf that a block can hold together with the transaction that reveals it. */
static constexpr uint32_t MAX_TAPSCRIPT_SIZE = 2321482;

/** Largest script a miniscript of the context may have. */
inline uint32_t ScriptSizeLimit(MiniscriptContext ms_ctx)
{
    return IsTapscript(ms_ctx) ? MAX_TAPSCRIPT_SIZE : MAX_STANDARD_P2WSH_SCRIPT_SIZE;
}

/**
 * A set of type properties, bits 0..18 in the order B V K W z o n d u e f s m x g h i j k. The
 * empty set means "no valid type". Written as literals: "Bdu"_mst.
 */
class Type
{
    uint32_t m_flags;

public:
    explicit constexpr Type(uint32_t flags) noexcept : m_flags(flags) {}

    /** Union. */
    constexpr Type operator|(Type x) const { return Type(m_flags | x.m_flags); }
    /** Intersection. */
    constexpr Type operator&(Type x) const { return Type(m_flags & x.m_flags); }
    /** Whether every property of x is present here. */
    constexpr bool operator<<(Type x) const { return (x.m_flags & ~m_flags) == 0; }
    /** This set when the condition holds, else the empty set. */
    constexpr Type If(bool cond) const { return Type(cond ? m_flags : 0); }
    constexpr uint32_t Flags() const { return m_flags; }
    friend constexpr bool operator==(Type a, Type b) = default;
};

// clang before 15 can leave calls to a consteval literal operator used inside templates unresolved
// at link time; there the operator is constexpr (still evaluated while compiling where the result is
// a constant).
#if defined(__clang__) && __clang_major__ < 15
#define TW_MST_LITERAL constexpr
#else
#define TW_MST_LITERAL consteval
#endif

/** The type of a property string; a letter outside the nineteen is a compile-time error. */
TW_MST_LITERAL Type operator""_mst(const char* c, size_t len)
{
    constexpr char letters[] = "BVKWzondufesmxghijk";
    uint32_t flags = 0;
    for (size_t i = 0; i < len; ++i) {
        size_t bit = 0;
        while (letters[bit] != c[i]) {
            ++bit;
            if (bit >= sizeof(letters) - 1) throw "unknown miniscript type property";
        }
        flags |= uint32_t{1} << bit;
    }
    return Type(flags);
}

/** The fragment kinds, in their fixed order; names follow the text keywords. */
enum class Fragment : uint32_t {
    JUST_0,    //!< OP_0
    JUST_1,    //!< OP_1
    PK_K,      //!< [key]
    PK_H,      //!< OP_DUP OP_HASH160 [keyhash] OP_EQUALVERIFY
    OLDER,     //!< [n] OP_CHECKSEQUENCEVERIFY
    AFTER,     //!< [n] OP_CHECKLOCKTIMEVERIFY
    SHA256,    //!< OP_SIZE 32 OP_EQUALVERIFY OP_SHA256 [hash] OP_EQUAL
    HASH256,   //!< OP_SIZE 32 OP_EQUALVERIFY OP_HASH256 [hash] OP_EQUAL
    RIPEMD160, //!< OP_SIZE 32 OP_EQUALVERIFY OP_RIPEMD160 [hash] OP_EQUAL
    HASH160,   //!< OP_SIZE 32 OP_EQUALVERIFY OP_HASH160 [hash] OP_EQUAL
    WRAP_A,    //!< OP_TOALTSTACK [X] OP_FROMALTSTACK
    WRAP_S,    //!< OP_SWAP [X]
    WRAP_C,    //!< [X] OP_CHECKSIG
    WRAP_D,    //!< OP_DUP OP_IF [X] OP_ENDIF
    WRAP_V,    //!< [X] OP_VERIFY, or [X] ending in its VERIFY form
    WRAP_J,    //!< OP_SIZE OP_0NOTEQUAL OP_IF [X] OP_ENDIF
    WRAP_N,    //!< [X] OP_0NOTEQUAL
    AND_V,     //!< [X] [Y]
    AND_B,     //!< [X] [Y] OP_BOOLAND
    OR_B,      //!< [X] [Z] OP_BOOLOR
    OR_C,      //!< [X] OP_NOTIF [Z] OP_ENDIF
    OR_D,      //!< [X] OP_IFDUP OP_NOTIF [Z] OP_ENDIF
    OR_I,      //!< OP_IF [X] OP_ELSE [Z] OP_ENDIF
    ANDOR,     //!< [X] OP_NOTIF [Z] OP_ELSE [Y] OP_ENDIF
    THRESH,    //!< [X1] ([Xn] OP_ADD)* [k] OP_EQUAL
    MULTI,     //!< [k] [key_n]* [n] OP_CHECKMULTISIG (P2WSH only)
    MULTI_A,   //!< [key_0] OP_CHECKSIG ([key_n] OP_CHECKSIGADD)* [k] OP_NUMEQUAL (tapscript only)
};

template <typename Key>
struct Node;

/** Owning reference to an immutable node. */
template <typename Key>
using NodeRef = std::unique_ptr<const Node<Key>>;

template <typename Key, typename... Args>
NodeRef<Key> MakeNodeRef(Args&&... args)
{
    return std::make_unique<const Node<Key>>(std::forward<Args>(args)...);
}

/** One operation of a split script: the opcode and its push data (see SplitScriptOps). */
using Opcode = std::pair<opcodetype, std::vector<unsigned char>>;

/** Whether a candidate witness can be produced; a satisfier may answer MAYBE instead of YES or NO. */
enum class Availability : uint32_t {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

namespace internal {

/**
 * What the choice rules read of a candidate witness stack, shared by full stacks and by the small
 * records that satisfaction chooses on. Derived clears its contents when marked unavailable.
 */
template <typename Derived>
struct StackFlags {
    Availability available{Availability::YES};
    //! It contains a signature.
    bool has_sig{false};
    //! Someone other than the signer could turn it into another valid witness.
    bool malleable{false};
    //! It uses a construction a canonical satisfier never needs; only the consistency checks read it.
    bool non_canon{false};
    //! Serialized size: the sum of (element length + 1); the maximum value when unavailable.
    uint64_t size{0};

    Derived& MarkAvailability(Availability a)
    {
        available = a;
        if (a == Availability::NO) {
            has_sig = malleable = non_canon = false;
            size = std::numeric_limits<uint64_t>::max();
            Self().ClearContents();
        }
        return Self();
    }
    Derived& MarkWithSig()
    {
        has_sig = true;
        return Self();
    }
    Derived& MarkNonCanon()
    {
        non_canon = true;
        return Self();
    }
    Derived& MarkMalleable(bool flag = true)
    {
        malleable = flag;
        return Self();
    }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
};

/**
 * a followed by b (a's elements deeper, b's on top and consumed first): flags of either, sizes
 * added, MAYBE when either is; unavailable when either is. join(a, b) appends b's contents to a's.
 */
template <typename S, typename Join>
S Concatenate(S a, S b, Join join)
{
    if (a.available == Availability::NO || b.available == Availability::NO) {
        a.MarkAvailability(Availability::NO);
        return a;
    }
    a.has_sig |= b.has_sig;
    a.malleable |= b.malleable;
    a.non_canon |= b.non_canon;
    a.size += b.size;
    if (b.available == Availability::MAYBE) a.available = Availability::MAYBE;
    join(a, std::move(b));
    return a;
}

/**
 * The better of two candidates, a on ties: an available one over an unavailable one; one without a
 * signature over one with (two without are both malleable); a non-malleable one over a malleable
 * one; then YES over MAYBE, the smaller of two YES and the larger of two MAYBE.
 */
template <typename S>
S Choose(S a, S b)
{
    if (a.available == Availability::NO) return b;
    if (b.available == Availability::NO) return a;
    if (!a.has_sig && b.has_sig) return a;
    if (a.has_sig && !b.has_sig) return b;
    if (!a.has_sig && !b.has_sig) {
        // Nothing stops a third party from swapping one for the other.
        a.malleable = true;
        b.malleable = true;
    } else {
        if (b.malleable && !a.malleable) return a;
        if (a.malleable && !b.malleable) return b;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) {
        if (b.size < a.size) return b;
        return a;
    }
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) {
        if (b.size > a.size) return b;
        return a;
    }
    if (a.available == Availability::YES) return a;
    return b;
}

} // namespace internal

/** A witness stack candidate: its elements, deepest first, and what the choice rules read of it. */
struct SatisfactionStack : internal::StackFlags<SatisfactionStack> {
    std::vector<std::vector<unsigned char>> stack;

    /** An available empty stack. */
    SatisfactionStack() = default;
    /** An available stack of one element. */
    explicit SatisfactionStack(std::vector<unsigned char> element)
    {
        size = element.size() + 1;
        stack.push_back(std::move(element));
    }
    /** An unavailable stack. */
    static SatisfactionStack Invalid() { return SatisfactionStack().MarkAvailability(Availability::NO); }

    void ClearContents() { stack.clear(); }

    friend SatisfactionStack operator+(SatisfactionStack a, SatisfactionStack b)
    {
        return internal::Concatenate(std::move(a), std::move(b), [](SatisfactionStack& x, SatisfactionStack&& y) {
            x.stack.insert(x.stack.end(), std::make_move_iterator(y.stack.begin()), std::make_move_iterator(y.stack.end()));
        });
    }
    friend SatisfactionStack operator|(SatisfactionStack a, SatisfactionStack b)
    {
        return internal::Choose(std::move(a), std::move(b));
    }
};

namespace internal {

/** The best dissatisfaction and satisfaction of a node. */
struct InputResult {
    SatisfactionStack nsat;
    SatisfactionStack sat;
};

} // namespace internal

namespace internal {

/** Serialized sizes (with the length byte) of a signature and of a key in each context. */
inline uint32_t SigSize(MiniscriptContext ms_ctx) { return IsTapscript(ms_ctx) ? 66 : 73; }
inline uint32_t KeySize(MiniscriptContext ms_ctx) { return IsTapscript(ms_ctx) ? 33 : 34; }

/** Checks the node's structure (a broken one raises NonFatalCheckError), then gives its type. */
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);

/** The type, or the empty type when it has no basic type; a type breaking an implication that
 *  the rules guarantee raises NonFatalCheckError. */
Type SanitizeType(Type e);

/** Length of a node's script from its fragment, first child's type and the children's total length. */
size_t ComputeScriptLen(Fragment fragment, Type sub0typ, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx);

/** Length of the minimal push of n. */
size_t PushLength(int64_t n);

/** A count that may not exist (no such path); sums of absent counts are absent. */
struct OptionalCount {
    bool valid{false};
    uint32_t value{0};

    constexpr OptionalCount() = default;
    constexpr OptionalCount(uint32_t v) : valid(true), value(v) {}

    friend constexpr OptionalCount operator+(OptionalCount a, OptionalCount b)
    {
        if (!a.valid || !b.valid) return {};
        return a.value + b.value;
    }
    /** Either path: the larger when both exist. */
    friend constexpr OptionalCount operator|(OptionalCount a, OptionalCount b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return std::max(a.value, b.value);
    }
    friend constexpr bool operator==(OptionalCount a, OptionalCount b) = default;
};

/** Counted opcodes: always executed, plus the worst satisfying and dissatisfying paths. */
struct Ops {
    uint32_t count;
    OptionalCount sat;
    OptionalCount nsat;
    friend constexpr bool operator==(const Ops&, const Ops&) = default;
};

/**
 * The stack effect of a set of paths: net is how much higher the stack is at their start than at
 * their end, peak how much higher it can be at any point than at their end (both maximised).
 */
struct StackEffect {
    bool valid{false};
    int32_t net{0};
    int32_t peak{0};

    constexpr StackEffect() = default;
    constexpr StackEffect(int32_t in_net, int32_t in_peak) : valid(true), net(in_net), peak(in_peak) {}

    /** a followed by b. */
    friend constexpr StackEffect operator+(StackEffect a, StackEffect b)
    {
        if (!a.valid || !b.valid) return {};
        return {a.net + b.net, std::max(b.peak, b.net + a.peak)};
    }
    /** Either a or b. */
    friend constexpr StackEffect operator|(StackEffect a, StackEffect b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return {std::max(a.net, b.net), std::max(a.peak, b.peak)};
    }
    friend constexpr bool operator==(StackEffect a, StackEffect b) = default;
};

struct StackSize {
    StackEffect sat;
    StackEffect nsat;
};

/** Largest witness (bytes, script excluded) of a satisfaction and of a dissatisfaction. */
struct WitnessSize {
    OptionalCount sat;
    OptionalCount nsat;
};

/** Stack effects of the opcodes miniscript uses. */
namespace stack_effect {
inline constexpr StackEffect EMPTY{0, 0};
inline constexpr StackEffect PUSH{-1, 0};
inline constexpr StackEffect HASH_OP{0, 0};
inline constexpr StackEffect TIMELOCK_OP{0, 0};
inline constexpr StackEffect IF_OP{1, 1};
inline constexpr StackEffect BINARY_OP{1, 1};
inline constexpr StackEffect DUP_OP{-1, 0};
inline constexpr StackEffect IFDUP_NONZERO{-1, 0};
inline constexpr StackEffect IFDUP_ZERO{0, 0};
inline constexpr StackEffect EQUALVERIFY_OP{2, 2};
inline constexpr StackEffect EQUAL_OP{1, 1};
inline constexpr StackEffect SIZE_OP{-1, 0};
inline constexpr StackEffect CHECKSIG_OP{1, 1};
inline constexpr StackEffect ZERO_NOTEQUAL_OP{0, 0};
inline constexpr StackEffect VERIFY_OP{1, 1};
} // namespace stack_effect

/** Replaces the last two nodes P, C of the list by fragment(P, C), or fragment(C, P) when reverse. */
template <typename Key>
void CombineLastTwo(MiniscriptContext ms_ctx, Fragment fragment, std::vector<NodeRef<Key>>& constructed, bool reverse)
{
    NodeRef<Key> child = std::move(constructed.back());
    constructed.pop_back();
    std::vector<NodeRef<Key>> subs;
    subs.reserve(2);
    if (reverse) {
        subs.push_back(std::move(child));
        subs.push_back(std::move(constructed.back()));
    } else {
        subs.push_back(std::move(constructed.back()));
        subs.push_back(std::move(child));
    }
    constructed.back() = MakeNodeRef<Key>(ms_ctx, fragment, std::move(subs));
}

template <typename Key>
std::vector<NodeRef<Key>> SubList(NodeRef<Key> a)
{
    std::vector<NodeRef<Key>> ret;
    ret.push_back(std::move(a));
    return ret;
}

template <typename Key>
std::vector<NodeRef<Key>> SubList(NodeRef<Key> a, NodeRef<Key> b)
{
    std::vector<NodeRef<Key>> ret;
    ret.reserve(2);
    ret.push_back(std::move(a));
    ret.push_back(std::move(b));
    return ret;
}

/**
 * The number an operation of a split script stands for: 0 for OP_0, the payload of OP_1..OP_16, or
 * a minimal push of a minimally encoded script number of at most 4 bytes; nothing otherwise.
 */
std::optional<int64_t> NumberFromOp(opcodetype opcode, const std::vector<unsigned char>& data);
inline std::optional<int64_t> NumberFromOp(const Opcode& op) { return NumberFromOp(op.first, op.second); }

} // namespace internal

/**
 * A miniscript node. Built bottom-up from its children, it computes its type, op count, stack and
 * witness bounds and script length once, from the children's cached values; nothing but the
 * duplicate-key flag changes afterwards.
 */
template <typename Key>
struct Node {
    const Fragment fragment;
    //! Timelock (older, after) or threshold (thresh, multi, multi_a); 0 otherwise.
    const uint32_t k{0};
    //! The key of pk_k and pk_h, the keys of multi and multi_a in text order.
    const std::vector<Key> keys;
    //! The hash of the hash fragments.
    const std::vector<unsigned char> data;
    //! Children in text order; mutable only so that destruction can flatten the tree.
    mutable std::vector<NodeRef<Key>> subs;
    const MiniscriptContext ms_ctx;
    //! Sanitized type. Computed first: it checks the structure the other records rely on.
    const Type type;
    const internal::Ops ops;
    const internal::StackSize stack_size;
    const internal::WitnessSize witness_size;
    const size_t script_len;

private:
    //! Whether a key occurs twice below; unknown until DuplicateKeyCheck ran.
    mutable std::optional<bool> duplicate_keys;

public:
    Node(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub, std::vector<Key> key,
         std::vector<unsigned char> arg, uint32_t val)
        : fragment(nt), k(val), keys(std::move(key)), data(std::move(arg)), subs(std::move(sub)), ms_ctx(ctx),
          type(CalcType()), ops(CalcOps()), stack_size(CalcStackSize()), witness_size(CalcWitnessSize()),
          script_len(CalcScriptLen())
    {
    }
    Node(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), std::vector<Key>{}, std::vector<unsigned char>{}, val) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Key> key, uint32_t val = 0)
        : Node(ctx, nt, std::vector<NodeRef<Key>>{}, std::move(key), std::vector<unsigned char>{}, val) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<unsigned char> arg, uint32_t val = 0)
        : Node(ctx, nt, std::vector<NodeRef<Key>>{}, std::vector<Key>{}, std::move(arg), val) {}
    Node(MiniscriptContext ctx, Fragment nt, uint32_t val = 0)
        : Node(ctx, nt, std::vector<NodeRef<Key>>{}, std::vector<Key>{}, std::vector<unsigned char>{}, val) {}

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    /** Frees the tree without recursing: the last child's children move up until none are left. */
    ~Node()
    {
        while (!subs.empty()) {
            NodeRef<Key> node = std::move(subs.back());
            subs.pop_back();
            while (!node->subs.empty()) {
                subs.push_back(std::move(node->subs.back()));
                node->subs.pop_back();
            }
        }
    }

    Type GetType() const { return type; }
    size_t ScriptSize() const { return script_len; }
    /** Set by DuplicateKeyCheck; empty before it ran. */
    std::optional<bool> DuplicateKeys() const { return duplicate_keys; }

    /**
     * Post-order evaluation on a heap stack. downfn(parent_state, node, child_index) gives a child's
     * state; upfn(state, node, children's results) gives the node's result, and an empty one ends
     * the evaluation with an empty result.
     */
    template <typename Result, typename State, typename DownFn, typename UpFn>
    std::optional<Result> TreeEvalMaybe(State root_state, DownFn downfn, UpFn upfn) const
    {
        struct StackElem {
            const Node* node;
            size_t expanded;
            State state;
        };
        std::vector<StackElem> stack;
        std::vector<Result> results;
        stack.push_back(StackElem{this, 0, std::move(root_state)});
        while (!stack.empty()) {
            const Node& node = *stack.back().node;
            if (stack.back().expanded < node.subs.size()) {
                const size_t child = stack.back().expanded++;
                State child_state = downfn(stack.back().state, node, child);
                stack.push_back(StackElem{node.subs[child].get(), 0, std::move(child_state)});
                continue;
            }
            CHECK_NONFATAL(results.size() >= node.subs.size());
            std::optional<Result> result{upfn(std::move(stack.back().state), node,
                                              std::span<Result>{results}.last(node.subs.size()))};
            if (!result) return {};
            results.erase(results.end() - node.subs.size(), results.end());
            results.push_back(std::move(*result));
            stack.pop_back();
        }
        CHECK_NONFATAL(results.size() >= 1);
        CHECK_NONFATAL(results.size() == 1);
        return std::move(results[0]);
    }

    /** TreeEvalMaybe without state: upfn(node, children's results) -> optional result. */
    template <typename Result, typename UpFn>
    std::optional<Result> TreeEvalMaybe(UpFn upfn) const
    {
        struct DummyState {};
        return TreeEvalMaybe<Result>(
            DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
            [&upfn](DummyState, const Node& node, std::span<Result> subs) { return upfn(node, subs); });
    }

    /** TreeEvalMaybe whose up-function always gives a result. */
    template <typename Result, typename State, typename DownFn, typename UpFn>
    Result TreeEval(State root_state, DownFn&& downfn, UpFn upfn) const
    {
        return std::move(*TreeEvalMaybe<Result>(
            std::move(root_state), std::forward<DownFn>(downfn),
            [&upfn](State&& state, const Node& node, std::span<Result> subs) {
                return std::optional<Result>(upfn(std::move(state), node, subs));
            }));
    }

    template <typename Result, typename UpFn>
    Result TreeEval(UpFn upfn) const
    {
        struct DummyState {};
        return std::move(*TreeEvalMaybe<Result>(
            DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
            [&upfn](DummyState, const Node& node, std::span<Result> subs) {
                return std::optional<Result>(upfn(node, subs));
            }));
    }

    /** An independent copy of the tree (duplicate-key flags included). */
    NodeRef<Key> Clone() const
    {
        return TreeEval<NodeRef<Key>>([](const Node& node, std::span<NodeRef<Key>> subs) {
            std::vector<NodeRef<Key>> new_subs;
            new_subs.reserve(subs.size());
            for (auto& sub : subs) new_subs.push_back(std::move(sub));
            auto ret = MakeNodeRef<Key>(node.ms_ctx, node.fragment, std::move(new_subs), node.keys, node.data, node.k);
            ret->duplicate_keys = node.duplicate_keys;
            return ret;
        });
    }

    /**
     * Sets the duplicate-key flag of every node: true when some key occurs twice in its subtree
     * (keys compare through ctx.KeyCompare), false otherwise. Key sets move up the tree, the smaller
     * merged into the larger; a subtree already known to hold a duplicate is not examined again.
     */
    template <typename Ctx>
    void DuplicateKeyCheck(const Ctx& ctx) const
    {
        struct Comp {
            const Ctx* ctx_ptr;
            bool operator()(const Key& a, const Key& b) const { return ctx_ptr->KeyCompare(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        // An empty optional is the duplicate mark.
        TreeEval<std::optional<KeySet>>([&ctx](const Node& node, std::span<std::optional<KeySet>> subs) -> std::optional<KeySet> {
            if (node.duplicate_keys.value_or(false)) return {};
            for (const auto& sub : subs) {
                if (!sub) {
                    node.duplicate_keys = true;
                    return {};
                }
            }
            KeySet ret(node.keys.begin(), node.keys.end(), Comp{&ctx});
            if (ret.size() != node.keys.size()) {
                node.duplicate_keys = true;
                return {};
            }
            size_t total = node.keys.size();
            for (auto& sub : subs) {
                total += sub->size();
                if (ret.size() < sub->size()) std::swap(ret, *sub);
                ret.merge(*sub);
                if (ret.size() != total) {
                    node.duplicate_keys = true;
                    return {};
                }
            }
            node.duplicate_keys = false;
            return ret;
        });
    }

    //
    // Resource bounds and sanity.
    //

    /** Counted opcodes on the worst satisfying path; none when unsatisfiable. */
    std::optional<uint32_t> OpsCount() const
    {
        if (!ops.sat.valid) return {};
        return ops.count + ops.sat.value;
    }
    /** Initial witness items of the largest satisfaction; none when unsatisfiable. */
    std::optional<uint32_t> SatisfactionStackSize() const
    {
        if (!stack_size.sat.valid) return {};
        return NonNegative(int64_t{stack_size.sat.net} + ResultItem());
    }
    /** Most stack items at any point of a satisfying execution; none when unsatisfiable. */
    std::optional<uint32_t> ExecStackSize() const
    {
        if (!stack_size.sat.valid) return {};
        return NonNegative(int64_t{stack_size.sat.peak} + ResultItem());
    }
    /** Largest satisfying witness in bytes (script excluded); none when unsatisfiable. */
    std::optional<uint32_t> MaxWitnessSize() const
    {
        if (!witness_size.sat.valid) return {};
        return witness_size.sat.value;
    }
    bool IsUnsatisfiable() const { return !stack_size.sat.valid; }
    /** Typed, and the script fits the context. */
    bool IsWellFormed() const { return !(type == ""_mst) && script_len <= ScriptSizeLimit(ms_ctx); }
    /** Well formed with a B type: usable as a whole script. */
    bool IsWellFormedTopLevel() const { return IsWellFormed() && type << "B"_mst; }
    bool WithinOpsLimit() const
    {
        if (IsTapscript(ms_ctx)) return true;
        const auto count = OpsCount();
        return !count || *count <= static_cast<uint32_t>(MAX_OPS_PER_SCRIPT);
    }
    bool WithinStackLimit() const
    {
        if (IsTapscript(ms_ctx)) {
            const auto exec = ExecStackSize();
            return !exec || *exec <= MAX_STACK_SIZE;
        }
        const auto sat = SatisfactionStackSize();
        return !sat || *sat <= MAX_STANDARD_P2WSH_STACK_ITEMS;
    }
    bool WithinResourceLimits() const { return IsWellFormed() && WithinOpsLimit() && WithinStackLimit(); }
    /** Within the limits, non-malleable, no timelock mix, and known to hold no duplicate key. */
    bool IsSaneFragment() const
    {
        return WithinResourceLimits() && type << "mk"_mst && duplicate_keys.has_value() && !*duplicate_keys;
    }
    /** A sane fragment usable as a whole script whose every satisfaction needs a signature. */
    bool IsSaneScript() const { return IsWellFormedTopLevel() && IsSaneFragment() && type << "s"_mst; }

    /** The leftmost, deepest node that is not a sane fragment while all its children are; or null. */
    const Node* FindInsaneSub() const
    {
        return TreeEval<const Node*>([](const Node& node, std::span<const Node*> subs) -> const Node* {
            for (const Node* sub : subs) {
                if (sub) return sub;
            }
            if (!node.IsSaneFragment()) return &node;
            return nullptr;
        });
    }

    /**
     * The best dissatisfaction and satisfaction of the tree (Availability NO where there is none),
     * with signatures, key bytes, preimages and lock answers from the satisfier. Costs one small
     * record per candidate (O(n k) for a threshold); only the two chosen stacks are built.
     */
    template <typename Ctx>
    internal::InputResult ProduceInput(const Ctx& ctx) const;

    //
    // Output.
    //

    /** The script of the tree; keys through ctx.ToPKBytes and ctx.ToPKHBytes. Linear in its size. */
    template <typename Ctx>
    CScript ToScript(const Ctx& ctx) const
    {
        struct Frame {
            const Node* node;
            size_t stage;
            bool verify;
        };
        const bool is_tapscript = IsTapscript(ms_ctx);
        CScript out;
        std::vector<Frame> stack{Frame{this, 0, false}};
        while (!stack.empty()) {
            const Frame frame = stack.back();
            ++stack.back().stage;
            const auto next = frame.node->AppendScriptPiece(frame.stage, frame.verify, is_tapscript, ctx, out);
            if (next.first) {
                stack.push_back(Frame{next.first, 0, next.second});
            } else {
                stack.pop_back();
            }
        }
        return out;
    }

    /** The text of the tree, keys through ctx.ToString; none when a key has no text. Linear in its size. */
    template <typename Ctx>
    std::optional<std::string> ToString(const Ctx& ctx) const
    {
        struct Frame {
            const Node* node;
            size_t stage;
            bool wrapped;
        };
        const bool is_tapscript = IsTapscript(ms_ctx);
        std::string out;
        std::vector<Frame> stack{Frame{this, 0, false}};
        while (!stack.empty()) {
            const Frame frame = stack.back();
            ++stack.back().stage;
            const TextPlan plan = frame.node->MakeTextPlan();
            if (frame.stage == 0) {
                if (frame.wrapped && !plan.letter_form) out += ':';
                if (!frame.node->AppendTextHead(is_tapscript, ctx, out)) return {};
            } else if (frame.stage < plan.count) {
                out += ',';
            }
            if (frame.stage < plan.count) {
                stack.push_back(Frame{frame.node->subs[plan.first + frame.stage].get(), 0, plan.wrap_children});
            } else {
                if (plan.close) out += ')';
                stack.pop_back();
            }
        }
        return out;
    }

private:
    int64_t ResultItem() const { return (type & "BKW"_mst) == ""_mst ? 0 : 1; }
    static uint32_t NonNegative(int64_t v) { return static_cast<uint32_t>(std::max<int64_t>(v, 0)); }

    Type CalcType() const
    {
        using namespace internal;
        const Type none = ""_mst;
        const Type x = subs.size() > 0 ? subs[0]->type : none;
        const Type y = subs.size() > 1 ? subs[1]->type : none;
        const Type z = subs.size() > 2 ? subs[2]->type : none;
        std::vector<Type> sub_types;
        if (fragment == Fragment::THRESH) {
            sub_types.reserve(subs.size());
            for (const auto& sub : subs) sub_types.push_back(sub->type);
        }
        return SanitizeType(ComputeType(fragment, x, y, z, sub_types, k, data.size(), subs.size(), keys.size(), ms_ctx));
    }

    size_t CalcScriptLen() const
    {
        size_t subsize = 0;
        for (const auto& sub : subs) subsize += sub->ScriptSize();
        const Type sub0type = subs.empty() ? ""_mst : subs[0]->type;
        return internal::ComputeScriptLen(fragment, sub0type, subsize, k, subs.size(), keys.size(), ms_ctx);
    }

    /** The first k + 1 entries of a threshold's "exactly j of the children" table, over per-child values. */
    template <typename T, typename Nsat, typename Sat, typename Join>
    std::pair<T, T> ThreshTable(T start, Nsat nsat_of, Sat sat_of, Join join_of) const
    {
        std::vector<T> best{start};
        best.reserve(std::min<size_t>(subs.size(), k) + 1);
        for (size_t i = 0; i < subs.size(); ++i) {
            const T nsat = nsat_of(*subs[i]);
            const T sat = sat_of(*subs[i]);
            const auto join = [&](T v) { return join_of(v, i); };
            std::vector<T> next;
            next.reserve(best.size() + 1);
            next.push_back(join(best[0] + nsat));
            for (size_t j = 1; j < best.size(); ++j) next.push_back(join((best[j] + nsat) | (best[j - 1] + sat)));
            // Entries above k never reach the result.
            if (best.size() <= k) next.push_back(join(best.back() + sat));
            best = std::move(next);
        }
        Assert(k < best.size());
        return {best[k], best[0]};
    }

    internal::Ops CalcOps() const
    {
        using internal::OptionalCount;
        const auto sub = [this](size_t i) { return subs[i]->ops; };
        switch (fragment) {
        case Fragment::JUST_1: return {0, 0, {}};
        case Fragment::JUST_0: return {0, {}, 0};
        case Fragment::PK_K: return {0, 0, 0};
        case Fragment::PK_H: return {3, 0, 0};
        case Fragment::OLDER:
        case Fragment::AFTER: return {1, 0, {}};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {4, 0, {}};
        case Fragment::AND_V: return {sub(0).count + sub(1).count, sub(0).sat + sub(1).sat, {}};
        case Fragment::AND_B: {
            const auto x = sub(0), y = sub(1);
            return {1 + x.count + y.count, x.sat + y.sat, x.nsat + y.nsat};
        }
        case Fragment::OR_B: {
            const auto x = sub(0), z = sub(1);
            return {1 + x.count + z.count, (x.sat + z.nsat) | (z.sat + x.nsat), x.nsat + z.nsat};
        }
        case Fragment::OR_C: {
            const auto x = sub(0), z = sub(1);
            return {2 + x.count + z.count, x.sat | (z.sat + x.nsat), {}};
        }
        case Fragment::OR_D: {
            const auto x = sub(0), z = sub(1);
            return {3 + x.count + z.count, x.sat | (z.sat + x.nsat), x.nsat + z.nsat};
        }
        case Fragment::OR_I: {
            const auto x = sub(0), z = sub(1);
            return {3 + x.count + z.count, x.sat | z.sat, x.nsat | z.nsat};
        }
        case Fragment::ANDOR: {
            const auto x = sub(0), y = sub(1), z = sub(2);
            return {3 + x.count + y.count + z.count, (y.sat + x.sat) | (x.nsat + z.sat), x.nsat + z.nsat};
        }
        case Fragment::MULTI: return {1, static_cast<uint32_t>(keys.size()), static_cast<uint32_t>(keys.size())};
        case Fragment::MULTI_A: return {static_cast<uint32_t>(keys.size()) + 1, 0, 0};
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N: return {1 + sub(0).count, sub(0).sat, sub(0).nsat};
        case Fragment::WRAP_A: return {2 + sub(0).count, sub(0).sat, sub(0).nsat};
        case Fragment::WRAP_D: return {3 + sub(0).count, sub(0).sat, 0};
        case Fragment::WRAP_J: return {4 + sub(0).count, sub(0).sat, 0};
        case Fragment::WRAP_V: return {sub(0).count + (subs[0]->type << "x"_mst), sub(0).sat, {}};
        case Fragment::THRESH: {
            uint32_t count = 0;
            for (const auto& s : subs) count += s->ops.count + 1;
            const auto [sat, nsat] = ThreshTable<OptionalCount>(
                0, [](const Node& n) { return n.ops.nsat; }, [](const Node& n) { return n.ops.sat; },
                [](OptionalCount v, size_t) { return v; });
            return {count, sat, nsat};
        }
        }
        Assert(false);
        return {0, {}, {}};
    }

    internal::StackSize CalcStackSize() const
    {
        using internal::StackEffect;
        namespace se = internal::stack_effect;
        const auto sat = [this](size_t i) { return subs[i]->stack_size.sat; };
        const auto nsat = [this](size_t i) { return subs[i]->stack_size.nsat; };
        switch (fragment) {
        case Fragment::JUST_0: return {{}, se::PUSH};
        case Fragment::JUST_1: return {se::PUSH, {}};
        case Fragment::OLDER:
        case Fragment::AFTER: return {se::PUSH + se::TIMELOCK_OP, {}};
        case Fragment::PK_K: return {se::PUSH, se::PUSH};
        case Fragment::PK_H: {
            const StackEffect e = se::DUP_OP + se::HASH_OP + se::PUSH + se::EQUALVERIFY_OP;
            return {e, e};
        }
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160:
            return {se::SIZE_OP + se::PUSH + se::EQUALVERIFY_OP + se::HASH_OP + se::PUSH + se::EQUAL_OP, {}};
        case Fragment::ANDOR:
            return {(sat(0) + se::IF_OP + sat(1)) | (nsat(0) + se::IF_OP + sat(2)), nsat(0) + se::IF_OP + nsat(2)};
        case Fragment::AND_V: return {sat(0) + sat(1), {}};
        case Fragment::AND_B: return {sat(0) + sat(1) + se::BINARY_OP, nsat(0) + nsat(1) + se::BINARY_OP};
        case Fragment::OR_B:
            return {((sat(0) + nsat(1)) | (nsat(0) + sat(1))) + se::BINARY_OP, nsat(0) + nsat(1) + se::BINARY_OP};
        case Fragment::OR_C: return {(sat(0) + se::IF_OP) | (nsat(0) + se::IF_OP + sat(1)), {}};
        case Fragment::OR_D:
            return {(sat(0) + se::IFDUP_NONZERO + se::IF_OP) | (nsat(0) + se::IFDUP_ZERO + se::IF_OP + sat(1)),
                    nsat(0) + se::IFDUP_ZERO + se::IF_OP + nsat(1)};
        case Fragment::OR_I: return {se::IF_OP + (sat(0) | sat(1)), se::IF_OP + (nsat(0) | nsat(1))};
        case Fragment::MULTI: {
            const auto n = static_cast<int32_t>(keys.size()), kk = static_cast<int32_t>(k);
            return {StackEffect{kk, kk + n + 2}, StackEffect{kk, kk + n + 2}};
        }
        case Fragment::MULTI_A: {
            const auto n = static_cast<int32_t>(keys.size());
            return {StackEffect{n - 1, n}, StackEffect{n - 1, n}};
        }
        case Fragment::WRAP_A:
        case Fragment::WRAP_N:
        case Fragment::WRAP_S: return subs[0]->stack_size;
        case Fragment::WRAP_C: return {sat(0) + se::CHECKSIG_OP, nsat(0) + se::CHECKSIG_OP};
        case Fragment::WRAP_D: return {se::DUP_OP + se::IF_OP + sat(0), se::DUP_OP + se::IF_OP};
        case Fragment::WRAP_V: return {sat(0) + se::VERIFY_OP, {}};
        case Fragment::WRAP_J:
            return {se::SIZE_OP + se::ZERO_NOTEQUAL_OP + se::IF_OP + sat(0), se::SIZE_OP + se::ZERO_NOTEQUAL_OP + se::IF_OP};
        case Fragment::THRESH: {
            const auto [best_k, best_0] = ThreshTable<StackEffect>(
                se::EMPTY, [](const Node& n) { return n.stack_size.nsat; }, [](const Node& n) { return n.stack_size.sat; },
                [](StackEffect v, size_t i) { return i == 0 ? v : v + se::BINARY_OP; });
            return {best_k + se::PUSH + se::EQUAL_OP, best_0 + se::PUSH + se::EQUAL_OP};
        }
        }
        Assert(false);
        return {{}, {}};
    }

    internal::WitnessSize CalcWitnessSize() const
    {
        using internal::OptionalCount;
        const uint32_t sig_size = internal::SigSize(ms_ctx);
        const uint32_t key_size = internal::KeySize(ms_ctx);
        const auto sat = [this](size_t i) { return subs[i]->witness_size.sat; };
        const auto nsat = [this](size_t i) { return subs[i]->witness_size.nsat; };
        switch (fragment) {
        case Fragment::JUST_0: return {{}, 0};
        case Fragment::JUST_1:
        case Fragment::OLDER:
        case Fragment::AFTER: return {0, {}};
        case Fragment::PK_K: return {sig_size, 1};
        case Fragment::PK_H: return {sig_size + key_size, 1 + key_size};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {1 + 32, {}};
        case Fragment::ANDOR: return {(sat(0) + sat(1)) | (nsat(0) + sat(2)), nsat(0) + nsat(2)};
        case Fragment::AND_V: return {sat(0) + sat(1), {}};
        case Fragment::AND_B: return {sat(0) + sat(1), nsat(0) + nsat(1)};
        case Fragment::OR_B: return {(nsat(0) + sat(1)) | (sat(0) + nsat(1)), nsat(0) + nsat(1)};
        case Fragment::OR_C: return {sat(0) | (nsat(0) + sat(1)), {}};
        case Fragment::OR_D: return {sat(0) | (nsat(0) + sat(1)), nsat(0) + nsat(1)};
        case Fragment::OR_I: return {(sat(0) + 2) | (sat(1) + 1), (nsat(0) + 2) | (nsat(1) + 1)};
        case Fragment::MULTI: return {k * sig_size + 1, k + 1};
        case Fragment::MULTI_A: {
            const auto n = static_cast<uint32_t>(keys.size());
            return {k * sig_size + n - k, n};
        }
        case Fragment::WRAP_A:
        case Fragment::WRAP_N:
        case Fragment::WRAP_S:
        case Fragment::WRAP_C: return subs[0]->witness_size;
        case Fragment::WRAP_D: return {2 + sat(0), 1};
        case Fragment::WRAP_V: return {sat(0), {}};
        case Fragment::WRAP_J: return {sat(0), 1};
        case Fragment::THRESH: {
            const auto [best_k, best_0] = ThreshTable<OptionalCount>(
                0, [](const Node& n) { return n.witness_size.nsat; }, [](const Node& n) { return n.witness_size.sat; },
                [](OptionalCount v, size_t) { return v; });
            return {best_k, best_0};
        }
        }
        Assert(false);
        return {{}, {}};
    }

    /**
     * Appends what comes before child number `stage` in this node's script (or, at the last stage,
     * its end) and returns that child with the followed-by-verify request it gets, or null.
     */
    template <typename Ctx>
    std::pair<const Node*, bool> AppendScriptPiece(size_t stage, bool verify, bool is_tapscript, const Ctx& ctx,
                                                   CScript& out) const
    {
        const auto emit = [&out](auto&&... items) { out = BuildScript(std::move(out), std::forward<decltype(items)>(items)...); };
        const auto child = [this](size_t i, bool v) { return std::pair<const Node*, bool>{subs[i].get(), v}; };
        const std::pair<const Node*, bool> done{nullptr, false};
        // The VERIFY form of each of these opcodes is the next opcode.
        const auto verify_op = [verify](opcodetype op) { return static_cast<opcodetype>(op + (verify ? 1 : 0)); };
        switch (fragment) {
        case Fragment::JUST_0: emit(OP_0); return done;
        case Fragment::JUST_1: emit(OP_1); return done;
        case Fragment::PK_K: emit(ctx.ToPKBytes(keys[0])); return done;
        case Fragment::PK_H: emit(OP_DUP, OP_HASH160, ctx.ToPKHBytes(keys[0]), OP_EQUALVERIFY); return done;
        case Fragment::OLDER: emit(k, OP_CHECKSEQUENCEVERIFY); return done;
        case Fragment::AFTER: emit(k, OP_CHECKLOCKTIMEVERIFY); return done;
        case Fragment::SHA256: emit(OP_SIZE, 32, OP_EQUALVERIFY, OP_SHA256, data, verify_op(OP_EQUAL)); return done;
        case Fragment::HASH256: emit(OP_SIZE, 32, OP_EQUALVERIFY, OP_HASH256, data, verify_op(OP_EQUAL)); return done;
        case Fragment::RIPEMD160: emit(OP_SIZE, 32, OP_EQUALVERIFY, OP_RIPEMD160, data, verify_op(OP_EQUAL)); return done;
        case Fragment::HASH160: emit(OP_SIZE, 32, OP_EQUALVERIFY, OP_HASH160, data, verify_op(OP_EQUAL)); return done;
        case Fragment::MULTI:
            CHECK_NONFATAL(!is_tapscript);
            emit(k);
            for (const auto& key : keys) emit(ctx.ToPKBytes(key));
            emit(uint64_t{keys.size()}, verify_op(OP_CHECKMULTISIG));
            return done;
        case Fragment::MULTI_A:
            CHECK_NONFATAL(is_tapscript);
            emit(ctx.ToPKBytes(keys[0]), OP_CHECKSIG);
            for (size_t i = 1; i < keys.size(); ++i) emit(ctx.ToPKBytes(keys[i]), OP_CHECKSIGADD);
            emit(k, verify_op(OP_NUMEQUAL));
            return done;
        case Fragment::WRAP_A:
            if (stage == 0) {
                emit(OP_TOALTSTACK);
                return child(0, false);
            }
            emit(OP_FROMALTSTACK);
            return done;
        case Fragment::WRAP_S:
            if (stage == 0) {
                emit(OP_SWAP);
                return child(0, verify);
            }
            return done;
        case Fragment::WRAP_C:
            if (stage == 0) return child(0, false);
            emit(verify_op(OP_CHECKSIG));
            return done;
        case Fragment::WRAP_D:
            if (stage == 0) {
                emit(OP_DUP, OP_IF);
                return child(0, false);
            }
            emit(OP_ENDIF);
            return done;
        case Fragment::WRAP_V:
            if (stage == 0) return child(0, true);
            if (subs[0]->type << "x"_mst) emit(OP_VERIFY);
            return done;
        case Fragment::WRAP_J:
            if (stage == 0) {
                emit(OP_SIZE, OP_0NOTEQUAL, OP_IF);
                return child(0, false);
            }
            emit(OP_ENDIF);
            return done;
        case Fragment::WRAP_N:
            if (stage == 0) return child(0, false);
            emit(OP_0NOTEQUAL);
            return done;
        case Fragment::AND_V:
            if (stage == 0) return child(0, false);
            if (stage == 1) return child(1, verify);
            return done;
        case Fragment::AND_B:
        case Fragment::OR_B:
            if (stage < 2) return child(stage, false);
            emit(fragment == Fragment::AND_B ? OP_BOOLAND : OP_BOOLOR);
            return done;
        case Fragment::OR_C:
        case Fragment::OR_D:
            if (stage == 0) return child(0, false);
            if (stage == 1) {
                if (fragment == Fragment::OR_D) emit(OP_IFDUP);
                emit(OP_NOTIF);
                return child(1, false);
            }
            emit(OP_ENDIF);
            return done;
        case Fragment::OR_I:
            if (stage < 2) {
                emit(stage == 0 ? OP_IF : OP_ELSE);
                return child(stage, false);
            }
            emit(OP_ENDIF);
            return done;
        case Fragment::ANDOR:
            // [X] OP_NOTIF [Z] OP_ELSE [Y] OP_ENDIF: the third child comes before the second.
            if (stage == 0) return child(0, false);
            if (stage == 1) {
                emit(OP_NOTIF);
                return child(2, false);
            }
            if (stage == 2) {
                emit(OP_ELSE);
                return child(1, false);
            }
            emit(OP_ENDIF);
            return done;
        case Fragment::THRESH:
            // Every child after the first is followed by OP_ADD.
            if (stage >= 2) emit(OP_ADD);
            if (stage < subs.size()) return child(stage, false);
            emit(k, verify_op(OP_EQUAL));
            return done;
        }
        Assert(false);
        return done;
    }

    /** How a node's text is laid out: its head, then the children [first, first + count) separated
     *  by commas, then ")" when close is set. */
    struct TextPlan {
        bool letter_form{false};
        size_t first{0};
        size_t count{0};
        bool wrap_children{false};
        bool close{false};
    };

    bool IsJust(size_t i, Fragment f) const { return subs[i]->fragment == f; }

    TextPlan MakeTextPlan() const
    {
        switch (fragment) {
        case Fragment::WRAP_A:
        case Fragment::WRAP_S:
        case Fragment::WRAP_D:
        case Fragment::WRAP_V:
        case Fragment::WRAP_J:
        case Fragment::WRAP_N: return {true, 0, 1, true, false};
        case Fragment::WRAP_C:
            if (IsJust(0, Fragment::PK_K) || IsJust(0, Fragment::PK_H)) return {false, 0, 0, false, false};
            return {true, 0, 1, true, false};
        case Fragment::AND_V:
            if (IsJust(1, Fragment::JUST_1)) return {true, 0, 1, true, false};
            return {false, 0, 2, false, true};
        case Fragment::OR_I:
            if (IsJust(0, Fragment::JUST_0)) return {true, 1, 1, true, false};
            if (IsJust(1, Fragment::JUST_0)) return {true, 0, 1, true, false};
            return {false, 0, 2, false, true};
        case Fragment::ANDOR:
            if (IsJust(2, Fragment::JUST_0)) return {false, 0, 2, false, true};
            return {false, 0, 3, false, true};
        case Fragment::AND_B:
        case Fragment::OR_B:
        case Fragment::OR_C:
        case Fragment::OR_D: return {false, 0, 2, false, true};
        case Fragment::THRESH: return {false, 0, subs.size(), false, true};
        default: return {};
        }
    }

    /** Appends the node's own text before its first child; false when a key has no text. */
    template <typename Ctx>
    bool AppendTextHead(bool is_tapscript, const Ctx& ctx, std::string& out) const
    {
        const auto key_text = [&ctx, &out](const Key& key) {
            const std::optional<std::string> text = ctx.ToString(key);
            if (!text) return false;
            out += *text;
            return true;
        };
        const auto keyed = [&](const char* name, const Key& key) {
            out += name;
            if (!key_text(key)) return false;
            out += ')';
            return true;
        };
        const auto key_list = [&](const char* name) {
            out += name;
            out += std::to_string(k);
            for (const auto& key : keys) {
                out += ',';
                if (!key_text(key)) return false;
            }
            out += ')';
            return true;
        };
        const auto hashed = [&](const char* name) {
            out += name;
            out += HexStr(data);
            out += ')';
            return true;
        };
        switch (fragment) {
        case Fragment::JUST_0: out += '0'; return true;
        case Fragment::JUST_1: out += '1'; return true;
        case Fragment::PK_K: return keyed("pk_k(", keys[0]);
        case Fragment::PK_H: return keyed("pk_h(", keys[0]);
        case Fragment::OLDER: out += "older(" + std::to_string(k) + ")"; return true;
        case Fragment::AFTER: out += "after(" + std::to_string(k) + ")"; return true;
        case Fragment::SHA256: return hashed("sha256(");
        case Fragment::HASH256: return hashed("hash256(");
        case Fragment::RIPEMD160: return hashed("ripemd160(");
        case Fragment::HASH160: return hashed("hash160(");
        case Fragment::WRAP_A: out += 'a'; return true;
        case Fragment::WRAP_S: out += 's'; return true;
        case Fragment::WRAP_C:
            if (IsJust(0, Fragment::PK_K)) return keyed("pk(", subs[0]->keys[0]);
            if (IsJust(0, Fragment::PK_H)) return keyed("pkh(", subs[0]->keys[0]);
            out += 'c';
            return true;
        case Fragment::WRAP_D: out += 'd'; return true;
        case Fragment::WRAP_V: out += 'v'; return true;
        case Fragment::WRAP_J: out += 'j'; return true;
        case Fragment::WRAP_N: out += 'n'; return true;
        case Fragment::AND_V: out += IsJust(1, Fragment::JUST_1) ? "t" : "and_v("; return true;
        case Fragment::AND_B: out += "and_b("; return true;
        case Fragment::OR_B: out += "or_b("; return true;
        case Fragment::OR_C: out += "or_c("; return true;
        case Fragment::OR_D: out += "or_d("; return true;
        case Fragment::OR_I:
            out += IsJust(0, Fragment::JUST_0) ? "l" : IsJust(1, Fragment::JUST_0) ? "u" : "or_i(";
            return true;
        case Fragment::ANDOR: out += IsJust(2, Fragment::JUST_0) ? "and_n(" : "andor("; return true;
        case Fragment::THRESH: out += "thresh(" + std::to_string(k) + ","; return true;
        case Fragment::MULTI:
            CHECK_NONFATAL(!is_tapscript);
            return key_list("multi(");
        case Fragment::MULTI_A:
            CHECK_NONFATAL(is_tapscript);
            return key_list("multi_a(");
        }
        Assert(false);
        return false;
    }
};

namespace internal {

/**
 * Witness stacks under construction, held as trees of concatenations over stored elements, so that
 * a candidate costs a few words however many elements it has; a chosen stack is spelled out once.
 */
class StackArena
{
public:
    //! The piece of the empty stack.
    static constexpr size_t EMPTY = 0;

    StackArena() { m_pieces.push_back({0, 0}); }

    /** A piece of one element. */
    size_t Element(std::vector<unsigned char> bytes)
    {
        m_elements.push_back(std::move(bytes));
        m_pieces.push_back({m_elements.size() - 1, LEAF});
        return m_pieces.size() - 1;
    }
    /** The piece of a's elements followed by b's. */
    size_t Concat(size_t a, size_t b)
    {
        if (a == EMPTY) return b;
        if (b == EMPTY) return a;
        m_pieces.push_back({a, b});
        return m_pieces.size() - 1;
    }
    /** The elements of the pieces, in order, deepest first. */
    std::vector<std::vector<unsigned char>> Build(std::initializer_list<size_t> pieces) const
    {
        std::vector<std::vector<unsigned char>> out;
        std::vector<size_t> todo(std::rbegin(pieces), std::rend(pieces));
        while (!todo.empty()) {
            const size_t p = todo.back();
            todo.pop_back();
            if (p == EMPTY) continue;
            if (m_pieces[p].second == LEAF) {
                out.push_back(m_elements[m_pieces[p].first]);
            } else {
                todo.push_back(m_pieces[p].second);
                todo.push_back(m_pieces[p].first);
            }
        }
        return out;
    }

private:
    static constexpr size_t LEAF = std::numeric_limits<size_t>::max();
    //! (left, right), or (element index, LEAF).
    std::vector<std::pair<size_t, size_t>> m_pieces;
    std::vector<std::vector<unsigned char>> m_elements;
};

/** The shape of a stack that the consistency checks read: its element count and empty top. */
struct StackShape {
    uint64_t elems{0};
    bool top_empty{false};

    struct Top {
        bool is_empty;
        bool empty() const { return is_empty; }
    };
    uint64_t size() const { return elems; }
    Top back() const { return {top_empty}; }
};

/**
 * A candidate as satisfaction chooses it: flags, size and shape, and its elements as the arena
 * pieces piece followed by tail. The tail is joined into the piece only once the candidate is kept,
 * so that candidates that lose a choice cost nothing in the arena.
 */
struct SatRecord : StackFlags<SatRecord> {
    StackShape stack;
    size_t piece{StackArena::EMPTY};
    size_t tail{StackArena::EMPTY};

    void ClearContents()
    {
        stack = {};
        piece = tail = StackArena::EMPTY;
    }
};

/** A node's candidates during satisfaction. */
struct InputRecord {
    SatRecord nsat;
    SatRecord sat;
};

/** The fragment rules of satisfaction over one tree and one satisfier. */
template <typename Key, typename Ctx>
class InputProducer
{
public:
    explicit InputProducer(const Ctx& ctx)
        : m_ctx(ctx), m_zero(Single({})), m_one(Single({1})), m_zero32(Single(std::vector<unsigned char>(32, 0)))
    {
        m_zero32.MarkMalleable();
    }

    InputResult Run(const Node<Key>& root)
    {
        const InputRecord top = root.template TreeEval<InputRecord>([this](const Node<Key>& node, std::span<InputRecord> subs) {
            InputRecord ret = Produce(node, subs);
            Check(node, ret);
            Seal(ret.nsat);
            Seal(ret.sat);
            return ret;
        });
        return {Spell(top.nsat), Spell(top.sat)};
    }

private:
    const Ctx& m_ctx;
    StackArena m_arena;
    const SatRecord m_empty{};
    const SatRecord m_invalid{SatRecord{}.MarkAvailability(Availability::NO)};
    const SatRecord m_zero;
    const SatRecord m_one;
    SatRecord m_zero32;

    SatRecord Single(std::vector<unsigned char> bytes)
    {
        SatRecord r;
        r.size = bytes.size() + 1;
        r.stack = {1, bytes.empty()};
        r.piece = m_arena.Element(std::move(bytes));
        return r;
    }

    /** Joins a record's tail into its piece. */
    SatRecord& Seal(SatRecord& r)
    {
        r.piece = m_arena.Concat(r.piece, r.tail);
        r.tail = StackArena::EMPTY;
        return r;
    }

    SatRecord Cat(SatRecord a, SatRecord b)
    {
        return Concatenate(std::move(Seal(a)), std::move(Seal(b)), [](SatRecord& x, SatRecord&& y) {
            x.stack.top_empty = y.stack.elems > 0 ? y.stack.top_empty : x.stack.top_empty;
            x.stack.elems += y.stack.elems;
            x.tail = y.piece;
        });
    }

    SatisfactionStack Spell(const SatRecord& r) const
    {
        SatisfactionStack out;
        out.available = r.available;
        out.has_sig = r.has_sig;
        out.malleable = r.malleable;
        out.non_canon = r.non_canon;
        out.size = r.size;
        out.stack = m_arena.Build({r.piece, r.tail});
        return out;
    }

    /** single(signature) marked as such, and the signer's availability. */
    std::pair<SatRecord, Availability> Signature(const Key& key)
    {
        std::vector<unsigned char> sig;
        const Availability avail = m_ctx.Sign(key, sig);
        return {Single(std::move(sig)).MarkWithSig(), avail};
    }
    SatRecord SignatureStack(const Key& key)
    {
        auto [sig, avail] = Signature(key);
        return sig.MarkAvailability(avail);
    }

    template <typename Lookup>
    SatRecord Preimage(const std::vector<unsigned char>& hash, Lookup lookup)
    {
        std::vector<unsigned char> preimage;
        const Availability avail = lookup(hash, preimage);
        return Single(std::move(preimage)).MarkAvailability(avail);
    }

    InputRecord Produce(const Node<Key>& node, std::span<InputRecord> subs);
    InputRecord Thresh(const Node<Key>& node, std::span<InputRecord> subs);
    InputRecord Multi(const Node<Key>& node);
    InputRecord MultiA(const Node<Key>& node);
    static void Check(const Node<Key>& node, const InputRecord& ret);
};

template <typename Key, typename Ctx>
InputRecord InputProducer<Key, Ctx>::Produce(const Node<Key>& node, std::span<InputRecord> subs)
{
    const auto Or = [](const SatRecord& a, const SatRecord& b) { return Choose(a, b); };
    const auto x = [&subs]() -> const InputRecord& { return subs[0]; };
    const auto y = [&subs]() -> const InputRecord& { return subs[1]; };
    const auto z = [&subs]() -> const InputRecord& { return subs[subs.size() - 1]; };
    const auto nc = [](SatRecord r) { return r.MarkNonCanon(); };
    const auto mnc = [](SatRecord r) { return r.MarkMalleable().MarkNonCanon(); };
    switch (node.fragment) {
    case Fragment::JUST_0: return {m_empty, m_invalid};
    case Fragment::JUST_1: return {m_invalid, m_empty};
    case Fragment::PK_K: return {m_zero, SignatureStack(node.keys[0])};
    case Fragment::PK_H: {
        const SatRecord key = Single(m_ctx.ToPKBytes(node.keys[0]));
        auto [sig, avail] = Signature(node.keys[0]);
        return {Cat(m_zero, key), Cat(sig, key).MarkAvailability(avail)};
    }
    case Fragment::OLDER: return {m_invalid, m_ctx.CheckOlder(node.k) ? m_empty : m_invalid};
    case Fragment::AFTER: return {m_invalid, m_ctx.CheckAfter(node.k) ? m_empty : m_invalid};
    case Fragment::SHA256:
        return {m_zero32, Preimage(node.data, [this](const auto& h, auto& p) { return m_ctx.SatSHA256(h, p); })};
    case Fragment::HASH256:
        return {m_zero32, Preimage(node.data, [this](const auto& h, auto& p) { return m_ctx.SatHASH256(h, p); })};
    case Fragment::RIPEMD160:
        return {m_zero32, Preimage(node.data, [this](const auto& h, auto& p) { return m_ctx.SatRIPEMD160(h, p); })};
    case Fragment::HASH160:
        return {m_zero32, Preimage(node.data, [this](const auto& h, auto& p) { return m_ctx.SatHASH160(h, p); })};
    case Fragment::WRAP_A:
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_N: return x();
    case Fragment::WRAP_D: return {m_zero, Cat(x().sat, m_one)};
    case Fragment::WRAP_V: return {m_invalid, x().sat};
    case Fragment::WRAP_J: {
        // Anyone could replace a dissatisfaction that needs no signature by this one.
        SatRecord nsat = m_zero;
        nsat.MarkMalleable(x().nsat.available != Availability::NO && !x().nsat.has_sig);
        return {nsat, x().sat};
    }
    case Fragment::AND_V: return {nc(Cat(y().nsat, x().sat)), Cat(y().sat, x().sat)};
    case Fragment::AND_B:
        return {Or(Or(Cat(y().nsat, x().nsat), mnc(Cat(y().sat, x().nsat))), mnc(Cat(y().nsat, x().sat))),
                Cat(y().sat, x().sat)};
    case Fragment::OR_B:
        return {Cat(z().nsat, x().nsat),
                Or(Or(Cat(z().nsat, x().sat), Cat(z().sat, x().nsat)), mnc(Cat(z().sat, x().sat)))};
    case Fragment::OR_C: return {m_invalid, Or(x().sat, Cat(z().sat, x().nsat))};
    case Fragment::OR_D: return {Cat(z().nsat, x().nsat), Or(x().sat, Cat(z().sat, x().nsat))};
    case Fragment::OR_I:
        return {Or(Cat(x().nsat, m_one), Cat(z().nsat, m_zero)), Or(Cat(x().sat, m_one), Cat(z().sat, m_zero))};
    case Fragment::ANDOR:
        return {Or(nc(Cat(y().nsat, x().sat)), Cat(z().nsat, x().nsat)), Or(Cat(y().sat, x().sat), Cat(z().sat, x().nsat))};
    case Fragment::THRESH: return Thresh(node, subs);
    case Fragment::MULTI: return Multi(node);
    case Fragment::MULTI_A: return MultiA(node);
    }
    Assert(false);
    return {};
}

template <typename Key, typename Ctx>
InputRecord InputProducer<Key, Ctx>::Thresh(const Node<Key>& node, std::span<InputRecord> subs)
{
    const uint32_t k = node.k;
    // Entries above k only matter through the dissatisfaction, where only signature-free ones can
    // win; when every child's dissatisfaction is free, entry j is free exactly when j children have
    // free satisfactions, so the table stops after max(k, that count) entries.
    const auto is_free = [](const SatRecord& r) { return r.available != Availability::NO && !r.has_sig; };
    size_t free_sats = 0;
    bool all_nsats_free = true;
    for (const auto& sub : subs) {
        free_sats += is_free(sub.sat);
        all_nsats_free &= is_free(sub.nsat);
    }
    const size_t cap = all_nsats_free ? std::min<size_t>(std::max<size_t>(k, free_sats), subs.size()) + 1 : subs.size() + 1;
    // best[j]: the best stack satisfying exactly j of the children handled; the last child first, so
    // that the first child's inputs end on top.
    std::vector<SatRecord> best{m_empty};
    std::vector<SatRecord> next;
    for (size_t i = subs.size(); i > 0; --i) {
        const InputRecord& r = subs[i - 1];
        next.clear();
        next.reserve(std::min(best.size() + 1, cap));
        next.push_back(Cat(best[0], r.nsat));
        for (size_t j = 1; j < best.size(); ++j) next.push_back(Choose(Cat(best[j], r.nsat), Cat(best[j - 1], r.sat)));
        if (best.size() < cap) next.push_back(Cat(best.back(), r.sat));
        for (SatRecord& entry : next) Seal(entry);
        std::swap(best, next);
    }
    SatRecord nsat = m_invalid;
    for (size_t i = 0; i < best.size(); ++i) {
        // Satisfying some children but not k leaves a malleable, non-canonical dissatisfaction.
        if (i != 0 && i != k) best[i].MarkMalleable().MarkNonCanon();
        if (i != k) nsat = Choose(nsat, best[i]);
    }
    Assert(k < best.size());
    return {nsat, best[k]};
}

template <typename Key, typename Ctx>
InputRecord InputProducer<Key, Ctx>::Multi(const Node<Key>& node)
{
    const uint32_t k = node.k;
    // The bottom empty element is the extra one OP_CHECKMULTISIG consumes; signatures go in key order.
    std::vector<SatRecord> best{m_zero};
    std::vector<SatRecord> next;
    for (const Key& key : node.keys) {
        const SatRecord s = SignatureStack(key);
        next.clear();
        next.push_back(best[0]);
        for (size_t j = 1; j < best.size(); ++j) next.push_back(Choose(best[j], Cat(best[j - 1], s)));
        // Entries above k never reach the result.
        if (best.size() <= k) next.push_back(Cat(best.back(), s));
        for (SatRecord& entry : next) Seal(entry);
        std::swap(best, next);
    }
    SatRecord nsat = m_zero;
    for (uint32_t i = 0; i < k; ++i) nsat = Cat(nsat, m_zero);
    Assert(k < best.size());
    return {nsat, best[k]};
}

template <typename Key, typename Ctx>
InputRecord InputProducer<Key, Ctx>::MultiA(const Node<Key>& node)
{
    const uint32_t k = node.k;
    CHECK_NONFATAL(node.k != 0);
    // The last key first, so that the first key's signature ends on top.
    std::vector<SatRecord> best{m_empty};
    std::vector<SatRecord> next;
    for (size_t i = node.keys.size(); i > 0; --i) {
        const SatRecord s = SignatureStack(node.keys[i - 1]);
        next.clear();
        next.push_back(Cat(best[0], m_zero));
        for (size_t j = 1; j < best.size(); ++j) next.push_back(Choose(Cat(best[j], m_zero), Cat(best[j - 1], s)));
        if (best.size() <= k) next.push_back(Cat(best.back(), s));
        for (SatRecord& entry : next) Seal(entry);
        std::swap(best, next);
    }
    Assert(k < best.size());
    return {best[0], best[k]};
}

/** What the node's type promises of its candidates; a broken promise is a programming error. */
template <typename Key, typename Ctx>
void InputProducer<Key, Ctx>::Check(const Node<Key>& node, const InputRecord& ret)
{
    const Type t = node.GetType();
    const bool nsat_available = ret.nsat.available != Availability::NO;
    const bool sat_available = ret.sat.available != Availability::NO;
    if (t << "z"_mst) {
        if (nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() == 0);
        if (sat_available) CHECK_NONFATAL(ret.sat.stack.size() == 0);
    }
    if (t << "o"_mst) {
        if (nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() == 1);
        if (sat_available) CHECK_NONFATAL(ret.sat.stack.size() == 1);
    }
    if (t << "n"_mst) {
        if (sat_available) CHECK_NONFATAL(ret.sat.stack.size() >= 1);
        if (nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() >= 1);
        if (sat_available) CHECK_NONFATAL(!ret.sat.stack.back().empty());
    }
    if (t << "d"_mst) {
        CHECK_NONFATAL(ret.nsat.available != Availability::NO);
        CHECK_NONFATAL(!ret.nsat.has_sig);
        if (!ret.nsat.malleable) CHECK_NONFATAL(!ret.nsat.non_canon);
    }
    if (t << "f"_mst && nsat_available) CHECK_NONFATAL(ret.nsat.has_sig);
    if (t << "s"_mst && sat_available) CHECK_NONFATAL(ret.sat.has_sig);
    if (t << "em"_mst) {
        CHECK_NONFATAL(ret.nsat.available != Availability::NO);
        CHECK_NONFATAL(!ret.nsat.malleable);
    }
    if (t << "m"_mst && sat_available) CHECK_NONFATAL(!ret.sat.malleable);
    if (sat_available && !ret.sat.malleable) CHECK_NONFATAL(!ret.sat.non_canon);
}

} // namespace internal

template <typename Key>
template <typename Ctx>
internal::InputResult Node<Key>::ProduceInput(const Ctx& ctx) const
{
    return internal::InputProducer<Key, Ctx>(ctx).Run(*this);
}

namespace internal {

/**
 * Cuts a script into (opcode, push data) pairs in reverse script order, OP_1..OP_16 carrying their
 * number as a one-byte payload and each combined VERIFY opcode split into its two halves. None for a
 * script that does not read, a non-minimal push, or an uncombined "X OP_VERIFY" that miniscript
 * never writes. An empty script gives an empty list.
 */
std::optional<std::vector<Opcode>> SplitScriptOps(const CScript& script);

/** The steps of the script decoder's work stack. */
enum class DecodeStep {
    READ_ONE,     //!< one expression of type B, K or V that is not an and_v
    READ_CHAIN,   //!< an and_v chain of expressions
    READ_W,       //!< a W expression: a: or s: over a chain
    CLOSE_SWAP,   //!< the OP_SWAP of s:
    CLOSE_ALT,    //!< the OP_TOALTSTACK of a:
    WRAP_WITH_C,
    WRAP_WITH_D,
    WRAP_WITH_V,
    WRAP_WITH_J,
    WRAP_WITH_N,
    CHAIN_MORE,   //!< another expression before the chain read so far, when one can end here
    BUILD_AND_V,
    BUILD_AND_B,
    BUILD_OR_B,
    BUILD_OR_C,
    BUILD_OR_D,
    BUILD_ANDOR,
    THRESH_MORE,  //!< after a thresh child: another one, or the first
    BUILD_THRESH,
    AFTER_ENDIF,  //!< what the OP_IF construct ending here is
    AFTER_NOTIF,
    AFTER_ELSE,
};

/**
 * The script decoder: reads an op list (reverse script order) from a cursor with a work stack and a
 * stack of built nodes. Fails as soon as the last node built has no type or outgrows the context.
 */
template <typename Key, typename Ctx, typename I>
class Decoder
{
public:
    Decoder(I& in, I last, const Ctx& ctx) : m_in(in), m_last(last), m_ctx(ctx), m_ms_ctx(ctx.MsContext()) {}

    NodeRef<Key> Run()
    {
        m_todo.emplace_back(DecodeStep::READ_CHAIN, -1, -1);
        while (!m_todo.empty()) {
            if (!m_built.empty() && !m_built.back()->IsWellFormed()) return {};
            const auto [step, count, threshold] = m_todo.back();
            m_todo.pop_back();
            if (!Step(step, count, threshold)) return {};
        }
        if (m_built.size() != 1) return {};
        NodeRef<Key> root = std::move(m_built.front());
        root->DuplicateKeyCheck(m_ctx);
        if (!root->IsWellFormedTopLevel()) return {};
        return root;
    }

private:
    I& m_in;
    const I m_last;
    const Ctx& m_ctx;
    const MiniscriptContext m_ms_ctx;
    std::vector<std::tuple<DecodeStep, int64_t, int64_t>> m_todo;
    std::vector<NodeRef<Key>> m_built;

    size_t Left() const { return static_cast<size_t>(m_last - m_in); }
    bool NextIs(opcodetype op) const { return m_in != m_last && m_in->first == op; }
    /** The op n places from the cursor; the caller has checked that it exists. */
    const Opcode& Op(size_t n) const { return *(m_in + n); }
    void Push(DecodeStep step) { m_todo.emplace_back(step, -1, -1); }

    template <typename... Args>
    void Build(Args&&... args)
    {
        m_built.push_back(MakeNodeRef<Key>(m_ms_ctx, std::forward<Args>(args)...));
    }

    bool Wrap(Fragment wrapper)
    {
        if (m_built.empty()) return false;
        m_built.back() = MakeNodeRef<Key>(m_ms_ctx, wrapper, SubList<Key>(std::move(m_built.back())));
        return true;
    }

    bool Combine(Fragment fragment)
    {
        if (m_built.size() < 2) return false;
        CombineLastTwo(m_ms_ctx, fragment, m_built, /*reverse=*/true);
        return true;
    }

    bool Step(DecodeStep step, int64_t count, int64_t threshold)
    {
        switch (step) {
        case DecodeStep::READ_ONE: return ReadOne();
        case DecodeStep::READ_CHAIN:
            Push(DecodeStep::CHAIN_MORE);
            Push(DecodeStep::READ_ONE);
            return true;
        case DecodeStep::READ_W:
            if (m_in == m_last) return false;
            if (NextIs(OP_FROMALTSTACK)) {
                ++m_in;
                Push(DecodeStep::CLOSE_ALT);
            } else {
                Push(DecodeStep::CLOSE_SWAP);
            }
            Push(DecodeStep::READ_CHAIN);
            return true;
        case DecodeStep::CLOSE_SWAP:
        case DecodeStep::CLOSE_ALT: {
            const bool swap = step == DecodeStep::CLOSE_SWAP;
            if (!NextIs(swap ? OP_SWAP : OP_TOALTSTACK) || m_built.empty()) return false;
            ++m_in;
            return Wrap(swap ? Fragment::WRAP_S : Fragment::WRAP_A);
        }
        case DecodeStep::WRAP_WITH_C: return Wrap(Fragment::WRAP_C);
        case DecodeStep::WRAP_WITH_D: return Wrap(Fragment::WRAP_D);
        case DecodeStep::WRAP_WITH_V: return Wrap(Fragment::WRAP_V);
        case DecodeStep::WRAP_WITH_J: return Wrap(Fragment::WRAP_J);
        case DecodeStep::WRAP_WITH_N: return Wrap(Fragment::WRAP_N);
        case DecodeStep::CHAIN_MORE:
            // These opcodes cannot end an expression, so the chain is complete.
            if (m_in != m_last && !NextIs(OP_IF) && !NextIs(OP_NOTIF) && !NextIs(OP_ELSE) && !NextIs(OP_TOALTSTACK) &&
                !NextIs(OP_SWAP)) {
                Push(DecodeStep::BUILD_AND_V);
                Push(DecodeStep::READ_CHAIN);
            }
            return true;
        case DecodeStep::BUILD_AND_V: return Combine(Fragment::AND_V);
        case DecodeStep::BUILD_AND_B: return Combine(Fragment::AND_B);
        case DecodeStep::BUILD_OR_B: return Combine(Fragment::OR_B);
        case DecodeStep::BUILD_OR_C: return Combine(Fragment::OR_C);
        case DecodeStep::BUILD_OR_D: return Combine(Fragment::OR_D);
        case DecodeStep::BUILD_ANDOR: return BuildAndor();
        case DecodeStep::THRESH_MORE:
            if (m_in == m_last) return false;
            if (NextIs(OP_ADD)) {
                ++m_in;
                m_todo.emplace_back(DecodeStep::THRESH_MORE, count + 1, threshold);
                Push(DecodeStep::READ_W);
            } else {
                m_todo.emplace_back(DecodeStep::BUILD_THRESH, count + 1, threshold);
                Push(DecodeStep::READ_ONE);
            }
            return true;
        case DecodeStep::BUILD_THRESH: return BuildThresh(count, threshold);
        case DecodeStep::AFTER_ENDIF: return AfterEndif();
        case DecodeStep::AFTER_NOTIF:
            if (m_in == m_last) return false;
            if (NextIs(OP_IFDUP)) {
                ++m_in;
                Push(DecodeStep::BUILD_OR_D);
            } else {
                Push(DecodeStep::BUILD_OR_C);
            }
            Push(DecodeStep::READ_ONE);
            return true;
        case DecodeStep::AFTER_ELSE:
            if (NextIs(OP_IF)) {
                ++m_in;
                return Combine(Fragment::OR_I);
            }
            if (NextIs(OP_NOTIF)) {
                ++m_in;
                Push(DecodeStep::BUILD_ANDOR);
                Push(DecodeStep::READ_ONE);
                return true;
            }
            return false;
        }
        Assert(false);
        return false;
    }

    bool BuildAndor()
    {
        if (m_built.size() < 3) return false;
        NodeRef<Key> left = std::move(m_built.back());
        m_built.pop_back();
        NodeRef<Key> right = std::move(m_built.back());
        m_built.pop_back();
        std::vector<NodeRef<Key>> subs;
        subs.reserve(3);
        subs.push_back(std::move(left));
        subs.push_back(std::move(m_built.back()));
        subs.push_back(std::move(right));
        m_built.back() = MakeNodeRef<Key>(m_ms_ctx, Fragment::ANDOR, std::move(subs));
        return true;
    }

    bool BuildThresh(int64_t count, int64_t threshold)
    {
        if (threshold < 1 || count < threshold || m_built.size() < static_cast<size_t>(count)) return false;
        // The last built is the first child.
        std::vector<NodeRef<Key>> subs;
        subs.reserve(count);
        for (int64_t i = 0; i < count; ++i) {
            subs.push_back(std::move(m_built.back()));
            m_built.pop_back();
        }
        Build(Fragment::THRESH, std::move(subs), static_cast<uint32_t>(threshold));
        return true;
    }

    bool AfterEndif()
    {
        if (m_in == m_last) return false;
        if (NextIs(OP_ELSE)) {
            ++m_in;
            Push(DecodeStep::AFTER_ELSE);
            Push(DecodeStep::READ_CHAIN);
            return true;
        }
        if (NextIs(OP_IF)) {
            if (Left() >= 2 && Op(1).first == OP_DUP) {
                m_in += 2;
                Push(DecodeStep::WRAP_WITH_D);
                return true;
            }
            if (Left() >= 3 && Op(1).first == OP_0NOTEQUAL && Op(2).first == OP_SIZE) {
                m_in += 3;
                Push(DecodeStep::WRAP_WITH_J);
                return true;
            }
            return false;
        }
        if (NextIs(OP_NOTIF)) {
            ++m_in;
            Push(DecodeStep::AFTER_NOTIF);
            return true;
        }
        return false;
    }

    /** One expression: the rows are tried in order and the first that applies decides. */
    bool ReadOne()
    {
        const size_t left = Left();
        if (left == 0) return false;
        for (const auto& [op, fragment] : {std::pair{OP_1, Fragment::JUST_1}, std::pair{OP_0, Fragment::JUST_0}}) {
            if (NextIs(op)) {
                ++m_in;
                Build(fragment);
                return true;
            }
        }
        if (Op(0).second.size() == 32 || Op(0).second.size() == 33) {
            std::optional<Key> key = m_ctx.FromPKBytes(Op(0).second.begin(), Op(0).second.end());
            if (!key) return false;
            ++m_in;
            Build(Fragment::PK_K, std::vector<Key>{std::move(*key)});
            return true;
        }
        if (left >= 5 && Op(0).first == OP_VERIFY && Op(1).first == OP_EQUAL && Op(2).second.size() == 20 &&
            Op(3).first == OP_HASH160 && Op(4).first == OP_DUP) {
            std::optional<Key> key = m_ctx.FromPKHBytes(Op(2).second.begin(), Op(2).second.end());
            if (!key) return false;
            m_in += 5;
            Build(Fragment::PK_H, std::vector<Key>{std::move(*key)});
            return true;
        }
        for (const auto& [op, fragment] : {std::pair{OP_CHECKSEQUENCEVERIFY, Fragment::OLDER},
                                          std::pair{OP_CHECKLOCKTIMEVERIFY, Fragment::AFTER}}) {
            if (left >= 2 && Op(0).first == op) {
                const std::optional<int64_t> num = NumberFromOp(Op(1));
                if (!num) continue;
                // A timelock out of range fails the whole decoding.
                if (*num < 1 || *num > 0x7FFFFFFFL) return false;
                m_in += 2;
                Build(fragment, static_cast<uint32_t>(*num));
                return true;
            }
        }
        if (left >= 7 && Op(0).first == OP_EQUAL && Op(3).first == OP_VERIFY && Op(4).first == OP_EQUAL &&
            NumberFromOp(Op(5)) == 32 && Op(6).first == OP_SIZE) {
            const auto fragment = [data_size = Op(1).second.size(), hash_op = Op(2).first]() -> std::optional<Fragment> {
                if (hash_op == OP_SHA256 && data_size == 32) return Fragment::SHA256;
                if (hash_op == OP_RIPEMD160 && data_size == 20) return Fragment::RIPEMD160;
                if (hash_op == OP_HASH256 && data_size == 32) return Fragment::HASH256;
                if (hash_op == OP_HASH160 && data_size == 20) return Fragment::HASH160;
                return {};
            }();
            if (fragment) {
                std::vector<unsigned char> hash = Op(1).second;
                m_in += 7;
                Build(*fragment, std::move(hash));
                return true;
            }
        }
        if (left >= 3 && Op(0).first == OP_CHECKMULTISIG) return ReadMulti();
        if (left >= 4 && Op(0).first == OP_NUMEQUAL) return ReadMultiA();
        for (const auto& [op, step] : {std::pair{OP_CHECKSIG, DecodeStep::WRAP_WITH_C}, std::pair{OP_VERIFY, DecodeStep::WRAP_WITH_V},
                                      std::pair{OP_0NOTEQUAL, DecodeStep::WRAP_WITH_N}}) {
            if (Op(0).first == op) {
                ++m_in;
                Push(step);
                Push(DecodeStep::READ_ONE);
                return true;
            }
        }
        if (left >= 3 && Op(0).first == OP_EQUAL) {
            if (const std::optional<int64_t> k = NumberFromOp(Op(1))) {
                if (*k < 1) return false;
                m_in += 2;
                m_todo.emplace_back(DecodeStep::THRESH_MORE, 0, *k);
                return true;
            }
        }
        if (Op(0).first == OP_ENDIF) {
            ++m_in;
            Push(DecodeStep::AFTER_ENDIF);
            Push(DecodeStep::READ_CHAIN);
            return true;
        }
        for (const auto& [op, step] : {std::pair{OP_BOOLAND, DecodeStep::BUILD_AND_B}, std::pair{OP_BOOLOR, DecodeStep::BUILD_OR_B}}) {
            if (Op(0).first == op) {
                ++m_in;
                Push(step);
                Push(DecodeStep::READ_ONE);
                Push(DecodeStep::READ_W);
                return true;
            }
        }
        return false;
    }

    bool ReadMulti()
    {
        if (IsTapscript(m_ms_ctx)) return false;
        const std::optional<int64_t> n = NumberFromOp(Op(1));
        if (!n || *n < 1 || *n > MAX_PUBKEYS_PER_MULTISIG || Left() < static_cast<size_t>(*n) + 3) return false;
        std::vector<Key> keys;
        keys.reserve(*n);
        for (int64_t i = 0; i < *n; ++i) {
            const auto& data = Op(2 + i).second;
            if (data.size() != 33) return false;
            std::optional<Key> key = m_ctx.FromPKBytes(data.begin(), data.end());
            if (!key) return false;
            keys.push_back(std::move(*key));
        }
        const std::optional<int64_t> k = NumberFromOp(Op(2 + *n));
        if (!k || *k < 1 || *k > *n) return false;
        m_in += *n + 3;
        // Met from the end of the script: back into script order.
        std::reverse(keys.begin(), keys.end());
        Build(Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k));
        return true;
    }

    bool ReadMultiA()
    {
        if (!IsTapscript(m_ms_ctx)) return false;
        const std::optional<int64_t> k = NumberFromOp(Op(1));
        if (!k || *k < 1 || *k > MAX_PUBKEYS_PER_MULTI_A) return false;
        if (Left() < 2 * static_cast<size_t>(*k) + 2) return false;
        std::vector<Key> keys;
        for (size_t p = 2;; p += 2) {
            if (Left() < p + 2) return false;
            const opcodetype op = Op(p).first;
            if (op != OP_CHECKSIGADD && op != OP_CHECKSIG) return false;
            const auto& data = Op(p + 1).second;
            if (data.size() != 32) return false;
            std::optional<Key> key = m_ctx.FromPKBytes(data.begin(), data.end());
            if (!key) return false;
            keys.push_back(std::move(*key));
            if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return false;
            // The first key of the script ends the list.
            if (op == OP_CHECKSIG) break;
        }
        if (keys.size() < static_cast<size_t>(*k)) return false;
        m_in += 2 * keys.size() + 2;
        std::reverse(keys.begin(), keys.end());
        Build(Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(*k));
        return true;
    }
};

} // namespace internal

/**
 * Decodes ops (reverse script order) from the cursor, which is left after the last op used; the
 * tree may not use every op. Null on failure (a satisfier may have recorded a missing key hash).
 */
template <typename Key, typename Ctx, typename I>
NodeRef<Key> DecodeOpsToNode(I& in, I last, const Ctx& ctx)
{
    return internal::Decoder<Key, Ctx, I>(in, last, ctx).Run();
}

/**
 * The tree of type B whose script is exactly this script, or null: longer than the context allows,
 * not split, not decoded, or with ops the tree does not use.
 */
template <typename Key, typename Ctx>
NodeRef<Key> NodeFromScript(const CScript& script, const Ctx& ctx)
{
    if (script.size() > ScriptSizeLimit(ctx.MsContext())) return {};
    const auto ops = internal::SplitScriptOps(script);
    if (!ops) return {};
    auto it = ops->begin();
    NodeRef<Key> node = DecodeOpsToNode<Key>(it, ops->end(), ctx);
    if (!node || it != ops->end()) return {};
    return node;
}

namespace internal {

/**
 * Reads a hash argument: the text up to the first ")" must be hex of exactly expected_size bytes.
 * Gives the bytes and the number of characters read (the position of the ")").
 */
std::optional<std::pair<std::vector<unsigned char>, int>> ParseHashArgument(std::span<const char> in, size_t expected_size);

/** Reads a timelock argument up to the first ")": a decimal in 1..2^31-1, and its length. */
std::optional<std::pair<uint32_t, int>> ParseTimelockArgument(std::span<const char> in);

/** Reads a key argument up to the first ")" through ctx.FromString: the key and its text's length. */
template <typename Key, typename Ctx>
std::optional<std::pair<Key, int>> ParseKeyArgument(std::span<const char> in, const Ctx& ctx)
{
    const int key_size = script::FindCharBeforeClose(in, ')');
    if (key_size < 1) return {};
    std::optional<Key> key = ctx.FromString(in.begin(), in.begin() + key_size);
    if (!key) return {};
    return {{std::move(*key), key_size}};
}

/** The threshold text before the first "," (which must come before any ")"), and its length. */
std::optional<std::pair<int64_t, int>> ParseThresholdArgument(std::span<const char> in);

/**
 * Reads the arguments of multi() (is_multi_a false; P2WSH only, 1..20 keys) or multi_a() (tapscript
 * only, 1..999 keys): "k,KEY,...,KEY)". On success consumes them, adds the fragment's share to
 * script_size and appends the node.
 */
template <typename Key, typename Ctx>
bool ParseMultiArguments(std::span<const char>& in, const Ctx& ctx, bool is_multi_a, size_t& script_size,
                         std::vector<NodeRef<Key>>& constructed)
{
    const MiniscriptContext ms_ctx = ctx.MsContext();
    if (is_multi_a != IsTapscript(ms_ctx)) return false;
    const auto threshold = ParseThresholdArgument(in);
    if (!threshold) return false;
    in = in.subspan(threshold->second + 1);
    std::vector<Key> keys;
    while (true) {
        int key_end = script::FindCharBeforeClose(in, ',');
        const bool last = key_end == -1;
        if (last) key_end = script::FindCharBeforeClose(in, ')');
        if (key_end < 1) return false;
        std::optional<Key> key = ctx.FromString(in.begin(), in.begin() + key_end);
        if (!key) return false;
        keys.push_back(std::move(*key));
        in = in.subspan(key_end + 1);
        if (last) break;
    }
    const size_t max_keys = is_multi_a ? MAX_PUBKEYS_PER_MULTI_A : MAX_PUBKEYS_PER_MULTISIG;
    const int64_t k = threshold->first;
    if (keys.empty() || keys.size() > max_keys) return false;
    if (k < 1 || k > static_cast<int64_t>(keys.size())) return false;
    const size_t n = keys.size();
    if (is_multi_a) {
        script_size += 34 * n + PushLength(k);
        constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(k)));
    } else {
        script_size += 2 + 34 * n + (n > 16) + (k > 16);
        constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::MULTI, std::move(keys), static_cast<uint32_t>(k)));
    }
    return true;
}

/** The states of the text parser's work list. */
enum class ParseContext {
    WRAPPED_EXPR, //!< an expression with optional wrapper letters
    EXPR,         //!< an expression without wrapper letters
    WRAP_A,
    WRAP_S,
    WRAP_C,
    WRAP_D,
    WRAP_V,
    WRAP_J,
    WRAP_N,
    WRAP_U, //!< u:X is or_i(X,0)
    WRAP_T, //!< t:X is and_v(X,1)
    AND_N,  //!< and_n(X,Y) is andor(X,Y,0)
    AND_V,
    AND_B,
    ANDOR,
    OR_B,
    OR_C,
    OR_D,
    OR_I,
    THRESH,
    COMMA,
    CLOSE_BRACKET,
};

/**
 * The text parser: a work list of states over the remaining text and a list of the nodes built so
 * far. A running lower bound of the final script's size is checked before every step, so that
 * hostile text fails as soon as it cannot fit.
 */
template <typename Key, typename Ctx>
class Parser
{
public:
    Parser(std::span<const char> in, const Ctx& ctx)
        : m_in(in), m_ctx(ctx), m_ms_ctx(ctx.MsContext()), m_max_size(ScriptSizeLimit(m_ms_ctx)) {}

    NodeRef<Key> Run()
    {
        to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
        while (!to_parse.empty()) {
            if (script_size > m_max_size) return {};
            const auto [state, n, k] = to_parse.back();
            to_parse.pop_back();
            if (!Step(state, n, k)) return {};
        }
        Assert(constructed.size() >= 1);
        CHECK_NONFATAL(constructed.size() == 1);
        Assert(constructed[0]->ScriptSize() == script_size);
        if (!m_in.empty()) return {};
        NodeRef<Key> root = std::move(constructed.front());
        root->DuplicateKeyCheck(m_ctx);
        return root;
    }

private:
    std::span<const char> m_in;
    const Ctx& m_ctx;
    const MiniscriptContext m_ms_ctx;
    const size_t m_max_size;
    std::vector<std::tuple<ParseContext, int64_t, int64_t>> to_parse;
    std::vector<NodeRef<Key>> constructed;
    size_t script_size{1};

    void Push(ParseContext state) { to_parse.emplace_back(state, -1, -1); }

    template <typename... Args>
    void Append(Args&&... args)
    {
        constructed.push_back(MakeNodeRef<Key>(m_ms_ctx, std::forward<Args>(args)...));
    }

    /** Replaces the last node X by wrapper(X). */
    void Wrap(Fragment wrapper)
    {
        constructed.back() = MakeNodeRef<Key>(m_ms_ctx, wrapper, SubList<Key>(std::move(constructed.back())));
    }

    /** Replaces the last node X by fragment(X, constant) for the constant fragment given. */
    void WrapWithConstant(Fragment fragment, Fragment constant)
    {
        constructed.back() = MakeNodeRef<Key>(m_ms_ctx, fragment,
                                              SubList<Key>(std::move(constructed.back()), MakeNodeRef<Key>(m_ms_ctx, constant)));
    }

    bool Step(ParseContext state, int64_t n, int64_t k)
    {
        switch (state) {
        case ParseContext::WRAPPED_EXPR: return ParseWrappers();
        case ParseContext::EXPR: return ParseExpression();
        case ParseContext::WRAP_A: Wrap(Fragment::WRAP_A); return true;
        case ParseContext::WRAP_S: Wrap(Fragment::WRAP_S); return true;
        case ParseContext::WRAP_C: Wrap(Fragment::WRAP_C); return true;
        case ParseContext::WRAP_D: Wrap(Fragment::WRAP_D); return true;
        case ParseContext::WRAP_J: Wrap(Fragment::WRAP_J); return true;
        case ParseContext::WRAP_N: Wrap(Fragment::WRAP_N); return true;
        case ParseContext::WRAP_V:
            if (constructed.back()->GetType() << "x"_mst) script_size += 1;
            Wrap(Fragment::WRAP_V);
            return true;
        case ParseContext::WRAP_U: WrapWithConstant(Fragment::OR_I, Fragment::JUST_0); return true;
        case ParseContext::WRAP_T: WrapWithConstant(Fragment::AND_V, Fragment::JUST_1); return true;
        case ParseContext::AND_B: CombineLastTwo(m_ms_ctx, Fragment::AND_B, constructed, false); return true;
        case ParseContext::AND_V: CombineLastTwo(m_ms_ctx, Fragment::AND_V, constructed, false); return true;
        case ParseContext::OR_B: CombineLastTwo(m_ms_ctx, Fragment::OR_B, constructed, false); return true;
        case ParseContext::OR_C: CombineLastTwo(m_ms_ctx, Fragment::OR_C, constructed, false); return true;
        case ParseContext::OR_D: CombineLastTwo(m_ms_ctx, Fragment::OR_D, constructed, false); return true;
        case ParseContext::OR_I: CombineLastTwo(m_ms_ctx, Fragment::OR_I, constructed, false); return true;
        case ParseContext::AND_N: {
            NodeRef<Key> mid = std::move(constructed.back());
            constructed.pop_back();
            std::vector<NodeRef<Key>> subs;
            subs.reserve(3);
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(mid));
            subs.push_back(MakeNodeRef<Key>(m_ms_ctx, Fragment::JUST_0));
            constructed.back() = MakeNodeRef<Key>(m_ms_ctx, Fragment::ANDOR, std::move(subs));
            return true;
        }
        case ParseContext::ANDOR: {
            std::vector<NodeRef<Key>> subs(3);
            for (size_t i = 3; i > 0; --i) {
                subs[i - 1] = std::move(constructed.back());
                constructed.pop_back();
            }
            constructed.push_back(MakeNodeRef<Key>(m_ms_ctx, Fragment::ANDOR, std::move(subs)));
            return true;
        }
        case ParseContext::THRESH: return ParseThreshMore(n, k);
        case ParseContext::COMMA: return ExpectChar(',');
        case ParseContext::CLOSE_BRACKET: return ExpectChar(')');
        }
        Assert(false);
        return false;
    }

    bool ExpectChar(char c)
    {
        if (m_in.empty() || m_in[0] != c) return false;
        m_in = m_in.subspan(1);
        return true;
    }

    /** Wrapper letters before a ":" (found from position 1 on); applied nearest-the-colon first. */
    bool ParseWrappers()
    {
        size_t colon = 0;
        for (size_t i = 1; i < m_in.size(); ++i) {
            if (m_in[i] == ':') {
                colon = i;
                break;
            }
            if (m_in[i] < 'a' || m_in[i] > 'z') break;
        }
        for (size_t j = 0; j < colon; ++j) {
            if (script_size > m_max_size) return false;
            switch (m_in[j]) {
            case 'a': Push(ParseContext::WRAP_A); script_size += 2; break;
            case 's': Push(ParseContext::WRAP_S); script_size += 1; break;
            case 'c': Push(ParseContext::WRAP_C); script_size += 1; break;
            case 'd': Push(ParseContext::WRAP_D); script_size += 3; break;
            case 'j': Push(ParseContext::WRAP_J); script_size += 4; break;
            case 'n': Push(ParseContext::WRAP_N); script_size += 1; break;
            case 'v':
                // vv would make OP_VERIFY OP_VERIFY, never useful.
                if (j > 0 && m_in[j - 1] == 'v') return false;
                Push(ParseContext::WRAP_V);
                break;
            case 'u': Push(ParseContext::WRAP_U); script_size += 4; break;
            case 't': Push(ParseContext::WRAP_T); script_size += 1; break;
            case 'l':
                // or_i(0,X): the 0 is built now, X after it.
                Append(Fragment::JUST_0);
                Push(ParseContext::OR_I);
                script_size += 4;
                break;
            default: return false;
            }
        }
        Push(ParseContext::EXPR);
        if (colon > 0) m_in = m_in.subspan(colon + 1);
        return true;
    }

    /** The combinators: their work-list states in push order (the last is handled first). */
    bool ParseCombinator(ParseContext state, bool three_args, size_t size_increment)
    {
        script_size += size_increment;
        Push(state);
        Push(ParseContext::CLOSE_BRACKET);
        Push(ParseContext::WRAPPED_EXPR);
        if (three_args) {
            Push(ParseContext::COMMA);
            Push(ParseContext::WRAPPED_EXPR);
        }
        Push(ParseContext::COMMA);
        Push(ParseContext::WRAPPED_EXPR);
        return true;
    }

    bool ParseKeyed(Fragment fragment, bool checksig, size_t size_increment)
    {
        auto res = ParseKeyArgument<Key>(m_in, m_ctx);
        if (!res) return false;
        std::vector<Key> key;
        key.push_back(std::move(res->first));
        if (checksig) {
            Append(Fragment::WRAP_C, SubList<Key>(MakeNodeRef<Key>(m_ms_ctx, fragment, std::move(key))));
        } else {
            Append(fragment, std::move(key));
        }
        m_in = m_in.subspan(res->second + 1);
        script_size += size_increment;
        return true;
    }

    bool ParseHashed(Fragment fragment, size_t hash_size)
    {
        auto res = ParseHashArgument(m_in, hash_size);
        if (!res) return false;
        Append(fragment, std::move(res->first));
        m_in = m_in.subspan(res->second + 1);
        script_size += hash_size == 32 ? 38 : 26;
        return true;
    }

    bool ParseTimelock(Fragment fragment)
    {
        const auto res = ParseTimelockArgument(m_in);
        if (!res) return false;
        const uint32_t v = res->first;
        Append(fragment, v);
        m_in = m_in.subspan(res->second + 1);
        script_size += 1 + (v > 16) + (v > 0x7f) + (v > 0x7fff) + (v > 0x7fffff);
        return true;
    }

    bool ParseExpression()
    {
        using script::ConsumePrefix;
        const bool tap = IsTapscript(m_ms_ctx);
        if (ConsumePrefix("0", m_in)) {
            Append(Fragment::JUST_0);
            return true;
        }
        if (ConsumePrefix("1", m_in)) {
            Append(Fragment::JUST_1);
            return true;
        }
        if (ConsumePrefix("pk(", m_in)) return ParseKeyed(Fragment::PK_K, true, tap ? 33 : 34);
        if (ConsumePrefix("pkh(", m_in)) return ParseKeyed(Fragment::PK_H, true, 24);
        if (ConsumePrefix("pk_k(", m_in)) return ParseKeyed(Fragment::PK_K, false, tap ? 32 : 33);
        if (ConsumePrefix("pk_h(", m_in)) return ParseKeyed(Fragment::PK_H, false, 23);
        if (ConsumePrefix("sha256(", m_in)) return ParseHashed(Fragment::SHA256, 32);
        if (ConsumePrefix("ripemd160(", m_in)) return ParseHashed(Fragment::RIPEMD160, 20);
        if (ConsumePrefix("hash256(", m_in)) return ParseHashed(Fragment::HASH256, 32);
        if (ConsumePrefix("hash160(", m_in)) return ParseHashed(Fragment::HASH160, 20);
        if (ConsumePrefix("after(", m_in)) return ParseTimelock(Fragment::AFTER);
        if (ConsumePrefix("older(", m_in)) return ParseTimelock(Fragment::OLDER);
        if (ConsumePrefix("multi(", m_in)) return ParseMultiArguments<Key>(m_in, m_ctx, false, script_size, constructed);
        if (ConsumePrefix("multi_a(", m_in)) return ParseMultiArguments<Key>(m_in, m_ctx, true, script_size, constructed);
        if (ConsumePrefix("thresh(", m_in)) {
            const auto threshold = ParseThresholdArgument(m_in);
            if (!threshold || threshold->first < 1) return false;
            const int64_t k = threshold->first;
            m_in = m_in.subspan(threshold->second + 1);
            to_parse.emplace_back(ParseContext::THRESH, 1, k);
            Push(ParseContext::WRAPPED_EXPR);
            script_size += 2 + (k > 16) + (k > 0x7f) + (k > 0x7fff) + (k > 0x7fffff);
            return true;
        }
        if (ConsumePrefix("andor(", m_in)) return ParseCombinator(ParseContext::ANDOR, true, 5);
        if (ConsumePrefix("and_n(", m_in)) return ParseCombinator(ParseContext::AND_N, false, 5);
        if (ConsumePrefix("and_b(", m_in)) return ParseCombinator(ParseContext::AND_B, false, 2);
        if (ConsumePrefix("and_v(", m_in)) return ParseCombinator(ParseContext::AND_V, false, 1);
        if (ConsumePrefix("or_b(", m_in)) return ParseCombinator(ParseContext::OR_B, false, 2);
        if (ConsumePrefix("or_c(", m_in)) return ParseCombinator(ParseContext::OR_C, false, 3);
        if (ConsumePrefix("or_d(", m_in)) return ParseCombinator(ParseContext::OR_D, false, 4);
        if (ConsumePrefix("or_i(", m_in)) return ParseCombinator(ParseContext::OR_I, false, 4);
        return false;
    }

    /** After a thresh child: "," opens the next one, ")" builds the node over the n read. */
    bool ParseThreshMore(int64_t n, int64_t k)
    {
        if (m_in.empty()) return false;
        if (m_in[0] == ',') {
            m_in = m_in.subspan(1);
            to_parse.emplace_back(ParseContext::THRESH, n + 1, k);
            Push(ParseContext::WRAPPED_EXPR);
            script_size += 2;
            return true;
        }
        if (m_in[0] != ')') return false;
        if (k > n) return false;
        m_in = m_in.subspan(1);
        std::vector<NodeRef<Key>> subs;
        subs.reserve(n);
        for (auto it = constructed.end() - n; it != constructed.end(); ++it) subs.push_back(std::move(*it));
        constructed.resize(constructed.size() - n);
        Append(Fragment::THRESH, std::move(subs), static_cast<uint32_t>(k));
        return true;
    }
};

/** Parses miniscript text in ctx's context; null on any failure (a key's message stays in ctx). */
template <typename Key, typename Ctx>
NodeRef<Key> Parse(std::span<const char> in, const Ctx& ctx)
{
    return Parser<Key, Ctx>(in, ctx).Run();
}

} // namespace internal

} // namespace miniscript

#endif // TARNWICK_SCRIPT_MINISCRIPT_H
