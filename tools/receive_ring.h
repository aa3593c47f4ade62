// The hand-off between the receive threads of the tools that watch ports (dump, top) and the
// one thread that writes or draws: a deep ring of stamped entries, frames and the conditions
// the driver reports in the order they came. Its policy when full: a frame that finds no room
// is lost and counted; a condition takes the place of the oldest frame, which is counted as
// lost, so a bus off stays in the output under any load; and a condition that finds nothing
// but conditions in the ring is counted as a lost condition, which the consumer reports. The
// ring never drops anything without counting it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bus/records.h"

enum ReceivedKind : uint8_t {
    received_frame,      // frame holds it
    received_condition,  // result holds a receive result other than 0 and 1
    received_failed,     // a receive call failed (1) without our close; said once per run of them
    received_recovered,  // a call succeeded again; failures holds how many failed before
};

struct Received {
    int64_t stamp_ns;  // steady clock, taken as the entry went in
    int32_t port;
    ReceivedKind kind;
    uint8_t result;
    int64_t failures;
    CanFrame frame;
};

// What the ring has lost since it was set up.
struct RingLoss {
    int64_t frames;      // frames that found no room, or gave their place to a condition
    int64_t conditions;  // conditions that found the ring full of conditions
};

struct ReceiveRing {
    std::mutex lock;  // protects everything below
    std::condition_variable arrived;
    std::vector<Received> slots;
    size_t head;   // oldest entry
    size_t count;  // entries held
    RingLoss lost;
};

int64_t steady_ns();
// Empties the ring and gives it room for `capacity` entries (at least 1).
void ring_init(ReceiveRing& ring, size_t capacity);
// Frees the ring's storage; ring_init sets it up again.
void ring_release(ReceiveRing& ring);
// Adds an entry, stamped under the lock so that the ring's order is the stamps' order, or counts
// what could not be kept, as the policy above says. Any thread.
void ring_put(ReceiveRing& ring, const Received& entry);
// Takes up to `capacity` entries, oldest first, waiting up to wait_ms for the first; stores the
// losses so far. Returns how many were taken.
size_t ring_take(ReceiveRing& ring, Received* out, size_t capacity, int wait_ms, RingLoss* lost);
