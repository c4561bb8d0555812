// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/fake_signer.h>

#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <test/util/python.h>
#include <univalue/univalue.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <cstdint>
#include <span>
#include <stdexcept>

namespace {

// Prepares a Python script that stands in for an external signing device, and computes what such a
// device would report for a given root key. The object does not start the script: it builds the
// command line for the node to run. The two sides meet in files of a temporary directory: each
// Reply method rewrites the replies file, and Calls() parses the log of runs. A reply therefore
// has to be set before the run it is meant for.
std::string FakeSignerScript()
{
    return TW_TEST_DATA_DIR "/../../../test/functional/test_framework/fake_signer.py";
}

} // namespace

std::string FakeSignerFingerprint(const CExtKey& root)
{
    // The key id is the hash of the public key; four of its bytes make eight hex digits.
    const CKeyID id{root.key.GetPubKey().GetID()};
    return HexStr(std::span{id.begin(), 4});
}

std::string FakeSignerAccountDescriptor(const CExtKey& root, bool internal)
{
    CExtKey account{root};
    // The high bit marks a hardened step: 84 becomes 0x80000054. Hardened steps need the private
    // key, so the public form is taken only after the last one.
    for (const uint32_t step : {84U, 1U, 0U}) {
        CExtKey child;
        if (!account.Derive(child, step | 0x80000000U)) throw std::runtime_error("fake signer account key cannot be derived");
        account = child;
    }
    return AppendDescriptorChecksum("wpkh([" + FakeSignerFingerprint(root) + "/84h/1h/0h]" + EncodeExtendedPubKey(account.ToExtPubKey()) +
                                    (internal ? "/1/*)" : "/0/*)"));
}

FakeSigner::FakeSigner()
{
    const std::string replies{fs::PathToString(m_dir / "replies.json")};
    const std::string log{fs::PathToString(m_dir / "calls.log")};
    // The node splits the command at blanks and tabs: a path holding one would not reach the program whole.
    for (const std::string& path : {FakeSignerScript(), replies, log}) {
        if (path.find_first_of(" \t") != std::string::npos) throw std::runtime_error("fake signer path holds a blank: " + path);
    }
    m_command = TestPythonInterpreter() + " " + FakeSignerScript() + " --replies " + replies + " --log " + log;
    // Puts an empty object in place, so the replies file exists even when no reply is set before
    // the first run.
    WriteReplies();
}

// Replaces an earlier reply of the same action and keeps those of the others, then writes the
// whole set again.
void FakeSigner::SetReply(const std::string& action, const UniValue& reply)
{
    m_replies[action] = reply.write();
    WriteReplies();
}

void FakeSigner::WriteReplies() const
{
    std::string text{"{"};
    for (const auto& [name, json] : m_replies) {
        // Only the opening brace (size 1) is there before the first entry, so the comma goes
        // between entries. The name is written through UniValue to be quoted and escaped; json is
        // JSON text already.
        if (text.size() > 1) text += ",";
        text += UniValue{name}.write() + ":" + json;
    }
    text += "}";
    if (!WriteFileDurably(m_dir / "replies.json", text)) throw std::runtime_error("cannot write the fake signer's replies");
}

void FakeSigner::ReplyJson(const std::string& action, const UniValue& json, int exit_status)
{
    UniValue reply{UniValue::VOBJ};
    reply.pushKV("json", json);
    reply.pushKV("exit", exit_status);
    SetReply(action, reply);
}

void FakeSigner::ReplyText(const std::string& action, const std::string& out, const std::string& err, int exit_status)
{
    UniValue reply{UniValue::VOBJ};
    reply.pushKV("stdout", out);
    reply.pushKV("stderr", err);
    reply.pushKV("exit", exit_status);
    SetReply(action, reply);
}

void FakeSigner::ReplyShell(const std::string& action, const std::string& text)
{
    UniValue reply{UniValue::VOBJ};
    reply.pushKV("shell", text);
    SetReply(action, reply);
}

// Parses one JSON object a line. No readable log means no runs; a last line without its newline is
// left for a later call, while a finished line that does not parse throws.
std::vector<FakeSigner::Call> FakeSigner::Calls() const
{
    std::vector<Call> calls;
    const auto [ok, text] = ReadFileBytes(m_dir / "calls.log");
    if (!ok) return calls;
    size_t start{0};
    while (start < text.size()) {
        const size_t end{text.find('\n', start)};
        if (end == std::string::npos) break;
        UniValue line;
        if (!line.read(text.substr(start, end - start))) throw std::runtime_error("unreadable fake signer log line");
        Call call;
        for (const UniValue& arg : line["args"].get_array().get_values()) call.args.push_back(arg.get_str());
        call.stdin_text = line["stdin"].get_str();
        calls.push_back(std::move(call));
        start = end + 1;
    }
    return calls;
}
