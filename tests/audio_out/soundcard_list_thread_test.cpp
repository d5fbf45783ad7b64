// The sound-card list on scripted machines: which devices are offered, how
// they are labelled and sorted, and which output is the default.
#include <gtest/gtest.h>

#include "audio_out/soundcard_list.h"
#include "params/param_enum.h"
#include "support/audio_out/audio_out_fixture.h"

using namespace audio_out;
using testing_support::FakeDevice;
using testing_support::FakeHostApi;
using testing_support::FakePortAudioBackend;
using testing_support::LoggedConfig;

namespace {

// Checks the sound-card listing, the choice of default output and the label sort against scripted
// PortAudio machines. A listing test describes host APIs and devices, starts a PortaudioWrapper on
// the fake backend and compares the labels as a whole list, so a device wrongly offered fails as
// surely as a missing one. Devices name their host API by its position in the machine's list. The
// sort test needs no machine and works on bare option rows. The wrapper is declared last, so it is
// destroyed before the backend and config it was given.
struct Machine {
    LoggedConfig logged;
    FakePortAudioBackend backend;
    std::unique_ptr<PortaudioWrapper> wrapper;

    Machine(std::vector<FakeHostApi> apis, std::vector<FakeDevice> devices, int defaultOutput = 0)
    {
        // The script is complete before the wrapper starts, so the wrapper finds these devices and
        // not the fake's own defaults.
        backend.setHostApis(std::move(apis));
        backend.setHardware(std::move(devices));
        backend.setDefaultOutput(defaultOutput);
        wrapper = std::make_unique<PortaudioWrapper>(backend);
        wrapper->start(&logged.config);
    }
    std::vector<std::string> labels(SoundcardDirection direction)
    {
        std::vector<std::string> out;
        // The index in front shows which device a row stands for, which the label alone would not.
        for (const auto& e : listSoundcards(logged.config, *wrapper, direction))
            out.push_back(std::to_string(e.deviceIndex) + " " + e.label);
        return out;
    }
};

FakeDevice device(std::string name, int api, int in = 2, int out = 2)
{
    FakeDevice d;
    d.name = std::move(name);
    d.hostApi = api;
    d.maxInputChannels = in;
    d.maxOutputChannels = out;
    return d;
}

} // namespace

TEST(SoundcardList, WasapiHidesLegacyHostApisAndLabelsExclusiveMode)
{
    FakeDevice sharedOnly = device("Speakers", 1);
    sharedOnly.supportsExclusive = false;
    FakeDevice neither = device("Broken", 1);
    neither.supports192k = false;
    neither.supportsExclusive = false;
    // Only device 2 can be offered for output: 0 sits on MME, 1 and 4 have no output channels, and
    // 3 supports neither 192 kHz nor exclusive mode. Device 2 lacks exclusive mode alone and
    // stays.
    Machine m({{"MME", paMME}, {"Windows WASAPI", paWASAPI}},
              {device("Line Out", 0), device("Line In", 1, 2, 0), sharedOnly, neither, device("Mic", 1, 2, 0)});
    EXPECT_EQ(m.labels(kSoundcardOutput),
              (std::vector<std::string>{"2 Speakers (Windows WASAPI, exclusive: no)"}));
    // Output-only devices never reach the input list; MME is hidden there too.
    EXPECT_EQ(m.labels(kSoundcardInput),
              (std::vector<std::string>{"1 Line In (Windows WASAPI, exclusive: yes)",
                                        "2 Speakers (Windows WASAPI, exclusive: no)",
                                        "4 Mic (Windows WASAPI, exclusive: yes)"}));
    const auto entries = listSoundcards(m.logged.config, *m.wrapper, kSoundcardOutput);
    ASSERT_EQ(entries.size(), 1u);
    // The key leaves out the exclusive-mode part that the label carries.
    EXPECT_EQ(entries[0].key, "Speakers (Windows WASAPI)");
}

TEST(SoundcardList, LegacyOnlyMachineListsItsDevicesAndDefaultFallsBack)
{
    FakeDevice unusable = device("Default", 0);
    unusable.supports192k = false;
    // Device 0 is the default but cannot run at 192 kHz, so the list and the default both pass on
    // to device 1.
    Machine m({{"MME", paMME}}, {unusable, device("Card", 0)}, 0);
    EXPECT_EQ(m.labels(kSoundcardOutput), (std::vector<std::string>{"1 Card (MME)"}));
    EXPECT_EQ(findDefaultSoundcard(m.logged.config, *m.wrapper), 1);
}

TEST(SoundcardList, DefaultOutputWinsWhenUsableAndNoneGivesMinusOne)
{
    // The default is the second usable device, so a search that simply took the first would give 0
    // and fail.
    Machine usable({{"ALSA", paALSA}}, {device("hw0", 0), device("hw1", 0)}, 1);
    EXPECT_EQ(findDefaultSoundcard(usable.logged.config, *usable.wrapper), 1);

    Machine empty({{"ALSA", paALSA}}, {});
    EXPECT_EQ(findDefaultSoundcard(empty.logged.config, *empty.wrapper), -1);
    EXPECT_TRUE(empty.labels(kSoundcardOutput).empty());
    EXPECT_TRUE(empty.logged.waitForLog("Unknown audio device -1"));
}

TEST(SoundcardList, SortKeysRankVendorsHostApisAndStreams)
{
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // The third case expects MME before DirectSound, which alphabetical order would reverse, so
    // only a host-API rank can produce it.
    const Case cases[] = {
        {{"Speakers (Realtek)", "Speakers (Microsoft)"}, {"Speakers (Microsoft)", "Speakers (Realtek)"}},
        {{"Stream (via VLC) out", "Speakers"}, {"Speakers", "Stream (via VLC) out"}},
        {{"Card (MME)", "Card (WASAPI, exclusive: yes)", "Card (DirectSound)", "Card (Kernel Streaming)"},
         {"Card (WASAPI, exclusive: yes)", "Card (Kernel Streaming)", "Card (MME)", "Card (DirectSound)"}},
        // Long labels sharing 31 characters: the host-API rank decides.
        {{"A very long sound card name here (MME)", "A very long sound card name here (WASAPI)"},
         {"A very long sound card name here (WASAPI)", "A very long sound card name here (MME)"}},
        {{"only"}, {"only"}},
    };
    for (const Case& c : cases) {
        std::vector<EnumOption> rows;
        for (size_t i = 0; i < c.in.size(); ++i) {
            EnumOption o;
            o.value = static_cast<int>(i);
            o.label = c.in[i];
            rows.push_back(o);
        }
        sortSoundcardList(rows.data(), static_cast<int>(rows.size()));
        std::vector<std::string> got;
        for (const auto& r : rows)
            got.push_back(r.label);
        EXPECT_EQ(got, c.out);
    }
}
