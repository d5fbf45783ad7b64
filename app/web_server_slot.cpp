/*
 * Owns at most one web server and swaps or ends it under a mutex, which is held through the stop
 * and the creation so that two callers cannot overlap.
 */
#include "app/web_server_slot.h"

#include "logging/logger.h"

namespace app {

WebServerSlot::WebServerSlot(WebServerFactory factory, QuillLogger::Logger& logger)
    : factory_(std::move(factory)), logger_(logger)
{
}

WebServerSlot::~WebServerSlot() { shutDown(); }

bool WebServerSlot::replace(int port, const std::string& whitelist)
{
    std::lock_guard lock(mutex_);
    // closed_ is never reset, so a late replace() cannot start a server after the shutdown.
    if (closed_)
        return false;
    // The old server goes first, so its port can be free when the new one wants the same.
    if (server_) {
        server_->stop();
        server_.reset();
    }
    port_ = port;
    if (!factory_) {
        logger_.log(QuillLogger::kWarning, "No web interface in this build (web port setting {})", port);
        // True means the slot was still open, not that a server runs.
        return true;
    }
    server_ = factory_(port, whitelist);
    if (server_)
        logger_.log(QuillLogger::kInfo, "Web interface on port {}", port);
    else
        logger_.log(QuillLogger::kInfo, "Web interface not running (web port setting {})", port);
    return true;
}

bool WebServerSlot::shutDown()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (!server_)
        return false;
    server_->stop();
    // Read after the stop and before the object is freed; a second shutDown() finds no server and
    // returns false.
    const bool dirty = server_->settingsDirty();
    server_.reset();
    return dirty;
}

bool WebServerSlot::running() const
{
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

int WebServerSlot::port() const
{
    std::lock_guard lock(mutex_);
    return port_;
}

} // namespace app
