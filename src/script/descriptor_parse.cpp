/*
 * Turns the text of an output descriptor into descriptor objects by recursive descent.
 * ParseDescriptor checks the checksum and calls ParseScript, which picks the form by its function
 * name and passes the argument to the parser of that form; sh(), wsh() and the leaves of tr() come
 * back to ParseScript with a narrower context. A parser answers a list with one descriptor per
 * multipath alternative, and an empty list stands for failure. The calls share one key expression
 * counter, one signing provider that is passed to the key parsers, and one error string. The
 * counter follows text order, so keys must be parsed from left to right.
 */
#include <script/descriptor_parse.h>

#include <addresstype.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/descriptor_miniscript.h>
#include <script/descriptor_mldsa.h>
#include <script/miniscript.h>
#include <script/parsing.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace {

using Providers = std::vector<std::unique_ptr<PubkeyProvider>>;
using Descs = std::vector<std::unique_ptr<DescriptorImpl>>;
using script::ConsumeExpression;
using script::ConsumePrefix;

/** Keys a bare multisig output may hold. */
constexpr size_t MAX_BARE_MULTISIG_KEYS = 3;
/** Keys a policy of ML-DSA keys may hold. */
constexpr uint32_t MAX_MLDSA_POLICY_KEYS = MLDSA_POLICY_MAX_KEYS;

// The view borrows the characters of the descriptor text and must not outlive it.
std::string_view AsText(std::span<const char> sp) { return {sp.data(), sp.size()}; }

/** When expr is a call of name: its argument. The comparison is exact, so "pk" never matches "pkh(". */
std::optional<std::span<const char>> Call(const std::string& name, std::span<const char> expr)
{
    // expr is a copy of the caller's span. A match narrows the copy to the argument, and a miss
    // leaves the caller's text untouched for the next name it tries.
    if (!script::ConsumeCall(name, expr)) return std::nullopt;
    return expr;
}

/**
 * Gives every key expression of a form the same number of alternatives: a single one is cloned up to
 * the largest count. Answers that count, or none when two expressions have different counts above one.
 */
std::optional<size_t> AlignAlternatives(std::vector<Providers>& keys)
{
    // Starts at 1 so that a list without keys still counts as one alternative. Sizes 1, 3, 1
    // become 3, 3, 3; sizes 2, 3 are refused.
    size_t count = 1;
    for (const auto& key : keys) count = std::max(count, key.size());
    for (auto& key : keys) {
        if (key.size() == 1) {
            while (key.size() < count) key.push_back(key[0]->Clone());
        } else if (key.size() != count) {
            // Single expressions seen earlier may already be padded here, so callers drop the
            // whole list on failure.
            return std::nullopt;
        }
    }
    return count;
}

/** Alternative i of every key expression, taken out of keys. */
Providers TakeAlternative(std::vector<Providers>& keys, size_t i)
{
    // Needs keys that AlignAlternatives has accepted, so that index i exists in each of them. The
    // move leaves null pointers behind: take an index once only.
    Providers ret;
    ret.reserve(keys.size());
    for (auto& key : keys) ret.push_back(std::move(key[i]));
    return ret;
}

/** The parse of one call: the argument cursor, the shared state and where to report. */
struct ParseState {
    // References, so the ParseState a nested ParseScript call builds counts on in the same
    // variable. The struct is valid only while the caller's variables live.
    uint32_t& key_exp_index;
    FlatSigningProvider& out;
    std::string& error;
};

/** pk, pkh, combo, wpkh, mldsa, mldsa87 and rawtr: one key expression, one descriptor per alternative. */
Descs ParseSingleKeyForm(ParseState& st, const char* name, std::span<const char> key_text, ParseScriptContext key_ctx,
                         const std::function<std::unique_ptr<DescriptorImpl>(std::unique_ptr<PubkeyProvider>)>& make)
{
    // An empty list means the key was refused and st.error says why. The form name is then put in
    // front, giving "wpkh(): reason".
    Providers providers = ParsePubkey(st.key_exp_index, key_text, key_ctx, st.out, st.error);
    if (providers.empty()) {
        st.error = strprintf("%s(): %s", name, st.error);
        return {};
    }
    // Counts key expressions, not alternatives: a key with the path step <0;1> yields two
    // descriptors but moves the index by one.
    ++st.key_exp_index;
    Descs ret;
    for (auto& provider : providers) ret.push_back(make(std::move(provider)));
    return ret;
}

