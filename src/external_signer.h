// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_EXTERNAL_SIGNER_H
#define TARNWICK_EXTERNAL_SIGNER_H

#include <string>
#include <vector>

class UniValue;
struct PartiallySignedTransaction;

/**
 * A signing device reached through the signer program the operator names with -signer.
 *
 * Every operation runs that program once as a child process (RunCommandParseJSON: the command text
 * is split at blanks and tabs, no shell) and blocks the calling thread until it has exited. The
 * program is started with m_command followed by the operation's arguments. Failures to start it, a
 * non-zero exit status and a first output line that is not JSON are thrown as RunCommandParseJSON
 * raises them, by every operation. No state is shared between calls.
 */
class ExternalSigner
{
public:
    ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name);

    //! The signer command: the first words of every command line.
    std::string m_command;
    //! The network name passed with --chain.
    std::string m_chain;
    //! The device's master key fingerprint, 8 hex characters as the device reported it.
    std::string m_fingerprint;
    //! The device's "model" text, possibly empty.
    std::string m_name;

    /**
     * Runs "<command> enumerate" and appends one signer per element of the reply, in order. Throws
     * std::runtime_error at the first reply that is not an array, or element that carries a non-null
     * "error", has no fingerprint or one that is not exactly 8 hex characters (a fingerprint of
     * another JSON type raises the JSON type error); signers appended before it stay. An element
     * whose fingerprint is already in signers (from this reply or from before) ends the listing:
     * it and every later element are not looked at. Always returns true.
     */
    static bool ListSigners(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain);

    /**
     * Asks the device to show the address of a descriptor; returns its reply unchecked. A descriptor
     * text holding a blank or tab is refused with std::runtime_error before anything runs: it would
     * reach the program as more than one argument.
     */
    UniValue DisplayAddress(const std::string& descriptor) const;

    /** Asks the device for its descriptors of an account; returns its reply unchecked. */
    UniValue GetDescriptors(int account) const;

    //! How a signing request ended.
    enum class SignResult {
        SIGNED,
        FAILED,
        //! The device answered with a PSVT of another unsigned transaction than the one it was sent.
        OTHER_TRANSACTION,
    };

    /**
     * Has the device sign a PSVT, written to the program's standard input as "signtx <Base64>". The
     * program is not started when no input record holds a derivation (plain or taproot) from this
     * signer's fingerprint. The reply is untrusted: it must be a PSVT of the very unsigned transaction
     * sent (else OTHER_TRANSACTION), and only the signatures it adds are taken into psvt
     * (TakeSignatures), never records that change what is spent or paid. FAILED when nothing matches,
     * the reply carries an "error" text (it wins over "psvt"), its "psvt" is not a text, or that text
     * does not decode. On every failure the reason is in error and psvt is unchanged.
     */
    SignResult SignPsvt(PartiallySignedTransaction& psvt, std::string& error) const;

private:
    //! " --chain <m_chain>".
    std::string NetworkArg() const;
};

#endif // TARNWICK_EXTERNAL_SIGNER_H
