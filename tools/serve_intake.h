// What `canhub serve` takes from the driver: one thread per served port blocks in the driver's
// receive call and, the moment it returns, stamps the frame with the wall clock, puts it in one
// deep ring and wakes the server's poll. So a slow network costs the bus nothing: the ring is
// emptied by the polling thread, which alone decides which client gets what, and a frame the
// ring had no room for is counted. Conditions the driver reports (bus off, bus errors, status
// bytes) are entries too, in their place among the frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/tool_common.h"

struct IntakeEntry {
    int64_t seconds;  // wall clock when the driver handed it over
    int32_t microseconds;
    int32_t port;
    uint8_t condition;  // 0 for a frame, else the receive result that reported a condition
    CanFrame frame;
};

struct Intake {
    const HostApi* api;
    std::atomic<bool> closing;  // set before the ports are closed, so a 1 then means "closed by us"
    std::mutex lock;            // protects ring, head, count and overflow
    std::vector<IntakeEntry> ring;
    size_t head;
    size_t count;
    int64_t overflow;  // entries the ring had no room for
    std::thread threads[max_port + 1];
    int thread_count;
};

// Starts one receive thread per open slot; the ring holds `capacity` entries.
void intake_start(Intake& intake, const HostApi& api, HostPort* slots, int count, size_t capacity);
// Moves every entry held into `out` (cleared first), oldest first; stores the overflow total.
void intake_take(Intake& intake, std::vector<IntakeEntry>& out, int64_t* overflow);
// Closes the ports (which ends the threads' receive calls) and joins the threads.
void intake_stop(Intake& intake, HostPort* slots, int count);
