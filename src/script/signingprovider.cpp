/*
 * Answers a signer's lookups for scripts, keys, key origins, taproot trees and ML-DSA seeds, and
 * builds or recovers the taproot trees behind some of those answers. Lookups share one convention:
 * true with the out parameter filled, or false when the item is not known or is being hidden. The
 * hiding and multi providers hold no key data and forward to others, the flat one answers from
 * plain maps without locking, and the fillable one guards its maps with cs_KeyStore. A taproot
 * tree is built by adding nodes depth first, then finalized with an internal key, and only then
 * read as spend data; InferTaprootTree goes the other way, from control blocks back to leaves.
 */
#include <script/signingprovider.h>

#include <logging.h>
#include <script/verify.h>
#include <util/check.h>
#include <util/map.h>

#include <algorithm>
#include <iterator>

// Read by LearnKeyScripts at the moment a key is added, so a change affects only keys added
// afterwards.
bool g_wallet_implicit_segwit{false};

namespace {
const SigningProvider g_empty_provider;

/** Asks each provider in turn; the first to answer true gives the answer. */
template <typename Ask>
bool AskInTurn(const std::vector<std::unique_ptr<SigningProvider>>& providers, Ask ask)
{
    // Stops at the first true, so later providers are not asked; an empty list answers false.
    return std::any_of(providers.begin(), providers.end(), [&](const auto& provider) { return ask(*provider); });
}
} // namespace

const SigningProvider& EmptySigningProvider = g_empty_provider;

// ---- TaprootSpendData ----

void TaprootSpendData::Merge(TaprootSpendData other)
{
    // Values already known here win; the other record fills only what is still null.
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    for (auto& [leaf, control_blocks] : other.scripts) {
        // Creates the leaf's entry when it is new, else unites the two sets of control blocks.
        scripts[leaf].merge(control_blocks);
    }
}

// ---- TaprootBuilder ----

TaprootBuilder::NodeInfo TaprootBuilder::Combine(NodeInfo&& a, NodeInfo&& b)
{
    // Joins two siblings into their parent. Each leaf gains the hash of the opposite side, so its
    // merkle branch grows from the leaf upward, the order a control block needs. The leaves of a
    // come before those of b.
    NodeInfo ret;
    ret.leaves.reserve(a.leaves.size() + b.leaves.size());
    for (LeafInfo& leaf : a.leaves) {
        leaf.merkle_branch.push_back(b.hash);
        ret.leaves.push_back(std::move(leaf));
    }
    for (LeafInfo& leaf : b.leaves) {
        leaf.merkle_branch.push_back(a.hash);
        ret.leaves.push_back(std::move(leaf));
    }
    // The branch hash sorts its two inputs, so it does not matter which side is passed first.
    ret.hash = TapBranchHash(a.hash, b.hash);
    return ret;
}

// Adds a node to a partly built tree. m_branch[depth] holds a left node waiting for its sibling,
// and while the builder is valid its last slot is filled. Depths 1, 2, 2 with leaves A, B, C: A
// waits at 1 and B at 2; C joins B, which moves to depth 1 and joins A, and the result rests at
// depth 0, completing the tree.
void TaprootBuilder::Insert(NodeInfo&& node, int depth)
{
    Assert(depth >= 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A node cannot go above a deeper branch that is still waiting for its right half.
    if (static_cast<size_t>(depth) + 1 < m_branch.size()) {
        // Example: with a node waiting at depth 2 the size is 3, so a node at depth 1 gives 2 < 3
        // and is refused. Add and AddHiddenNode then ignore further nodes.
        m_valid = false;
        return;
    }
    // Join with the left siblings waiting at this depth, climbing as long as one waits.
    while (m_valid && m_branch.size() > static_cast<size_t>(depth) && m_branch[depth].has_value()) {
        // The new node is passed first, so the leaves of the right side end up before those of the
        // left: A, B, C above are stored as C, B, A.
        node = Combine(std::move(node), std::move(*m_branch[depth]));
        m_branch.pop_back();
        // A second node at depth 0 lands here. Clearing m_valid also ends the loop before the
        // depth, now -1, could be used as an index.
        if (depth == 0) m_valid = false; // nothing can be joined above the root
        --depth;
    }
    if (m_valid) {
        if (m_branch.size() <= static_cast<size_t>(depth)) m_branch.resize(static_cast<size_t>(depth) + 1);
        Assert(!m_branch[depth].has_value());
        m_branch[depth] = std::move(node);
    }
}

// Tells beforehand whether leaves added at these depths form one whole tree. {1, 2, 2} and {0} do;
// {1} leaves a node without a sibling, {0, 0} joins above the root and {2, 1} breaks the
// depth-first order. An out-of-range depth gives false here, where Insert would assert.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    // The same walk as Insert, keeping only whether each depth holds a waiting node.
    std::vector<bool> branch;
    for (int depth : depths) {
        if (depth < 0 || depth > TAPROOT_TREE_MAX_DEPTH) return false;
        if (static_cast<size_t>(depth) + 1 < branch.size()) return false;
        while (branch.size() > static_cast<size_t>(depth) && branch[depth]) {
            branch.pop_back();
            if (depth == 0) return false;
            --depth;
        }
        if (branch.size() <= static_cast<size_t>(depth)) branch.resize(static_cast<size_t>(depth) + 1);
        Assert(!branch[depth]);
        branch[depth] = true;
    }
    // No leaves at all is a valid tree, that of a key-only output; otherwise just the root may
    // remain.
    return branch.empty() || (branch.size() == 1 && branch[0]);
}

