/*
 * Formats what ALSA and JACK report through their C callbacks and hands it to one process-wide
 * logger pointer. The callbacks carry no user argument, so that pointer lives at file scope, under
 * a mutex that the route's constructor, its destructor and toLog() share. The constructor sets the
 * pointer before it installs the handlers, so the first message already finds a logger.
 */
#include "audio_out/audio_library_messages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "logging/logger.h"

namespace audio_out {
namespace {

std::mutex gRouteMutex;
QuillLogger::Logger* gLogger = nullptr; // under gRouteMutex

void toLog(const char* library, std::string_view text)
{
    // The lock is held through the log call, so the destructor waits for a message in progress and
    // the logger cannot go away under it. Of two messages at the same moment one may be dropped.
    std::unique_lock lock(gRouteMutex, std::try_to_lock);
    if (!lock.owns_lock() || gLogger == nullptr)
        return;
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    gLogger->log(QuillLogger::kDebug, "{}: {}", library, text);
}

void alsaMessage(const char* file, int line, const char* function, int error, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return;
    char full[640];
    const int total = std::snprintf(full, sizeof full, "%s (%s:%d %s, error %d)", text, file ? file : "", line,
                                    function ? function : "", error);
    // snprintf returns the untruncated length: 700 characters wanted in 640 bytes give a view of
    // 639.
    if (total > 0)
        toLog("ALSA", std::string_view(full, std::min<size_t>(static_cast<size_t>(total), sizeof full - 1)));
}

void jackError(const char* text) { toLog("JACK", text ? text : ""); }
void jackInfo(const char* text) { toLog("JACK", text ? text : ""); }

} // namespace

AudioLibraryMessageRoute::AudioLibraryMessageRoute(QuillLogger::Logger& logger) : logger_(logger)
{
    {
        std::lock_guard lock(gRouteMutex);
        gLogger = &logger_;
    }
    snd_lib_error_set_handler(&alsaMessage);
    jack_set_error_function(&jackError);
    jack_set_info_function(&jackInfo);
}

AudioLibraryMessageRoute::~AudioLibraryMessageRoute()
{
    // The handlers stay installed (restoring them would bring the writes to
    // standard error back); without a logger they drop what comes.
    std::lock_guard lock(gRouteMutex);
    if (gLogger == &logger_)
        gLogger = nullptr;
}

} // namespace audio_out
