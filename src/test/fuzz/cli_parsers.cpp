// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// What the command-line client makes of the arguments a user types: the conversion of parameters
// to JSON, positional and named.

#include <test/fuzz/fuzz.h>

#include <cli_convert.h>
#include <cli_driver.h>
#include <cli_getinfo.h>
#include <univalue/univalue.h>

#include <stdexcept>
#include <string>
#include <vector>

TW_FUZZ_TARGET(cli_params)
{
    FuzzInput input{buffer};
    const bool named = input.Bool();
    // Mostly a method of the table, so that its listed positions and names are reached.
    const auto rows = RpcConvertRows();
    const uint16_t pick = input.Integral<uint16_t>();
    const std::string method = pick < rows.size() ? std::string{rows[pick].method} : input.String(40);
    std::vector<std::string> args;
    for (int n = input.Integral<uint8_t>() % 12; n > 0 && !input.Empty(); --n) args.push_back(input.String(300));

    try {
        const UniValue params = named ? ConvertNamedParams(method, args) : ConvertPositionalParams(method, args);
        const std::string text = params.write();
        UniValue again;
        FUZZ_ASSERT(again.read(text));
        if (named) {
            FUZZ_ASSERT(params.isObject());
            FUZZ_ASSERT(params.size() <= args.size() + 1);
        } else {
            FUZZ_ASSERT(params.isArray());
            FUZZ_ASSERT(params.size() == args.size());
        }
    } catch (const std::runtime_error& e) {
        // The one failure: a listed parameter whose text is not JSON.
        FUZZ_ASSERT(std::string{e.what()}.rfind("Error parsing JSON: ", 0) == 0);
    }
}

// What the client makes of the "error" member of a server's reply.
TW_FUZZ_TARGET(cli_error_reply)
{
    UniValue error;
    if (!error.read(std::string{reinterpret_cast<const char*>(buffer.data()), buffer.size()})) return;
    std::string text;
    int status{0};
    FormatRpcError(error, text, status);
    // An error reply never reads as success, in this process or after the shell's eight bits.
    FUZZ_ASSERT(status > 0);
    FUZZ_ASSERT((status & 0xff) != 0);
    FUZZ_ASSERT(!text.empty());
}

// What -getinfo makes of a server's batch reply: the merge and the dashboard drawn from it.
TW_FUZZ_TARGET(cli_getinfo_reply)
{
    UniValue batch;
    if (!batch.read(std::string{reinterpret_cast<const char*>(buffer.data()), buffer.size()})) return;
    GetinfoRequestHandler handler;
    UniValue reply;
    try {
        reply = handler.HandleReply(batch);
    } catch (const std::runtime_error&) {
        return; // a malformed batch: one of the batch-ordering or type errors
    }
    // The driver reads "result" and "error" from a non-empty object.
    FUZZ_ASSERT(reply.isObject() && !reply.empty());
    if (!reply["error"].isNull()) return;
    try {
        const std::string text = FormatGetinfoDashboard(reply["result"]);
        FUZZ_ASSERT(text.find("Chain: ") != std::string::npos);
        FUZZ_ASSERT(text.find("Warnings:") != std::string::npos);
    } catch (const std::runtime_error&) {
        // A progress that is no number or networks that are no list: the type error.
    }
}