/** The messages that differ between the multisig forms and the ML-DSA policies. */
struct ThresholdForm {
    // Appears in messages only when mldsa_policy is true; the multisig messages carry fixed text.
    std::string name;
    bool mldsa_policy;
};

/**
 * Reads "k,KEY,..." of a threshold form: the threshold, then every key expression in key_ctx. Adds
 * each key's script bytes (one push) to script_size. Empty keys and a message on failure.
 */
std::optional<std::pair<uint32_t, std::vector<Providers>>> ParseThresholdKeys(ParseState& st, const ThresholdForm& form, std::span<const char> arg,
                                                                              ParseScriptContext key_ctx, size_t& script_size)
{
    // Takes the text up to the first comma outside brackets and leaves that comma in arg for the
    // loop below.
    const std::span<const char> threshold_text = ConsumeExpression(arg);
    uint32_t threshold;
    if (!ParseUInt32Strict(AsText(threshold_text), &threshold)) {
        st.error = form.mldsa_policy ? strprintf("%s(): threshold '%s' is not valid", form.name, AsText(threshold_text))
                                     : strprintf("Multi threshold '%s' is not valid", AsText(threshold_text));
        return std::nullopt;
    }
    std::vector<Providers> keys;
    // Each round eats one comma and one key. "2,A,B" leaves ",A,B" after the threshold, then ",B",
    // then nothing. A lone "2" skips the loop and gives no keys, so the key count is left for the
    // caller to check, as is the range of the threshold.
    while (!arg.empty()) {
        if (!ConsumePrefix(",", arg)) {
            st.error = form.mldsa_policy ? strprintf("%s(): expected ',', got '%c'", form.name, arg[0])
                                         : strprintf("Multi: expected ',', got '%c'", arg[0]);
            return std::nullopt;
        }
        const std::span<const char> key_text = ConsumeExpression(arg);
        Providers providers = ParsePubkey(st.key_exp_index, key_text, key_ctx, st.out, st.error);
        if (providers.empty()) {
            st.error = form.mldsa_policy ? strprintf("%s(): %s", form.name, st.error) : strprintf("Multi: %s", st.error);
            return std::nullopt;
        }
        // The extra byte is the push opcode: a 33-byte compressed key adds 34. The first
        // alternative stands for all of them.
        script_size += providers[0]->GetSize() + 1;
        keys.push_back(std::move(providers));
        // Advanced only after the key has been parsed, so each key expression sees its own
        // position in the text.
        ++st.key_exp_index;
    }
    return std::make_pair(threshold, std::move(keys));
}

/** multi, sortedmulti, multi_a and sortedmulti_a. */
Descs ParseMultisig(ParseState& st, std::span<const char> arg, ParseScriptContext ctx, bool multi_a, bool sorted)
{
    size_t script_size = 0;
    auto parsed = ParseThresholdKeys(st, {"multi", false}, arg, ctx, script_size);
    if (!parsed) return {};
    // These names refer into parsed, which has to stay alive until the descriptors are built.
    auto& [threshold, keys] = *parsed;
    const size_t n = keys.size();
    // The two opcode families have separate key limits. Both tests also refuse an empty key list,
    // so n is at least 1 for the threshold tests that follow.
    if (!multi_a && (n == 0 || n > static_cast<size_t>(MAX_PUBKEYS_PER_MULTISIG))) {
        st.error = strprintf("Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive", n, MAX_PUBKEYS_PER_MULTISIG);
        return {};
    }
    if (multi_a && (n == 0 || n > miniscript::MAX_PUBKEYS_PER_MULTI_A)) {
        st.error = strprintf("Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive", n, miniscript::MAX_PUBKEYS_PER_MULTI_A);
        return {};
    }
    if (threshold < 1) {
        st.error = strprintf("Multisig threshold cannot be %d, must be at least 1", threshold);
        return {};
    }
    if (threshold > n) {
        st.error = strprintf("Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified", threshold, n);
        return {};
    }
    // Applies only to a script placed directly in the output: multi(1,A,B,C,D) is refused at top
    // level, while this test lets it pass inside wsh().
    if (ctx == ParseScriptContext::TOP && n > MAX_BARE_MULTISIG_KEYS) {
        st.error = strprintf("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", n);
        return {};
    }
    // The threshold and count pushes and OP_CHECKMULTISIG: 3 bytes for every count allowed here.
    if (ctx == ParseScriptContext::P2SH && script_size + 3 > MAX_SCRIPT_ELEMENT_SIZE) {
        // The redeem script is pushed as one stack element when spending, so a longer one could
        // not be spent. With Bitcoin's 520-byte limit, 15 compressed keys take 15 * 34 + 3 = 513
        // bytes and fit; 16 take 547 and do not. Counts above 16 need longer pushes, but their
        // compressed keys alone already pass the limit.
        st.error = strprintf("P2SH script is too large, %d bytes is larger than %d bytes", script_size + 3, MAX_SCRIPT_ELEMENT_SIZE);
        return {};
    }
    const auto count = AlignAlternatives(keys);
    if (!count) {
        st.error = "multi(): Multipath derivation paths have mismatched lengths";
        return {};
    }
    Descs ret;
    // multi(2,A/<0;1>,B) gives two descriptors here: the first with A/0 and B, the second with A/1
    // and a clone of B.
    for (size_t i = 0; i < *count; ++i) {
        Providers providers = TakeAlternative(keys, i);
        if (multi_a) {
            ret.push_back(std::make_unique<MultiADescriptor>(threshold, std::move(providers), sorted));
        } else {
            ret.push_back(std::make_unique<MultisigDescriptor>(threshold, std::move(providers), sorted));
        }
    }
    return ret;
}

