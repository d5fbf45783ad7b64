#pragma once
// The sound cards as the parameters' device choices see them: PortAudio's
// usable devices through the process-wide audio wrapper.
#include <vector>

#include "params/model_services.h"

class QuillmuxInstanceConfig;

namespace audio_out {
class PortaudioWrapper;
}

namespace app {

class PortAudioSoundcardLister final : public SoundcardLister {
public:
    PortAudioSoundcardLister(QuillmuxInstanceConfig& config, audio_out::PortaudioWrapper& audio)
        : config_(config), audio_(audio)
    {
    }

    std::vector<SoundcardEntry> listSoundcards(int direction) override;
    void sortSoundcardList(std::vector<EnumOption>& rows) override;

private:
    QuillmuxInstanceConfig& config_;
    audio_out::PortaudioWrapper& audio_;
};

} // namespace app
