// The receive threads of dump and top (tools/port_receiver.h).
#include "tools/port_receiver.h"

#include <chrono>

#include "tools/text/error_frames.h"

namespace {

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
                entry.frame = CanFrame{};
                ring_put(r->ring, entry);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (failures > 0) {
            Received again{};
            again.port = port;
            again.kind = received_recovered;
            again.failures = failures;
            ring_put(r->ring, again);
            failures = 0;
        }
        if (result != 0) {
            // A condition is shown unless the port's error mask leaves its classes out.
            if (!error_filter_passes(selection, error_frame_of_result(result).id & CAN_ERR_MASK)) continue;
            entry.kind = received_condition;
            entry.result = result;
            entry.frame = CanFrame{};
            ring_put(r->ring, entry);
            continue;
        }
        if (!filter_passes(selection, entry.frame)) continue;
        entry.kind = received_frame;
        ring_put(r->ring, entry);
    }
}

}  // namespace

int64_t receiver_steady_ns() {
    return steady_ns();
}

void receiver_start(PortReceiver& receiver, const HostApi& api, const PortSpec* specs, HostPort* slots,
                    int count, size_t capacity) {
    receiver.api = &api;
    for (int port = 0; port <= max_port; ++port) receiver.specs[port] = specs[port];
    receiver.closing.store(false);
    ring_init(receiver.ring, capacity < 16 ? 16 : capacity);
    receiver.thread_count = count;
    for (int i = 0; i < count; ++i)
        receiver.threads[i] = std::thread(receiver_thread, &receiver, slots[i].handle, slots[i].port);
}

size_t receiver_take(PortReceiver& receiver, Received* out, size_t capacity, int wait_ms, RingLoss* lost) {
    return ring_take(receiver.ring, out, capacity, wait_ms, lost);
}

void receiver_stop(PortReceiver& receiver, HostPort* slots, int count) {
    receiver.closing.store(true);
    for (int i = 0; i < count; ++i) close_host_port(*receiver.api, slots[i]);
    for (int i = 0; i < receiver.thread_count; ++i) {
        if (receiver.threads[i].joinable()) receiver.threads[i].join();
    }
    receiver.thread_count = 0;
}
