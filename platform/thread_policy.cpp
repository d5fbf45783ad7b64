/*
 * Applies a nice value and an optional CPU mask to the calling thread and turns failures into one
 * line of text. The two settings are independent: a refused mask does not stop the priority
 * attempt, and each keeps its own error.
 */
#include "platform/thread_policy.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {

// Levels beyond the ends are clamped, so -7 gives 10 and 5 gives -10; a lower nice value means a
// larger share of CPU time.
int niceValueForPriority(int priority)
{
    if (priority <= -2)
        return 10;
    if (priority == -1)
        return 5;
    if (priority == 0)
        return 0;
    if (priority == 1)
        return -5;
    return -10;
}

ThreadPolicyResult applyThreadPolicy(int priority, uint64_t affinityMask)
{
    ThreadPolicyResult result;
    if (affinityMask != 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Bit n stands for CPU n, so mask 0x5 picks CPUs 0 and 2; CPUs from 64 up cannot be named.
        for (int cpu = 0; cpu < 64; ++cpu)
            if (affinityMask & (uint64_t{1} << cpu))
                CPU_SET(cpu, &set);
        const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        // The pthread call returns its error instead of setting errno.
        if (rc != 0) {
            result.affinityApplied = false;
            result.affinityError = rc;
        }
    }
    // On Linux the nice value is per thread when addressed by its thread id.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, tid, niceValueForPriority(priority)) != 0) {
        result.priorityApplied = false;
        result.priorityError = errno;
    }
    return result;
}

std::string describeThreadPolicyFailure(const ThreadPolicyResult& result, int priority,
                                        uint64_t affinityMask)
{
    std::string text;
    if (!result.priorityApplied)
        text += fmt::format("Could not set thread priority {} (nice {}): {}", priority,
                            niceValueForPriority(priority), std::strerror(result.priorityError));
    if (!result.affinityApplied) {
        if (!text.empty())
            text += "; ";
        text += fmt::format("Could not set thread affinity mask {:#x}: {}", affinityMask,
                            std::strerror(result.affinityError));
    }
    return text;
}

} // namespace platform
