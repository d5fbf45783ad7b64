#pragma once
// The one web server of the program and the only way to replace or end it.
// The main worker starts the first and ends the last; the configuration
// dialog replaces it. All three take one lock, and after shutDown() no
// replacement starts, so two threads never stop or free the same server
// and no server outlives the objects it uses.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace QuillLogger {
class Logger;
}

namespace app {

class WebServer {
public:
    virtual ~WebServer() = default;
    // Returns once none of the server's threads runs.
    virtual void stop() = 0;
    // A web request changed a setting that the auto-save has not written.
    virtual bool settingsDirty() const = 0;
};

// Builds and starts a server on the port with the white list; null when it
// cannot be built.
using WebServerFactory = std::function<std::unique_ptr<WebServer>(int port, const std::string& whitelist)>;

class WebServerSlot {
public:
    // An empty factory: the program has no web interface (logged once).
    WebServerSlot(WebServerFactory factory, QuillLogger::Logger& logger);
    ~WebServerSlot();
    WebServerSlot(const WebServerSlot&) = delete;
    WebServerSlot& operator=(const WebServerSlot&) = delete;

    // Stops and frees the running server, then starts one on the port with
    // the white list. False (and nothing started) after shutDown().
    bool replace(int port, const std::string& whitelist);

    // Stops and frees the server for good. Returns its dirty flag, read
    // after the stop, so a change made by a request that was still being
    // served counts.
    bool shutDown();

    bool running() const;
    int port() const;

private:
    WebServerFactory factory_;
    QuillLogger::Logger& logger_;
    mutable std::mutex mutex_;
    std::unique_ptr<WebServer> server_;
    int port_ = 0;
    bool closed_ = false;
};

} // namespace app
