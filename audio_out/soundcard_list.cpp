/*
 * Scans the PortAudio devices, drops those that fail a one-channel format probe, and builds the
 * byte strings that order their labels in a menu. Listing and picking the default both ask once
 * whether a non-legacy host API exists and hand the answer to the usability check, so one scan
 * applies the same filter to each device. The sort key functions work on text alone: one turns a
 * label into a patched fixed-size string, the other compares two of them.
 */
#include "audio_out/soundcard_list.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "audio_out/portaudio_wrapper.h"
#include "status/instance_config.h"

namespace audio_out {
namespace {

bool isLegacy(const PaHostApiInfo& hostApi)
{
    return hostApi.type == paMME || hostApi.type == paDirectSound;
}

// Probe parameters of one direction. WASAPI's host-specific record is a
// Windows-only structure; this build has no such host API, so the
// exclusive/shared retry runs on the host-API type alone.
PaStreamParameters probeParameters(int device)
{
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = 1;
    p.sampleFormat = paFloat32;
    // PortAudio's format query ignores the suggested latency, so zero has no effect on the answer.
    p.suggestedLatency = 0.0;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

} // namespace

// Looks at the host API alone and does not probe the device, so one non-legacy device hides MME
// and DirectSound even if it later proves unusable. A zero or negative device count skips the loop
// and gives false.
bool hasNonLegacyHostApi(QuillmuxInstanceConfig&, PortaudioWrapper& wrapper)
{
    const int count = wrapper.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* device = wrapper.getDeviceInfo(i);
        if (device == nullptr)
            continue;
        const PaHostApiInfo* hostApi = wrapper.getHostApiInfo(device->hostApi);
        if (hostApi != nullptr && !isLegacy(*hostApi))
            return true;
    }
    return false;
}

// The checks run from lookups to the actual probe, and an unknown device or host API is logged and
// refused. Callers that already hold the infos pass them in to save a second query. The exclusive
// flags must be set to true beforehand, because this function only clears them.
bool isSoundcardUsable(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper, SoundcardDirection direction,
                       int device, bool* inputExclusive, bool* outputExclusive, const PaDeviceInfo* deviceInfo,
                       const PaHostApiInfo* hostApiInfo, bool hideLegacy)
{
    if (deviceInfo == nullptr)
        deviceInfo = wrapper.getDeviceInfo(device);
    if (deviceInfo == nullptr) {
        config.logger().log(QuillLogger::kWarning, "Unknown audio device {:d}", device);
        return false;
    }
    if (hostApiInfo == nullptr)
        hostApiInfo = wrapper.getHostApiInfo(deviceInfo->hostApi);
    if (hostApiInfo == nullptr) {
        config.logger().log(QuillLogger::kWarning, "Unknown host api {} for device {}", deviceInfo->hostApi, device);
        return false;
    }
    // Tested before the probe, so a hidden device is never queried for its format.
    if (hideLegacy && isLegacy(*hostApiInfo))
        return false;

    const PaStreamParameters parameters = probeParameters(device);
    const bool output = direction == kSoundcardOutput;
    // PortAudio takes a null parameter block to mean that the direction is not used, so exactly
    // one side is described to it.
    auto probe = [&] {
        return output ? wrapper.isFormatSupported(nullptr, &parameters)
                      : wrapper.isFormatSupported(&parameters, nullptr);
    };
    int result = probe();
    if (result != paFormatIsSupported && hostApiInfo->type == paWASAPI) {
        // Only the flag of the probed direction is touched, and a null pointer is allowed. The
        // flag stays false even when the second probe fails too, so it means something only for a
        // device reported as usable.
        bool* exclusive = output ? outputExclusive : inputExclusive;
        if (exclusive != nullptr)
            *exclusive = false;
        result = probe();
    }
    // A device without channels in this direction is refused even if the probe accepted it.
    const int channels = output ? deviceInfo->maxOutputChannels : deviceInfo->maxInputChannels;
    return result == paFormatIsSupported && channels != 0;
}

std::vector<SoundcardListEntry> listSoundcards(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper,
                                               SoundcardDirection direction)
{
    std::vector<SoundcardListEntry> entries;
    const int count = wrapper.getDeviceCount();
    const bool hideLegacy = hasNonLegacyHostApi(config, wrapper);
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* device = wrapper.getDeviceInfo(i);
        if (device == nullptr) {
            config.logger().log(QuillLogger::kWarning, "Unknown audio device {:d}", i);
            continue;
        }
        const PaHostApiInfo* hostApi = wrapper.getHostApiInfo(device->hostApi);
        if (hostApi == nullptr) {
            config.logger().log(QuillLogger::kWarning, "Unknown host api {} for device {}", device->hostApi, i);
            continue;
        }
        if (hideLegacy && isLegacy(*hostApi))
            continue;
        // Set afresh for each device: a flag cleared for the previous card would otherwise show up
        // in this card's label.
        bool inputExclusive = true;
        bool outputExclusive = true;
        if (!isSoundcardUsable(config, wrapper, direction, i, &inputExclusive, &outputExclusive, device, hostApi,
                               hideLegacy))
            continue;
        // fmt cannot format a null char pointer as a string, so missing names become empty ones.
        const char* name = device->name != nullptr ? device->name : "";
        const char* apiName = hostApi->name != nullptr ? hostApi->name : "";
        SoundcardListEntry entry;
        entry.deviceIndex = i;
        // The key leaves out the exclusive state, so it stays the same when that state changes.
        // Name "Speakers" and API "WASAPI" give the key "Speakers (WASAPI)" and the label
        // "Speakers (WASAPI, exclusive: yes)".
        entry.key = fmt::format("{} ({})", name, apiName);
        if (hostApi->type == paWASAPI) {
            const bool exclusive = direction == kSoundcardInput ? inputExclusive : outputExclusive;
            entry.label = fmt::format("{} ({}, exclusive: {})", name, apiName, exclusive ? "yes" : "no");
        } else {
            entry.label = entry.key;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

int findDefaultSoundcard(QuillmuxInstanceConfig& config, PortaudioWrapper& wrapper)
{
    const bool hideLegacy = hasNonLegacyHostApi(config, wrapper);
    bool inputExclusive = true;
    bool outputExclusive = true;
    // PortAudio answers -1 when there is no default device. An index without device info fails the
    // check, and the scan below takes over.
    const int preferred = wrapper.getDefaultOutputDevice();
    if (isSoundcardUsable(config, wrapper, kSoundcardOutput, preferred, &inputExclusive, &outputExclusive, nullptr,
                          nullptr, hideLegacy))
        return wrapper.getDefaultOutputDevice();
    const int count = wrapper.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        inputExclusive = outputExclusive = true;
        if (isSoundcardUsable(config, wrapper, kSoundcardOutput, i, &inputExclusive, &outputExclusive, nullptr,
                              nullptr, hideLegacy))
            return i;
    }
    return -1;
}

// Overwrites single bytes in a copy of the label, so that a plain byte comparison gives the wanted
// order. Each search sees the changes made before it.
std::array<unsigned char, 128> soundcardSortKey(const std::string& label)
{
    std::array<unsigned char, 128> key{};
    // Longer labels are cut at 127 bytes, which leaves the last byte zero as terminator. Two
    // labels that differ only after that point get equal keys.
    const size_t length = label.size() < 127 ? label.size() : 127;
    std::memcpy(key.data(), label.data(), length);
    // The key is a C string of at most 127 characters; markers only ever
    // replace characters, so it stays one.
    auto view = [&] { return std::string_view(reinterpret_cast<const char*>(key.data()), std::strlen(reinterpret_cast<const char*>(key.data()))); };
    auto at = [&](std::string_view needle) { return view().find(needle); };

    // 0x01 sorts before printable characters, while 0 would end the string. It acts at the
    // position of the match, so a label comes first outright only if it begins with this word.
    if (const size_t p = at("Microsoft"); p != std::string_view::npos)
        key[p] = 0x01;
    // An empty pair of brackets gets 0xFF in place of the closing one, which puts it after labels
    // that are equal up to there.
    if (const size_t p = at("()"); p != std::string_view::npos)
        key[p + 1] = 0xFF;
    struct Rank {
        std::string_view marker;
        unsigned char digit;
        unsigned char rank;
    };
    static constexpr Rank ranks[] = {
        {"(WASAPI", '0', 1}, {"(Kernel Streaming", '1', 2}, {"(MME", '2', 3}, {"(DirectSound", '3', 4}};
    // "Mic (MME)" has its bracket at index 4, so index 5 becomes '2' and the key reads "Mic
    // (2ME)". The rank at index 31 lies beyond the end of such a short string. In a label of
    // exactly 31 characters it replaces the terminator, and the zero at index 32 ends the key.
    for (const Rank& r : ranks) {
        if (const size_t p = at(r.marker); p != std::string_view::npos) {
            key[p + 1] = r.digit;
            key[31] = r.rank;
        }
    }
    if (const size_t p = at("Stream (via VLC)"); p != std::string_view::npos)
        key[p] = 0xFF;
    return key;
}

// Bytes are compared unsigned, so the 0xFF marker sorts last. "Mic (0ASAPI)" precedes "Mic (2ME)"
// because they first differ at index 5, '0' against '2'. The walk stops at a shared terminator, so
// bytes behind it do not count. Equal keys give false both ways, which lets the swapping loop in
// sortSoundcardList come to an end.
bool soundcardKeyLess(const std::array<unsigned char, 128>& a, const std::array<unsigned char, 128>& b)
{
    for (size_t i = 0; i < 127; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i];
        if (a[i] == 0)
            return false;
    }
    return false;
}

} // namespace audio_out
