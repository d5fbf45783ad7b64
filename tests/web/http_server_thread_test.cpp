// The web server over loopback, as a browser or a hostile client meets it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "support/logging/capturing_sink.h"
#include "support/platform/eventually.h"
#include "support/platform/temp_dir.h"
#include "support/web/http_client.h"
#include "web/http_server.h"

using namespace std::chrono_literals;
using webtest::TestClient;

namespace {

// Small stand-ins for the embedded tables.
const char* const kModernNames[] = {"index.html", "js/app.js", "css/styles.css", "big.js"};
const char* const kClassicNames[] = {"web__s.gif", "favicon.ico", "white.html"};

struct TestTables {
    TestTables()
    {
        const std::string parts[] = {"<html>embedded app</html>", "var app;", "body{}", std::string(4 << 20, 'B')};
        for (const auto& part : parts) {
            modernOffsets.push_back(static_cast<int32_t>(modernBlob.size()));
            modernLengths.push_back(static_cast<int32_t>(part.size()));
            modernBlob += part;
        }
        classicBlob = "GIF89a-spacerICON<html></html>";
        modern = {4, kModernNames, modernOffsets.data(), modernLengths.data(),
                  reinterpret_cast<const uint8_t*>(modernBlob.data())};
        classic = {3, kClassicNames, classicOffsets, classicLengths, reinterpret_cast<const uint8_t*>(classicBlob.data())};
    }
    std::string modernBlob, classicBlob;
    std::vector<int32_t> modernOffsets, modernLengths;
    int32_t classicOffsets[3] = {0, 13, 17};
    int32_t classicLengths[3] = {13, 4, 13};
    web::EmbeddedFileTable modern, classic;
};

class WebServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("log/quillmux_2024-01-01_10-15-30.log", "old\n");
        root.write("log/quillmux_2024-01-03_03-00-00.log", "new\n");
        root.write("log/quillmux_2024-01-02_03-00-00.log", "mid\n");
        root.write("log/QUILLMUX.TXT", "upper\n");
        root.write("log/other.log", "not ours\n");
        std::filesystem::create_directories(root.file("log/quillmuxdir"));
        root.write("secret.json", "{\"key\":\"SECRET\"}");
        root.write("log/../settings.ini", "SECRET");
        root.write("work/page.json", "{\"page\":1}");
        std::filesystem::create_directories(root.file("work/dir.json"));
        root.write("web/index.html", "<html>from disk</html>");
    }

    void TearDown() override
    {
        if (server)
            server->stop();
    }

    web::ServerConfig baseConfig()
    {
        web::ServerConfig config;
        config.port = static_cast<uint16_t>(webtest::freeTcpPort());
        config.whitelistText = [this] {
            std::lock_guard lock(whitelistMutex);
            return whitelist;
        };
        config.logFolder = root.file("log");
        config.workingFolder = root.file("work");
        config.webFolder = root.file("web");
        config.modernFiles = &tables.modern;
        config.classicFiles = &tables.classic;
        config.pendingTimeout = 500ms;
        config.headerTimeout = 500ms;
        config.sendTimeout = 500ms;
        config.webSocketIdleTimeout = 3000ms;
        config.mutexWait = 200ms;
        config.retryPause = 60000ms;
        auto echo = [](const char* name) {
            return [name](web::RouteCall& call) {
                // A plain request shows its method: the route sees the head.
                const std::string head(call.requestHead.substr(0, call.requestHead.starts_with("POST") ? 4 : 0));
                call.reply.queueText(std::string(name) + " session " + std::to_string(call.sessionId) + " gui " +
                                     std::to_string(call.guiIndex) + (head.empty() ? "" : " head " + head));
                call.reply.sendQueued();
            };
        };
        config.routes.objectsJs = echo("objects");
        config.routes.update = echo("update");
        config.routes.json = echo("json");
        config.routes.left = echo("left");
        config.routes.right = echo("right");
        return config;
    }

    // Another test may take the free port first: then try another one.
    void startServer(const web::ServerConfig& config)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            web::ServerConfig copy = config;
            if (attempt > 0)
                copy.port = static_cast<uint16_t>(webtest::freeTcpPort());
            port = copy.port;
            server = std::make_unique<web::HttpServer>(std::move(copy));
            server->start();
            for (int i = 0; i < 200 && server->boundPort() == 0; ++i)
                std::this_thread::sleep_for(5ms);
            if (server->boundPort() == port)
                return;
            server->stop();
        }
        FAIL() << "no free port for the server";
    }

    void setWhitelist(const std::string& text)
    {
        std::lock_guard lock(whitelistMutex);
        whitelist = text;
    }

    std::string get(const std::string& target, const std::string& headers = "")
    {
        return webtest::httpGet(port, target, headers);
    }

    testing_support::TempDir root;
    TestTables tables;
    std::mutex whitelistMutex;
    std::string whitelist = "127.0.0.1";
    std::unique_ptr<web::HttpServer> server;
    int port = 0;
};

std::string okHead(const std::string& type, bool cacheable)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n" +
           (cacheable ? "Cache-Control: max-age=3600\r\n"
                      : "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n") +
           "\r\n";
}

const std::string kNotFoundPage = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
const std::string kForbidden =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";

