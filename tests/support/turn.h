// Waiting in the application's and the window's tests for what the main
// loop brings about, with limits that stretch with the machine's load: a
// busy machine is not taken for a hang, and a hang still ends the wait.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <stdlib.h>

namespace test_wait {

// How many times longer than on a quiet machine a step may take now: the
// tasks waiting for a core per core (the larger of those runnable at this
// moment and the one-minute load average), at least 1, times
// LUMETRA_TEST_SLOWNESS for machines slow for other reasons. The window
// tests' own waits (tests/view/a11y.py) count alike.
inline double slowness() {
    double load = 0;
    if (double avg[1]; getloadavg(avg, 1) == 1) load = avg[0];
    std::ifstream stat("/proc/stat");
    for (std::string word; stat >> word;)
        if (word == "procs_running") {
            double running = 0;
            if (stat >> running) load = std::max(load, running);
            break;
        }
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    double extra = 1;
    if (const char* e = std::getenv("LUMETRA_TEST_SLOWNESS")) extra = std::max(1.0, std::atof(e));
    return std::max(1.0, load / cores) * extra;
}

// Turns the default main context until done() holds; false once `limit` of
// a quiet machine has passed, each moment counted divided by the slowness
// of the machine at the time.
template <class F>
bool turn_until(F done, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    double spent_ms = 0;
    double slow = slowness();
    for (unsigned polls = 1; !done(); ++polls) {
        const auto now = Clock::now();
        spent_ms += std::chrono::duration<double, std::milli>(now - last).count() / slow;
        last = now;
        if (spent_ms > double(limit.count())) return false;
        if (polls % 256 == 0) slow = slowness();
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test_wait
