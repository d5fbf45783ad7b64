// The web interface in a real browser: the program started from its
// settings file on a JACK server of the test's own, a stream arriving on its
// UDP port, and headless Chromium driven by tests/web/frontend/ui_flow.mjs
// (pages, settings changed through the page and read back, error list,
// every canvas of every page changing while the stream plays, numbers the
// program does not take shown as refused, requests only for what is shown,
// connection lost and the page back within 2 s of the program's restart, a
// phone-sized screen, the classic menu whole from its first open, every
// classic page laid out without overlaps). Screenshots go to
// web-screenshots/ in the build folder.
//
// Run through ctest (QUILLMUX_PROGRAM, QUILLMUX_SOURCE_DIR and
// QUILLMUX_SCREENSHOTS come from there); skips where no JACK server,
// node or Chromium is available.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/app/program_run.h"
#include "support/audio_out/jack_session.h"
#include "support/net/udp_util.h"
#include "support/platform/temp_dir.h"
#include "support/player/stream_sender.h"
#include "support/web/http_client.h"

namespace {

using namespace std::chrono_literals;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The stream at a sender's pace on its own thread while the test runs. The
// browser run starts and restarts the program; each start of the program
// (its sound card opened) gets a fresh stream that begins with a reset
// packet, as a sender's restart would give it. Every 200 packets (about
// 2 s) the feed holds back for 100 ms and then catches up, as a network
// would: a perfectly paced stream keeps the same lowest buffer level in every
// period, and its receiver graph is a flat line that looks the same however
// far it scrolls; the dips give the browser run a graph whose movement shows.
class StreamFeed {
public:
    StreamFeed(int port, std::string home)
        : thread_([this, port, home = std::move(home)] {
              size_t starts = 0;
              std::unique_ptr<playertest::StreamSender> sender;
              auto begin = std::chrono::steady_clock::now();
              int64_t sent = 0;
              auto lastLook = begin - 1s;
              while (!stop_.load()) {
                  const auto now = std::chrono::steady_clock::now();
                  if (now - lastLook > 200ms) {
                      lastLook = now;
                      const size_t seen = countOf(apptest::logText(home), "Successfully opened sound card");
                      if (seen > starts) {
                          starts = seen;
                          sender = std::make_unique<playertest::StreamSender>(codec_test::StreamSettings{});
                          begin = now;
                          sent = 0;
                      }
                  }
                  if (sender == nullptr) {
                      std::this_thread::sleep_for(50ms);
                      continue;
                  }
                  if (sent > 0 && sent % 200 == 0)
                      std::this_thread::sleep_for(100ms);
                  nettest::sendUdp(port, sender->next());
                  ++sent;
                  std::this_thread::sleep_until(begin + std::chrono::duration<double>(double(sent) * 2040.0 / 192000.0));
              }
          })
    {
    }
    ~StreamFeed()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(WebBrowser, OperatorUsesEveryPageOfTheWebInterface)
{
#ifdef QUILLMUX_SANITIZED_BUILD
    GTEST_SKIP() << "browser test: not run in sanitizer builds";
#endif
    const char* binary = std::getenv("QUILLMUX_PROGRAM");
    const char* source = std::getenv("QUILLMUX_SOURCE_DIR");
    const char* shots = std::getenv("QUILLMUX_SCREENSHOTS");
    if (binary == nullptr || source == nullptr || shots == nullptr)
        GTEST_SKIP() << "run through ctest (QUILLMUX_PROGRAM, QUILLMUX_SOURCE_DIR, QUILLMUX_SCREENSHOTS)";
    const std::string chromium = std::getenv("QUILLMUX_CHROMIUM") ? std::getenv("QUILLMUX_CHROMIUM") : "/usr/bin/chromium";
    if (!executable(chromium) || !executable("/usr/bin/node"))
        GTEST_SKIP() << "node or Chromium not installed";
    testing_support::JackLibrary jack;
    if (!jack.ok())
        GTEST_SKIP() << "JACK client library (libjack.so.0) not available";
    testing_support::JackServer server("qmuxbrowser" + std::to_string(getpid()), 192000);
    if (!server.spawned())
        GTEST_SKIP() << "jackd could not be started";
    testing_support::Recorder recorder(jack, server.name(), 192000);
    if (recorder.client == nullptr)
        GTEST_SKIP() << "the JACK server did not come up";
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string device = apptest::jackOutputKey();
    if (device.empty())
        GTEST_SKIP() << "PortAudio lists no JACK output device";

    testing_support::TempDir home;
    const int streamPort = nettest::freeUdpPort();
    const int webPort = webtest::freeTcpPort();
    home.write(".config/quillmux/Quillmux_Decoder.ini",
               "[FM output sound card]\r\nDevice ID=" + device + "\r\n"
               "[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=" + std::to_string(streamPort) + "\r\n"
               "[Web interface]\r\nEnable web interface=1\r\nPort=" + std::to_string(webPort) + "\r\n");
    StreamFeed feed(streamPort, home.path());
    const std::string command = "/usr/bin/node " + std::string(source) + "/tests/web/frontend/ui_flow.mjs '" + binary +
                                "' '" + home.path() + "' " + std::to_string(webPort) + " '" + shots + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "the browser run reported failures (see its output above)";
}

namespace {

// Starts the program with its web interface (plus the lines `webSettings`
// in its section) and runs the page script tests/web/frontend/`script`
// against it in Chromium; the script's exit status says whether it saw a
// failure.
void runPageScriptAgainstTheProgram(const std::string& script, const std::string& webSettings)
{
#ifdef QUILLMUX_SANITIZED_BUILD
    GTEST_SKIP() << "browser test: not run in sanitizer builds";
#endif
    const char* binary = std::getenv("QUILLMUX_PROGRAM");
    const char* source = std::getenv("QUILLMUX_SOURCE_DIR");
    if (binary == nullptr || source == nullptr)
        GTEST_SKIP() << "run through ctest (QUILLMUX_PROGRAM, QUILLMUX_SOURCE_DIR)";
    const std::string chromium = std::getenv("QUILLMUX_CHROMIUM") ? std::getenv("QUILLMUX_CHROMIUM") : "/usr/bin/chromium";
    if (!executable(chromium) || !executable("/usr/bin/node"))
        GTEST_SKIP() << "node or Chromium not installed";

    testing_support::TempDir home;
    const int webPort = webtest::freeTcpPort();
    home.write(".config/quillmux/Quillmux_Decoder.ini",
               "[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=" + std::to_string(nettest::freeUdpPort()) + "\r\n"
               "[Web interface]\r\nEnable web interface=1\r\nPort=" + std::to_string(webPort) + "\r\n" +
                   webSettings);
    apptest::Program program(binary, home.path());
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        up = webtest::httpGet(webPort, "/layout.json").starts_with("HTTP/1.0 200");
        if (!up)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the web interface did not answer";
    const std::string command =
        "/usr/bin/node " + std::string(source) + "/tests/web/frontend/" + script + " " + std::to_string(webPort);
    EXPECT_EQ(std::system(command.c_str()), 0) << "the browser run reported failures (see its output above)";
}

} // namespace

// A page of another site (127.0.0.2) or of another port of this host loads
// the interface's "/objects.js" as a script and fetches it: it gets nothing,
// while the interface's own page and a client without fetch metadata still
// do.
TEST(WebBrowser, ForeignPagesReadNothingOfTheInterface)
{
    runPageScriptAgainstTheProgram("foreign_page.mjs", "");
}

// A page of another site pads a fetch(..., {mode: "no-cors"}) and a hidden
// form to 33 KB, past the server's head buffer, so that its Origin and
// fetch-metadata lines would not fit: both are refused and the white list
// stays as it was.
TEST(WebBrowser, PaddedRequestsOfAForeignPageChangeNothing)
{
    runPageScriptAgainstTheProgram("cut_head_page.mjs", "Whitelist=127.0.0.1\r\n");
}
