#pragma once
// The program's web server behind the shell's WebServer seam.
#include <memory>

#include "app/web_server_slot.h"
#include "web/http_server.h"

namespace app {

class HttpWebServer final : public WebServer {
public:
    explicit HttpWebServer(web::ServerConfig config) : server_(std::move(config)) { server_.start(); }
    void stop() override { server_.stop(); }
    bool settingsDirty() const override { return server_.settingsDirty(); }
    web::HttpServer& server() { return server_; }

private:
    web::HttpServer server_;
};

} // namespace app