TEST_F(WebServer, RefusesClientsOutsideTheWhiteList)
{
    setWhitelist("127.0.0.3");
    startServer(baseConfig());
    TestClient refused(port, "127.0.0.2");
    ASSERT_TRUE(refused.connected());
    refused.send("GET /st HTTP/1.0\r\n\r\n");
    const std::string page = refused.readAll();
    EXPECT_TRUE(page.starts_with("HTTP/1.0 403 FORBIDDEN\r\n")) << page.substr(0, 40);
    EXPECT_NE(page.find("<b>Your IP address is: 127.0.0.2</b>"), std::string::npos);
    EXPECT_EQ(page.find("Access-Control-Allow-Origin"), std::string::npos);
    // 127.0.0.1 is always admitted; a malformed item admits nobody.
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    setWhitelist("127.0.0.2/33");
    TestClient typo(port, "127.0.0.2");
    typo.send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(typo.readAll().starts_with("HTTP/1.0 403 FORBIDDEN\r\n"));
    setWhitelist("127.0.0.2");
    TestClient admitted(port, "127.0.0.2");
    admitted.send("GET /log HTTP/1.0\r\n\r\n");
    const std::string admittedReply = admitted.readAll();
    EXPECT_TRUE(admittedReply.starts_with("HTTP/1.0 302 Found")) << admittedReply;
}

