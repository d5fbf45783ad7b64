#pragma once
// The decoder's setting values as plain data. The parameter tree is where the
// user changes settings; the decoding side never reads parameters, only this
// record, which the copy walk fills from the parameters in tree order and the
// decoder host compares with what it applied last.
//
// One record per program, owned by the top parameters object. Field names
// follow the parameters' catalogue names. Other parts of the program have
// called a few of them differently; these are the names to use:
//   streamKeyAvailable               (not streamKeyLoaded)
//   qmuxDecoderSubscribeMulticastIP  (not ...MulticastIp)
//   qmuxDecoderSubscribeMulticastNIC (not ...MulticastNic)
// QUILLMUX_DECODER_SETTINGS_FIELDS(X) calls X(name, Bool|Int|Float|Text)
// for every field in declaration order, for code that must visit them all
// (comparing with the values applied last, tests).
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/aligned_new.h"

struct alignas(platform::kAllocationAlignment) DecoderSettings : platform::AlignedNew<DecoderSettings> {
    // Texts are zero-terminated; each capacity is one more than the longest
    // text its parameter keeps, so a copy of an accepted text always fits.
    // The two short-drop thresholds are fractions of the measurement window.
#include "params/generated/decoder_settings_fields.inc"
};

static_assert(std::is_standard_layout_v<DecoderSettings>);

// The web server's three settings; the top parameters object holds them and
// the web server reads them when it is created.
struct WebServerSettings {
    static constexpr std::size_t kWhitelistSize = 1025;

    bool webserverEnable = true;
    int32_t webserverPort = 8080;
    char webServerWhitelist[kWhitelistSize] = "/0";
};

static_assert(std::is_standard_layout_v<WebServerSettings>);