/** mldsapolicy and mldsapolicy87. */
Descs ParseMldsaPolicy(ParseState& st, const std::string& name, std::span<const char> arg, OutputType kind)
{
    size_t script_size = 0;
    // The keys are secp256k1 expressions read under the same context as those of wpkh(), whatever
    // the ML-DSA kind.
    auto parsed = ParseThresholdKeys(st, {name, true}, arg, ParseScriptContext::P2WPKH, script_size);
    if (!parsed) return {};
    auto& [threshold, keys] = *parsed;
    const size_t n = keys.size();
    // Entry indexes advance by 12 per position, so a thirteenth key would take the index of the
    // first key at the next position.
    if (n == 0 || n > MAX_MLDSA_POLICY_KEYS) {
        st.error = strprintf("%s(): must have between 1 and %u keys, got %u", name, MAX_MLDSA_POLICY_KEYS, n);
        return {};
    }
    if (threshold == 0 || threshold > n) {
        st.error = strprintf("%s(): threshold %u is not in 1..%u", name, threshold, n);
        return {};
    }
    const auto count = AlignAlternatives(keys);
    if (!count) {
        st.error = strprintf("%s(): multipath derivation paths have mismatched lengths", name);
        return {};
    }
    Descs ret;
    for (size_t i = 0; i < *count; ++i) {
        // The cast loses nothing, since the checks above leave threshold between 1 and 12. They
        // have to stay ahead of it: 257 would otherwise turn into 1.
        ret.push_back(std::make_unique<MldsaPolicyDescriptor>(static_cast<uint8_t>(threshold), TakeAlternative(keys, i), kind, name));
    }
    return ret;
}

/** sh() and wsh(): the inner expression must fill the argument; failures keep the inner message. */
Descs ParseWrapped(ParseState& st, std::span<const char> arg, ParseScriptContext inner_ctx)
{
    // ParseScript takes one expression off the front of arg, so whatever is left is surplus text
    // and the wrapper is refused.
    Descs inner = ParseScript(st.key_exp_index, arg, inner_ctx, st.out, st.error);
    if (inner.empty() || !arg.empty()) return {};
    Descs ret;
    for (auto& desc : inner) {
        // The context used for the inner script also tells which wrapper was written. Wrapping one
        // by one keeps the order of the alternatives. For sh(wsh(X)) this runs twice, with the WSH
        // descriptors made first.
        if (inner_ctx == ParseScriptContext::P2SH) {
            ret.push_back(std::make_unique<SHDescriptor>(std::move(desc)));
        } else {
            ret.push_back(std::make_unique<WSHDescriptor>(std::move(desc)));
        }
    }
    return ret;
}

/**
 * Reads the script tree after the internal key: leaves and their depths, braces at most
 * TAPROOT_TREE_MAX_DEPTH deep, kept on a stack of branch flags (true: in a right branch).
 */