TaprootBuilder& TaprootBuilder::Add(int depth, std::span<const unsigned char> script, int leaf_version, bool track)
{
    // The lowest bit of a leaf version must be free, because the control block stores the output
    // key's parity there.
    Assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!IsValid()) return *this;
    NodeInfo node;
    node.hash = TapLeafHash(static_cast<uint8_t>(leaf_version), script);
    // An untracked leaf still counts in the merkle root, but GetSpendData and GetTreeTuples will
    // not list it.
    if (track) node.leaves.push_back(LeafInfo{{script.begin(), script.end()}, leaf_version, {}});
    Insert(std::move(node), depth);
    return *this;
}

TaprootBuilder& TaprootBuilder::AddHiddenNode(int depth, const uint256& hash)
{
    if (!IsValid()) return *this;
    // Only the hash of this subtree is known, so it brings no leaves and no control blocks of its
    // own.
    Insert(NodeInfo{hash, {}}, depth);
    return *this;
}

TaprootBuilder& TaprootBuilder::Finalize(const XOnlyPubKey& internal_key)
{
    // For keys known to be valid: a key that cannot be tweaked fails the assertion. Callers that
    // must handle such a key use TryFinalize.
    Assert(TryFinalize(internal_key));
    return *this;
}

bool TaprootBuilder::TryFinalize(const XOnlyPubKey& internal_key)
{
    Assert(IsComplete());
    // Without scripts the tweak commits to the internal key alone, which is a different output key
    // from any tweak with a root.
    const uint256* root = m_branch.empty() ? nullptr : &m_branch[0]->hash;
    const auto tweaked = internal_key.CreateTapTweak(root);
    if (!tweaked) return false;
    // The members are written only after the tweak succeeded, so a failed call leaves the earlier
    // state in place.
    m_internal_key = internal_key;
    m_output_key = tweaked->first;
    m_parity = tweaked->second;
    return true;
}

TaprootSpendData TaprootBuilder::GetSpendData() const
{
    Assert(IsComplete());
    // Holds only after a successful finalization, since the control blocks need the internal key
    // and the parity it stores.
    Assert(m_output_key.IsFullyValid());
    TaprootSpendData spd;
    spd.internal_key = m_internal_key;
    // The merkle root stays null here; InferTaprootTree and GetKeyForDestination read that as an
    // output without scripts.
    if (m_branch.empty()) return spd;
    spd.merkle_root = m_branch[0]->hash;
    for (const LeafInfo& leaf : m_branch[0]->leaves) {
        std::vector<unsigned char> control;
        control.reserve(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
        // Leaf version and parity share the first byte: version 0xc0 with odd parity gives 0xc1.
        // The internal key and the siblings, lowest first, follow, so a leaf at depth 2 has a
        // control block of 33 + 2 * 32 = 97 bytes.
        control.push_back(static_cast<unsigned char>(leaf.leaf_version | (m_parity ? 1 : 0)));
        control.insert(control.end(), m_internal_key.begin(), m_internal_key.end());
        for (const uint256& node : leaf.merkle_branch) control.insert(control.end(), node.begin(), node.end());
        // The same script at several places gets one entry with several control blocks. Two
        // identical sibling leaves have equal control blocks, so the set keeps just one;
        // InferTaprootTree has a case for that.
        spd.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control));
    }
    return spd;
}

