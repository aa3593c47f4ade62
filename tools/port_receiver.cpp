// The receive threads and their ring (tools/port_receiver.h).
#include "tools/port_receiver.h"

#include <chrono>

namespace {

// Adds one entry, or counts a frame the ring has no room for. A condition is never dropped for
// want of room: it takes the oldest frame's place, and that frame is counted as lost, so a bus
// off stays visible under any load.
void put(PortReceiver& r, const Received& entry) {
    {
        // The stamp is taken under the lock, so the ring's order is the stamps' order.
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.count == r.ring.size()) {
            if (entry.kind == received_frame) {
                ++r.overflow;
                return;
            }
            r.head = (r.head + 1) % r.ring.size();
            --r.count;
            ++r.overflow;
        }
        Received& slot = r.ring[(r.head + r.count) % r.ring.size()];
        slot = entry;
        slot.stamp_ns = receiver_steady_ns();
        ++r.count;
    }
    r.arrived.notify_one();
}

void receiver_thread(PortReceiver* r, BoardDescriptor* handle, int port) {
    const PortSpec& selection = r->specs[port];
    int64_t failures = 0;  // consecutive results of 1 not caused by our own close
    for (;;) {
        Received entry{};
        entry.port = port;
        const uint8_t result = r->api->receive(handle, &entry.frame);
        if (result == 1) {
            if (r->closing.load()) return;
            // The port failed without being closed by us: say so once per run of failures, and
            // pause before each retry so a persistent fault never spins.
            if (failures++ == 0) {
                entry.kind = received_failed;
                entry.result = 1;
                put(*r, entry);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (failures > 0) {
            Received again{};
            again.port = port;
            again.kind = received_recovered;
            again.failures = failures;
            put(*r, again);
            failures = 0;
        }
        if (result != 0) {
            entry.kind = received_condition;
            entry.result = result;
            entry.frame = CanFrame{};
            put(*r, entry);
            continue;
        }
        if (!filter_passes(selection, entry.frame)) continue;
        entry.kind = received_frame;
        put(*r, entry);
    }
}

}  // namespace

int64_t receiver_steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void receiver_start(PortReceiver& receiver, const HostApi& api, const PortSpec* specs, HostPort* slots, int count,
                    size_t capacity) {
    receiver.api = &api;
    for (int port = 0; port <= max_port; ++port) receiver.specs[port] = specs[port];
    receiver.closing.store(false);
    receiver.ring.assign(capacity < 16 ? 16 : capacity, Received{});
    receiver.head = 0;
    receiver.count = 0;
    receiver.overflow = 0;
    receiver.thread_count = count;
    for (int i = 0; i < count; ++i) receiver.threads[i] = std::thread(receiver_thread, &receiver, slots[i].handle, slots[i].port);
}

size_t receiver_take(PortReceiver& receiver, Received* out, size_t capacity, int wait_ms, int64_t* overflow) {
    std::unique_lock<std::mutex> hold(receiver.lock);
    if (receiver.count == 0 && wait_ms > 0) receiver.arrived.wait_for(hold, std::chrono::milliseconds(wait_ms));
    size_t taken = 0;
    while (taken < capacity && receiver.count > 0) {
        out[taken++] = receiver.ring[receiver.head];
        receiver.head = (receiver.head + 1) % receiver.ring.size();
        --receiver.count;
    }
    *overflow = receiver.overflow;
    return taken;
}

void receiver_stop(PortReceiver& receiver, HostPort* slots, int count) {
    receiver.closing.store(true);
    for (int i = 0; i < count; ++i) close_host_port(*receiver.api, slots[i]);
    for (int i = 0; i < receiver.thread_count; ++i) {
        if (receiver.threads[i].joinable()) receiver.threads[i].join();
    }
    receiver.thread_count = 0;
}
