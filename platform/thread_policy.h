#pragma once
// Thread priority and processor affinity for the program's own threads.
// Priorities use the four levels of the instance configuration (-2 lowest,
// 0 normal, 1 above normal, 2 highest). Lowering works for any user;
// raising needs privilege, so a refusal is reported and the thread simply
// runs at normal priority.
#include <cstdint>
#include <string>

namespace platform {

struct ThreadPolicyResult {
    bool priorityApplied = true;
    bool affinityApplied = true;
    int priorityError = 0; // errno of the failed call, 0 when applied
    int affinityError = 0;
};

// Applies to the calling thread. The mask is applied only when not zero.
ThreadPolicyResult applyThreadPolicy(int priority, uint64_t affinityMask);

// The nice value used for a priority level.
int niceValueForPriority(int priority);

// Human-readable description of a failure, for one log line.
std::string describeThreadPolicyFailure(const ThreadPolicyResult& result, int priority,
                                        uint64_t affinityMask);

} // namespace platform
