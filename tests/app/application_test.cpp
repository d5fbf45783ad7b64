// The application as the parameters' owner: every refused value of the
// settings file read at start is named with its parameter, while refusals
// from the web interface go through the channel for repeating lines.
#include "app/application.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "params/settings_file.h"
#include "support/logging/capturing_sink.h"
#include "support/params/model_fakes.h"
#include "support/platform/temp_dir.h"

namespace {

// The members stand in the order they depend on each other: the channel takes the logger's
// address, the application takes the channel, and the fakes take the application as the model's
// owner. Destruction runs the other way, so each user goes before what it points to.
struct ApplicationTest : ::testing::Test {
    ApplicationTest()
    {
        logger.addSink(sink);
        logger.setEnabled(true);
    }
    // Stops the logger before reading the sink, so a test must do all its logging first and call
    // this once.
    std::vector<std::string> lines()
    {
        logger.stop();
        return sink->texts();
    }

    QuillLogger::Logger logger;
    std::shared_ptr<testing_support::CapturingSink> sink = std::make_shared<testing_support::CapturingSink>(false);
    // Stays 0 throughout, so for the channel both web refusals fall at the same moment and the
    // second counts as a repeat.
    int64_t nowNs = 0;
    PacketErrorChannel channel{&logger, nullptr, [this] { return nowNs; }};
    Application application{channel};
    ModelOnFakes fakes{ModelSetup{.owner = &application}};
    testing_support::TempDir dir;
};

} // namespace

TEST_F(ApplicationTest, EveryRefusedValueOfTheSettingsFileIsNamedWithItsParameter)
{
    const std::string path = dir.write("quillmux.ini", "[Web interface]\r\n"
                                                       "Port=notaport\r\n"
                                                       "[Karvex Quillmux Decoder]\r\n"
                                                       "Karvex Quillmux Port=abc\r\n"
                                                       "Delay=99\r\n"
                                                       "Karvex Quillmux Enabled=7\r\n");
    // Loading succeeds although none of the four values is accepted as written.
    ASSERT_TRUE(loadSettingsFile(fakes.model(), path, &logger));
    // Then a web client's refused sets, 127.0.0.3's a repeat of 127.0.0.2's.
    application.reportRejected("Web: 127.0.0.2 asked to switch the web interface off");
    application.reportRejected("Web: 127.0.0.3 asked to switch the web interface off");

    std::vector<std::string> refusals;
    for (const std::string& line : lines())
        if (line.starts_with("Parameter ") || line.starts_with("Web: "))
            refusals.push_back(line);
    const std::vector<std::string> expected = {
        "Parameter 525: refused value text \"notaport\" (not a number)",
        "Parameter 4646: value text \"7\" is neither 0 nor 1, read as 1",
        "Parameter 4647: refused value text \"abc\" (not a number)",
        "Parameter 4648: value text \"99\" is outside 0.022 to 10, read as 10",
        "Web: 127.0.0.2 asked to switch the web interface off",
    };
    EXPECT_EQ(refusals, expected);
}
