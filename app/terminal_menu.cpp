/*
 * Reads command lines on a thread of its own and turns them into commands for the user-interface
 * loop, which carries them out on another thread. Input passes through one buffer, pending_, which
 * readLine cuts into lines for both the command loop and the questions of the config dialog. The
 * reader polls in short slices so that stop() can end it while nobody types.
 */
#include "app/terminal_menu.h"
#include "platform/program_thread.h"

#include <poll.h>
#include <unistd.h>

#include <sstream>

namespace app {

namespace {

// Removes blanks, tabs and carriage returns at both ends and keeps those inside: "  a b\r" becomes
// "a b".
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

TerminalMenu::TerminalMenu(int inputFd, std::FILE* out, UiLoop& ui, ShowDialog show)
    : fd_(inputFd), out_(out), ui_(ui), show_(std::move(show))
{
}

TerminalMenu::~TerminalMenu() { stop(); }

void TerminalMenu::start()
{
    // Set before the thread starts; otherwise its first readLine could find false and end the menu
    // at once.
    running_.store(true);
    thread_ = platform::startProgramThread("Terminal menu", [this] { run(); });
}

void TerminalMenu::stop()
{
    // The flag must be cleared before the join, since the reader ends only on seeing it or at the
    // end of input.
    running_.store(false);
    if (thread_.joinable())
        thread_.join();
}

void TerminalMenu::run()
{
    printHelp();
    std::string line;
    while (readLine(line))
        handleLine(line);
}

bool TerminalMenu::readLine(std::string& line)
{
    for (;;) {
        // One read can bring several lines, so the buffer is used up before the input is asked
        // again.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (!running_.load())
            return false;
        pollfd watch{fd_, POLLIN, 0};
        // The 200 ms limit bounds how long a stop request goes unnoticed.
        const int ready = ::poll(&watch, 1, 200);
        // A timeout and a failed poll, such as one interrupted by a signal, both lead back to the
        // flag test.
        if (ready <= 0)
            continue;
        char buffer[512];
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0)
            return false; // end of input: the program goes on without the menu
        // Appending keeps a line that arrives in pieces: "op" followed by "en" and a newline gives
        // "open".
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

void TerminalMenu::printHelp()
{
    std::fprintf(out_, "Commands: open, config [port [white list]], log, about, exit\n");
    std::fflush(out_);
}

void TerminalMenu::handleLine(const std::string& input)
{
    std::istringstream words(trimmed(input));
    std::string command;
    words >> command;
    if (command.empty())
        return;
    if (command == "open") {
        ui_.post(UiCommand{UiCommandKind::openWeb, {}, {}});
    } else if (command == "log") {
        ui_.post(UiCommand{UiCommandKind::viewLog, {}, {}});
    } else if (command == "about") {
        ui_.post(UiCommand{UiCommandKind::about, {}, {}});
    } else if (command == "exit") {
        ui_.post(UiCommand{UiCommandKind::exit, {}, {}});
    } else if (command == "config") {
        // The dialog shows the values now in force.
        DialogTexts texts = show_ ? show_() : DialogTexts{};
        std::string port, whitelist;
        // "config 8080 a b" posts port "8080" and white list "a b"; "config 8080" alone keeps the
        // white list now in force. The port stays text here and is not checked.
        if (words >> port) {
            std::getline(words, whitelist);
            whitelist = trimmed(whitelist);
            ui_.post(UiCommand{UiCommandKind::configureOk, port, whitelist.empty() ? texts.whitelist : whitelist});
            return;
        }
        std::string answer;
        std::fprintf(out_, "Port [%s]: ", texts.port.c_str());
        std::fflush(out_);
        // End of input or a stop during a question drops the dialog without posting anything.
        if (!readLine(answer))
            return;
        if (!trimmed(answer).empty())
            texts.port = trimmed(answer);
        std::fprintf(out_, "White list [%s]: ", texts.whitelist.c_str());
        std::fflush(out_);
        if (!readLine(answer))
            return;
        if (!trimmed(answer).empty())
            texts.whitelist = trimmed(answer);
        std::fprintf(out_, "OK or Cancel [ok]: ");
        std::fflush(out_);
        if (!readLine(answer))
            return;
        const std::string choice = trimmed(answer);
        // The match is exact, so any other answer, even "Ok", cancels.
        if (choice.empty() || choice == "ok" || choice == "OK" || choice == "o") {
            ui_.post(UiCommand{UiCommandKind::configureOk, texts.port, texts.whitelist});
        } else {
            std::fprintf(out_, "Cancelled; nothing changed.\n");
            std::fflush(out_);
        }
    } else {
        std::fprintf(out_, "Unknown command \"%s\". ", command.c_str());
        printHelp();
    }
}

} // namespace app