bool ParseTaprootTree(ParseState& st, std::span<const char>& arg, std::vector<Descs>& leaves, std::vector<int>& depths)
{
    // The stack size is the depth of the next leaf. For "{A,{B,C}}": A is read at [false], depth
    // 1; the comma makes it [true]; the inner brace gives [true,false] and B has depth 2; the
    // comma gives [true,true] and C has depth 2; two closing braces empty the stack. Depths are 1,
    // 2, 2. A tree of one leaf without braces has depth 0.
    std::vector<bool> branches;
    do {
        while (ConsumePrefix("{", arg)) {
            branches.push_back(false);
            // Tested after each push, so hostile nesting stops at the limit and the stack stays
            // small.
            if (branches.size() > TAPROOT_TREE_MAX_DEPTH) {
                st.error = strprintf("tr() supports at most %i nesting levels", TAPROOT_TREE_MAX_DEPTH);
                return false;
            }
        }
        std::span<const char> leaf_text = ConsumeExpression(arg);
        // One leaf may yield several alternatives; they share the single depth entry pushed below,
        // so leaves and depths stay the same length.
        Descs leaf = ParseScript(st.key_exp_index, leaf_text, ParseScriptContext::P2TR, st.out, st.error);
        if (leaf.empty()) return false;
        leaves.push_back(std::move(leaf));
        depths.push_back(static_cast<int>(branches.size()));
        // Finishing a right branch finishes its parent, which may be a right branch too, hence the
        // loop. It stops at a left branch, which still needs a comma and its sibling.
        while (!branches.empty() && branches.back()) {
            if (!ConsumePrefix("}", arg)) {
                st.error = "tr(): expected '}' after script expression";
                return false;
            }
            branches.pop_back();
        }
        if (!branches.empty()) {
            if (!ConsumePrefix(",", arg)) {
                st.error = "tr(): expected ',' after script expression";
                return false;
            }
            branches.back() = true;
        }
    } while (!branches.empty());
    if (!arg.empty()) {
        st.error = "tr(): expected ')' after script expression";
        return false;
    }
    return true;
}

/** tr(KEY) and tr(KEY,TREE). */
Descs ParseTaproot(ParseState& st, std::span<const char> arg)
{
    const std::span<const char> key_text = ConsumeExpression(arg);
    Providers internal_keys = ParsePubkey(st.key_exp_index, key_text, ParseScriptContext::P2TR, st.out, st.error);
    if (internal_keys.empty()) {
        st.error = strprintf("tr(): %s", st.error);
        return {};
    }
    // Must come before the tree is read: the internal key is numbered ahead of the keys in the
    // leaves.
    ++st.key_exp_index;
    std::vector<Descs> leaves;
    std::vector<int> depths;
    if (!arg.empty()) {
        if (!ConsumePrefix(",", arg)) {
            st.error = strprintf("tr: expected ',', got '%c'", arg[0]);
            return {};
        }
        if (!ParseTaprootTree(st, arg, leaves, depths)) return {};
    }
    // A tree that got through ParseTaprootTree has matching braces, so a failure here is a
    // programming error and not bad input. For tr(KEY) the list is empty.
    Assert(TaprootBuilder::ValidDepths(depths));

    // The largest count among the internal key and the leaves decides. In
    // tr(A/<0;1>,{pk(B),pk(C)}) it is 2, so both leaves are cloned; a leaf with 3 alternatives
    // beside an internal key with 2 is refused.
    size_t count = internal_keys.size();
    for (const auto& leaf : leaves) count = std::max(count, leaf.size());
    for (auto& leaf : leaves) {
        if (leaf.size() == 1) {
            while (leaf.size() < count) leaf.push_back(leaf[0]->Clone());
        } else if (leaf.size() != count) {
            st.error = "tr(): Multipath subscripts have mismatched lengths";
            return {};
        }
    }
    if (internal_keys.size() > 1 && internal_keys.size() != count) {
        st.error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
        return {};
    }
    while (internal_keys.size() < count) internal_keys.push_back(internal_keys[0]->Clone());

    Descs ret;
    // Leaves and internal key are moved out, each index once. The depths are the same for every
    // alternative and are passed to each descriptor.
    for (size_t i = 0; i < count; ++i) {
        Descs tree;
        for (auto& leaf : leaves) tree.push_back(std::move(leaf[i]));
        ret.push_back(std::make_unique<TRDescriptor>(std::move(internal_keys[i]), std::move(tree), depths));
    }
    return ret;
}