std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::GetTreeTuples() const
{
    Assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.empty()) return tuples;
    // Each tuple is (depth, leaf version, script), the depth being the length of the merkle
    // branch. The order is depth first with the right side before the left, and adding the leaves
    // back in this order gives the same root.
    for (const LeafInfo& leaf : m_branch[0]->leaves) {
        Assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
        tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version), leaf.script);
    }
    return tuples;
}

// ---- InferTaprootTree ----

namespace {
/** A node of the tree rebuilt from control blocks; children are indices into the node list. */
struct InferNode {
    /** All zero while unknown. */
    uint256 hash;
    // Both are -1 until a path passes through this node, then both are set together.
    int sub[2]{-1, -1};
    /** The leaf placed here, when this is a leaf. */
    const std::pair<std::vector<unsigned char>, int>* leaf{nullptr};
    // Set once the node is known to be a leaf or an inner node; inner has meaning only then. done
    // marks a subtree already emitted by the final walk and is cleared again when its parent is
    // finished.
    bool explored{false};
    bool inner{false};
    bool done{false};
};

/** Size of a control block with the deepest merkle path InferTaprootTree considers. */
constexpr size_t INFER_CONTROL_MAX_SIZE = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_TREE_MAX_DEPTH;

/** Whether a control block of a leaf of this version and hash proves it under the given merkle root. */
bool ControlBlockFits(int leaf_version, const uint256& leaf_hash, const std::vector<unsigned char>& control, const uint256& merkle_root)
{
    // The size is checked first because the first byte and the path are read from the block
    // afterwards.
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > INFER_CONTROL_MAX_SIZE) return false;
    if ((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) return false;
    // The mask drops the parity bit, which is not part of the leaf version.
    if ((control[0] & TAPROOT_LEAF_MASK) != leaf_version) return false;
    return ComputeTaprootMerkleRoot(control, leaf_hash) == merkle_root;
}

/** Places one leaf at the end of its path from the root; false when the path contradicts the tree so far. */
bool PlaceLeaf(std::vector<InferNode>& nodes, const std::pair<std::vector<unsigned char>, int>& leaf, const uint256& leaf_hash,
               const std::vector<unsigned char>& control)
{
    // The number of siblings in the path is also the depth of the leaf.
    const size_t path_len = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    size_t at = 0;
    // The path lists siblings from the leaf upward: walk it from the root down.
    for (size_t i = path_len; i-- > 0;) {
        const uint256 path_hash{std::span<const unsigned char>{control}.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i, TAPROOT_CONTROL_NODE_SIZE)};
        // A leaf was already placed here, so no path can continue below it.
        if (nodes[at].explored && !nodes[at].inner) return false;
        if (nodes[at].sub[0] >= 0) {
            int chosen = -1;
            for (int c = 0; c < 2; ++c) {
                const uint256& own = nodes[nodes[at].sub[c]].hash;
                const uint256& other = nodes[nodes[at].sub[1 - c]].hash;
                // Finds the child that is the sibling named by the path. A child with a still
                // unknown hash may take that role, but not when the other child already has this
                // hash, as the walk would then descend into the wrong side.
                if (own == path_hash || (own.IsNull() && other != path_hash)) {
                    chosen = c;
                    break;
                }
            }
            if (chosen < 0) return false;
            nodes[nodes[at].sub[chosen]].hash = path_hash;
            // The leaf lies under the child that is not the sibling.
            at = static_cast<size_t>(nodes[at].sub[1 - chosen]);
        } else {
            nodes[at].explored = true;
            nodes[at].inner = true;
            // Children are kept as indices because growing the vector can move its nodes.
            const int first = static_cast<int>(nodes.size());
            nodes[at].sub[0] = first;
            nodes[at].sub[1] = first + 1;
            nodes.emplace_back();
            nodes.emplace_back();
            // The sibling's hash is known but its content is not; it stays unexplored until one of
            // its own leaves is placed.
            nodes[first + 1].hash = path_hash;
            at = static_cast<size_t>(first);
        }
    }
    // The path ends at a node that already has children, so it cannot be a leaf.
    if (nodes[at].sub[0] >= 0) return false;
    nodes[at].explored = true;
    nodes[at].inner = false;
    // Points into the caller's spend data, which outlives the node list.
    nodes[at].leaf = &leaf;
    nodes[at].hash = leaf_hash;
    return true;
}
} // namespace

