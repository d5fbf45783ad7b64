// The settings file and the model's lock: a save never walks the parameters
// without it, and what goes wrong is logged for the operator.
#include "params/settings_file.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "support/logging/capturing_sink.h"
#include "support/platform/temp_dir.h"

namespace {

using testing_support::CapturingSink;
using testing_support::TempDir;

// Members are destroyed in reverse order of declaration: the logger and sink go first, then the
// model, and only then the parameters and the owner it was built from. Keep that order when adding
// members.
struct Fixture {
    Fixture()
    {
        top.reset(new QuillmuxParameters(std::make_unique<SettingsPaths>(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr));
        model = std::make_unique<ParameterModel>(*top, owner, nullptr);
        owner.attachModel(model.get());
        logger.addSink(sink);
        logger.setEnabled(true);
    }
    // A test that called logged() has already stopped the logger, so stop() must tolerate a second
    // call.
    ~Fixture() { logger.stop(); }

    // Matches the exact level and any substring of the text. Since it stops the logger, call it
    // after the last operation whose entries matter.
    bool logged(int level, const std::string& needle)
    {
        logger.stop(); // writes everything queued so far
        for (const auto& entry : sink->entries())
            if (entry.level == level && std::string(entry.text).find(needle) != std::string::npos)
                return true;
        return false;
    }

    ModelOwner owner;
    std::unique_ptr<QuillmuxParameters> top;
    std::unique_ptr<ParameterModel> model;
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>(false);
    QuillLogger::Logger logger;
};

// Holds the model's lock on another thread, as a web request would.
class LockHolder {
public:
    explicit LockHolder(ParameterModel& model)
        : thread_([this, &model] {
              std::lock_guard lock(model.modelMutex());
              held_.store(true);
              while (!release_.load())
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })
    {
        // Without this wait the test could reach the mutex before the thread does and find it
        // free.
        while (!held_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LockHolder()
    {
        // The flag must be set before the join, or the thread would keep looping and join() would
        // never return.
        release_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    // Declared last because members are initialised in declaration order: both flags must exist
    // before the thread starts using them.
    std::thread thread_;
};

TEST(SettingsFileLocking, SaveIsSkippedWhileTheParametersAreBusy)
{
    Fixture f;
    TempDir dir;
    const std::string path = dir.file("q.ini");
    {
        LockHolder busy(*f.model);
        // The holder outlives this call, so the 50 ms wait has to run out and give Busy.
        const SettingsSaveOutcome outcome =
            saveSettingsFile(*f.model, path, &f.logger, std::chrono::milliseconds(50));
        EXPECT_EQ(outcome.status, SettingsSaveStatus::Busy);
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_FALSE(std::filesystem::exists(path)); // nothing written without the lock

        // The load does not apply a file without the lock either.
        const std::string seeded = dir.write("seed.ini", "[Web interface]\r\nPort=9090\r\n");
        EXPECT_FALSE(loadSettingsFile(*f.model, seeded, &f.logger, nullptr, std::chrono::milliseconds(50)));
    }
    // The seeded file said 9090, so 8080 shows that the refused load changed nothing.
    EXPECT_STREQ(f.model->parameterById(525)->valueText(0), "8080");
    // Once the lock is free the retry goes through.
    EXPECT_TRUE(saveSettingsFile(*f.model, path, &f.logger).saved());
    EXPECT_TRUE(f.logged(QuillLogger::kWarning, "busy"));
}

TEST(SettingsFileLocking, FailedSaveIsLoggedAsAnError)
{
    Fixture f;
    TempDir dir;
    // Nothing here creates these folders and the lock is free, so the outcome has to be Failed,
    // not Busy.
    const SettingsSaveOutcome outcome = saveSettingsFile(*f.model, dir.file("no/such/folder/q.ini"), &f.logger);
    EXPECT_EQ(outcome.status, SettingsSaveStatus::Failed);
    EXPECT_TRUE(f.logged(QuillLogger::kError, "Settings not saved to"));
}

TEST(SettingsFileLocking, LoadLogsItsSourceAndSkippedLines)
{
    Fixture f;
    TempDir dir;
    const std::string path = dir.file("q.ini");
    // Only the backup exists, so the load has to fall back to it. "nonsense" has no '=' and is the
    // one line counted as not understood, yet the load still succeeds.
    dir.write("q.ini.bak", "[Web interface]\r\nPort=9090\r\nnonsense\r\n");
    ASSERT_TRUE(loadSettingsFile(*f.model, path, &f.logger));
    EXPECT_STREQ(f.model->parameterById(525)->valueText(0), "9090");
    f.logger.stop();
    EXPECT_TRUE(f.sink->contains("reading the backup copy"));
    EXPECT_TRUE(f.sink->contains("1 line(s) not understood"));
}

// Saves from several threads while web-side changes run under the lock:
// every file written is whole and shows the two values of one change.
TEST(SettingsFileLocking, ConcurrentSavesAndChangesKeepTheFileWhole)
{
    Fixture f;
    TempDir dir;
    const std::string path = dir.file("q.ini");
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            std::lock_guard lock(f.model->modelMutex());
            f.model->parameterById(525)->setValueText(0, i % 2 ? "8081" : "8082");
            f.model->parameterById(4121)->setValueText(0, i % 2 ? "10.0.0.1" : "10.0.0.2");
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t)
        savers.emplace_back([&] {
            // Busy is an accepted result, as the changer and the other savers compete for the same
            // lock.
            for (int i = 0; i < 20; ++i)
                EXPECT_NE(saveSettingsFile(*f.model, path, nullptr).status, SettingsSaveStatus::Failed);
        });
    for (auto& s : savers)
        s.join();
    // Set only after the savers have joined, so changes keep coming during all 60 saves.
    stop.store(true);
    changer.join();

    SettingsMap map;
    ASSERT_TRUE(parseIniFile(path, map));
    const std::string port(map.at("Web interface").at("Port"));
    const std::string whitelist(map.at("Web interface").at("Whitelist"));
    // The first pair is the starting state, left in the file if no save followed a change.
    EXPECT_TRUE((port == "8080" && whitelist == "/0") || (port == "8081" && whitelist == "10.0.0.1") ||
                (port == "8082" && whitelist == "10.0.0.2"))
        << port << " " << whitelist;
    EXPECT_FALSE(std::filesystem::exists(path + ".NEW"));
}

} // namespace
