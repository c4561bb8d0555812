// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// What a Tor control port sends the node: reply lines and their KEY=VALUE arguments, and the raw
// byte stream the control connection assembles into replies.

#include <test/fuzz/fuzz.h>

#include <torcontrol.h>

#include <algorithm>
#include <map>
#include <string>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

TW_FUZZ_TARGET(tor_reply_mapping)
{
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    const auto [first, rest] = SplitTorReplyLine(text);
    FUZZ_ASSERT(first.find(' ') == std::string::npos);
    if (text.find(' ') != std::string::npos) {
        FUZZ_ASSERT(first + " " + rest == text);
    } else {
        FUZZ_ASSERT(first == text && rest.empty());
    }

    const std::map<std::string, std::string> mapping{ParseTorReplyMapping(text)};
    const bool plain{text.find_first_of("\"\\") == std::string::npos};
    for (const auto& [key, value] : mapping) {
        // A key ends at the first '=' or space; without quotes a value ends at a space.
        FUZZ_ASSERT(key.find_first_of("= ") == std::string::npos);
        if (plain) FUZZ_ASSERT(value.find(' ') == std::string::npos);
        FUZZ_ASSERT(value.size() <= text.size());
    }
    (void)ParseTorReplyMapping(rest);
}

TW_FUZZ_TARGET(tor_reply_stream)
{
    event_base* base{event_base_new()};
    FUZZ_ASSERT(base != nullptr);
    bufferevent* pair[2];
    FUZZ_ASSERT(bufferevent_pair_new(base, 0, pair) == 0);
    {
        // Not connected: no handler can be queued, so every reply is an unexpected one; the reading
        // loop, the limits and the status parsing all run.
        TorControlConnection conn{base};
        evbuffer* input{bufferevent_get_input(pair[0])};
        size_t offset{0};
        while (offset < buffer.size()) {
            // Bytes arrive in chunks, as they would from a socket.
            const size_t chunk{std::min<size_t>(buffer.size() - offset, 1 + (buffer[offset] % 64) * 64)};
            evbuffer_add(input, buffer.data() + offset, chunk);
            offset += chunk;
            size_t before{0};
            do {
                before = evbuffer_get_length(input);
                TorControlConnection::readcb(pair[0], &conn);
            } while (evbuffer_get_length(input) != before && evbuffer_get_length(input) != 0);
        }
    }
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
    event_base_free(base);
}
