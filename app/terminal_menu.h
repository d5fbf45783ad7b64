#pragma once
// The tray menu and the "Web interface" dialog on a terminal: a thread reads
// command lines from standard input (only when it is a terminal) and posts
// them to the user-interface loop.
//
//   open                       the web interface's address (or the browser)
//   config [port [white list]] the dialog: asks for the port and the white
//                              list (Enter keeps the value shown), then OK or
//                              Cancel; with arguments, OK at once
//   log                        the log folder and the log viewer's address
//   about                      the about page
//   exit                       stops the program
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "app/ui_loop.h"
#include "app/web_interface_dialog.h"

namespace app {

class TerminalMenu {
public:
    using ShowDialog = std::function<DialogTexts()>;

    TerminalMenu(int inputFd, std::FILE* out, UiLoop& ui, ShowDialog show);
    ~TerminalMenu();
    TerminalMenu(const TerminalMenu&) = delete;
    TerminalMenu& operator=(const TerminalMenu&) = delete;

    void start();
    // Ends the reader within its poll slice and joins it.
    void stop();

    // One command line (the dialog's questions read further lines through
    // readLine). Public for tests.
    void handleLine(const std::string& line);

private:
    void run();
    // The next line from the input; false at its end or on stop.
    bool readLine(std::string& line);
    void printHelp();

    int fd_;
    std::FILE* out_;
    UiLoop& ui_;
    ShowDialog show_;
    std::atomic<bool> running_{false};
    std::string pending_;
    std::thread thread_;
};

} // namespace app
