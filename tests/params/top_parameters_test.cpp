// The top parameters object: history read positions and tear-down order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "params/top_parameters.h"
#include "support/params/model_fakes.h"

// Checks which history slots a session's refresh records, and how QuillmuxParameters releases or
// does without its parts. recordReadPositions writes the current position to the slot at the GUI
// index and the one after it, dropping whatever falls outside the history. A negative index writes
// nothing, so -1 does not reach slot 0 through its second half.
TEST(RecordReadPositions, WritesOnlyThePairInsideTheHistory)
{
    struct Case {
        int guiIndex;
        std::vector<int> written;
    };
    for (const Case& c : {Case{3, {3, 4}}, Case{27, {27, 28}}, Case{29, {29, 30}}, Case{30, {30}}, Case{31, {}},
                          Case{-1, {}}, Case{-5, {}}}) {
        CountingHistory history;
        history.reads.fill(-1);
        history.write = 4242;
        recordReadPositions(history, c.guiIndex);
        std::vector<int> written;
        for (int slot = 0; slot < OldSamples::kSlotCount; ++slot)
            if (history.reads[slot] == 4242)
                written.push_back(slot);
        EXPECT_EQ(written, c.written) << "GUI index " << c.guiIndex;
        EXPECT_EQ(history.resizeChecks, 1);
    }
}

TEST(QuillmuxParameters, TearsDownTheHostFirstAndThePathsLast)
{
    // Declared first so that it outlives everything that logs into it from a destructor or
    // deleter.
    std::vector<std::string> order;
    struct LoggingInterfaces : FakeInterfaceSource {
        explicit LoggingInterfaces(std::vector<std::string>& log) : FakeInterfaceSource({}), log_(log) {}
        ~LoggingInterfaces() override { log_.push_back("interfaces"); }
        std::vector<std::string>& log_;
    };
    auto host = std::make_unique<FakeDecoderHost>(&order);
    // The fake host owns this object, and it is destroyed before this deleter runs. The deleter
    // therefore only logs and must not touch the pointer.
    std::shared_ptr<QuillmuxInstanceConfig> config(host->config.get(), [&order](QuillmuxInstanceConfig*) {
        order.push_back("config");
    });
    std::shared_ptr<void> status(static_cast<void*>(&order), [&order](void*) { order.push_back("status"); });
    {
        // Moving the shared pointers in leaves top as their only owner, so everything is released
        // at the end of this block, before the order is compared.
        QuillmuxParameters top(std::make_unique<SettingsPaths>(), nullptr, std::move(host),
                               std::make_unique<LoggingInterfaces>(order), std::move(status), std::move(config));
        EXPECT_EQ(top.networkInterfaceCount(), 0);
        EXPECT_EQ(top.networkInterfaceAt(0).name, "Invalid index");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"host", "interfaces", "config", "status"}));
}

TEST(QuillmuxParameters, WorksWithoutHostOrInterfaces)
{
    QuillmuxParameters top(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(top.networkInterfaceCount(), 0);
    EXPECT_EQ(top.networkInterfaceAt(2).ipv4Address, "0.0.0.0");
    top.recordHistoryPositions(3);
    EXPECT_EQ(top.decoderSettings().qmuxDecoderPort, 8854);
    EXPECT_EQ(top.decoderHost(), nullptr);
}
