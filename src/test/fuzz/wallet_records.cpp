// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet record values as a wallet file, a dump or a legacy file may hold them: any bytes. The first
// input byte picks the kind, the rest is the value. Reading either fails with the stream's error or
// gives a value whose encoding reads back to the same encoding.

#include <test/fuzz/fuzz.h>

#include <key.h>
#include <primitives/block.h>
#include <pubkey.h>
#include <serialize.h>
#include <streams.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <ios>
#include <string>
#include <vector>

namespace {

/** A public key field standing alone, so the formatter can be read and written like a value. */
struct PubKeyValue {
    CPubKey key;
    SERIALIZE_METHODS(PubKeyValue, obj) { READWRITE(Using<wallet::PubKeyFormatter>(obj.key)); }
};

//! Descriptor texts hold keys, which need the signing context.
void InitWalletRecords()
{
    FuzzInitCommon();
    ECC_Start();
}

/** A wallet transaction as its loader makes one before reading it. */
struct WalletTxValue {
    wallet::CWalletTx wtx{nullptr, wallet::TxStateInactive{}};
    template <typename Stream>
    void Serialize(Stream& s) const { s << wtx; }
    template <typename Stream>
    void Unserialize(Stream& s) { s >> wtx; }
};

/** Longer values only measure memory: the descriptor reader copies keys once per multipath alternative. */
constexpr size_t MAX_DESCRIPTOR_VALUE = 10000;

/** The value encoding of what bytes decode to; false when they do not decode. */
template <typename T>
bool Reencode(std::span<const std::byte> bytes, std::string& out)
{
    DataStream in{bytes};
    T value;
    try {
        in >> value;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    DataStream again;
    again << value;
    out = again.str();
    return true;
}

template <typename T>
void CheckKind(std::span<const std::byte> value)
{
    std::string canonical;
    if (!Reencode<T>(value, canonical)) return;
    // A written value reads back whole and writes the same bytes again.
    std::string second;
    FUZZ_ASSERT(Reencode<T>(std::as_bytes(std::span{canonical.data(), canonical.size()}), second));
    FUZZ_ASSERT(second == canonical);
}

} // namespace

TW_FUZZ_TARGET_INIT(wallet_records, InitWalletRecords)
{
    if (buffer.empty()) return;
    const std::span<const std::byte> value{std::as_bytes(buffer.subspan(1))};
    switch (static_cast<uint8_t>(buffer[0]) % 9) {
    case 0: CheckKind<wallet::CKeyMetadata>(value); break;
    case 1: CheckKind<wallet::CKeyPool>(value); break;
    case 2: CheckKind<wallet::CHDChain>(value); break;
    case 3: CheckKind<wallet::CMasterKey>(value); break;
    case 4: CheckKind<CBlockLocator>(value); break;
    case 5: CheckKind<PubKeyValue>(value); break;
    case 6: CheckKind<std::vector<unsigned char>>(value); break; // private keys, cache entries
    case 7:
        if (value.size() <= MAX_DESCRIPTOR_VALUE) CheckKind<wallet::WalletDescriptor>(value);
        break;
    case 8: CheckKind<WalletTxValue>(value); break;
    }
}
