#pragma once
// The web server's view of the white-list setting: the text the setting holds
// now, read under the parameter model's lock. The server asks at every
// accepted connection and every request, so a change through the web
// protocols, a classic page or the terminal's `config` command holds from
// the next one on.
//
// The lock is waited for only briefly: while a long walk of the model holds
// it, the text read last is given, so a busy model never stalls the
// listener (a change is made under that lock, so it is seen once the walk
// is over). Safe to call from any thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class ModelMutex;
struct WebServerSettings;

namespace app {

class LiveWhitelistText {
public:
    // Short: the listener asks at every accepted connection, also in a flood.
    static constexpr std::chrono::milliseconds kLockWait{2};

    LiveWhitelistText(ModelMutex& modelMutex, const WebServerSettings& settings);

    std::string operator()() const;

private:
    struct State {
        std::mutex mutex;
        std::string lastRead;
    };
    ModelMutex* modelMutex_;
    const WebServerSettings* settings_;
    std::shared_ptr<State> state_ = std::make_shared<State>(); // shared by copies
};

} // namespace app
