// The receive threads' ring and its policy when full (tools/receive_ring.h).
#include "tools/receive_ring.h"

#include <chrono>

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ring_init(ReceiveRing& ring, size_t capacity) {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.slots.assign(capacity < 1 ? 1 : capacity, Received{});
    ring.head = 0;
    ring.count = 0;
    ring.lost = RingLoss{};
}

void ring_release(ReceiveRing& ring) {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.slots = std::vector<Received>{};
    ring.head = 0;
    ring.count = 0;
}

namespace {

// Makes room for a condition in a full ring by giving up its oldest frame; the entries before
// that frame (conditions) move one place on, so the order stays. False when it holds no frame.
// Requires ring.lock.
bool give_up_oldest_frame(ReceiveRing& ring) {
    const size_t size = ring.slots.size();
    size_t oldest = 0;
    while (oldest < ring.count && ring.slots[(ring.head + oldest) % size].kind != received_frame) ++oldest;
    if (oldest == ring.count) return false;
    for (size_t k = oldest; k > 0; --k)
        ring.slots[(ring.head + k) % size] = ring.slots[(ring.head + k - 1) % size];
    ring.head = (ring.head + 1) % size;
    --ring.count;
    ++ring.lost.frames;
    return true;
}

}  // namespace

void ring_put(ReceiveRing& ring, const Received& entry) {
    {
        std::lock_guard<std::mutex> hold(ring.lock);
        const size_t size = ring.slots.size();
        if (size == 0) return;  // released: the receive threads have been joined
        if (ring.count == size) {
            if (entry.kind == received_frame) {
                ++ring.lost.frames;
                return;
            }
            if (!give_up_oldest_frame(ring)) {
                ++ring.lost.conditions;
                return;
            }
        }
        Received& slot = ring.slots[(ring.head + ring.count) % size];
        slot = entry;
        slot.stamp_ns = steady_ns();
        ++ring.count;
    }
    ring.arrived.notify_one();
}

size_t ring_take(ReceiveRing& ring, Received* out, size_t capacity, int wait_ms, RingLoss* lost) {
    std::unique_lock<std::mutex> hold(ring.lock);
    if (ring.count == 0 && wait_ms > 0) ring.arrived.wait_for(hold, std::chrono::milliseconds(wait_ms));
    size_t taken = 0;
    while (taken < capacity && ring.count > 0) {
        out[taken++] = ring.slots[ring.head];
        ring.head = (ring.head + 1) % ring.slots.size();
        --ring.count;
    }
    *lost = ring.lost;
    return taken;
}
