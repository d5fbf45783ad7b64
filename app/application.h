#pragma once
// The application object as the parameters see it: refused inputs from the
// settings file or the web interface become warning lines in the log. They
// go through the channel for repeating lines, as an admitted web client can
// send a refused set many times a second.
#include <string_view>

#include "params/parameter_model.h"
#include "status/packet_error_channel.h"

class Application final : public ModelOwner {
public:
    explicit Application(PacketErrorChannel& lines) : lines_(lines) {}

    void reportRejected(std::string_view line) override { lines_.logText(QuillLogger::kWarning, line); }

private:
    PacketErrorChannel& lines_;
};
