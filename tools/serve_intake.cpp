// The receive threads of `canhub serve` and their ring (see serve_intake.h).
#include "tools/serve_intake.h"

#include <chrono>

#include "tools/serve_net.h"

namespace {

constexpr const char* command = "serve";

void receive_thread(Intake* intake, BoardDescriptor* handle, int port) {
    int64_t failures = 0;  // consecutive results of 1 not caused by our own close
    for (;;) {
        CanFrame frame{};
        const uint8_t result = intake->api->receive(handle, &frame);
        if (result == 1) {
            if (intake->closing.load()) return;
            // The port failed without being closed by us: said once per run of failures, with a
            // pause before each retry so a lasting fault never spins.
            if (failures++ == 0)
                report(command, "port%d: receive failed (port closed or adapter fault); retrying", port);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (failures > 0) {
            report(command, "port%d: receiving again after %lld failed calls", port,
                   static_cast<long long>(failures));
            failures = 0;
        }
        IntakeEntry entry{};
        int64_t seconds = 0;
        int32_t micros = 0;
        wall_clock(&seconds, &micros);
        entry.seconds = seconds;
        entry.microseconds = micros;
        entry.port = port;
        entry.condition = result;
        entry.frame = frame;
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(intake->lock);
            if (intake->count == intake->ring.size()) {
                ++intake->overflow;
            } else {
                intake->ring[(intake->head + intake->count) % intake->ring.size()] = entry;
                wake = intake->count++ == 0;
            }
        }
        // Only the entry that finds the ring empty wakes the poll: the ones after it are taken
        // with it.
        if (wake) net_wake();
    }
}

}  // namespace

void intake_start(Intake& intake, const HostApi& api, HostPort* slots, int count, size_t capacity) {
    intake.api = &api;
    intake.closing.store(false);
    intake.ring.assign(capacity, IntakeEntry{});
    intake.head = 0;
    intake.count = 0;
    intake.overflow = 0;
    intake.thread_count = count;
    for (int i = 0; i < count; ++i)
        intake.threads[i] = std::thread(receive_thread, &intake, slots[i].handle, slots[i].port);
}

void intake_take(Intake& intake, std::vector<IntakeEntry>& out, int64_t* overflow) {
    out.clear();
    std::lock_guard<std::mutex> hold(intake.lock);
    while (intake.count > 0) {
        out.push_back(intake.ring[intake.head]);
        intake.head = (intake.head + 1) % intake.ring.size();
        --intake.count;
    }
    *overflow = intake.overflow;
}

void intake_stop(Intake& intake, HostPort* slots, int count) {
    intake.closing.store(true);
    for (int i = 0; i < count; ++i) close_host_port(*intake.api, slots[i]);
    for (int i = 0; i < intake.thread_count; ++i) {
        if (intake.threads[i].joinable()) intake.threads[i].join();
    }
    intake.thread_count = 0;
}