TEST_F(WebServer, RouteTable)
{
    startServer(baseConfig());
    const std::string sessionError =
        "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\nSession is no longer active. If you are trying "
        "to remotely control Karvex Quillmux Decoder, use (fake) session ID -1, so ";
    struct Row {
        const char* target;
        std::string reply; // exact, or a prefix when `prefixOnly`
        bool prefixOnly;
    };
    const Row rows[] = {
        {"/websocket", "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n", false},
        {"/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n", false},
        {"/log/", okHead("text/html; charset=UTF-8", false) + "Quillmux log files:", true},
        {"/log/quillmux_2024-01-03_03-00-00.log", okHead("text/html; charset=UTF-8", false) + "Log file <b>", true},
        {"/st", okHead("text/html; charset=UTF-8", false) + "<html>\n", true},
        {"/objects.js?42", "objects session 42 gui -1", false},
        {"/update-1/x", "update session -1 gui 29", false},
        // A refused session names the remote-control form of the route asked for.
        {"/update/x", sessionError + "/update-1/...", false},
        {"/json-1/", "json session -1 gui 29", false},
        {"/json", sessionError + "/json-1/...", false},
        {"/left/?5", "left session 5 gui -1", false},
        {"/empty/?5", okHead("text/html; charset=UTF-8", false) + "<html><body bgcolor=#000000>", true},
        {"/right/3,400?7", "right session 7 gui -1", false},
        {"/image/web__s.gif", okHead("image/gif", true) + "GIF89a-spacer", false},
        {"/files/favicon.ico", "ICON", false},
        {"/image/missing.png", kNotFoundPage, false},
        {"/image/", kNotFoundPage, false},
        {"/karveximages/x.png", kNotFoundPage, false},
        {"/favicon.ico", kNotFoundPage, false},
        {"x", kNotFoundPage, false},
        {"/html/Karvex/white.html", okHead("text/html; charset=UTF-8", true) + "<html></html>", false},
        {"/html/page.json", kNotFoundPage, false}, // the working folder is never read
        {"/html/.docker/config.json", kNotFoundPage, false},
        {"/html/notes.txt", kNotFoundPage, false},
        {"/modern/js/app.js", okHead("application/javascript; charset=UTF-8", true) + "var app;", false},
        {"/css/styles.css", okHead("text/css", true) + "body{}", false},
        {"/", okHead("text/html; charset=UTF-8", true) + "<html>from disk</html>", false},
        {"/settings", okHead("text/html; charset=UTF-8", true) + "<html>from disk</html>", false},
        {"/missing.js", "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                        "Requested file not found inside Karvex Quillmux Decoder binary!", false},
        {"/tool.exe", kForbidden, false},
        {"/index.html?v=2", kForbidden, false},
        {"/instance1/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n", false},
        {"/instance2/log", kNotFoundPage, false},
    };
    for (const auto& row : rows) {
        const std::string reply = get(row.target);
        if (row.prefixOnly) {
            EXPECT_TRUE(reply.starts_with(row.reply)) << row.target << "\n" << reply.substr(0, 200);
        } else {
            EXPECT_EQ(reply, row.reply) << row.target;
        }
    }
    // Methods other than GET and POST get no reply.
    TestClient head(port);
    head.send("HEAD /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.readAll(), "");
}

TEST_F(WebServer, WebFolderOverridesFileByFileAndTheTableFillsIn)
{
    startServer(baseConfig());
    EXPECT_TRUE(server->webFolderPresent());
    EXPECT_TRUE(get("/modern/").ends_with("<html>from disk</html>"));
    EXPECT_TRUE(get("/js/app.js").ends_with("var app;"));
}

TEST_F(WebServer, EmbeddedIndexWithoutWebFolder)
{
    auto config = baseConfig();
    config.webFolder = root.file("no-such-folder");
    startServer(std::move(config));
    EXPECT_TRUE(get("/").ends_with("<html>embedded app</html>"));
}

TEST_F(WebServer, NoPathLeavesItsFolder)
{
    startServer(baseConfig());
    for (const char* target :
         {"/html/../secret.json", "/html//etc/hostname.json", "/html/dir.json", "/modern/../../secret.json",
          "/../secret.json", "//secret.json", "/modern/..%2f..%2fsecret.json", "/log/../settings.ini",
          "/log/../../secret.json", "/log/quillmuxdir", "/log/other.log", "/html/..\\secret.json"}) {
        const std::string reply = get(target);
        EXPECT_EQ(reply.find("SECRET"), std::string::npos) << target;
        EXPECT_TRUE(reply.starts_with("HTTP/1.0 403") || reply.starts_with("HTTP/1.0 404")) << target << "\n"
                                                                                              << reply.substr(0, 80);
    }
}

TEST_F(WebServer, LogListNewestFirstAndEscaped)
{
    root.write("log/quillmux<b>.log", "x");
    startServer(baseConfig());
    const std::string list = get("/log/");
    const std::string expectedBody =
        "Quillmux log files:<BR/>\n<BR/>\n"
        "<a href=\"quillmux_2024-01-03_03-00-00.log\">quillmux_2024-01-03_03-00-00.log</a><BR/>\n"
        "<a href=\"quillmux_2024-01-02_03-00-00.log\">quillmux_2024-01-02_03-00-00.log</a><BR/>\n"
        "<a href=\"quillmux_2024-01-01_10-15-30.log\">quillmux_2024-01-01_10-15-30.log</a><BR/>\n"
        "<a href=\"quillmux&lt;b&gt;.log\">quillmux&lt;b&gt;.log</a><BR/>\n"
        "<a href=\"QUILLMUX.TXT\">QUILLMUX.TXT</a><BR/>\n"
        "<BR/>\nEnd of list.<BR/>";
    EXPECT_EQ(list, okHead("text/html; charset=UTF-8", false) + expectedBody);
}

TEST_F(WebServer, LogViewerEscapesAndLosesNothing)
{
    const std::string longLine(600, 'L');
    root.write("log/quillmux_view.log", "2024-01-02 10:11:12.345  warning: <script>&amp\r\n\r\n" + longLine +
                                            "\n--------Trace\nlast line without end");
    startServer(baseConfig());
    const std::string page = get("/log/quillmux_view.log");
    const std::string expected =
        okHead("text/html; charset=UTF-8", false) + "Log file <b>quillmux_view.log</b><BR/>\n<BR/><tt>\n" +
        "<font color=\"#DF6F00\">2024-01-02 10:11:12.345  warning: &lt;script&gt;&amp;amp</font><BR/>\n" +
        "<font color=\"#0000FF\">" + std::string(256, 'L') + "</font><BR/>\n" + "<font color=\"#0000FF\">" +
        std::string(256, 'L') + "</font><BR/>\n" + "<font color=\"#0000FF\">" + std::string(88, 'L') +
        "</font><BR/>\n" + "<font color=\"#000000\"><b>--------Trace</b></font><BR/>\n" +
        "<font color=\"#0000FF\">last line without end</font><BR/>\n" + "<BR/>\nEnd of file.<BR/>";
    EXPECT_EQ(page, expected);
    const std::string missing = get("/log/quillmux_<x>.log");
    EXPECT_TRUE(missing.starts_with("HTTP/1.0 404 NOT FOUND\r\n"));
    EXPECT_NE(missing.find("File not found</b></font> - quillmux_&lt;x&gt;.log"), std::string::npos);
    EXPECT_EQ(missing.find(root.path()), std::string::npos); // no folder disclosed
}

TEST_F(WebServer, FramesetTakesANewSessionEachTime)
{
    startServer(baseConfig());
    auto idOf = [](const std::string& page) {
        const auto at = page.find("left/?");
        return page.substr(at + 6, page.find('"', at) - at - 6);
    };
    const std::string first = get("/st");
    const std::string second = get("/st");
    const std::string id = idOf(first);
    EXPECT_NE(first.find("empty/?" + id + "\""), std::string::npos);
    EXPECT_NE(id, idOf(second));
    EXPECT_TRUE(first.ends_with("</html>\n"));
    // The session now answers update requests.
    EXPECT_EQ(get("/update" + id + "/x"), "update session " + id + " gui 3");
    EXPECT_EQ(get("/json" + idOf(second) + "/"), "json session " + idOf(second) + " gui 5");
}

// The wait for new samples before a poll is the session's own view: keyed
// by its GUI index (two live sessions never share one), not by its id.
TEST_F(WebServer, SampleWaitIsKeyedByTheSessionsGuiIndexAndRefusedSessionsAreReported)
{
    web::ServerConfig config = baseConfig();
    std::mutex mutex;
    std::vector<int32_t> waits;
    config.routes.beforeExchange = [&](int32_t view) {
        std::lock_guard lock(mutex);
        waits.push_back(view);
    };
    std::atomic<int> refused{0};
    config.routes.sessionRefused = [&] { ++refused; };
    startServer(config);
    auto idOf = [](const std::string& page) {
        const auto at = page.find("left/?");
        return page.substr(at + 6, page.find('"', at) - at - 6);
    };
    const std::string first = idOf(get("/st"));
    const std::string second = idOf(get("/st"));
    ASSERT_EQ(get("/update" + first + "/x"), "update session " + first + " gui 3");
    ASSERT_EQ(get("/json" + second + "/"), "json session " + second + " gui 5");
    ASSERT_EQ(get("/update-1/x"), "update session -1 gui 29");
    // No such session: no wait, the refusal step, then the 409 reply.
    EXPECT_TRUE(get("/update12345678/x").starts_with("HTTP/1.0 409 SESSION ERROR"));
    EXPECT_TRUE(get("/json12345678/").starts_with("HTTP/1.0 409 SESSION ERROR"));
    EXPECT_EQ(refused.load(), 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(waits, (std::vector<int32_t>{3, 5, 29}));
}

TEST_F(WebServer, ForeignOriginsAreRefused)
{
    startServer(baseConfig());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    EXPECT_TRUE(get("/update-1/x", "Origin: http://evil.example\r\n").starts_with("HTTP/1.0 403 FORBIDDEN"));
    TestClient same(port);
    same.send("POST /json-1/ HTTP/1.0\r\n" + host + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(same.readAll(), "json session -1 gui 29 head POST");
}

TEST_F(WebServer, EveryReplyHeadCarriesTheSecurityHeaders)
{
    startServer(baseConfig());
    // Heads written by the writer's helpers, by routes as raw text, by the
    // file routes and the refusals alike.
    for (const char* target : {"/log", "/log/", "/st", "/update/x", "/empty/?5", "/image/web__s.gif", "/image/missing.png",
                               "/css/styles.css", "/missing.js", "/tool.exe", "/websocket"}) {
        const std::string reply = webtest::rawHttpGet(port, target);
        const auto lineEnd = reply.find("\r\n");
        ASSERT_NE(lineEnd, std::string::npos) << target;
        EXPECT_EQ(reply.substr(lineEnd + 2, web::kSecurityHeaders.size()), web::kSecurityHeaders) << target;
    }
    for (const char* header : {"X-Content-Type-Options: nosniff\r\n", "Cross-Origin-Resource-Policy: same-origin\r\n",
                               "Content-Security-Policy: frame-ancestors 'self'\r\n"})
        EXPECT_NE(web::kSecurityHeaders.find(header), std::string_view::npos) << header;
    const std::string refused = webtest::rawHttpGet(port, "/log/", "Sec-Fetch-Site: cross-site\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.0 403 FORBIDDEN\r\n" + std::string(web::kSecurityHeaders))) << refused;
}

TEST_F(WebServer, ScriptLoadsOfOtherSitesAreRefused)
{
    startServer(baseConfig());
    const std::string ownOrigin = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(get("/objects.js", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n")
                    .starts_with("HTTP/1.0 403 FORBIDDEN"));
    EXPECT_TRUE(get("/objects.js", "Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:1/\r\n")
                    .starts_with("HTTP/1.0 403 FORBIDDEN"));
    EXPECT_EQ(get("/objects.js", "Sec-Fetch-Site: same-origin\r\nReferer: " + ownOrigin + "/stream\r\n"),
              "objects session 0 gui -1");
    EXPECT_EQ(get("/objects.js"), "objects session 0 gui -1");
}

// A Host name that is not this machine's is refused with the reason and the
// names that are accepted; those names are served.
TEST_F(WebServer, ForeignHostNamesAreRefusedWithTheNamesThatWork)
{
    startServer(baseConfig());
    char own[256] = {};
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    auto getAs = [&](const std::string& host) {
        TestClient client(port);
        client.send("GET /log HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
        return client.readAll();
    };
    const std::string page = getAs("decoder.studio.lan:8080");
    EXPECT_TRUE(page.starts_with("HTTP/1.0 403 FORBIDDEN\r\n")) << page;
    EXPECT_NE(page.find("\"localhost\""), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("\"") + own + ".local\""), std::string::npos) << page;
    EXPECT_EQ(page.find("studio.lan"), std::string::npos) << "the refused name is not echoed";
    for (const std::string& name : {std::string("localhost"), std::string(own), std::string(own) + ".local",
                                    std::string("127.0.0.1"), std::string("10.1.2.3")})
        EXPECT_TRUE(getAs(name + ":8080").starts_with("HTTP/1.0 302")) << name;
}

// A refused client reads its whole 403 page and a clean end even when its
// request arrives after the answer: the server reads what it sent before the
// close, which otherwise answers the request with a reset.
TEST_F(WebServer, RefusedClientsGetTheirPageWithoutAReset)
{
    setWhitelist("127.0.0.3");
    auto config = baseConfig();
    config.pendingPerAddress = 2; // the third waiting connection from one address makes the oldest give way
    config.pendingTimeout = 5000ms;
    config.headerTimeout = 5000ms;
    startServer(config);
    struct Case {
        const char* name;
        const char* from;
        std::string expected;
    };
    const Case cases[] = {{"outside the white list", "127.0.0.2", "<b>Your IP address is: 127.0.0.2</b>"},
                          {"gave way to a newer connection", "127.0.0.1", "Too many connections"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(port, c.from);
        std::vector<std::unique_ptr<TestClient>> newer;
        if (std::string(c.from) == "127.0.0.1") {
            std::this_thread::sleep_for(50ms);
            for (int i = 0; i < 2; ++i)
                newer.push_back(std::make_unique<TestClient>(port, c.from));
        }
        std::this_thread::sleep_for(300ms); // the answer is out before the request
        ASSERT_TRUE(client.send("POST /json-1/ HTTP/1.0\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'x')));
        std::string page;
        char buffer[4096];
        long got;
        int error = 0;
        while ((got = ::recv(client.fd(), buffer, sizeof buffer, 0)) > 0)
            page.append(buffer, static_cast<std::size_t>(got));
        if (got < 0)
            error = errno;
        EXPECT_EQ(got, 0) << "the connection ended with " << std::strerror(error);
        EXPECT_NE(page.find(c.expected), std::string::npos) << page;
    }
}

// The white list is asked at each request: a client admitted at its accept
// is refused when the list narrowed before its head was complete.
TEST_F(WebServer, AdmissionIsJudgedAgainWhenTheHeadIsComplete)
{
    setWhitelist("127.0.0.2");
    startServer(baseConfig());
    TestClient client(port, "127.0.0.2");
    client.send("GET /log HTTP/1.0\r\n");
    std::this_thread::sleep_for(100ms);
    setWhitelist("127.0.0.3");
    client.send("\r\n");
    EXPECT_TRUE(client.readAll().starts_with("HTTP/1.0 403 FORBIDDEN\r\n"));
    TestClient later(port, "127.0.0.3");
    later.send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(later.readAll().starts_with("HTTP/1.0 302"));
}

// ------------------------------------------------------------- WebSocket

class WebSocketClient {
public:
    WebSocketClient(int port, const std::string& target = "/websocket", const char* from = "127.0.0.1")
        : client(port, from)
    {
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
        handshake = client.readBytes(kHandshake.size());
    }
    static inline const std::string kHandshake =
        "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    TestClient client;
    std::string handshake;
};

TEST_F(WebServer, WebSocketHandshakeFramesAndClose)
{
    startServer(baseConfig());
    WebSocketClient ws(port, "//websocket/");
    ASSERT_EQ(ws.handshake, WebSocketClient::kHandshake);
    ws.client.send(webtest::clientFrame(0x89, "ab"));
    EXPECT_EQ(ws.client.readBytes(4), "\x8A\x02" "ab");
    ws.client.send(webtest::clientFrame(0x81, "/json-1/"));
    const std::string body = "json session -1 gui 29";
    EXPECT_EQ(ws.client.readBytes(2 + body.size()), std::string("\x81") + static_cast<char>(body.size()) + body);
    ws.client.send(webtest::clientFrame(0x81, "/update/x")); // unknown session: 409 as a binary frame
    const std::string error = ws.client.readBytes(4 + 2);
    EXPECT_EQ(error.substr(0, 1), "\x82");
    EXPECT_EQ(error.substr(4, 2), "\x01\x99");
    ws.client.readBytes(static_cast<uint8_t>(error[3]) - 2);
    ws.client.send(webtest::clientFrame(0x88, std::string("\x03\xE8", 2)));
    EXPECT_EQ(ws.client.readBytes(4), std::string("\x88\x02\x03\xE8", 4));
    EXPECT_TRUE(ws.client.closedByServer(2000ms));
}

TEST_F(WebServer, MalformedAndOversizedFramesCloseTheConnection)
{
    startServer(baseConfig());
    const std::string huge = "\x81\xFF" + std::string(8, '\xFF') + std::string(4, '\0');
    for (const std::string& bad : {huge, std::string("\x81\x02hi", 4), webtest::clientFrame(0x83, "x"),
                                   webtest::clientFrame(0x81, std::string(40000, 'x'))}) {
        WebSocketClient ws(port);
        ASSERT_EQ(ws.handshake, WebSocketClient::kHandshake);
        ws.client.send(bad);
        EXPECT_EQ(ws.client.readBytes(2), std::string("\x88\x00", 2));
        EXPECT_TRUE(ws.client.closedByServer(2000ms));
    }
    // Still serving.
    EXPECT_TRUE(get("/log").starts_with("HTTP/1.0 302"));
}

TEST_F(WebServer, FixedFrameModeReadsFourteenByteFrames)
{
    startServer(baseConfig());
    TestClient client(port);
    client.send("GET FAKEWEBSOCKET HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    // Bytes that arrive with the request head are not frames: let it be read first.
    std::this_thread::sleep_for(200ms);
    const std::string frame = webtest::clientFrame(0x00, "/json-1/");
    ASSERT_EQ(frame.size(), 14u);
    client.send(frame);
    const std::string body = "json session -1 gui 29"; // bare text: no status line, no frame header
    EXPECT_EQ(client.readBytes(body.size()), body);
    client.send(frame);
    EXPECT_EQ(client.readBytes(body.size()), body);
}

TEST_F(WebServer, ARouteThatThrowsLeavesTheServerServing)
{
    auto config = baseConfig();
    config.routes.json = [](web::RouteCall&) { throw std::runtime_error("route failed"); };
    startServer(std::move(config));
    EXPECT_EQ(get("/json-1/"), "");
    // The request mutex was released: a locked route still works.
    EXPECT_EQ(get("/update-1/"), "update session -1 gui 29");
}

TEST_F(WebServer, ForeignOriginCannotOpenAWebSocket)
{
    startServer(baseConfig());
    TestClient client(port);
    client.send("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nOrigin: http://evil.example\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_TRUE(client.readAll().starts_with("HTTP/1.0 403 FORBIDDEN"));
}

TEST_F(WebServer, NarrowedWhiteListClosesWebSockets)
{
    setWhitelist("127.0.0.2");
    startServer(baseConfig());
    WebSocketClient ws(port, "/websocket", "127.0.0.2");
    ASSERT_EQ(ws.handshake, WebSocketClient::kHandshake);
    setWhitelist("127.0.0.3");
    EXPECT_EQ(ws.client.readBytes(2, 3000ms), std::string("\x88\x00", 2));
    EXPECT_TRUE(ws.client.closedByServer(2000ms));
    // A frame is a request of its own: one sent right after the list narrowed
    // is not served, whenever the idle wait would have noticed the change.
    setWhitelist("127.0.0.2");
    WebSocketClient busy(port, "/websocket", "127.0.0.2");
    ASSERT_EQ(busy.handshake, WebSocketClient::kHandshake);
    setWhitelist("127.0.0.3");
    busy.client.send(webtest::clientFrame(0x81, "/json-1/"));
    EXPECT_EQ(busy.client.readAll(3000ms), std::string("\x88\x00", 2));
}

// A client that asks for the 4 MB file and then stops reading: its worker
// waits on it until the reader's pace is judged.
std::unique_ptr<TestClient> stalledReader(int port, const char* from)
{
    auto client = std::make_unique<TestClient>(port, from);
    const int smallBuffer = 16384;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    client->send("GET /big.js HTTP/1.0\r\n\r\n");
    return client;
}

// An address holds the workers only to its share, which leaves room for
// three other addresses: alone it gets three requests and room for its
// WebSocket beside them; a fourth request waits, and is answered 503 when no
// worker came within the wait, while other addresses are served.
TEST_F(WebServer, AnAddressHoldsOnlyItsShareOfTheWorkers)
{
    setWhitelist("/0");
    auto config = baseConfig();
    config.sendTimeout = 20000ms; // the readers stall all through the test
    config.workerWaitTimeout = 300ms;
    startServer(config);
    std::vector<std::unique_ptr<TestClient>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(stalledReader(port, "127.0.0.1"));
        ASSERT_EQ(stalled.back()->readBytes(16).size(), 16u) << "reader " << i << " got no worker";
    }
    EXPECT_NE(get("/log").find("The server is busy"), std::string::npos);
    TestClient other(port, "127.0.0.2");
    other.send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(other.readAll().starts_with("HTTP/1.0 302"));
    WebSocketClient webSocket(port);
    EXPECT_EQ(webSocket.handshake, WebSocketClient::kHandshake);
    stalled.clear(); // their workers come free
    EXPECT_TRUE(testing_support::eventually([&] { return get("/log").starts_with("HTTP/1.0 302"); }, 3s));
}

// Three hosts fill their shares with idle WebSockets and stalled readers, in
// the order that leaves the least: the operator's address, holding nothing,
// still gets a request served and a WebSocket beside it at once, and each
// host keeps one of each.
TEST_F(WebServer, HostsHoldingTheirSharesLeaveTheOperatorARequestAndAWebSocket)
{
    setWhitelist("/0");
    auto config = baseConfig();
    config.sendTimeout = 20000ms;
    config.webSocketIdleTimeout = 20000ms;
    startServer(config);
    const char* const hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<WebSocketClient>> sockets;
    std::vector<std::unique_ptr<TestClient>> stalled;
    for (const char* host : hosts) {
        int held = 0;
        for (int i = 0; i < 4; ++i) {
            sockets.push_back(std::make_unique<WebSocketClient>(port, "/websocket", host));
            held += sockets.back()->handshake == WebSocketClient::kHandshake ? 1 : 0;
        }
        EXPECT_GE(held, 1) << host;
        for (int i = 0; i < 4; ++i)
            stalled.push_back(stalledReader(port, host));
        // The first reader is served; the others wait beyond the share.
        ASSERT_EQ(stalled[stalled.size() - 4]->readBytes(16).size(), 16u) << host << " got no worker for a request";
    }
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    WebSocketClient operatorSocket(port);
    ASSERT_EQ(operatorSocket.handshake, WebSocketClient::kHandshake);
    operatorSocket.client.send(webtest::clientFrame(0x81, "/json-1/"));
    const std::string body = "json session -1 gui 29";
    EXPECT_EQ(operatorSocket.client.readBytes(2 + body.size()),
              std::string("\x81") + static_cast<char>(body.size()) + body);
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n") << "a request beside its WebSocket";
}

// A host whose requests wait beyond its share of the workers: those whose
// clients reset their connections give up their places and are never served;
// when its waiting requests fill the table, its oldest gives way to the
// operator, who holds none; and the log names only the host as having
// connections dropped.
TEST_F(WebServer, AHostFillingTheTableGivesWayAndItsGoneRequestsAreNeverServed)
{
    setWhitelist("/0");
    auto sink = std::make_shared<testing_support::CapturingSink>(true);
    QuillLogger::Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);
    auto config = baseConfig();
    config.logger = &logger;
    config.sendTimeout = 20000ms; // the readers stall all through the test
    config.workerWaitTimeout = 20000ms;
    std::atomic<int> goneServed{0};
    config.routes.json = [&goneServed](web::RouteCall& call) {
        goneServed += call.target.find("gone") != std::string_view::npos ? 1 : 0;
        call.reply.queueText("json");
        call.reply.sendQueued();
    };
    startServer(config);
    std::vector<std::unique_ptr<TestClient>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(stalledReader(port, "127.0.0.2"));
        ASSERT_EQ(stalled.back()->readBytes(16).size(), 16u) << "reader " << i << " got no worker";
    }
    for (int i = 0; i < 8; ++i) {
        TestClient gone(port, "127.0.0.2");
        gone.send("GET /json-1/gone HTTP/1.0\r\n\r\n");
        const linger reset{1, 0};
        ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // Served only after the listener has seen the resets.
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < web::ConnectionIntake::kMaxPending; ++i) {
        waiting.push_back(std::make_unique<TestClient>(port, "127.0.0.2"));
        waiting.back()->send("GET /json-1/ HTTP/1.0\r\n\r\n");
    }
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n") << "beside a full table";
    EXPECT_NE(waiting.front()->readAll(3000ms).find("Too many connections"), std::string::npos);
    stalled.clear(); // their workers come free
    for (std::size_t i = 1; i < waiting.size(); ++i)
        EXPECT_TRUE(waiting[i]->readAll().ends_with("json")) << "waiting request " << i;
    EXPECT_EQ(goneServed.load(), 0);
    server->stop();
    logger.stop();
    int namingTheHost = 0;
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.find("from 127.0.0.1"), std::string::npos) << line;
        namingTheHost += line.find("1 connection dropped (too many at once) from 127.0.0.2") != std::string::npos;
    }
    EXPECT_EQ(namingTheHost, 1) << "the place the host gave up is named";
}

// A reader that keeps taking its reply, but far below the minimum rate, is
// cut (and its worker freed) though it never leaves the server waiting a
// whole window without progress; without a minimum it is served on. Scaled
// up to loopback speeds: 64 KB every 100 ms against a minimum of 16 MB/s.
TEST_F(WebServer, AReaderFarBelowTheMinimumRateIsCut)
{
    auto replyCut = [&](std::size_t minimumRate) {
        auto config = baseConfig();
        config.sendTimeout = 1500ms;
        config.minimumSendRate = minimumRate;
        startServer(config);
        auto reader = stalledReader(port, "127.0.0.1");
        bool cut = false;
        for (int i = 0; i < 25 && !cut; ++i) { // 1.6 MB of the 4 MB at most
            std::this_thread::sleep_for(100ms);
            cut = reader->readBytes(65536, 2000ms).size() < 65536;
        }
        server->stop();
        return cut;
    };
    EXPECT_FALSE(replyCut(0)) << "cut though it took its reply all along";
    EXPECT_TRUE(replyCut(16 << 20)) << "served on at a twentieth of the minimum rate";
}

// ------------------------------------------------------------ robustness

TEST_F(WebServer, SlowAndIdleClientsDoNotStarveTheWorkers)
{
    startServer(baseConfig());
    std::vector<std::unique_ptr<TestClient>> hostile;
    for (int i = 0; i < 12; ++i) { // partial heads hold workers until their time-out
        hostile.push_back(std::make_unique<TestClient>(port));
        hostile.back()->send("GET /st HTTP/1.0\r\nX-Slow: ");
    }
    for (int i = 0; i < 20; ++i) // connected, silent
        hostile.push_back(std::make_unique<TestClient>(port));
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    // The silent and slow connections are dropped by their time-outs.
    for (auto& client : hostile)
        EXPECT_TRUE(client->closedByServer(3000ms));
}

// Unfinished heads hold no worker: with more of them than there are workers,
// and every head time-out far away, a request completed later is served by a
// worker at once (it would otherwise wait for a time-out).
TEST_F(WebServer, UnfinishedHeadsHoldNoWorker)
{
    auto config = baseConfig();
    config.pendingTimeout = 20000ms;
    config.headerTimeout = 20000ms;
    startServer(config);
    std::vector<std::unique_ptr<TestClient>> slow;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<TestClient>(port, from));
            slow.back()->send("GET /st HTTP/1.0\r\nX-Slow: ");
        }
    }
    TestClient operatorClient(port);
    operatorClient.send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(webtest::withoutSecurityHeaders(operatorClient.readAll(3000ms)), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    for (auto& client : slow)
        EXPECT_FALSE(client->closedByServer(0ms)) << "still waiting for the rest of its head";
    // The limit of waiting connections holds for 127.0.0.1 as for any address:
    // a newer connection makes the oldest unfinished head of its address give way.
    std::vector<std::unique_ptr<TestClient>> local;
    for (int i = 0; i < 17; ++i) {
        local.push_back(std::make_unique<TestClient>(port));
        std::this_thread::sleep_for(5ms); // accepted in this order
    }
    EXPECT_NE(local.front()->readAll(3000ms).find("Too many connections"), std::string::npos);
    local.back()->send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(webtest::withoutSecurityHeaders(local.back()->readAll(3000ms)), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

TEST_F(WebServer, TwoWorkersStayFreeOfWebSockets)
{
    setWhitelist("/0");
    startServer(baseConfig());
    std::vector<std::unique_ptr<WebSocketClient>> sockets;
    // One from each of eight addresses, within every address's share.
    for (int i = 1; i <= 8; ++i) {
        const std::string from = "127.0.0." + std::to_string(i);
        sockets.push_back(std::make_unique<WebSocketClient>(port, "/websocket", from.c_str()));
        ASSERT_EQ(sockets.back()->handshake, WebSocketClient::kHandshake);
    }
    WebSocketClient ninth(port, "/websocket", "127.0.0.9");
    EXPECT_TRUE(ninth.handshake.starts_with("HTTP/1.0 503 SERVER BUSY"));
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

TEST_F(WebServer, ClientThatGoesAwayMidReplyDoesNotKillTheProcess)
{
    startServer(baseConfig());
    for (int i = 0; i < 3; ++i) {
        TestClient client(port);
        client.send("GET /big.js HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.readBytes(10).size(), 10u);
        client.close(); // SIGPIPE would end this test process
    }
    EXPECT_TRUE(get("/log").starts_with("HTTP/1.0 302"));
}

TEST_F(WebServer, BusyRequestMutexAnswers503)
{
    auto config = baseConfig();
    std::atomic<bool> entered{false};
    config.routes.json = [&](web::RouteCall& call) {
        entered = true;
        std::this_thread::sleep_for(700ms);
        call.reply.sendText("slow done");
    };
    startServer(std::move(config));
    std::string slowReply;
    std::thread slow([&] { slowReply = get("/json-1/"); });
    while (!entered)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(get("/update-1/").starts_with("HTTP/1.0 503 SERVER BUSY"));
    // Pages that need no shared state are served meanwhile.
    EXPECT_TRUE(get("/log").starts_with("HTTP/1.0 302"));
    slow.join();
    EXPECT_EQ(slowReply, "slow done");
}

TEST_F(WebServer, ManyOpenFilesAreNoProblemForPoll)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200)
        GTEST_SKIP() << "cannot open enough files";
    std::vector<int> filler;
    for (int i = 0; i < 1100; ++i)
        filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    startServer(baseConfig());
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    server->stop();
    for (int fd : filler)
        ::close(fd);
}

// Stop ends every thread promptly, whatever they are doing.
TEST_F(WebServer, StopsWithinOneSecondInEveryState)
{
    auto timeStop = [&] {
        const auto begin = std::chrono::steady_clock::now();
        server->stop();
        return std::chrono::steady_clock::now() - begin;
    };
    {
        startServer(baseConfig()); // idle WebSocket, a worker blocked in a send, a slow head
        WebSocketClient ws(port);
        TestClient reader(port);
        reader.send("GET /big.js HTTP/1.0\r\n\r\n");
        reader.readBytes(10);
        TestClient slow(port);
        slow.send("GET /");
        std::this_thread::sleep_for(100ms);
        EXPECT_LT(timeStop(), 1s);
        EXPECT_EQ(ws.client.readBytes(2), std::string("\x88\x00", 2)); // the WebSocket is closed properly
        server.reset();
    }
    {
        // The listener in its pause after the port could not be opened.
        auto config = baseConfig();
        std::mutex reportMutex;
        std::string reported;
        config.reportProblem = [&](const std::string& text) {
            std::lock_guard lock(reportMutex);
            reported = text;
        };
        const int blockedPort = config.port;
        const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(config.port);
        ::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(blocker, 1);
        server = std::make_unique<web::HttpServer>(std::move(config));
        server->start();
        // In its pause once it has said why (a busy machine may take a while).
        const auto reportedYet = [&] {
            std::lock_guard lock(reportMutex);
            return !reported.empty();
        };
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             !reportedYet() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server->boundPort(), 0);
        EXPECT_LT(timeStop(), 1s);
        std::lock_guard lock(reportMutex);
        EXPECT_NE(reported.find("cannot listen on port " + std::to_string(blockedPort)), std::string::npos) << reported;
        ::close(blocker);
        server.reset();
    }
    {
        auto config = baseConfig();
        config.port = 0; // no listener at all
        server = std::make_unique<web::HttpServer>(std::move(config));
        server->start();
        EXPECT_LT(timeStop(), 1s);
    }
}

// ------------------------------------------------------------- autosave

TEST_F(WebServer, AutosaveAfterQuietTimeRetriesAndIsNeverPostponedForEver)
{
    auto config = baseConfig();
    config.port = 0;
    config.autosaveQuietTime = 100ms;
    config.autosaveLongestDelay = 300ms;
    std::atomic<int> saves{0};
    std::atomic<int> failuresLeft{1};
    config.saveSettings = [&] {
        ++saves;
        return failuresLeft.fetch_sub(1) <= 0;
    };
    std::atomic<bool> loaded{false};
    config.settingsLoaded = [&] { return loaded.load(); };
    server = std::make_unique<web::HttpServer>(std::move(config));
    server->start();
    server->markSettingsChanged();
    // Nothing is saved before the settings file was read once.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(server->settingsDirty());
    loaded = true;
    // The first save fails: the change stays unsaved and is tried again.
    for (int i = 0; i < 100 && saves < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(saves, 2);
    EXPECT_FALSE(server->settingsDirty());
    // Changes every 50 ms would postpone a quiet-time save for ever; the
    // longest delay still saves.
    const int before = saves;
    for (int i = 0; i < 16; ++i) {
        server->markSettingsChanged();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(saves, before);
}

// ---------------------------------- cut heads and replies to clients taken off

// A head that does not end within its buffer is refused whole, so the lines
// that never arrive (a foreign Host, Origin and fetch metadata) cannot count
// as absent; nor is a head its client ended early, an HTTP/1.1 request that
// names no Host or a bracketed name that is no address of this machine
// served.
TEST_F(WebServer, CutHeadsAreRefusedAndNothingOfThemIsServed)
{
    std::atomic<int> served{0};
    auto config = baseConfig();
    config.routes.json = [&served](web::RouteCall& call) {
        ++served;
        call.reply.queueText("json");
        call.reply.sendQueued();
    };
    startServer(config);
    const std::string set = "POST /json-1/{\"4121\":{\"new_value\":\"/0\"}}";
    const std::string crossSite =
        "\r\nHost: evil.example\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n\r\n";
    const std::string pad(33 * 1024, 'x');
    struct Case {
        const char* name;
        std::string head;
        bool endsEarly;
        const char* status;
    };
    const Case cases[] = {
        {"cross-site set, request line padded", set + pad + " HTTP/1.1" + crossSite, false, "HTTP/1.0 414 "},
        {"cross-site set, a header line padded", set + " HTTP/1.1\r\nX-Pad: " + pad + crossSite, false,
         "HTTP/1.0 431 "},
        {"HTTP/1.1 without Host", set + " HTTP/1.1\r\n\r\n", false, "HTTP/1.0 400 "},
        {"head ended by its client", set + " HTTP/1.0\r\nHost: 127.0.0.1\r\n", true, "HTTP/1.0 400 "},
        {"bracketed name of no address", set + " HTTP/1.1\r\nHost: [evil.example]:8080\r\n\r\n", false,
         "HTTP/1.0 403 "},
    };
    for (const Case& c : cases) {
        TestClient client(port);
        ASSERT_TRUE(client.send(c.head)) << c.name;
        if (c.endsEarly)
            ::shutdown(client.fd(), SHUT_WR);
        const std::string reply = client.readAll();
        EXPECT_TRUE(reply.starts_with(c.status)) << c.name << ": " << reply.substr(0, 80);
    }
    EXPECT_EQ(served.load(), 0);
    // The same set with a whole head reaches its route (HTTP/1.0 needs no Host).
    EXPECT_EQ(get("/json-1/{}"), "json");
    EXPECT_EQ(served.load(), 1);
}

// A client taken off the white list loses the rest of a running reply at
// once: the list is judged again before each piece, and what is still queued
// for the client is dropped.
TEST_F(WebServer, NarrowedWhiteListCutsARunningReply)
{
    setWhitelist("127.0.0.2");
    startServer(baseConfig());
    TestClient client(port, "127.0.0.2");
    const int smallBuffer = 16384; // a slow reader: little of the reply is on its way at any time
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    ASSERT_TRUE(client.send("GET /big.js HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(client.readBytes(256 * 1024).size(), 256u * 1024) << "the 4 MB reply did not start";
    setWhitelist("127.0.0.3");
    const std::string rest = client.readAll(3000ms);
    EXPECT_LT(rest.size(), 1u << 20) << "bytes of the reply after the list narrowed";
    EXPECT_TRUE(client.closedByServer(100ms)) << "the reply did not end";
}

} // namespace
