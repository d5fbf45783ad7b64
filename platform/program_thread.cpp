#include "platform/program_thread.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/problem_report.h"

namespace platform {

namespace {

// The calling thread's alternate signal stack; switched off and freed when
// the thread ends, before its memory goes.
class AlternateSignalStack {
public:
    AlternateSignalStack()
    {
        // At least 64 KiB: the reporter formats the crash text on it.
        const size_t size = std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ));
        memory_ = std::make_unique<char[]>(size);
        stack_t stack{};
        stack.ss_sp = memory_.get();
        stack.ss_size = size;
        if (sigaltstack(&stack, nullptr) != 0)
            memory_.reset();
    }
    ~AlternateSignalStack()
    {
        if (!memory_)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    std::unique_ptr<char[]> memory_;
};

} // namespace

void prepareProgramThread(const char* name)
{
    thread_local AlternateSignalStack stack;
    setCrashThreadName(name);
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace platform
