/*
 * Carries the decoder settings to the running objects by difference: an application compares the
 * wanted values with a private copy of those pushed last and passes on what differs. Plain values
 * go into the instance configuration, while sound card, multicast group, port and on/off state go
 * through the controller. The order matters: source settings are pushed before decoding is
 * requested, and values derived from others are worked out after those are up to date. A stop
 * resets the copy, so the next application starts from the initial values again. Construction sets
 * up logging before the controller, and destruction stops the logger last.
 */
#include "app/decoder_host.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "logging/logger.h"
#include "net/stream_protector.h"
#include "params/old_samples.h"
#include "status/instance_config.h"
#include "status/setup_logging.h"

namespace {

template <class T>
bool changed(const T& applied, const T& wanted)
{
    // For floats a NaN on either side counts as a change, so a NaN setting
    // is pushed on every application.
    return applied != wanted;
}

// Compares over the copy's capacity, up to the first zero; a changed text is
// copied (cut to the capacity, the rest zero-filled).
template <std::size_t N>
bool updateText(char (&copy)[N], const char* wanted)
{
    // A text too long for the copy equals its own cut form here, so it is pushed once and not on
    // every application: in a copy of 65 bytes, 70 characters are kept as 64, and the next
    // comparison looks at those 64 only.
    if (std::strncmp(copy, wanted, N - 1) == 0)
        return false;
    const std::size_t length = strnlen(wanted, N - 1);
    std::memcpy(copy, wanted, length);
    // The length is at most N - 1, so at least one zero is written and the copy is always
    // terminated.
    std::memset(copy + length, 0, N - length);
    return true;
}

// Float to int32 with the fraction dropped; NaN gives 0 and values outside
// the int32 range the nearest end (a plain conversion would be undefined).
int32_t truncateToInt32(float value)
{
    if (std::isnan(value))
        return 0;
    // As a float this limit is 2147483648, one more than int32 can hold, hence the test with "or
    // equal". The next float below it is 2147483520, which converts without loss.
    if (value >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    // This limit is exact as a float and is itself a valid int32, so including it changes no
    // result.
    if (value <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The backup timeout in whole seconds: the fraction is dropped, but a
// timeout between 0 and 1 s becomes 1 s, so a timeout that enables the
// backup never starts it at the first short read.
int32_t backupTimeoutSeconds(float value)
{
    // So 0.4 gives 1, 1.9 gives 1 and 0 stays 0. A NaN fails both comparisons and becomes 0 in
    // truncateToInt32().
    return value > 0.0f && value < 1.0f ? 1 : truncateToInt32(value);
}

// Port 0 is refused as well: it would let the system choose a port instead of naming one.
bool isUsablePort(int32_t port) { return port >= 1 && port <= 65535; }

} // namespace

// The order of the steps counts: the log sinks come before the controller, whose constructor
// already logs, and the hooks exist before their addresses are handed over.
DecoderHost::DecoderHost(std::shared_ptr<QuillmuxInstanceConfig> config, DecoderSettings& settings,
                         const std::string& logFolder, ControlFactory makeControl, SampleHistories histories)
    : config_(std::move(config)), settings_(settings), histories_(std::move(histories))
{
    setupLogging(*config_, logFolder);
    for (std::size_t which = 0; which < histories_.size(); ++which) {
        if (!histories_[which])
            histories_[which] = std::make_shared<web::SampleHistory>(which == kPlayerHistory);
        // A history of another type passed in by the caller fails this cast. Its hook stays null,
        // and a null tap is handed on below.
        if (auto history = std::dynamic_pointer_cast<web::SampleHistory>(histories_[which]))
            hooks_[which] = std::make_shared<web::InterfaceSampleHook>(std::move(history));
    }
    if (makeControl)
        control_ = makeControl(*config_);
    // Plain pointers are handed over while hooks_ keeps the ownership, so the controller has to be
    // released before the hooks.
    if (control_)
        control_->attachSampleTaps(hooks_[kPlayerHistory].get(), hooks_[kOutputHistory].get());
}

DecoderHost::~DecoderHost()
{
    // The controller goes while hooks, histories and logger still exist, since stopping the
    // decoding side can still use all three. The steps below then follow from user to used, with
    // the logger last.
    control_.reset();
    if (afterControlStopped_)
        afterControlStopped_();
    hooks_ = {};
    histories_ = {};
    config_->logger().stop();
}

OldSamples* DecoderHost::sampleHistory(int which)
{
    // An index other than 0 (player) or 1 (output) gives null. The pointer stays owned by the host
    // and must not be used after it.
    return which >= 0 && which < 2 ? histories_[static_cast<std::size_t>(which)].get() : nullptr;
}

void DecoderHost::setAuthenticationKey(const char* key)
{
    // A null key is passed on as an empty text. The key is stored before the settings are applied,
    // because applyLocked() works out streamKeyAvailable from the keys in the configuration.
    Networking::setNextStreamKey(*config_, key ? key : "");
    applyNetworkSettings();
}

void DecoderHost::applyNetworkSettings()
{
    // The mutex is not recursive, so nothing called from applyLocked() may come back here on the
    // same thread. When decoding is switched off, the lock is also held while waiting for the
    // stop, up to 10 s, and other callers wait as long.
    std::lock_guard lock(applyMutex_);
    applyLocked();
}

// Needs applyMutex_ held. The blocks mostly follow one pattern: on a difference the wanted value
// goes into the applied copy and from there into the configuration. Where the pushed value is
// converted, the copy keeps the unconverted setting, as otherwise the next comparison would find a
// difference again.
void DecoderHost::applyLocked()
{
    const DecoderSettings& s = settings_;
    AppliedSettings& a = applied_;
    QuillmuxInstanceConfig& c = *config_;

    if (changed(a.demOn, s.demOn))
        c.demOn = a.demOn = s.demOn;
    if (changed(a.demDeeemphasisTime, s.demDeeemphasisTime))
        c.demDeeemphasisTime = a.demDeeemphasisTime = s.demDeeemphasisTime;
    if (changed(a.demDevice, s.demDevice))
        c.demDevice = a.demDevice = s.demDevice;
    if (changed(a.demVolume, s.demVolume))
        c.demVolume = a.demVolume = s.demVolume;
    if (changed(a.qmuxDecoderBackupReset, s.qmuxDecoderBackupReset)) {
        a.qmuxDecoderBackupReset = s.qmuxDecoderBackupReset;
        // The added half turns the cut into rounding for positive values: 0.25 gives 900.5 and so
        // 900, and 0.0002 gives 1.22 and so 1.
        c.qmuxDecoderBackupReset = truncateToInt32(s.qmuxDecoderBackupReset * 3600.0f + 0.5f);
    }
    if (changed(a.qmuxFileNotifyReceivingNoStreamEnabled, s.qmuxFileNotifyReceivingNoStreamEnabled))
        c.qmuxFileNotifyReceivingNoStreamEnabled = a.qmuxFileNotifyReceivingNoStreamEnabled =
            s.qmuxFileNotifyReceivingNoStreamEnabled;
    if (changed(a.qmuxFileNotifyReceivingStreamOkEnabled, s.qmuxFileNotifyReceivingStreamOkEnabled))
        c.qmuxFileNotifyReceivingStreamOkEnabled = a.qmuxFileNotifyReceivingStreamOkEnabled =
            s.qmuxFileNotifyReceivingStreamOkEnabled;
    if (changed(a.qmuxGpsStampingEnabled, s.qmuxGpsStampingEnabled)) {
        a.qmuxGpsStampingEnabled = s.qmuxGpsStampingEnabled;
        // Must be stored before changeSoundcard() below, because the controller reads the mode for
        // the new output chain from this configuration value.
        c.qmuxGpsStampingEnabled = s.qmuxGpsStampingEnabled;
        c.switches[kSwitchGpsStampingEnabled2] = s.qmuxGpsStampingEnabled;
        // The output chain is built for one mode: rebuild it on the device
        // applied so far (step 13 below re-points it when that changes too).
        if (control_)
            control_->changeSoundcard(a.dsoDevice);
    }
    // updateText() has already renewed the copy when it returns true, so the configuration gets
    // the text as cut to the copy's size.
    if (updateText(a.qmuxGpsNmeaDeviceName, s.qmuxGpsNmeaDeviceName))
        c.qmuxGpsNmeaDeviceName.set(a.qmuxGpsNmeaDeviceName);
    if (changed(a.qmuxGpsNmeaDeviceSelection, s.qmuxGpsNmeaDeviceSelection))
        c.qmuxGpsNmeaDeviceSelection = a.qmuxGpsNmeaDeviceSelection = s.qmuxGpsNmeaDeviceSelection;
    if (changed(a.qmuxGpsNmeaDeviceBaudrate, s.qmuxGpsNmeaDeviceBaudrate))
        c.qmuxGpsNmeaDeviceBaudrate = a.qmuxGpsNmeaDeviceBaudrate = s.qmuxGpsNmeaDeviceBaudrate;
    if (changed(a.qmuxGpsMeasureReferenceDelay, s.qmuxGpsMeasureReferenceDelay)) {
        a.qmuxGpsMeasureReferenceDelay = s.qmuxGpsMeasureReferenceDelay;
        // Off is stored as -1, not 0, in both fields.
        c.qmuxGpsMeasureReferenceDelay = s.qmuxGpsMeasureReferenceDelay ? 1 : -1;
        c.qmuxGpsMeasureReferenceDelay2 = s.qmuxGpsMeasureReferenceDelay ? 1 : -1;
    }
    // Comes after the GPS block, so a device change is already made with the new mode. The index
    // is remembered even without a controller.
    if (changed(a.dsoDevice, s.dsoDevice)) {
        a.dsoDevice = s.dsoDevice;
        if (control_)
            control_->changeSoundcard(a.dsoDevice);
    }
    if (changed(a.qmuxDecoderDelay, s.qmuxDecoderDelay))
        c.qmuxDecoderDelay = a.qmuxDecoderDelay = s.qmuxDecoderDelay;
    if (changed(a.qmuxDecoderGpsPreciseDelay, s.qmuxDecoderGpsPreciseDelay))
        c.qmuxDecoderGpsPreciseDelay = a.qmuxDecoderGpsPreciseDelay = s.qmuxDecoderGpsPreciseDelay;
    if (changed(a.fmoutputtiltOn, s.fmoutputtiltOn))
        c.fmoutputtiltOn = a.fmoutputtiltOn = s.fmoutputtiltOn;
    if (changed(a.fmoutputtiltRc, s.fmoutputtiltRc))
        c.fmoutputtiltRc = a.fmoutputtiltRc = s.fmoutputtiltRc;
    if (changed(a.fmCalibrateHightiltOn, s.fmCalibrateHightiltOn))
        c.fmCalibrateHightiltOn = a.fmCalibrateHightiltOn = s.fmCalibrateHightiltOn;
    if (changed(a.fmCalibrateHightiltRc, s.fmCalibrateHightiltRc))
        c.fmCalibrateHightiltRc = a.fmCalibrateHightiltRc = s.fmCalibrateHightiltRc;
    if (changed(a.dsoVolume, s.dsoVolume))
        c.dsoVolume = a.dsoVolume = s.dsoVolume;
    // The copy keeps the fraction while the configuration gets whole seconds: 0.4 is remembered as
    // 0.4 and pushed as 1. The test for an active backup below uses the copy.
    if (changed(a.qmuxDecoderBackupTimeout, s.qmuxDecoderBackupTimeout)) {
        a.qmuxDecoderBackupTimeout = s.qmuxDecoderBackupTimeout;
        c.qmuxDecoderBackupTimeout = backupTimeoutSeconds(s.qmuxDecoderBackupTimeout);
    }
    if (updateText(a.qmuxDecoderBackupFile, s.qmuxDecoderBackupFile))
        c.qmuxDecoderBackupFile.set(a.qmuxDecoderBackupFile);

    // Both texts are compared before the results are combined. Calls joined directly by || would
    // skip the second when the first is true, leaving the old interface address in the copy that
    // pushMulticast() reads.
    const bool groupChanged = updateText(a.qmuxDecoderSubscribeMulticastIP, s.qmuxDecoderSubscribeMulticastIP);
    const bool interfaceChanged = updateText(a.multicastInterfaceAddress, s.multicastInterfaceAddress);
    if (groupChanged || interfaceChanged)
        pushMulticast();

    // Needs the timeout and file blocks above to have run, as it reads their applied copies. The
    // player counts as active only with the switch on, a timeout above 0 and a file name; a NaN
    // timeout leaves it off.
    const bool backupActive = s.qmuxDecoderBackupPlayerOn && a.qmuxDecoderBackupTimeout > 0.0f
                              && a.qmuxDecoderBackupFile[0] != '\0';
    // The derived result is compared, not its parts: replacing one file name by another leaves it
    // true, and only the name is pushed.
    if (changed(a.backupPlayerActive, backupActive))
        c.backupPlayerActive = a.backupPlayerActive = backupActive;
    if (changed(a.qmuxDecoderBackupPlayerForced, s.qmuxDecoderBackupPlayerForced))
        c.qmuxDecoderBackupPlayerForced = a.qmuxDecoderBackupPlayerForced = s.qmuxDecoderBackupPlayerForced;
    if (changed(a.qmuxDecoderBackupPlayerSilenceHyst, s.qmuxDecoderBackupPlayerSilenceHyst))
        c.qmuxDecoderBackupPlayerSilenceHyst = a.qmuxDecoderBackupPlayerSilenceHyst =
            s.qmuxDecoderBackupPlayerSilenceHyst;
    if (changed(a.qmuxDecoderBackupPlayerSilenceMeasureTime, s.qmuxDecoderBackupPlayerSilenceMeasureTime))
        c.qmuxDecoderBackupPlayerSilenceMeasureTime = a.qmuxDecoderBackupPlayerSilenceMeasureTime =
            s.qmuxDecoderBackupPlayerSilenceMeasureTime;
    if (changed(a.qmuxDecoderBackupPlayerSilenceOnAbove, s.qmuxDecoderBackupPlayerSilenceOnAbove))
        c.qmuxDecoderBackupPlayerSilenceOnAbove = a.qmuxDecoderBackupPlayerSilenceOnAbove =
            s.qmuxDecoderBackupPlayerSilenceOnAbove;
    if (changed(a.qmuxDecoderBackupPlayerSilenceOffBelow, s.qmuxDecoderBackupPlayerSilenceOffBelow))
        c.qmuxDecoderBackupPlayerSilenceOffBelow = a.qmuxDecoderBackupPlayerSilenceOffBelow =
            s.qmuxDecoderBackupPlayerSilenceOffBelow;
    if (changed(a.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds,
                s.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds))
        c.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds =
            a.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds =
                s.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds;
    if (changed(a.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts, s.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts))
        c.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts = a.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts =
            s.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts;

    if (changed(a.qmuxDecoderPort, s.qmuxDecoderPort)) {
        // Remembered before the check, so an unusable port is reported when it changes and not on
        // every application. The running test further down relies on this value too.
        a.qmuxDecoderPort = s.qmuxDecoderPort;
        if (isUsablePort(s.qmuxDecoderPort))
            pushPort(s.qmuxDecoderPort);
        else
            c.logger().log(QuillLogger::kWarning, "Port {} is outside 1 to 65535: reception stays off",
                           s.qmuxDecoderPort);
    }

    if (changed(a.fmoutputtiltToneOn, s.fmoutputtiltToneOn))
        c.fmoutputtiltToneOn = a.fmoutputtiltToneOn = s.fmoutputtiltToneOn;
    // Kind and frequency wait while the tone is off.
    if (a.fmoutputtiltToneOn) {
        // The copy is left alone while the tone is off, so a kind or frequency changed meanwhile
        // still shows as a difference in the application that switches the tone on.
        if (changed(a.fmoutputtiltToneSquare, s.fmoutputtiltToneSquare))
            c.fmoutputtiltToneSquare = a.fmoutputtiltToneSquare = s.fmoutputtiltToneSquare;
        if (changed(a.fmoutputtiltToneFreq, s.fmoutputtiltToneFreq))
            c.fmoutputtiltToneFreq = a.fmoutputtiltToneFreq = s.fmoutputtiltToneFreq;
    }

    // Protection follows the switch alone: with the switch on and no key,
    // datagrams are dropped (fail closed) rather than let through.
    settings_.streamKeyAvailable = !c.currentStreamKey.empty() || !c.nextStreamKey.empty();
    if (changed(a.streamProtectionActive, s.qmuxPasswordProtectStream))
        c.streamProtectionActive = a.streamProtectionActive = s.qmuxPasswordProtectStream;

    // Moving from one usable port to another keeps this true, so no on/off request is made:
    // pushPort() has already moved the source. Changing to an unusable port, such as 0, turns it
    // false and stops decoding.
    const bool running = s.qmuxDecoderEnabled && isUsablePort(a.qmuxDecoderPort);
    if (changed(a.decoderRunning, running)) {
        a.decoderRunning = running;
        // Comes after the port and multicast pushes, so the source is set up before the control
        // thread is asked to start.
        if (control_)
            control_->requestDecoding(running);
        if (!running) {
            // The disable empties the receiver's source list. Forget what
            // was applied only once it has, so the next application creates
            // and opens the source again instead of one the stop then drops.
            if (control_ && !control_->awaitRequestCarriedOut())
                c.logger().log(QuillLogger::kWarning, "Decoding did not stop within 10 s");
            // The configuration still holds this rate. With the copy back at 9600, a later change
            // from 4800 to 9600 would compare equal and not be pushed.
            const int32_t baudRate = a.qmuxGpsNmeaDeviceBaudrate;
            // This overwrites applied_ itself, as a is a reference to it. The port returns to -1
            // and the group to an empty text, so usable settings count as changed next time. The
            // running flag becomes false, which matches the stop just requested and keeps the next
            // application from asking for it again.
            a = AppliedSettings{};
            a.qmuxGpsNmeaDeviceBaudrate = baudRate;
        }
    }
}

// Sends group and interface together, whichever of them changed, from the applied copies, which
// must therefore be up to date. Without a controller or receiver it does nothing. DecodingChain
// remembers both texts and joins again when a port change makes the source anew.
void DecoderHost::pushMulticast()
{
    app::ReceiverSources* sources = control_ ? control_->sources() : nullptr;
    if (sources == nullptr)
        return;
    // The id is asked for on each push and not kept, since a stop drops the source and a later one
    // may have another id.
    const int id = sources->firstSourceId();
    if (!sources->joinMulticast(id, applied_.qmuxDecoderSubscribeMulticastIP, applied_.multicastInterfaceAddress))
        config_->logger().log(QuillLogger::kError,
                              "Attempted to change multicast property of non-existing destination {}", id);
}

// Expects a port already checked with isUsablePort(). If decoding runs, DecodingChain restarts the
// receiver for the new port, so the call can take as long as a stop and a start.
void DecoderHost::pushPort(int32_t port)
{
    app::ReceiverSources* sources = control_ ? control_->sources() : nullptr;
    if (sources == nullptr)
        return;
    const int id = sources->firstSourceId();
    // A false result means that no source has this id. It is only logged, and as the port is
    // already remembered, the same value is not tried again until the copy is reset or the setting
    // changes.
    if (!sources->reopen(id, port))
        config_->logger().log(QuillLogger::kError,
                              "Attempted to change listening port of non-existing destination {}", id);
}
