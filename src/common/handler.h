#ifndef TARNWICK_COMMON_HANDLER_H
#define TARNWICK_COMMON_HANDLER_H

#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/connection.hpp>

#include <functional>
#include <memory>

namespace common {

//! A handler that runs `cleanup` once, at the first of disconnect() or destruction.
std::unique_ptr<interfaces::Handler> MakeCleanupHandler(std::function<void()> cleanup);

//! A handler that owns a signal connection: disconnect() or destruction detaches the listener.
//! The connection is taken over.
std::unique_ptr<interfaces::Handler> MakeSignalHandler(boost::signals2::connection connection);

//! An echo object.
std::unique_ptr<interfaces::Echo> MakeEcho();

} // namespace common

#endif // TARNWICK_COMMON_HANDLER_H
