#pragma once
// A configuration whose log lines a test can wait for, and a PortAudio
// wrapper on a scripted backend; shared by the sound-card output tests.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/portaudio_wrapper.h"
#include "status/instance_config.h"
#include "support/audio_out/fake_portaudio_backend.h"
#include "support/platform/eventually.h"
#include "support/logging/capturing_sink.h"

namespace testing_support {

struct LoggedConfig {
    LoggedConfig()
    {
        config.logger().addSink(sink);
        config.logger().setEnabled(true);
    }
    // Polls the captured log for a line containing `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sink->contains(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return sink->contains(text);
    }
    int countLog(const std::string& text) const
    {
        int n = 0;
        for (const auto& line : sink->texts())
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }
    // Texts of the status messages in the ring, oldest slot first.
    std::vector<std::string> statusTexts() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < StatusMessageRing::kSlotCount; ++i) {
            const StatusMessage m = config.statusMessages.slot(i);
            if (m.type != kStatusEmpty)
                out.emplace_back(m.text);
        }
        return out;
    }
    bool hasStatus(const std::string& text) const
    {
        for (const auto& s : statusTexts())
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>(false);
    QuillmuxInstanceConfig config;
};

} // namespace testing_support
