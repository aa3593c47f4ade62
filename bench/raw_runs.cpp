// The baselines of `canhub bench`: the same shapes of work as the driver runs, done with the
// platform layer's events alone, so each driver figure can be read against what the system
// itself costs on this machine.
#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/bench_common.h"
#include "platform/platform.h"

namespace {

// Bounds every wait of a baseline, so a lost signal ends the run instead of hanging it.
constexpr uint32_t stall_ms = 2000;
constexpr int warm_up_round_trips = 200;
constexpr int max_round_trips = 50000;
// A latency run ends after its round trips or after this long, whichever comes first.
constexpr int64_t latency_time_cap_ns = 4'000'000'000;

constinit int64_t g_forth[max_round_trips];
constinit int64_t g_back[max_round_trips];
constinit int64_t g_merged[2 * max_round_trips];

int64_t round_trips(const BenchLengths& lengths) {
    return lengths.latency_round_trips < max_round_trips ? lengths.latency_round_trips : max_round_trips;
}

}  // namespace

LatencyFigures run_raw_ping_pong(const BenchLengths& lengths, bool paused) {
    LatencyFigures out{};
    PlatEvent ping = plat_event_create();
    PlatEvent pong = plat_event_create();
    if (ping == plat_no_event || pong == plat_no_event) {
        std::fprintf(stderr, "canhub bench: cannot create events for the raw ping-pong\n");
        plat_event_destroy(ping);
        plat_event_destroy(pong);
        return out;
    }
    std::atomic<int64_t> ping_stamp{0};
    std::atomic<int64_t> pong_stamp{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    int64_t forth = 0;  // written by the echo thread only, read after it is joined

    std::thread echo([&] {
        for (;;) {
            const PlatWait woke = plat_event_wait(ping, stall_ms);
            if (stop.load()) return;
            if (woke != plat_wait_first) continue;
            const int64_t arrived = now_ns();
            if (measuring.load() && forth < max_round_trips) g_forth[forth++] = arrived - ping_stamp.load();
            pong_stamp.store(now_ns());
            plat_event_signal(pong);
        }
    });

    const int64_t wanted = paused ? lengths.bus_samples : round_trips(lengths);
    const int64_t started = now_ns();
    int64_t back = 0;
    bool ok = true;
    for (int64_t i = 0; i < warm_up_round_trips + wanted; ++i) {
        if (i == warm_up_round_trips) measuring.store(true);
        // Paused, the echo thread has long been asleep when the ping comes, and only that
        // direction is a sample.
        if (paused) plat_sleep_ms(1);
        ping_stamp.store(now_ns());
        plat_event_signal(ping);
        if (plat_event_wait(pong, stall_ms) != plat_wait_first) {
            std::fprintf(stderr, "canhub bench: the raw ping-pong stalled\n");
            ok = false;
            break;
        }
        const int64_t arrived = now_ns();
        if (i >= warm_up_round_trips && !paused) g_back[back++] = arrived - pong_stamp.load();
        if (now_ns() - started > latency_time_cap_ns) break;
    }
    stop.store(true);
    plat_event_signal(ping);
    echo.join();
    plat_event_destroy(ping);
    plat_event_destroy(pong);

    int64_t count = 0;
    for (int64_t i = 0; i < forth; ++i) g_merged[count++] = g_forth[i];
    for (int64_t i = 0; i < back; ++i) g_merged[count++] = g_back[i];
    latency_percentiles(g_merged, count, out);
    out.ok = ok && count > 0;
    return out;
}

FanOutFigures run_raw_fan_out(const BenchLengths& lengths) {
    FanOutFigures out{};
    PlatEvent events[fan_out_ports]{};
    PlatEvent ack = plat_event_create();
    bool created = ack != plat_no_event;
    for (PlatEvent& event : events) {
        event = plat_event_create();
        created = created && event != plat_no_event;
    }
    if (!created) {
        std::fprintf(stderr, "canhub bench: cannot create events for the raw fan-out\n");
        for (PlatEvent event : events) plat_event_destroy(event);
        plat_event_destroy(ack);
        return out;
    }

    // Each round, one thread signals all 15 events and waits until all 15 threads have woken:
    // the least a hand-over to 15 threads through events costs, one wake-up per frame each.
    std::atomic<int> remaining{0};
    std::atomic<bool> stop{false};
    std::thread waiters[fan_out_ports];
    for (int k = 0; k < fan_out_ports; ++k) {
        waiters[k] = std::thread([&, k] {
            for (;;) {
                const PlatWait woke = plat_event_wait(events[k], stall_ms);
                if (stop.load()) return;
                if (woke != plat_wait_first) continue;
                if (remaining.fetch_sub(1) == 1) plat_event_signal(ack);
            }
        });
    }

    bool ok = true;
    int64_t rounds = 0;
    const int64_t started = now_ns();
    while (now_ns() - started < lengths.fan_out_ns) {
        remaining.store(fan_out_ports);
        for (PlatEvent event : events) plat_event_signal(event);
        if (plat_event_wait(ack, stall_ms) != plat_wait_first) {
            std::fprintf(stderr, "canhub bench: the raw fan-out stalled\n");
            ok = false;
            break;
        }
        ++rounds;
    }
    const int64_t elapsed = now_ns() - started;
    stop.store(true);
    for (PlatEvent event : events) plat_event_signal(event);
    for (std::thread& waiter : waiters) waiter.join();
    for (PlatEvent event : events) plat_event_destroy(event);
    plat_event_destroy(ack);

    out.ok = ok && rounds > 0;
    out.frames_sent = rounds;
    out.frames_delivered = rounds * fan_out_ports;
    out.seconds = static_cast<double>(elapsed) / 1e9;
    out.frames_per_s = out.seconds > 0 ? static_cast<double>(rounds) / out.seconds : 0.0;
    // 15 signals to the waiters and one back, per round.
    out.wake_signals = rounds * (fan_out_ports + 1);
    return out;
}

IdleFigures run_raw_idle(const BenchLengths& lengths) {
    IdleFigures out{};
    PlatEvent events[idle_ports]{};
    bool created = true;
    for (PlatEvent& event : events) {
        event = plat_event_create();
        created = created && event != plat_no_event;
    }
    if (!created) {
        std::fprintf(stderr, "canhub bench: cannot create events for the raw idle run\n");
        for (PlatEvent event : events) plat_event_destroy(event);
        return out;
    }

    // Each thread keeps the driver's idle cadence, a 15 ms wait and a 1 ms wait, and does
    // nothing else: the least that waking up at that rate costs.
    std::atomic<int64_t> wakes{0};
    std::atomic<bool> stop{false};
    std::thread idlers[idle_ports];
    for (int k = 0; k < idle_ports; ++k) {
        idlers[k] = std::thread([&, k] {
            while (!stop.load()) {
                plat_event_wait(events[k], 15);
                if (stop.load()) return;
                wakes.fetch_add(1);
                plat_event_wait(events[k], 1);
                wakes.fetch_add(1);
            }
        });
    }

    plat_sleep_ms(100);
    const int64_t wakes_before = wakes.load();
    const double cpu_before = process_cpu_seconds();
    const int64_t started = now_ns();
    plat_sleep_ms(static_cast<uint32_t>(lengths.idle_ns / 1'000'000));
    const int64_t wakes_after = wakes.load();
    const double cpu_after = process_cpu_seconds();
    const double seconds = static_cast<double>(now_ns() - started) / 1e9;

    stop.store(true);
    for (PlatEvent event : events) plat_event_signal(event);
    for (std::thread& idler : idlers) idler.join();
    for (PlatEvent event : events) plat_event_destroy(event);

    out.ok = seconds > 0;
    out.wakes_per_s = static_cast<double>(wakes_after - wakes_before) / seconds;
    out.cpu_s_per_s = cpu_before >= 0 && cpu_after >= 0 ? (cpu_after - cpu_before) / seconds : -1.0;
    return out;
}
