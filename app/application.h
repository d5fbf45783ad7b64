#pragma once
// The application object as the parameters see it: refused inputs from the
// settings file or the web interface become warning lines in the log. Those
// of the web interface go through the channel for repeating lines, as an
// admitted web client can send a refused set many times a second. The
// settings file is read once at start, one value per parameter: each of its
// refusals is written, since the gate of its kind would name only the first
// parameter.
#include <string_view>

#include "params/parameter_model.h"
#include "status/packet_error_channel.h"

class Application final : public ModelOwner {
public:
    explicit Application(PacketErrorChannel& lines) : lines_(lines) {}

    void reportRejected(std::string_view line) override
    {
        if (model() != nullptr && model()->loading()) {
            if (QuillLogger::Logger* logger = lines_.logger())
                logger->logText(QuillLogger::kWarning, line);
        } else {
            lines_.logText(QuillLogger::kWarning, line);
        }
    }

private:
    PacketErrorChannel& lines_;
};
