/*
 * Runs the settings dialog, the server slot and the tray's redraw check against fakes that write
 * down what is done to them. OK in the dialog goes through the model to the slot, which stops the
 * old server and has the factory make the next. The tests compare whole event lists, so a missing,
 * extra or misplaced call fails.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tray_icon.h"
#include "app/web_interface_dialog.h"
#include "app/web_server_slot.h"
#include "support/net/test_instance.h"
#include "support/params/model_fakes.h"

namespace {

// Servers made by the slot, with what happened to them.
struct ServerLog {
    std::vector<std::string> events;
    bool dirtyAfterStop = false;
};

class FakeServer : public app::WebServer {
public:
    FakeServer(ServerLog& log, int port) : log_(log), port_(port) {}
    void stop() override
    {
        log_.events.push_back("stop " + std::to_string(port_));
        stopped_ = true;
    }
    // A request served during the stop may still mark a change.
    bool settingsDirty() const override { return stopped_ && log_.dirtyAfterStop; }

private:
    ServerLog& log_;
    int port_;
    bool stopped_ = false;
};

class WebInterfaceDialogTest : public ::testing::Test {
protected:
    nettest::TestInstance instance;
    // Declared before the slot and so destroyed after it, because the servers the slot holds keep
    // a reference to this log.
    ServerLog servers;
    app::WebServerSlot slot{[this](int port, const std::string& whitelist) {
                                servers.events.push_back("start " + std::to_string(port) + " " + whitelist);
                                return std::make_unique<FakeServer>(servers, port);
                            },
                            instance.config().logger()};
    ModelOnFakes fakes;
    int saves = 0;
    app::WebInterfaceDialog dialog{fakes.model(), fakes.top(), slot, [this] { ++saves; }};
};

TEST_F(WebInterfaceDialogTest, OkSetsAppliesRebuildsTheServerAndSavesEveryTime)
{
    const app::DialogTexts shown = dialog.show();
    EXPECT_EQ(shown.port, "8080");
    EXPECT_EQ(shown.whitelist, "/0");

    slot.replace(8080, "/0");
    dialog.ok("8081", "127.0.0.1");
    EXPECT_EQ(fakes.top().webServer().webserverPort, 8081);
    EXPECT_EQ(dialog.show().port, "8081");
    EXPECT_GE(fakes.host().applyCalls, 1);
    dialog.ok("8081", "127.0.0.1"); // no change: rebuilt and saved all the same
    // Each stop must come before the next start: the second OK reuses port 8081, which a real
    // server has to release first.
    EXPECT_EQ(servers.events,
              (std::vector<std::string>{"start 8080 /0", "stop 8080", "start 8081 127.0.0.1", "stop 8081",
                                        "start 8081 127.0.0.1"}));
    EXPECT_EQ(saves, 2);
}

TEST_F(WebInterfaceDialogTest, APortTheParameterRefusesLeavesThePortInForce)
{
    // 70000 is above 65535, the highest TCP port. The refusal does not cancel the OK: the server
    // starts on the kept 8080 and the settings are saved. Nothing ran before, so there is no stop
    // event.
    dialog.ok("70000", "/0");
    EXPECT_EQ(fakes.top().webServer().webserverPort, 8080);
    EXPECT_EQ(servers.events, (std::vector<std::string>{"start 8080 /0"}));
    EXPECT_EQ(saves, 1);
}

TEST_F(WebInterfaceDialogTest, ShutdownReadsTheDirtyFlagAfterTheStopAndEndsReplacements)
{
    slot.replace(8080, "/0");
    servers.dirtyAfterStop = true;
    // FakeServer reports dirty only after stop(), so true proves the order; reading the flag first
    // would miss a change made during the stop.
    EXPECT_TRUE(slot.shutDown());
    // After shutdown the factory is not even called, hence no "start 8081" below.
    EXPECT_FALSE(slot.replace(8081, "/0"));
    EXPECT_FALSE(slot.running());
    EXPECT_EQ(servers.events, (std::vector<std::string>{"start 8080 /0", "stop 8080"}));
}

class RecordingTray : public app::TrayPresenter {
public:
    void add(const app::TrayImage&) override { events.push_back("add"); }
    void modify(app::TrayState state, const app::TrayImage& image) override
    {
        events.push_back(app::trayStateName(state));
        last = image;
    }
    void remove() override { events.push_back("remove"); }
    std::vector<std::string> events;
    app::TrayImage last{};
};

TEST(TrayStateThread, RedrawsOnlyWhenTheStateChanges)
{
    app::TrayInputs inputs;
    RecordingTray tray;
    // The lambda copies the inputs afresh on each call, so the test can change them between
    // checks.
    app::TrayStateThread thread([&inputs] { return inputs; }, tray);
    EXPECT_FALSE(thread.check()); // disabled, as added
    inputs.switchEnabled = inputs.switchValue = true;
    EXPECT_TRUE(thread.check());
    EXPECT_FALSE(thread.check());
    inputs.streamStatus = inputs.audioPlayingNow = 1;
    EXPECT_TRUE(thread.check());
    inputs.streamStatus = 2; // the watchdog reported missing packets
    EXPECT_TRUE(thread.check());
    inputs.switchEnabled = false;
    EXPECT_TRUE(thread.check());
    EXPECT_EQ(tray.events, (std::vector<std::string>{"waiting for a stream", "receiving", "waiting for a stream",
                                                      "decoder disabled"}));
    app::TrayImage expected{};
    // 144 is 0x90, the red and green of the disabled glyph 0x9090FF; comparing whole images also
    // checks the brightness used.
    app::drawTrayImage(app::TrayState::disabled, 144, expected);
    EXPECT_EQ(tray.last, expected);
}

} // namespace
