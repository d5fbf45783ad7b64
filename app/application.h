#pragma once
// The application object as the parameters see it: refused inputs from the
// settings file or the web interface become warning lines in the log.
#include <string_view>

#include "logging/logger.h"
#include "params/parameter_model.h"

class Application final : public ModelOwner {
public:
    explicit Application(QuillLogger::Logger& logger) : logger_(logger) {}

    void reportRejected(std::string_view line) override { logger_.logText(QuillLogger::kWarning, line); }

private:
    QuillLogger::Logger& logger_;
};
