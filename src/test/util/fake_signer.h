// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FAKE_SIGNER_H
#define TARNWICK_TEST_UTIL_FAKE_SIGNER_H

#include <test/util/tempdir.h>

#include <map>
#include <string>
#include <vector>

struct CExtKey;
class UniValue;

/** The fingerprint a device holding root reports: the first four bytes of root's key id, in hex. */
std::string FakeSignerFingerprint(const CExtKey& root);
/** The descriptor, with its checksum, a device holding root reports for its bech32 account on the test
 *  networks (origin <fingerprint>/84h/1h/0h): receiving, or change when internal. */
std::string FakeSignerAccountDescriptor(const CExtKey& root, bool internal);

/**
 * The fake signer program (test/functional/test_framework/fake_signer.py) set up in a temporary
 * directory of its own: its replies are chosen per action and every run is recorded.
 */
class FakeSigner
{
public:
    /** One run of the program: the arguments the node appended and its standard input. */
    struct Call {
        std::vector<std::string> args;
        std::string stdin_text;
    };

    FakeSigner();

    /** The command to name as -signer; the node appends its arguments to it. */
    const std::string& Command() const { return m_command; }

    /** The next runs of the action print json as one line and exit with the status. */
    void ReplyJson(const std::string& action, const UniValue& json, int exit_status = 0);
    /** The next runs of the action print the texts as they stand and exit with the status. */
    void ReplyText(const std::string& action, const std::string& out, const std::string& err = "", int exit_status = 0);
    /** The next runs of the action become `sh -c text` once their input is read (e.g. one that never ends). */
    void ReplyShell(const std::string& action, const std::string& text);

    /** Every run so far, in order. */
    std::vector<Call> Calls() const;

private:
    void SetReply(const std::string& action, const UniValue& reply);
    void WriteReplies() const;

    TempDir m_dir{"tw_fake_signer"};
    std::string m_command;
    //! Action -> reply object as JSON text.
    std::map<std::string, std::string> m_replies;
};

#endif // TARNWICK_TEST_UTIL_FAKE_SIGNER_H
