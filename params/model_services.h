#pragma once
// What the parameter model needs from the rest of the program, as small
// interfaces: the network, sound-card, decoder-host and stream-key sides
// implement them (tests use the fakes in tests/support/params/). The model
// depends on nothing else of those subsystems.
#include <string>
#include <vector>

class OldSamples;
class QuillmuxInstanceConfig;
struct EnumOption;

// One local network interface as the multicast-interface choice needs it.
struct InterfaceEntry {
    std::string name;
    std::string ipv4Address; // dotted decimal; empty when the interface has none
};

// The cached list of local network interfaces (read once, kept for the life
// of the process).
class NetworkInterfaceSource {
public:
    virtual ~NetworkInterfaceSource() = default;
    // Reads the system's list on the first call; the number of entries.
    virtual int count() = 0;
    // A copy of entry `index`; an index outside the list gives the entry
    // {"Invalid index", "0.0.0.0"}.
    virtual InterfaceEntry at(int index) const = 0;
};

// One sound-card device usable in a direction.
struct SoundcardEntry {
    int deviceIndex = -1;
    std::string displayName; // shown in the web interface
    std::string fileText;    // written to and matched in the settings file
};

class SoundcardLister {
public:
    static constexpr int kOutput = 0;
    static constexpr int kInput = 1;

    virtual ~SoundcardLister() = default;
    virtual std::vector<SoundcardEntry> listSoundcards(int direction) = 0;
    // Puts option rows in the order the device choices show them.
    virtual void sortSoundcardList(std::vector<EnumOption>& rows) = 0;
};

// The decoder host as the walks see it.
class DecoderHostServices {
public:
    virtual ~DecoderHostServices() = default;
    // The running configuration (measured loss, receiver state words, GPS state).
    virtual QuillmuxInstanceConfig& instanceConfig() = 0;
    // The sample histories behind the scope displays: 0 the output, 1 the
    // de-tilted output; null when the host has none.
    virtual OldSamples* sampleHistory(int which) = 0;
    // Pushes every DecoderSettings field that changed since the last call
    // into the running objects and updates streamKeyAvailable.
    virtual void applyNetworkSettings() = 0;
    // Makes `key` (32 hexadecimal characters or empty) the next stream key,
    // then applies the settings. The key is never logged.
    virtual void setAuthenticationKey(const char* key) = 0;
};

// The two stream-security buttons of the decoder page run these on the
// application object with the pressing session's index.
class StreamKeyActions {
public:
    virtual ~StreamKeyActions() = default;
    // Derives the stream key from the typed password.
    virtual void setStreamPasswordAction(int session) = 0;
    // Activates the typed 32-character key when it is valid.
    virtual void setStreamKeyAction(int session) = 0;
};
