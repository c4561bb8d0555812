#include <common/handler.h>

#include <string>
#include <utility>

namespace common {
namespace {

class CleanupHandler : public interfaces::Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup(std::move(cleanup)) {}
    ~CleanupHandler() override
    {
        if (m_cleanup) m_cleanup();
    }
    void disconnect() override
    {
        // Taken out first, so the function runs once even if it disconnects again.
        if (!m_cleanup) return;
        auto cleanup = std::move(m_cleanup);
        m_cleanup = nullptr;
        cleanup();
    }

private:
    std::function<void()> m_cleanup;
};

class SignalHandler : public interfaces::Handler
{
public:
    explicit SignalHandler(boost::signals2::connection connection) : m_connection(std::move(connection)) {}
    void disconnect() override { m_connection.disconnect(); }

private:
    // Scoped: destroying the handler disconnects as well.
    boost::signals2::scoped_connection m_connection;
};

class EchoImpl : public interfaces::Echo
{
public:
    std::string echo(const std::string& echo) override { return echo; }
};

} // namespace

std::unique_ptr<interfaces::Handler> MakeCleanupHandler(std::function<void()> cleanup)
{
    return std::make_unique<CleanupHandler>(std::move(cleanup));
}

std::unique_ptr<interfaces::Handler> MakeSignalHandler(boost::signals2::connection connection)
{
    return std::make_unique<SignalHandler>(std::move(connection));
}

std::unique_ptr<interfaces::Echo> MakeEcho()
{
    return std::make_unique<EchoImpl>();
}

} // namespace common
