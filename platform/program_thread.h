#pragma once
// Every thread the program starts begins here. A fatal signal is reported by
// a handler that needs a stack of its own (a stack overflow leaves none) and
// a thread name for the crash text; both are per thread, so a thread started
// any other way would die without a word on standard error or in the log.
#include <thread>
#include <utility>

namespace platform {

// Gives the calling thread an alternate signal stack (freed when the thread
// ends), its name in crash texts and, cut to the system's 15 characters, its
// name in the process list. `name` must be a static text.
void prepareProgramThread(const char* name);

// A std::thread that runs `body` after prepareProgramThread(name).
template <class Body>
std::thread startProgramThread(const char* name, Body&& body)
{
    return std::thread([name, body = std::forward<Body>(body)]() mutable {
        prepareProgramThread(name);
        body();
    });
}

} // namespace platform
