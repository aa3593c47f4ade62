// The receive side of the tools that watch ports: one thread per port blocks in the driver and,
// the moment a call returns, stamps what it got and puts it in a deep ring, so a slow consumer
// (a screen being drawn, an output being read) costs no frames until the ring overflows, and
// every frame it had no room for is counted. Conditions the driver reports (bus off, adapter
// status bytes, failed calls) are entries too, in the same order as the frames, so the consumer
// decides where they are said. The same hand-off as dump's, for `top`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/text/frame_filter.h"
#include "tools/tool_common.h"

enum ReceivedKind : uint8_t {
    received_frame,      // frame holds it
    received_condition,  // result holds a receive result other than 0 and 1
    received_failed,     // a receive call failed (1) without our close; said once per run of them
    received_recovered,  // a call succeeded again; failures holds how many failed before
};

struct Received {
    int64_t stamp_ns;  // steady clock
    int32_t port;
    ReceivedKind kind;
    uint8_t result;
    int64_t failures;
    CanFrame frame;
};

struct PortReceiver {
    const HostApi* api;
    PortSpec specs[max_port + 1];  // filters, by port
    std::atomic<bool> closing;     // set before the ports are closed, so a 1 then means "closed by us"
    std::mutex lock;               // protects everything below
    std::condition_variable arrived;
    std::vector<Received> ring;
    size_t head;       // oldest entry
    size_t count;      // entries held
    int64_t overflow;  // frames the ring had no room for
    std::thread threads[max_port + 1];
    int thread_count;
};

int64_t receiver_steady_ns();
// Starts one receive thread per open slot; the ring holds `capacity` entries.
void receiver_start(PortReceiver& receiver, const HostApi& api, const PortSpec* specs, HostPort* slots, int count,
                    size_t capacity);
// Takes up to `capacity` entries, oldest first, waiting up to wait_ms for the first; stores the
// overflow total. Returns how many were taken.
size_t receiver_take(PortReceiver& receiver, Received* out, size_t capacity, int wait_ms, int64_t* overflow);
// Closes the ports (which ends their threads' receive calls) and joins the threads. Entries
// still in the ring stay for receiver_take.
void receiver_stop(PortReceiver& receiver, HostPort* slots, int count);
