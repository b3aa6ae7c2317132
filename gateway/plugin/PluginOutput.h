#pragma once

// The plug-in writes a diagnostic line to standard output, flushed, on every
// round and every control request. While the gateway polls, a port worker's
// lines may wait on that thread and leave in bulk (EventSink's hold: at
// most kHold, or kHoldBytes), in place of two write calls per poll. Lines of
// other threads, and every line while standard output is a terminal, still
// go out at once. A thread's held lines are whole lines of that thread, so
// lines of several ports never mix inside one.

#include <chrono>

namespace gateway {

class PluginOutput {
public:
    // Puts the holding buffer in front of std::cout, unless standard output
    // is a terminal. Nested installs are counted; the last Uninstall puts
    // the old buffer back (no thread may hold lines by then).
    static void Install();
    static void Uninstall();

    // From now on this thread's lines wait for FlushDue, Flush or the
    // thread's end. Without Install, nothing changes.
    static void HoldThisThread();
    // This thread's held lines, written if the oldest has waited the hold by
    // `at` (or they fill the hold's bytes).
    static void FlushDue(std::chrono::steady_clock::time_point at);
    static void Flush();
};

} // namespace gateway
