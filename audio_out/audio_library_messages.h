#pragma once
// The sound libraries under PortAudio (ALSA, JACK) write their own errors
// and notes straight to standard error: without a card that is a few lines
// per open attempt, for as long as the program runs. While a route is
// installed their messages go into the program's log at debug level
// instead, prefixed with the library's name; with none installed they are
// dropped.
//
// Threads: the libraries may report from any thread; a message that comes
// while the route is being changed is dropped rather than waited for.
namespace QuillLogger {
class Logger;
}

namespace audio_out {

class AudioLibraryMessageRoute {
public:
    // `logger` must outlive the route. One route at a time: a newer one
    // takes over, and the older one's destruction leaves it in place.
    explicit AudioLibraryMessageRoute(QuillLogger::Logger& logger);
    ~AudioLibraryMessageRoute();
    AudioLibraryMessageRoute(const AudioLibraryMessageRoute&) = delete;
    AudioLibraryMessageRoute& operator=(const AudioLibraryMessageRoute&) = delete;

private:
    QuillLogger::Logger& logger_;
};

} // namespace audio_out
