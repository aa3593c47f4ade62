// The receive side of the tools that watch ports, dump and top: one thread per port blocks in
// the driver and, the moment a call returns, puts what it got into a deep ring
// (tools/receive_ring.h), so a slow consumer (an output being read, a screen being drawn) costs
// no frames until the ring overflows, and everything it had no room for is counted. Conditions
// the driver reports (bus off, adapter status bytes, failed calls) are entries too, in the same
// order as the frames, so the consumer says them in their place.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "tools/receive_ring.h"
#include "tools/text/frame_filter.h"
#include "tools/tool_common.h"

struct PortReceiver {
    const HostApi* api;
    PortSpec specs[max_port + 1];  // filters, by port; a condition passes the port's error mask
    std::atomic<bool> closing;     // set before the ports are closed, so a 1 then means "closed by us"
    ReceiveRing ring;
    std::thread threads[max_port + 1];
    int thread_count;
};

int64_t receiver_steady_ns();
// Starts one receive thread per open slot; the ring holds `capacity` entries.
void receiver_start(PortReceiver& receiver, const HostApi& api, const PortSpec* specs, HostPort* slots,
                    int count, size_t capacity);
// Takes up to `capacity` entries, oldest first, waiting up to wait_ms for the first; stores the
// losses so far. Returns how many were taken.
size_t receiver_take(PortReceiver& receiver, Received* out, size_t capacity, int wait_ms, RingLoss* lost);
// Closes the ports (which ends their threads' receive calls) and joins the threads. Entries
// still in the ring stay for receiver_take.
void receiver_stop(PortReceiver& receiver, HostPort* slots, int count);
