#include "app/decoder_host.h"

#include "logging/logger.h"
#include "net/stream_protector.h"
#include "status/instance_config.h"
#include "status/setup_logging.h"

DecoderHost::DecoderHost(std::shared_ptr<QuillmuxInstanceConfig> config, DecoderSettings& settings,
                         const std::string& logFolder)
    : config_(std::move(config)), settings_(settings)
{
    setupLogging(*config_, logFolder);
}

DecoderHost::~DecoderHost()
{
    config_->logger().stop();
}

void DecoderHost::applyNetworkSettings()
{
    const DecoderSettings& s = settings_;
    QuillmuxInstanceConfig& c = *config_;

    c.dsoVolume = s.dsoVolume;
    c.qmuxDecoderDelay = s.qmuxDecoderDelay;
    c.qmuxDecoderGpsPreciseDelay = s.qmuxDecoderGpsPreciseDelay;
    c.fmoutputtiltOn = s.fmoutputtiltOn;
    c.fmoutputtiltRc = s.fmoutputtiltRc;
    c.fmCalibrateHightiltOn = s.fmCalibrateHightiltOn;
    c.fmCalibrateHightiltRc = s.fmCalibrateHightiltRc;
    c.qmuxDecoderBackupFile.set(s.qmuxDecoderBackupFile);
    c.qmuxDecoderBackupTimeout = static_cast<int32_t>(s.qmuxDecoderBackupTimeout);
    c.qmuxDecoderBackupPlayerForced = s.qmuxDecoderBackupPlayerForced;
    c.qmuxDecoderBackupPlayerSilenceHyst = s.qmuxDecoderBackupPlayerSilenceHyst;
    c.qmuxDecoderBackupPlayerSilenceMeasureTime = s.qmuxDecoderBackupPlayerSilenceMeasureTime;
    c.qmuxDecoderBackupPlayerSilenceOnAbove = s.qmuxDecoderBackupPlayerSilenceOnAbove;
    c.qmuxDecoderBackupPlayerSilenceOffBelow = s.qmuxDecoderBackupPlayerSilenceOffBelow;
    c.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds =
        s.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds;
    c.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts = s.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts;
    c.backupPlayerActive = s.qmuxDecoderBackupPlayerOn && s.qmuxDecoderBackupTimeout > 0.0f
                           && s.qmuxDecoderBackupFile[0] != '\0';
    c.qmuxDecoderBackupReset = static_cast<int32_t>(s.qmuxDecoderBackupReset * 3600.0f + 0.5f);
    c.fmoutputtiltToneOn = s.fmoutputtiltToneOn;
    c.fmoutputtiltToneSquare = s.fmoutputtiltToneSquare;
    c.fmoutputtiltToneFreq = s.fmoutputtiltToneFreq;
    c.demOn = s.demOn;
    c.demDeeemphasisTime = s.demDeeemphasisTime;
    c.demDevice = s.demDevice;
    c.demVolume = s.demVolume;
    c.qmuxFileNotifyReceivingNoStreamEnabled = s.qmuxFileNotifyReceivingNoStreamEnabled;
    c.qmuxFileNotifyReceivingStreamOkEnabled = s.qmuxFileNotifyReceivingStreamOkEnabled;
    c.qmuxGpsStampingEnabled = s.qmuxGpsStampingEnabled;
    c.switches[kSwitchGpsStampingEnabled2] = s.qmuxGpsStampingEnabled;
    c.qmuxGpsNmeaDeviceSelection = s.qmuxGpsNmeaDeviceSelection;
    c.qmuxGpsNmeaDeviceBaudrate = s.qmuxGpsNmeaDeviceBaudrate;
    c.qmuxGpsNmeaDeviceName.set(s.qmuxGpsNmeaDeviceName);
    c.qmuxGpsMeasureReferenceDelay = s.qmuxGpsMeasureReferenceDelay ? 1 : -1;
    c.qmuxGpsMeasureReferenceDelay2 = s.qmuxGpsMeasureReferenceDelay ? 1 : -1;

    // Protection follows the switch alone: with the switch on and no key,
    // datagrams are dropped (fail closed) rather than let through.
    c.streamProtectionActive = s.qmuxPasswordProtectStream;
    settings_.streamKeyAvailable = !c.currentStreamKey.get().empty() || !c.nextStreamKey.get().empty();
}

void DecoderHost::setAuthenticationKey(const char* key)
{
    Networking::setNextStreamKey(*config_, key ? key : "");
    applyNetworkSettings();
}
