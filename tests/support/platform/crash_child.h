#pragma once
// A crash in a child process: runs a function in a forked child with its
// standard error on a pipe, and a stack-overflowing recursion to crash a
// thread with.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testing_support {

inline volatile int overflowLimit = 1 << 30;

[[gnu::noinline]] inline int overflowStack(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < overflowLimit)
        return overflowStack(depth + 1) + frame[0];
    return frame[0];
}

// Runs `child` in a forked process with its standard error on a pipe;
// returns what it wrote and its wait status (killed after 20 s).
inline std::string runChild(void (*child)(), int& status)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        dup2(pipeEnds[1], STDERR_FILENO);
        child();
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{pipeEnds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<size_t>(got));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(pipeEnds[0]);
    waitpid(pid, &status, 0);
    return out;
}


} // namespace testing_support
