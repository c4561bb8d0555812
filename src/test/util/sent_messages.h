// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SENT_MESSAGES_H
#define TARNWICK_TEST_UTIL_SENT_MESSAGES_H

#include <net.h>
#include <protocol.h>
#include <threadsafety.h>

#include <mutex>
#include <span>
#include <string>
#include <vector>

/** A message the node under test sent, as the connection manager's capture hook saw it. */
struct CapturedSentMessage {
    std::string addr;
    std::string type;
    std::vector<unsigned char> data;
};

/** The messages sent since the capture started. One log per process: the hook is a plain function. */
struct SentMessageLog {
    StdMutex mutex;
    std::vector<CapturedSentMessage> messages;
};

inline SentMessageLog& SentMessages()
{
    static SentMessageLog log;
    return log;
}

/** Hook for `CConnman::CaptureMessage` that keeps the outgoing messages in `SentMessages()`. */
inline void CaptureSentMessage(const CAddress& addr, const std::string& type, std::span<const unsigned char> data, bool incoming)
{
    if (incoming) return;
    SentMessageLog& log{SentMessages()};
    std::lock_guard<std::mutex> lock{log.mutex};
    log.messages.push_back({addr.ToStringWithPort(), type, {data.begin(), data.end()}});
}

/** Empties the log and returns the hook to install, so that no earlier test's messages are read. */
inline CConnman::CaptureMessageFn StartSentMessageCapture()
{
    SentMessageLog& log{SentMessages()};
    std::lock_guard<std::mutex> lock{log.mutex};
    log.messages.clear();
    return CaptureSentMessage;
}

#endif // TARNWICK_TEST_UTIL_SENT_MESSAGES_H
