#pragma once
// The seams between the shell and the decoding side. The controller drives
// a DecodingSide (sound-card output chain and receiver); the decoder host
// pushes settings through DecoderControl (which the controller implements)
// and ReceiverSources (the receiver's UDP sources). Tests put spies here;
// the program puts the real receiver and sound-card chain behind them.
#include <functional>
#include <string>

namespace player {
class SampleTap;
}

namespace app {

// The receiver's list of UDP sources, as the settings reach it. Each call
// takes the receiver's source lock for its own duration only.
class ReceiverSources {
public:
    virtual ~ReceiverSources() = default;
    // The id of the receiver's first source; creates the source (not yet
    // open) when there is none.
    virtual int firstSourceId() = 0;
    // Joins `group` on the interface with this address (empty: the system's
    // choice) on the source's socket. False when no source has this id.
    virtual bool joinMulticast(int sourceId, const std::string& group, const std::string& interfaceAddress) = 0;
    // Closes the source and opens it again on `port` (joining its recorded
    // group again). False when no source has this id.
    virtual bool reopen(int sourceId, int port) = 0;
};

enum class FailureModeResult { set, noSink, notASoundcard };

// The parts the controller switches on and off.
class DecodingSide {
public:
    virtual ~DecodingSide() = default;
    // An output chain (sound-card stream and MPX output) exists.
    virtual bool sinkReady() const = 0;
    // Sound-card stream, then MPX output.
    virtual void startSink() = 0;
    virtual void stopSink() = 0;
    virtual void startReceiver() = 0;
    virtual void stopReceiver() = 0;
    // Builds the output chain for the mode on this device, re-points it or
    // rebuilds it; starts it when `startNow`.
    virtual void changeSoundcard(int index, bool gpsMode, bool startNow) = 0;
    // Failure mode (mode != 0): after four failed attempts to open the
    // card, the stream ends and calls `onFatal` instead of re-initialising.
    // Kept for every stream the chain builds later.
    virtual FailureModeResult setSoundcardFailureMode(int mode, std::function<void()> onFatal) = 0;
    // Null while this build has no receiver.
    virtual ReceiverSources* sources() = 0;
    // The web interface's taps: what the player hands to the FM sound card,
    // and channel 0 as it leaves after the output corrections. Attached once,
    // before the sound card first starts; null detaches. A side without a
    // sound-card path ignores them.
    virtual void attachSampleTaps(player::SampleTap* playerTap, player::SampleTap* outputTap)
    {
        (void)playerTap;
        (void)outputTap;
    }
};

// What the decoder host drives when it applies settings.
class DecoderControl {
public:
    virtual ~DecoderControl() = default;
    virtual void changeSoundcard(int index) = 0;
    // Asks the control thread for decoding on or off (latest request wins).
    virtual void requestDecoding(bool on) = 0;
    // Waits (bounded) until the control thread has carried out the latest
    // request; false when it did not in time.
    virtual bool awaitRequestCarriedOut() = 0;
    virtual ReceiverSources* sources() = 0;
    // Hands the web interface's taps to the decoding side (see DecodingSide).
    virtual void attachSampleTaps(player::SampleTap* playerTap, player::SampleTap* outputTap)
    {
        (void)playerTap;
        (void)outputTap;
    }
};

} // namespace app
