// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_TYPES_H
#define TARNWICK_WALLET_TYPES_H

namespace wallet {

/** Why an address is in the address book; the values are stored as texts ("receive", "send", "refund"). */
enum class AddressPurpose {
    RECEIVE = 0,
    SEND = 1,
    REFUND = 2,
};

/** What happened to a wallet transaction or an address-book entry, as the wallet's signals report it. */
enum class ChangeType {
    NEW = 0,
    UPDATED = 1,
    DELETED = 2,
};

} // namespace wallet

#endif // TARNWICK_WALLET_TYPES_H
