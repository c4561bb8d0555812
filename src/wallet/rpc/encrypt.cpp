// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/encrypt.h>

#include <interfaces/chain.h>
#include <rpc/request.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

namespace wallet {

namespace {

const std::string ENCRYPT_RESCAN_USES_PASSPHRASE{
    "Error: the wallet is currently being used to rescan the blockchain for related transactions. Please call "
    "`abortrescan` before "};
const std::string ENCRYPT_EMPTY_PASSPHRASE{"passphrase cannot be empty"};
const std::string ENCRYPT_WRONG_PASSPHRASE{"Error: The wallet passphrase entered was incorrect."};

/** -15 for a command that needs an encrypted wallet. */
void EnsureWalletIsEncrypted(const CWallet& wallet, const std::string& command)
{
    if (!wallet.IsCrypted()) {
        throw MakeJsonRpcError(RPC_WALLET_WRONG_ENC_STATE,
                               "Error: running with an unencrypted wallet, but " + command + " was called.");
    }
}

/** -4 while a rescan that relies on the unlocked wallet runs; `doing` ends the sentence. Read without
 *  a lock, before the caller takes any. */
void EnsureNoRescanWithPassphrase(const CWallet& wallet, const std::string& doing)
{
    if (wallet.m_scanning_with_passphrase) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, ENCRYPT_RESCAN_USES_PASSPHRASE + doing + ".");
    }
}

bool PassphraseHasNulByte(const SecureString& passphrase) { return passphrase.find('\0') != SecureString::npos; }

/**
 * Ends a timed unlock: when it fires, it locks the wallet unless a later unlock or a walletlock has
 * changed the relock time it was scheduled for. It holds only a weak reference, so that it never keeps
 * an unloaded wallet alive, and the time; nothing secret.
 */
class RelockTask
{
public:
    RelockTask(std::weak_ptr<CWallet> wallet, int64_t relock_time) : m_wallet{std::move(wallet)}, m_relock_time{relock_time} {}

    void operator()() const
    {
        const std::shared_ptr<CWallet> wallet{m_wallet.lock()};
        if (!wallet) return;
        LOCK2(wallet->m_relock_mutex, wallet->cs_wallet);
        if (wallet->m_relock_time != m_relock_time) return;
        wallet->Lock();
        wallet->m_relock_time = 0;
    }

private:
    std::weak_ptr<CWallet> m_wallet;
    int64_t m_relock_time;
};

} // namespace

RPCHelpMan walletpassphrase()
{
    return RPCHelpMan{
        "walletpassphrase",
        "\nStores the wallet decryption key in memory for 'timeout' seconds.\n"
        "This is needed prior to performing transactions related to private keys such as sending tokens\n"
        "\nNote:\n"
        "Issuing the walletpassphrase command while the wallet is already unlocked will set a new unlock\n"
        "time that overrides the old one.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "\nUnlock the wallet for 60 seconds\n" + CliHelpExample("walletpassphrase", "\"oak tree leafy\" 60") +
            "\nLock the wallet again (before 60 seconds)\n" + CliHelpExample("walletlock", "") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("walletpassphrase", "\"oak tree leafy\", 60"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Held until the timer is scheduled, so that two unlocks of one wallet cannot interleave their
            // relock times and timers.
            LOCK(wallet.m_unlock_mutex);
            int64_t timeout;
            int64_t relock_time;
            // An error that interrupts the unlock itself (a one-time upgrade that could not be stored,
            // say): no timer would end that unlock, so the wallet is locked again, in lock order.
            std::exception_ptr interrupted;
            {
                LOCK(wallet.cs_wallet);
                EnsureWalletIsEncrypted(wallet, "walletpassphrase");
                // Wiped when it goes out of scope, on every way out.
                const SecureString passphrase{PassphraseFromRequest(request.params[0].get_str())};
                timeout = request.params[1].getInt<int64_t>();
                if (timeout < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Timeout cannot be negative.");
                timeout = std::min(timeout, MAX_UNLOCK_SECONDS);
                if (passphrase.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, ENCRYPT_EMPTY_PASSPHRASE);
                bool unlocked{false};
                try {
                    unlocked = wallet.Unlock(passphrase);
                } catch (...) {
                    interrupted = std::current_exception();
                }
                if (!interrupted && !unlocked) {
                    if (PassphraseHasNulByte(passphrase)) {
                        throw MakeJsonRpcError(
                            RPC_WALLET_PASSPHRASE_INCORRECT,
                            "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                            "byte). If the passphrase was set with a version of this software prior to 25.0, please try "
                            "again with only the characters up to \u2014 but not including \u2014 the first null character. "
                            "If this is successful, please set a new passphrase to avoid this issue in the future.");
                    }
                    throw MakeJsonRpcError(RPC_WALLET_PASSPHRASE_INCORRECT, ENCRYPT_WRONG_PASSPHRASE);
                }
                // Key managers that derive with their private keys refill only now, while unlocked. The
                // refill stores nothing the unlock needs, and one that cannot be stored is rolled back.
                if (!interrupted) {
                    try {
                        wallet.TopUpKeyPool();
                    } catch (const std::exception& e) {
                        wallet.WalletLogPrintf("Topping up the key pools after the unlock failed: %s\n", e.what());
                    }
                }
                relock_time = GetTimeSeconds() + timeout;
                if (!interrupted) wallet.m_relock_time = relock_time;
            }
            if (interrupted) {
                wallet.Lock();
                std::rethrow_exception(interrupted);
            }
            // A timer under the same name replaces the earlier one, so each wallet keeps only its newest.
            const RelockTask relock{std::weak_ptr<CWallet>{pwallet}, relock_time};
            try {
                wallet.chain().rpcRunLater(strprintf("lockwallet(%s)", wallet.GetName()), relock, timeout);
            } catch (...) {
                // Without a timer nothing would end the unlock period: lock now and report the error.
                relock();
                throw;
            }
            // What the wallet could not scan while locked, and anything else it still owes.
            wallet.ScanOwedHistory();
            return UniValue{};
        }};
}

