#pragma once
// The decoder host: sets up logging and pushes the decoder settings into the
// running objects. Reception, playout and the sample histories join it as
// those parts of the program arrive; until then it keeps the instance
// configuration's running values in step with the settings.
#include <memory>
#include <string>

#include "params/decoder_settings.h"
#include "params/model_services.h"

class QuillmuxInstanceConfig;

class DecoderHost final : public DecoderHostServices {
public:
    // Sets up the log sinks first of all: lines logged before are dropped.
    DecoderHost(std::shared_ptr<QuillmuxInstanceConfig> config, DecoderSettings& settings,
                const std::string& logFolder);
    // Stops the logger so every line logged so far reaches the file.
    ~DecoderHost() override;

    QuillmuxInstanceConfig& instanceConfig() override { return *config_; }
    OldSamples* sampleHistory(int) override { return nullptr; }
    void applyNetworkSettings() override;
    void setAuthenticationKey(const char* key) override;


private:
    std::shared_ptr<QuillmuxInstanceConfig> config_;
    DecoderSettings& settings_;
};