/** Whether a tapscript tree holds a fragment whose script branches with OP_IF or OP_NOTIF. */
bool UsesConditional(const miniscript::Node<uint32_t>& root)
{
    using miniscript::Fragment;
    // An explicit list of nodes still to visit, so a deeply nested expression does not deepen the
    // call stack.
    std::vector<const miniscript::Node<uint32_t>*> todo{&root};
    while (!todo.empty()) {
        const auto* node = todo.back();
        todo.pop_back();
        switch (node->fragment) {
        // The wrappers l: and u: are shorthand for or_i with a 0 branch, so OR_I covers them. or_b
        // and thresh combine results arithmetically without branching and are left to the default
        // case.
        case Fragment::WRAP_D:
        case Fragment::WRAP_J:
        case Fragment::OR_C:
        case Fragment::OR_D:
        case Fragment::OR_I:
        case Fragment::ANDOR:
            return true;
        default:
            break;
        }
        for (const auto& sub : node->subs) todo.push_back(sub.get());
    }
    return false;
}

/** Why a parsed tree is refused: the text of its first insane node and the first reason that applies. */
std::string InsaneMessage(const miniscript::Node<uint32_t>& root, const KeyParser& parser, const std::string& error)
{
    using miniscript::operator""_mst;
    // Null when no part is at fault by itself, for instance when the expression is sane but
    // unsatisfiable; the whole tree is then named.
    const miniscript::Node<uint32_t>* sub = root.FindInsaneSub();
    if (!sub) sub = &root;
    std::string msg = sub->ToString(parser).value_or(error);
    if (!sub->IsWellFormed()) return msg + " is invalid";
    // ParseMiniscript calls this for a script that is insane or unsatisfiable, so a sane root
    // leaves only the second reason.
    if (root.IsSaneScript()) return msg + " is not satisfiable";
    msg += " is not sane";
    const miniscript::Type type = sub->GetType();
    if (!(type << "m"_mst)) return msg + ": malleable witnesses exist";
    // Asked of the whole expression only. A part such as older(10) needs no signature, which is
    // fine when another part, as in and_v(v:pk(A),older(10)), demands one.
    if (sub == &root && !(type << "s"_mst)) return msg + ": witnesses without signature exist";
    if (!(type << "k"_mst)) return msg + ": contains mixes of timelocks expressed in blocks and seconds";
    // A missing answer counts as duplicates, so an unchecked tree is not reported as free of them.
    if (sub->DuplicateKeys().value_or(true)) return msg + ": contains duplicate public keys";
    if (!sub->WithinResourceLimits()) return msg + ": needs witnesses that may exceed resource limits";
    return msg;
}

/**
 * The last alternative: a miniscript expression whose keys are key expressions. Sets is_miniscript
 * to false (and writes no message) when the text is no miniscript and no key in it failed.
 */
Descs ParseMiniscript(ParseState& st, std::span<const char> expr, ParseScriptContext ctx, bool& is_miniscript)
{
    is_miniscript = true;
    // Any context but P2WSH is read by tapscript rules, even top level and sh(). That lets a real
    // miniscript in the wrong place get the message about wsh and tr further down.
    const auto ms_ctx = ctx == ParseScriptContext::P2WSH ? miniscript::MiniscriptContext::P2WSH : miniscript::MiniscriptContext::TAPSCRIPT;
    const KeyParser parser{&st.out, nullptr, ms_ctx, st.key_exp_index};
    miniscript::NodeRef<uint32_t> node = miniscript::internal::Parse<uint32_t>(expr, parser);
    // Must be tested before node: a bad key may also leave no tree, and its own message says more
    // than "not a valid descriptor function".
    if (!parser.m_key_parsing_error.empty()) {
        st.error = std::move(parser.m_key_parsing_error);
        return {};
    }
    if (!node) {
        is_miniscript = false;
        return {};
    }
    if (ctx != ParseScriptContext::P2WSH && ctx != ParseScriptContext::P2TR) {
        st.error = "Miniscript expressions can only be used in wsh or tr.";
        return {};
    }
    // Tested ahead of sanity, so an otherwise sane tapscript such as or_d(pk(A),pk(B)) is refused
    // with this message.
    if (ctx == ParseScriptContext::P2TR && UsesConditional(*node)) {
        st.error = "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)";
        return {};
    }
    if (!node->IsSaneScript() || node->IsUnsatisfiable()) {
        st.error = InsaneMessage(*node, parser, st.error);
        return {};
    }
    // A sane miniscript needs a signature, hence a key.
    CHECK_NONFATAL(!parser.m_keys.empty());
    // The parser was given the old value as its starting index, so the counter moves on only now,
    // by one per key expression.
    st.key_exp_index += static_cast<uint32_t>(parser.m_keys.size());
    const auto count = AlignAlternatives(parser.m_keys);
    if (!count) {
        st.error = "Miniscript: Multipath derivation paths have mismatched lengths";
        return {};
    }
    Descs ret;
    for (size_t i = 0; i < *count; ++i) {
        // The tree refers to keys by number, not by value. A clone of it therefore fits every
        // alternative, as long as TakeAlternative keeps the key order.
        ret.push_back(std::make_unique<MiniscriptDescriptor>(TakeAlternative(parser.m_keys, i), node->Clone()));
    }
    return ret;
}

