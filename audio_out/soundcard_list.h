#pragma once
// Which PortAudio devices the user may choose as sound cards, how each is
// labelled, in what order they are offered, and which output device is the
// default. Every query goes through the PortAudio task thread. Runs on the
// caller's thread and keeps no state.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <portaudio.h>

class QuillmuxInstanceConfig;

namespace audio_out {

class PortaudioWrapper;

enum SoundcardDirection : int { kSoundcardOutput = 0, kSoundcardInput = 1 };

struct SoundcardListEntry {
    int deviceIndex = -1;
    std::string label; // shown to the user
    std::string key;   // "<device name> (<host-API name>)"
};

inline constexpr const char* kNoSoundcardsFound = "No sound cards found";

// True when some device belongs to a host API other than MME and DirectSound.
bool hasNonLegacyHostApi(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper);

// Whether the device takes 32-bit float at 192 kHz in the direction (WASAPI:
// exclusive first, then shared, clearing that direction's exclusive flag).
// Null infos are fetched here.
bool isSoundcardUsable(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper, SoundcardDirection direction,
                       int device, bool* inputExclusive, bool* outputExclusive, const PaDeviceInfo* deviceInfo,
                       const PaHostApiInfo* hostApiInfo, bool hideLegacy);

// The usable devices of a direction, in device-index order.
std::vector<SoundcardListEntry> listSoundcards(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper,
                                               SoundcardDirection direction);

// PortAudio's default output device when usable, else the first usable
// output device, else -1.
int findDefaultSoundcard(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper);

// The 128-byte sort key of a label: "Microsoft" first, "Stream (via VLC)"
// last, host APIs ranked WASAPI, Kernel Streaming, MME, DirectSound.
std::array<unsigned char, 128> soundcardSortKey(const std::string& label);
bool soundcardKeyLess(const std::array<unsigned char, 128>& a, const std::array<unsigned char, 128>& b);

// Orders option rows (anything with a `label`) by their sort keys; equal
// keys keep their order.
template <class Row>
void sortSoundcardList(Row* rows, int count)
{
    if (count < 2)
        return;
    std::vector<std::array<unsigned char, 128>> keys;
    keys.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        keys.push_back(soundcardSortKey(rows[i].label));
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i + 1 < count; ++i) {
            if (soundcardKeyLess(keys[static_cast<size_t>(i) + 1], keys[static_cast<size_t>(i)])) {
                std::swap(rows[i], rows[i + 1]);
                std::swap(keys[static_cast<size_t>(i)], keys[static_cast<size_t>(i) + 1]);
                swapped = true;
            }
        }
    }
}

} // namespace audio_out
