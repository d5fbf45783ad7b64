// The sound libraries' own error texts (a card or server that is not there)
// reach the program's log at debug level instead of standard error.
#include "audio_out/audio_library_messages.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <string>

#include "support/audio_out/audio_out_fixture.h"

using testing_support::LoggedConfig;

TEST(AudioLibraryMessages, AlsaAndJackErrorsGoToTheLogAtDebugLevel)
{
    LoggedConfig logged;
    // Has to exist before the first library call. Declared after logged, it is also destroyed
    // before the logger it was given.
    audio_out::AudioLibraryMessageRoute route(logged.config.logger());
    testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "quillmux_no_such_pcm", SND_PCM_STREAM_PLAYBACK, 0), 0);
    jack_status_t status{};
    // JackNoStartServer keeps the call from launching a server, and JackServerName makes it read
    // the name passed last.
    jack_client_t* client = jack_client_open("quillmux-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, "quillmux-no-such-server");
    if (client != nullptr)
        jack_client_close(client);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    // Frees the configuration that snd_pcm_open cached globally, which a leak checker could
    // otherwise report.
    snd_config_update_free_global();
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(stderrText, "");

    // Both waits come before the loop, which would pass without checking anything if no such entry
    // had arrived.
    ASSERT_TRUE(logged.waitForLog("ALSA: "));
    ASSERT_TRUE(logged.waitForLog("JACK: "));
    for (const auto& entry : logged.sink->entries()) {
        const std::string_view text(entry.text);
        if (text.starts_with("ALSA: ") || text.starts_with("JACK: ")) {
            EXPECT_EQ(entry.level, QuillLogger::kDebug) << text;
        }
    }
}
