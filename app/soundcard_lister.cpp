/*
 * Answers the parameter model's sound-card requests from the audio_out list, copying index, label
 * and key of each card.
 */
#include "app/soundcard_lister.h"

#include "audio_out/soundcard_list.h"
#include "params/param_enum.h"

namespace app {

std::vector<SoundcardEntry> PortAudioSoundcardLister::listSoundcards(int direction)
{
    // Any direction other than kInput lists the outputs.
    const auto wanted = direction == kInput ? audio_out::kSoundcardInput : audio_out::kSoundcardOutput;
    std::vector<SoundcardEntry> entries;
    for (const audio_out::SoundcardListEntry& card : audio_out::listSoundcards(config_, audio_, wanted))
        entries.push_back(SoundcardEntry{card.deviceIndex, card.label, card.key});
    return entries;
}

void PortAudioSoundcardLister::sortSoundcardList(std::vector<EnumOption>& rows)
{
    // Sorts in place, so the caller's vector keeps its size.
    audio_out::sortSoundcardList(rows.data(), static_cast<int>(rows.size()));
}

} // namespace app
