// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLET_H
#define TARNWICK_WALLET_WALLET_H

#include <consensus/amount.h>
#include <outputtype.h>

namespace wallet {

//! Option defaults; the wallet uses the same values when an option is absent.
constexpr OutputType DEFAULT_ADDRESS_TYPE{OutputType::MLDSA87};
constexpr bool DEFAULT_AVOIDPARTIALSPENDS{false};
constexpr CAmount DEFAULT_CONSOLIDATE_FEERATE{10000};
constexpr bool DEFAULT_DISABLE_WALLET{false};
constexpr CAmount DEFAULT_DISCARD_FEE{10000};
constexpr CAmount DEFAULT_FALLBACK_FEE{84};
constexpr unsigned int DEFAULT_KEYPOOL_SIZE{1000};
constexpr CAmount DEFAULT_MAX_AVOIDPARTIALSPEND_FEE{0};
constexpr CAmount DEFAULT_TRANSACTION_MAXFEE{10000000};
constexpr CAmount DEFAULT_TRANSACTION_MINFEE{0};
constexpr CAmount DEFAULT_PAY_TX_FEE{0};
constexpr bool DEFAULT_SPEND_ZEROCONF_CHANGE{true};
constexpr unsigned int DEFAULT_TX_CONFIRM_TARGET{144};
constexpr bool DEFAULT_WALLETBROADCAST{true};
constexpr bool DEFAULT_WALLET_IMPLICIT_SEGWIT{false};
constexpr bool DEFAULT_WALLET_RBF{true};
constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};
constexpr bool DEFAULT_WALLETCROSSCHAIN{false};

} // namespace wallet

#endif // TARNWICK_WALLET_WALLET_H