// Recovers the leaves as (depth, script, leaf version) in depth-first order. An output without
// scripts gives an empty list; no value means that the data does not belong to output or does not
// cover the whole tree.
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> InferTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output)
{
    const uint256* root = spenddata.merkle_root.IsNull() ? nullptr : &spenddata.merkle_root;
    const auto tweaked = spenddata.internal_key.CreateTapTweak(root);
    // Ties the internal key and merkle root to the output before any leaf is considered.
    if (!tweaked || tweaked->first != output) return std::nullopt;

    std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
    if (root == nullptr) return ret;

    std::vector<InferNode> nodes(1);
    nodes[0].hash = spenddata.merkle_root;
    for (const auto& [leaf, controls] : spenddata.scripts) {
        const int leaf_version = leaf.second;
        // The version is cast to one byte below, where 0x1c0 would turn into 0xc0; an odd value
        // would collide with the parity bit.
        if (leaf_version < 0 || leaf_version >= 0x100 || (leaf_version & 1) != 0) continue;
        const uint256 leaf_hash = TapLeafHash(static_cast<uint8_t>(leaf_version), leaf.first);
        for (const std::vector<unsigned char>& control : controls) {
            // A control block that does not prove the leaf under this root is passed over, while
            // one that contradicts the tree built so far ends the attempt.
            if (!ControlBlockFits(leaf_version, leaf_hash, control, spenddata.merkle_root)) continue;
            if (!PlaceLeaf(nodes, leaf, leaf_hash, control)) return std::nullopt;
        }
    }

    // Emit the leaves depth first with a stack of node indices.
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        // The reference stays good through the step because the node list no longer grows.
        InferNode& node = nodes[stack.back()];
        if (!node.explored) return std::nullopt; // a part of the tree no leaf reaches
        if (!node.inner) {
            // The stack holds the path from the root to this node, so its size less one is the
            // depth.
            ret.emplace_back(static_cast<int>(stack.size()) - 1, node.leaf->first, node.leaf->second);
            node.done = true;
            stack.pop_back();
            continue;
        }
        InferNode& first = nodes[node.sub[0]];
        InferNode& second = nodes[node.sub[1]];
        if (!first.done) {
            stack.push_back(static_cast<size_t>(node.sub[0]));
        } else if (second.done) {
            // Both children are emitted. Their marks are cleared so that this subtree can be
            // walked again if it has to be emitted twice.
            first.done = false;
            second.done = false;
            node.done = true;
            stack.pop_back();
        } else if (!second.explored && !second.hash.IsNull() && TapBranchHash(second.hash, second.hash) == node.hash) {
            // Two identical subtrees: emit the first one a second time in place of the other.
            first.done = false;
            // The twin's control blocks equal those of the first subtree, so no leaf was ever
            // placed in it. Marking it done while the first is not makes the walk visit the first
            // once more and then close this node: a root over two equal leaves yields that leaf
            // twice at depth 1.
            second.done = true;
        } else {
            stack.push_back(static_cast<size_t>(node.sub[1]));
        }
    }
    return ret;
}

// ---- HidingSigningProvider ----

bool HidingSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return m_provider->GetCScript(scriptid, script); }
bool HidingSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return m_provider->GetPubKey(keyid, pubkey); }
bool HidingSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    // The flag is tested first, so the wrapped provider is not even asked; to the caller a hidden
    // key looks like a missing one.
    return !m_hide_secret && m_provider->GetKey(keyid, key);
}
bool HidingSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return !m_hide_origin && m_provider->GetKeyOrigin(keyid, info);
}
bool HidingSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return m_provider->GetTaprootSpendData(output_key, spenddata);
}
bool HidingSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return m_provider->GetTaprootBuilder(output_key, builder);
}
bool HidingSigningProvider::GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const
{
    // Passes even when secrets are hidden, as it hands out only the kind and a key id.
    return m_provider->GetMldsaKeyInfo(key_hash, kind, source_key_id);
}
bool HidingSigningProvider::GetMldsaSeeds(CKeyingMaterial& material) const
{
    // Seeds count as secrets, because the ML-DSA private keys can be rebuilt from them.
    return !m_hide_secret && m_provider->GetMldsaSeeds(material);
}
bool HidingSigningProvider::GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const
{
    return !m_hide_secret && m_provider->GetMldsaSeed(key_hash, seed);
}

// ---- MultiSigningProvider ----

void MultiSigningProvider::AddProvider(std::unique_ptr<SigningProvider> provider)
{
    // Null providers are dropped here because AskInTurn dereferences each entry. The order of
    // adding is the order of asking.
    if (provider) m_providers.push_back(std::move(provider));
}