RPCHelpMan walletlock()
{
    return RPCHelpMan{
        "walletlock",
        "\nRemoves the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.\n",
        {},
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "\nSet the passphrase for 2 minutes to perform a transaction\n" +
            CliHelpExample("walletpassphrase", "\"oak tree leafy\" 120") + "\nPerform a send (requires passphrase set)\n" +
            CliHelpExample("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 1.0") +
            "\nClear the passphrase since we are done before 2 minutes is up\n" + CliHelpExample("walletlock", "") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("walletlock", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            EnsureWalletIsEncrypted(wallet, "walletlock");
            EnsureNoRescanWithPassphrase(wallet, "locking the wallet");
            LOCK2(wallet.m_relock_mutex, wallet.cs_wallet);
            wallet.Lock();
            // A pending relock timer stays; it finds the time changed and does nothing.
            wallet.m_relock_time = 0;
            return UniValue{};
        }};
}

RPCHelpMan walletpassphrasechange()
{
    return RPCHelpMan{
        "walletpassphrasechange",
        "\nChanges the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The current passphrase"},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The new passphrase"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("walletpassphrasechange", "\"old one\" \"new one\"") +
            RpcHelpExample("walletpassphrasechange", "\"old one\", \"new one\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            EnsureWalletIsEncrypted(wallet, "walletpassphrasechange");
            EnsureNoRescanWithPassphrase(wallet, "changing the passphrase");
            LOCK2(wallet.m_relock_mutex, wallet.cs_wallet);
            const SecureString old_passphrase{PassphraseFromRequest(request.params[0].get_str())};
            const SecureString new_passphrase{PassphraseFromRequest(request.params[1].get_str())};
            if (old_passphrase.empty() || new_passphrase.empty()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, ENCRYPT_EMPTY_PASSPHRASE);
            }
            // The relock time stays: a pending timer still ends the unlock period.
            bilingual_str not_stored;
            if (!wallet.ChangeWalletPassphrase(old_passphrase, new_passphrase, &not_stored)) {
                // The old passphrase was right: the passphrase is not to blame for a failed write.
                if (!not_stored.empty()) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: " + not_stored.original);
                if (PassphraseHasNulByte(old_passphrase)) {
                    throw MakeJsonRpcError(
                        RPC_WALLET_PASSPHRASE_INCORRECT,
                        "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                        "byte). If the old passphrase was set with a version of this software prior to 25.0, please try "
                        "again with only the characters up to \u2014 but not including \u2014 the first null character.");
                }
                throw MakeJsonRpcError(RPC_WALLET_PASSPHRASE_INCORRECT, ENCRYPT_WRONG_PASSPHRASE);
            }
            return UniValue{};
        }};
}

RPCHelpMan encryptwallet()
{
    return RPCHelpMan{
        "encryptwallet",
        "\nEncrypts the wallet with 'passphrase'. This is for first time encryption.\n"
        "After this, any calls that interact with private keys such as sending or signing\n"
        "will require the passphrase to be set prior to making these calls.\n"
        "Use the walletpassphrase call for this, and then walletlock call.\n"
        "If the wallet is already encrypted, use the walletpassphrasechange call.\n"
        "** IMPORTANT **\n"
        "For security reasons, the encryption process will generate a new HD seed, resulting\n"
        "in the creation of a fresh set of active descriptors. Therefore, it is crucial to\n"
        "securely back up the newly generated wallet file using the backupwallet RPC.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long."},
        },
        {RPCResult{RPCResult::Type::STR, "", "A string with further instructions"}},
        "\nEncrypt your wallet\n" + CliHelpExample("encryptwallet", "\"oak tree leafy\"") +
            "\nNow set the passphrase to use the wallet, such as for signing or sending tokens\n" +
            CliHelpExample("walletpassphrase", "\"oak tree leafy\" 60") + "\nNow we can do something like sign\n" +
            CliHelpExample("signmessage", "\"address\" \"test message\"") +
            "\nNow lock the wallet again by removing the passphrase\n" + CliHelpExample("walletlock", "") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("encryptwallet", "\"oak tree leafy\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJsonRpcError(RPC_WALLET_ENCRYPTION_FAILED,
                                       "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet.IsCrypted()) {
                throw MakeJsonRpcError(RPC_WALLET_WRONG_ENC_STATE,
                                       "Error: running with an encrypted wallet, but encryptwallet was called.");
            }
            EnsureNoRescanWithPassphrase(wallet, "encrypting the wallet");
            LOCK2(wallet.m_relock_mutex, wallet.cs_wallet);
            const SecureString passphrase{PassphraseFromRequest(request.params[0].get_str())};
            if (passphrase.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, ENCRYPT_EMPTY_PASSPHRASE);
            bilingual_str why;
            if (!wallet.EncryptWallet(passphrase, &why)) {
                // The reason says whether anything changed.
                throw MakeJsonRpcError(RPC_WALLET_ENCRYPTION_FAILED,
                                       "Error: Failed to encrypt the wallet." + (why.empty() ? "" : " " + why.original));
            }
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a "
                   "new backup with the backupwallet RPC.";
        }};
}

} // namespace wallet
