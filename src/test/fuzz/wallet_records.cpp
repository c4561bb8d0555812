// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet record values as a wallet file, a dump or a legacy file may hold them: any bytes. The first
// input byte picks the kind, the rest is the value. Reading either fails with the stream's error or
// gives a value whose encoding reads back to the same encoding.

#include <test/fuzz/fuzz.h>

#include <primitives/block.h>
#include <pubkey.h>
#include <serialize.h>
#include <streams.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <ios>
#include <string>
#include <vector>

namespace {

/** A public key field standing alone, so the formatter can be read and written like a value. */
struct PubKeyValue {
    CPubKey key;
    SERIALIZE_METHODS(PubKeyValue, obj) { READWRITE(Using<wallet::PubKeyFormatter>(obj.key)); }
};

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

TW_FUZZ_TARGET(wallet_records)
{
    if (buffer.empty()) return;
    const std::span<const std::byte> value{std::as_bytes(buffer.subspan(1))};
    switch (static_cast<uint8_t>(buffer[0]) % 7) {
    case 0: CheckKind<wallet::CKeyMetadata>(value); break;
    case 1: CheckKind<wallet::CKeyPool>(value); break;
    case 2: CheckKind<wallet::CHDChain>(value); break;
    case 3: CheckKind<wallet::CMasterKey>(value); break;
    case 4: CheckKind<CBlockLocator>(value); break;
    case 5: CheckKind<PubKeyValue>(value); break;
    case 6: CheckKind<std::vector<unsigned char>>(value); break; // private keys, cache entries
    }
}