bool MultiSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetCScript(scriptid, script); });
}
bool MultiSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetPubKey(keyid, pubkey); });
}
bool MultiSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetKey(keyid, key); });
}
bool MultiSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetKeyOrigin(keyid, info); });
}
bool MultiSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetTaprootSpendData(output_key, spenddata); });
}
bool MultiSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetTaprootBuilder(output_key, builder); });
}
bool MultiSigningProvider::GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetMldsaKeyInfo(key_hash, kind, source_key_id); });
}
bool MultiSigningProvider::GetMldsaSeeds(CKeyingMaterial& material) const
{
    // Gives the material of the first provider that has some; materials of several providers are
    // not combined.
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetMldsaSeeds(material); });
}
bool MultiSigningProvider::GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetMldsaSeed(key_hash, seed); });
}

// ---- FlatSigningProvider ----

bool FlatSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return CopyMapValue(scripts, scriptid, script); }
bool FlatSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return CopyMapValue(pubkeys, keyid, pubkey); }
bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { return CopyMapValue(keys, keyid, key); }
// Answers without making a copy of the secret key.
bool FlatSigningProvider::HaveKey(const CKeyID& keyid) const { return keys.count(keyid) > 0; }

bool FlatSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    const auto it = origins.find(keyid);
    if (it == origins.end()) return false;
    // The map keeps (public key, origin) pairs; only the origin is handed out.
    info = it->second.second;
    return true;
}

bool FlatSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    const auto it = tr_trees.find(output_key);
    if (it == tr_trees.end()) return false;
    // GetSpendData asserts a complete, finalized tree, so builders must be finalized before they
    // go into tr_trees. The control blocks are built anew on each call.
    spenddata = it->second.GetSpendData();
    return true;
}

bool FlatSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return CopyMapValue(tr_trees, output_key, builder);
}

bool FlatSigningProvider::GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const
{
    const auto it = mldsa_key_info.find(key_hash);
    if (it == mldsa_key_info.end()) return false;
    kind = it->second.kind;
    source_key_id = it->second.source_key_id;
    return true;
}

bool FlatSigningProvider::GetMldsaSeeds(CKeyingMaterial& material) const
{
    // Empty material means that there is none, so the caller's buffer is left as it was.
    if (mldsa_seed_material.empty()) return false;
    material = mldsa_seed_material;
    return true;
}

bool FlatSigningProvider::GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const
{
    return CopyMapValue(mldsa_seeds, key_hash, seed);
}

// Takes over what other has. For an id known to both, the entry of this provider wins and the
// duplicate remains in other.
FlatSigningProvider& FlatSigningProvider::MergeFrom(FlatSigningProvider&& other)
{
    // map::merge moves the nodes this map lacks and leaves the others in place: secrets are moved, never copied.
    scripts.merge(other.scripts);
    pubkeys.merge(other.pubkeys);
    keys.merge(other.keys);
    origins.merge(other.origins);
    tr_trees.merge(other.tr_trees);
    mldsa_key_info.merge(other.mldsa_key_info);
    mldsa_pending.insert(mldsa_pending.end(), std::make_move_iterator(other.mldsa_pending.begin()),
                         std::make_move_iterator(other.mldsa_pending.end()));
    // Moving the elements leaves empty shells in the vector, which a further merge from other
    // would append again.
    other.mldsa_pending.clear();
    // There is room for one material only: when both sides have one, this side keeps its own.
    if (mldsa_seed_material.empty()) mldsa_seed_material.swap(other.mldsa_seed_material);
    mldsa_seeds.merge(other.mldsa_seeds);
    return *this;
}

void FlatSigningProvider::AddExtKey(const CExtKey& key)
{
    const CPubKey pubkey = key.ToExtPubKey().pubkey;
    const CKeyID id = pubkey.GetID();
    KeyOriginInfo info;
    std::copy(std::begin(key.vchFingerprint), std::end(key.vchFingerprint), info.fingerprint);
    // Assignment replaces an earlier entry of the same id, unlike MergeFrom, which keeps it.
    origins[id] = {pubkey, std::move(info)};
    keys[id] = key.key;
}

// ---- FillableSigningProvider ----

