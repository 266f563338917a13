#pragma once

#include <sched.h>

// Pins the calling thread, and every thread and child started after it, to the first
// `count` CPUs it may run on (fewer where it may use fewer). Call it before the
// application object exists: Qt sizes its global pool from the CPUs it may use when the
// pool is first made. Returns the number of CPUs pinned to, or 0 on failure.
inline int pinToFirstCpus(int count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (count < 1 || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return taken > 0 && sched_setaffinity(0, sizeof chosen, &chosen) == 0 ? taken : 0;
}
