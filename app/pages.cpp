/*
 * Builds the loopback address of a page and either passes it to xdg-open in a child process or
 * prints it. Printing is also the fallback when the child cannot be started.
 */
#include "app/pages.h"
#include "platform/program_thread.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace app {

std::string pageUrl(Page page, int port)
{
    switch (page) {
    case Page::main: return fmt::format("http://127.0.0.1:{}/", port);
    case Page::log: return fmt::format("http://127.0.0.1:{}/log/", port);
    case Page::about: return fmt::format("http://127.0.0.1:{}/files/AboutQuillmuxDecoder.html", port);
    }
    // Reached only by a value outside the enumerators.
    return {};
}

bool desktopPresent()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no desktop.
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool openPage(Page page, int port, const std::string& logFolder, std::FILE* out, bool desktop)
{
    const std::string url = pageUrl(page, port);
    if (desktop) {
        pid_t child = 0;
        // posix_spawnp takes an array of non-const char pointers, so the program name and the URL
        // are writable copies.
        char program[] = "xdg-open";
        std::string argument = url;
        char* argv[] = {program, argument.data(), nullptr};
        // Zero means only that the child was started; its exit status is not looked at.
        if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
            // Reap it in the background so no zombie stays behind.
            platform::startProgramThread("Child reaper", [child] { waitpid(child, nullptr, 0); }).detach();
            return true;
        }
    }
    if (page == Page::log)
        std::fprintf(out, "Log files: %s\nLog viewer: %s\n", logFolder.c_str(), url.c_str());
    else
        std::fprintf(out, "%s\n", url.c_str());
    std::fflush(out);
    return false;
}

} // namespace app