void FillableSigningProvider::LearnKeyScripts(const CPubKey& pubkey)
{
    // Reads and writes the store's maps on behalf of a caller that already holds the lock.
    AssertLockHeld(cs_KeyStore);
    // Witness key-hash spends require compressed keys by the standard rules, so an uncompressed
    // key gets no such script.
    if (!pubkey.IsCompressed() || !g_wallet_implicit_segwit) return;
    // Bypasses AddCScript: the script is short, and a derived store must not write it as a redeem script.
    const CScript script = ScriptForDestination(WitnessV0KeyHash{pubkey.GetID()});
    // Stored under its script id, the witness key-hash script can be found as the redeem script of
    // the P2SH form of the same key; GetKeyForDestination resolves such outputs through
    // GetCScript.
    mapScripts[CScriptID{script}] = script;
}

bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    // pubkey must belong to key, which is not checked: the entry is filed under the id of pubkey,
    // while GetPubKey later derives the public key from key.
    mapKeys[pubkey.GetID()] = key;
    LearnKeyScripts(pubkey);
    return true;
}

std::set<CKeyID> FillableSigningProvider::GetKeys() const
{
    LOCK(cs_KeyStore);
    std::set<CKeyID> ids;
    // Copies the ids, so the result stays usable after the lock is released.
    for (const auto& entry : mapKeys) ids.insert(entry.first);
    return ids;
}

bool FillableSigningProvider::AddCScript(const CScript& redeemScript)
{
    // Spending P2SH pushes the redeem script as one stack element, so a script above the element
    // limit could not be spent.
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    LOCK(cs_KeyStore);
    mapScripts[CScriptID{redeemScript}] = redeemScript;
    return true;
}

std::set<CScriptID> FillableSigningProvider::GetCScripts() const
{
    LOCK(cs_KeyStore);
    std::set<CScriptID> ids;
    for (const auto& entry : mapScripts) ids.insert(entry.first);
    return ids;
}

bool FillableSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    LOCK(cs_KeyStore);
    return CopyMapValue(mapScripts, scriptid, script);
}

bool FillableSigningProvider::HaveCScript(const CScriptID& scriptid) const
{
    LOCK(cs_KeyStore);
    return mapScripts.count(scriptid) > 0;
}

bool FillableSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    CKey key;
    // Public keys are not stored but derived from the private key at each call, so only keys held
    // here have one. GetKey takes the lock itself, and the derivation runs outside it.
    if (!GetKey(keyid, key)) return false;
    pubkey = key.GetPubKey();
    return true;
}

bool FillableSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    LOCK(cs_KeyStore);
    return CopyMapValue(mapKeys, keyid, key);
}

bool FillableSigningProvider::HaveKey(const CKeyID& keyid) const
{
    LOCK(cs_KeyStore);
    return mapKeys.count(keyid) > 0;
}

// ---- GetKeyForDestination ----

CKeyID GetKeyForDestination(const SigningProvider& provider, const CTxDestination& dest)
{
    // The id is returned without asking whether the provider has the key; callers must look it up
    // themselves.
    if (const auto* key_hash = std::get_if<PKHash>(&dest)) return KeyIdOfKeyHash(*key_hash);
    if (const auto* witness_key_hash = std::get_if<WitnessV0KeyHash>(&dest)) {
        return KeyIdOfWitnessKeyHash(*witness_key_hash);
    }
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner;
        if (provider.GetCScript(ScriptIdOfScriptHash(*script_hash), script) && ExtractDestination(script, inner)) {
            // Only P2SH around a single witness key hash names one key. Any other redeem script
            // falls through to the null id.
            if (const auto* wrapped = std::get_if<WitnessV0KeyHash>(&inner)) return KeyIdOfWitnessKeyHash(*wrapped);
        }
    }
    if (const auto* taproot = std::get_if<WitnessV1Taproot>(&dest)) {
        // Only an output without a script tree is one key: its internal key, under either parity's id.
        TaprootSpendData spenddata;
        if (provider.GetTaprootSpendData(XOnlyPubKey{*taproot}, spenddata) && !spenddata.internal_key.IsNull() &&
            spenddata.merkle_root.IsNull()) {
            // An x-only key does not tell its parity, so the full key may be filed under either of
            // two ids; the first one the provider knows is returned.
            for (const CKeyID& id : spenddata.internal_key.CandidateKeyIds()) {
                CPubKey pubkey;
                if (provider.GetPubKey(id, pubkey)) return pubkey.GetID();
            }
        }
    }
    // The null id means that no single key could be named, for example for a script hash whose
    // script is unknown or a taproot output with a script tree.
    return CKeyID{};
}