/** The message of an expression that is no form the context knows. */
std::string NoFunctionMessage(ParseScriptContext ctx, std::span<const char> expr)
{
    if (ctx == ParseScriptContext::P2SH) return "A function is needed within P2SH";
    if (ctx == ParseScriptContext::P2WSH) return "A function is needed within P2WSH";
    return strprintf("'%s' is not a valid descriptor function", AsText(expr));
}

} // namespace

// Takes exactly one expression off sp and leaves the rest for the caller, who knows whether a
// comma, a brace or the end must follow. Known names are tried first and miniscript last. A known
// name in the wrong context is mostly refused with its own message; pkh and the ML-DSA forms
// instead fall through to miniscript.
std::vector<std::unique_ptr<DescriptorImpl>> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                                                         FlatSigningProvider& out, std::string& error)
{
    using Ctx = ParseScriptContext;
    ParseState st{key_exp_index, out, error};
    const std::span<const char> expr = ConsumeExpression(sp);
    const bool top = ctx == Ctx::TOP;
    const auto refuse = [&](const char* message) {
        error = message;
        return Descs{};
    };

    if (auto arg = Call("pk", expr)) {
        // Inside tr() keys enter the script in their 32-byte x-only form.
        const bool xonly = ctx == Ctx::P2TR;
        return ParseSingleKeyForm(st, "pk", *arg, ctx, [xonly](auto key) { return std::make_unique<PKDescriptor>(std::move(key), xonly); });
    }
    // Inside tr() this is passed over on purpose of the condition: pkh(KEY) is also miniscript
    // shorthand and is handled there.
    if (auto arg = Call("pkh", expr); arg && (top || ctx == Ctx::P2SH || ctx == Ctx::P2WSH)) {
        return ParseSingleKeyForm(st, "pkh", *arg, ctx, [](auto key) { return std::make_unique<PKHDescriptor>(std::move(key)); });
    }
    if (auto arg = Call("combo", expr)) {
        if (!top) return refuse("Can only have combo() at top level");
        return ParseSingleKeyForm(st, "combo", *arg, Ctx::TOP, [](auto key) { return std::make_unique<ComboDescriptor>(std::move(key)); });
    }
    for (const bool sorted : {false, true}) {
        if (auto arg = Call(sorted ? "sortedmulti" : "multi", expr)) {
            if (!top && ctx != Ctx::P2SH && ctx != Ctx::P2WSH) return refuse("Can only have multi/sortedmulti at top level, in sh(), or in wsh()");
            return ParseMultisig(st, *arg, ctx, /*multi_a=*/false, sorted);
        }
        if (auto arg = Call(sorted ? "sortedmulti_a" : "multi_a", expr)) {
            if (ctx != Ctx::P2TR) return refuse("Can only have multi_a/sortedmulti_a inside tr()");
            return ParseMultisig(st, *arg, ctx, /*multi_a=*/true, sorted);
        }
    }
    if (top) {
        for (const auto& form : {std::pair{"mldsa87", OutputType::MLDSA87}, std::pair{"mldsa", OutputType::MLDSA44}}) {
            if (auto arg = Call(form.first, expr)) {
                // form is captured by value, so the maker holds its own copy of the name and
                // output type.
                return ParseSingleKeyForm(st, form.first, *arg, Ctx::P2WPKH, [form](auto key) {
                    return std::make_unique<MldsaDescriptor>(std::move(key), form.second, form.first);
                });
            }
        }
        for (const auto& [name, kind] : {std::pair{"mldsapolicy87", OutputType::MLDSA87}, std::pair{"mldsapolicy", OutputType::MLDSA44}}) {
            if (auto arg = Call(name, expr)) return ParseMldsaPolicy(st, name, *arg, kind);
        }
    }
    if (auto arg = Call("wpkh", expr)) {
        if (!top && ctx != Ctx::P2SH) return refuse("Can only have wpkh() at top level or inside sh()");
        // Keys are read under P2WPKH even inside sh(), so both placements follow the same key
        // rules.
        return ParseSingleKeyForm(st, "wpkh", *arg, Ctx::P2WPKH, [](auto key) { return std::make_unique<WPKHDescriptor>(std::move(key)); });
    }
    if (auto arg = Call("sh", expr)) {
        if (!top) return refuse("Can only have sh() at top level");
        return ParseWrapped(st, *arg, Ctx::P2SH);
    }
    if (auto arg = Call("wsh", expr)) {
        if (!top && ctx != Ctx::P2SH) return refuse("Can only have wsh() at top level or inside sh()");
        return ParseWrapped(st, *arg, Ctx::P2WSH);
    }
    if (auto arg = Call("addr", expr)) {
        if (!top) return refuse("Can only have addr() at top level");
        CTxDestination dest = DecodeAddress(std::string{AsText(*arg)});
        if (!IsValidDestination(dest)) return refuse("Address is not valid");
        Descs ret;
        ret.push_back(std::make_unique<AddressDescriptor>(std::move(dest)));
        return ret;
    }
    if (auto arg = Call("tr", expr)) {
        if (!top) return refuse("Can only have tr at top level");
        return ParseTaproot(st, *arg);
    }
    if (auto arg = Call("rawtr", expr)) {
        if (!top) return refuse("Can only have rawtr at top level");
        std::span<const char> rest = *arg;
        const std::span<const char> key_text = ConsumeExpression(rest);
        // Split off first so that a second argument, as in rawtr(KEY,TREE), gets this message and
        // not a complaint about the key.
        if (!rest.empty()) return refuse("rawtr(): only one key expected.");
        return ParseSingleKeyForm(st, "rawtr", key_text, Ctx::P2TR, [](auto key) { return std::make_unique<RawTRDescriptor>(std::move(key)); });
    }
    if (auto arg = Call("raw", expr)) {
        if (!top) return refuse("Can only have raw() at top level");
        // Checked before decoding, so malformed text is reported and no script is built from it.
        if (!IsHexString(AsText(*arg))) return refuse("Raw script is not hex");
        const std::vector<unsigned char> bytes = ParseHex(AsText(*arg));
        Descs ret;
        ret.push_back(std::make_unique<RawDescriptor>(CScript(bytes.begin(), bytes.end())));
        return ret;
    }

    bool is_miniscript;
    Descs ret = ParseMiniscript(st, expr, ctx, is_miniscript);
    // Only this case lacks a message. In the others ParseMiniscript has either succeeded or
    // written the precise reason, which must not be overwritten.
    if (!is_miniscript) error = NoFunctionMessage(ctx, expr);
    return ret;
}

std::vector<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view descriptor, FlatSigningProvider& out, std::string& error, bool require_checksum)
{
    std::span<const char> sp{descriptor.data(), descriptor.size()};
    // Comes first because the parser knows no checksum syntax: sp has to hold the bare expression
    // afterwards, or the test for leftover text below would refuse it.
    if (!VerifyDescriptorChecksum(sp, require_checksum, error)) return {};
    uint32_t key_exp_index = 0;
    Descs parsed = ParseScript(key_exp_index, sp, ParseScriptContext::TOP, out, error);
    // Text after a complete expression, as in "pk(A),pk(B)", fails here. Nothing is rolled back on
    // failure: what the key parsers put into out stays there.
    if (!sp.empty() || parsed.empty()) return {};
    std::vector<std::unique_ptr<Descriptor>> ret;
    ret.reserve(parsed.size());
    // Converts to the public base type and keeps the order, so result i belongs to multipath
    // alternative i.
    for (auto& desc : parsed) ret.push_back(std::move(desc));
    return ret;
}
