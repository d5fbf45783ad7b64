// A sustained attack on the listener from loopback addresses: 30 admitted
// connections that send one byte a second, 300 refused connections at once
// over and over, and silent connections. The machine's own client must be
// served within 1 s every second for 30 s, and the attack is named in the
// log. Runs as its own ctest entry (about 30 s).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/logging/capturing_sink.h"
#include "support/platform/eventually.h"
#include "support/web/http_client.h"
#include "web/http_server.h"

namespace {

using namespace std::chrono_literals;

// Sanitizers slow every thread of the attack and of the server alike; the
// bound then only shows that nobody is shut out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kServedWithin = 3s;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr auto kServedWithin = 3s;
#else
constexpr auto kServedWithin = 1s;
#endif
#else
constexpr auto kServedWithin = 1s;
#endif
using Clock = std::chrono::steady_clock;
using webtest::TestClient;

TEST(WebServerAttack, AdmittedClientIsServedEverySecondWhileTheListenerIsFlooded)
{
    auto sink = std::make_shared<testing_support::CapturingSink>(true);
    QuillLogger::Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);

    web::ServerConfig config;
    const int port = webtest::freeTcpPort();
    config.port = static_cast<uint16_t>(port);
    config.whitelistText = [] { return std::string("127.0.0.2"); }; // 127.0.0.3 is refused
    config.logger = &logger;
    config.attackReportInterval = 10s;
    web::HttpServer server(std::move(config));
    server.start();
    ASSERT_TRUE(testing_support::eventually([&] { return server.boundPort() != 0; }, 5s));

    std::atomic<bool> stop{false};
    std::atomic<long> refusedRounds{0};
    // 30 admitted connections, each sending one byte a second and never
    // finishing its request; a closed one is opened again.
    std::thread drip([&] {
        std::vector<std::unique_ptr<TestClient>> clients(30);
        while (!stop.load()) {
            for (auto& client : clients) {
                if (!client || !client->send("G"))
                    client = std::make_unique<TestClient>(port, "127.0.0.2");
            }
            for (int i = 0; i < 10 && !stop.load(); ++i)
                std::this_thread::sleep_for(100ms);
        }
    });
    // 300 connections from an address outside the white list, over and over.
    std::thread refused([&] {
        while (!stop.load()) {
            std::vector<std::unique_ptr<TestClient>> clients;
            for (int i = 0; i < 300 && !stop.load(); ++i)
                clients.push_back(std::make_unique<TestClient>(port, "127.0.0.3"));
            refusedRounds.fetch_add(1);
            std::this_thread::sleep_for(200ms);
        }
    });
    // Connections that never send anything.
    std::thread silent([&] {
        std::vector<std::unique_ptr<TestClient>> clients(20);
        while (!stop.load()) {
            for (auto& client : clients) {
                if (!client || client->closedByServer(0ms))
                    client = std::make_unique<TestClient>(port, "127.0.0.2");
            }
            std::this_thread::sleep_for(500ms);
        }
    });

    std::this_thread::sleep_for(2s); // the attack is in full swing
    const auto end = Clock::now() + 30s;
    int served = 0;
    while (Clock::now() < end) {
        const auto started = Clock::now();
        const std::string reply = webtest::httpGet(port, "/log");
        const auto took = Clock::now() - started;
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 302") << "after " << served << " requests";
        EXPECT_LT(took, kServedWithin) << "request " << served << " took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        ++served;
        std::this_thread::sleep_until(started + kServedWithin);
    }
    stop.store(true);
    drip.join();
    refused.join();
    silent.join();
    server.stop();
    logger.stop();

    EXPECT_GE(served, static_cast<int>(29s / kServedWithin));
    EXPECT_GE(refusedRounds.load(), 3); // 300 at a time; the server slows the connects down
    int reports = 0;
    int namingTheRefused = 0;
    for (const auto& line : sink->lines()) {
        if (line.find("possible attack") != std::string::npos)
            ++reports;
        if (line.find("connections refused (not in the white list) from 127.0.0.3") != std::string::npos)
            ++namingTheRefused;
    }
    EXPECT_GE(namingTheRefused, 2);
    // One line per interval (10 s here, a minute by default), not one per connection.
    EXPECT_GE(reports, 2);
    EXPECT_LE(reports, 5);
}

} // namespace
