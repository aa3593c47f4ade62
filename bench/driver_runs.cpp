// The runs of `canhub bench` that go through the driver: loopback latency between two ports,
// fan-out from one port to fifteen, bus-to-port latency from the virtual adapter, and the idle
// cost of sixteen open ports. The driver is reached only through its five exports and the
// virtual adapter only through its control API, both loaded by name.
//
// Every blocking step is bounded: a receive call is only ever left blocked until its port is
// closed, and every run closes all its ports and joins all its threads before it returns. The
// flow control of the fan-out uses the standard library's condition variable rather than the
// platform layer, so that natively plat_event_signal_count counts the driver's signals alone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/bench_common.h"
#include "platform/platform.h"

namespace {

constexpr int warm_up_round_trips = 200;
constexpr int max_round_trips = 50000;
constexpr int64_t latency_time_cap_ns = 4'000'000'000;
// How long a run may make no progress before the bench gives it up.
constexpr int stall_ms = 2000;
// Identifiers that tell a receiver whether a frame is a warm-up or a measured one.
constexpr uint16_t id_warm_up = 0x100;
constexpr uint16_t id_measured = 0x101;
// The sender of the saturated fan-out stays at most this many frames ahead of the slowest
// port, below the 99 a port's queue holds, so that no frame is dropped for want of room; when
// it is that far ahead it waits until the slowest port is within half of it.
constexpr int64_t fan_out_window = 64;
// The paced sender sends at most this many frames in one batch (3 ms of a 1 Mbit/s bus), so that
// a sleep which overran does not turn into a burst longer than a port's queue.
constexpr int64_t paced_batch_limit = 64;

constinit int64_t g_forth[max_round_trips];
constinit int64_t g_back[max_round_trips];
constinit int64_t g_merged[2 * max_round_trips];

// A host's descriptor and the port text it points at.
struct Port {
    BoardDescriptor descriptor;
    char text[12];  // room for any int, so the compiler sees no truncation
};

bool open_ports(const HostApi& api, Port* ports, int count) {
    for (int i = 0; i < count; ++i) {
        std::snprintf(ports[i].text, sizeof ports[i].text, "%d", i);
        ports[i].descriptor = BoardDescriptor{ports[i].text, bench_baud};
        if (api.open(&ports[i].descriptor) != &ports[i].descriptor) {
            std::fprintf(stderr, "canhub bench: cannot open port %d on the virtual adapter\n", i);
            for (int k = 0; k < i; ++k) api.close(&ports[k].descriptor);
            return false;
        }
    }
    return true;
}

void close_ports(const HostApi& api, Port* ports, int count) {
    for (int i = 0; i < count; ++i) api.close(&ports[i].descriptor);
}

// One-shot completion that a supervising thread can wait for with a deadline.
struct Completion {
    std::mutex lock;
    std::condition_variable changed;
    bool done;
};

void complete(Completion& c) {
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.done = true;
    }
    c.changed.notify_all();
}

bool wait_complete(Completion& c, int64_t timeout_ns) {
    std::unique_lock<std::mutex> guard(c.lock);
    return c.changed.wait_for(guard, std::chrono::nanoseconds(timeout_ns), [&] { return c.done; });
}

// A receive call that only returns a frame or the end of the port; status results (none are
// expected on the virtual adapter) are counted and skipped.
bool receive_frame(const HostApi& api, Port& port, CanFrame& frame, std::atomic<int64_t>& odd) {
    for (;;) {
        const uint8_t result = api.receive(&port.descriptor, &frame);
        if (result == 0) return true;
        if (result == 1) return false;
        odd.fetch_add(1);
    }
}

int64_t merge_samples(int64_t forth, int64_t back) {
    int64_t count = 0;
    for (int64_t i = 0; i < forth; ++i) g_merged[count++] = g_forth[i];
    for (int64_t i = 0; i < back; ++i) g_merged[count++] = g_back[i];
    return count;
}

int64_t round_trips(const BenchLengths& lengths) {
    return lengths.latency_round_trips < max_round_trips ? lengths.latency_round_trips : max_round_trips;
}

}  // namespace

LatencyFigures run_loopback_latency(const HostApi& api, const BenchLengths& lengths) {
    LatencyFigures out{};
    Port ports[2]{};
    if (!open_ports(api, ports, 2)) return out;
    std::atomic<int64_t> odd{0};
    int64_t forth = 0;  // written by the echo thread only, read after it is joined
    int64_t back = 0;   // written by the ping thread only, read after it is joined
    bool finished = false;
    Completion completion{};

    // Port 1 returns every frame to port 0 at once, stamped anew; each direction is one sample.
    std::thread echo([&] {
        CanFrame frame{};
        while (receive_frame(api, ports[1], frame, odd)) {
            const int64_t arrived = now_ns();
            if (frame.identifier == id_measured && forth < max_round_trips) {
                g_forth[forth++] = arrived - get_stamp(frame.data);
            }
            put_stamp(frame.data, now_ns());
            api.send(&ports[1].descriptor, &frame);
        }
    });
    std::thread ping([&] {
        const int64_t wanted = round_trips(lengths);
        const int64_t started = now_ns();
        for (int64_t i = 0; i < warm_up_round_trips + wanted; ++i) {
            const bool measured = i >= warm_up_round_trips;
            const uint16_t id = measured ? id_measured : id_warm_up;
            CanFrame frame{id, 0, 8, {}};
            put_stamp(frame.data, now_ns());
            api.send(&ports[0].descriptor, &frame);
            CanFrame echoed{};
            if (!receive_frame(api, ports[0], echoed, odd)) return;
            const int64_t arrived = now_ns();
            if (measured) g_back[back++] = arrived - get_stamp(echoed.data);
            if (arrived - started > latency_time_cap_ns) break;
        }
        finished = true;
        complete(completion);
    });

    const bool in_time = wait_complete(completion, latency_time_cap_ns + 10'000'000'000);
    if (!in_time) std::fprintf(stderr, "canhub bench: the loopback ping-pong stalled\n");
    close_ports(api, ports, 2);
    ping.join();
    echo.join();

    const int64_t count = merge_samples(forth, back);
    latency_percentiles(g_merged, count, out);
    out.ok = in_time && finished && count > 0;
    return out;
}

namespace {

// The receiving side of the fan-out: what each of the 15 ports has seen.
struct FanOutPort {
    std::atomic<int64_t> next_seq;   // one past the highest sequence number seen
    std::atomic<int64_t> delivered;  // frames received
    std::atomic<int64_t> gaps;       // sequence numbers skipped over, that is frames dropped
    std::atomic<int64_t> disorder;   // frames older than one already seen
};

// Lets the sender sleep until every port has seen the frames up to a target.
struct FanOutFlow {
    std::mutex lock;
    std::condition_variable caught_up;
    std::atomic<bool> waiting;
    std::atomic<int64_t> target;
};

constinit FanOutPort g_fan_ports[fan_out_ports];

int64_t slowest_next_seq() {
    int64_t slowest = INT64_MAX;
    for (const FanOutPort& p : g_fan_ports) {
        const int64_t next = p.next_seq.load();
        if (next < slowest) slowest = next;
    }
    return slowest;
}

// Waits until every port has seen all frames below target; false when no port moves on for
// stall_ms.
bool wait_until_seen(FanOutFlow& flow, int64_t target) {
    std::unique_lock<std::mutex> guard(flow.lock);
    flow.target.store(target);
    flow.waiting.store(true);
    bool ok = true;
    int64_t seen = slowest_next_seq();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
    while (seen < target) {
        const int64_t before = seen;
        flow.caught_up.wait_until(guard, give_up);
        seen = slowest_next_seq();
        if (seen != before) {
            give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
        } else if (std::chrono::steady_clock::now() >= give_up) {
            ok = false;
            break;
        }
    }
    flow.waiting.store(false);
    return ok;
}

void reset_fan_out_ports() {
    for (FanOutPort& p : g_fan_ports) {
        p.next_seq.store(0);
        p.delivered.store(0);
        p.gaps.store(0);
        p.disorder.store(0);
    }
}

int64_t fan_out_disorder() {
    int64_t disorder = 0;
    for (const FanOutPort& p : g_fan_ports) disorder += p.disorder.load();
    return disorder;
}

// A receiving port of a fan-out run: takes numbered frames until its port closes, counting the
// gaps (frames dropped) and the frames older than one it already had, and wakes the sender once
// the port has caught up with what it waits for.
void receive_numbered(const HostApi& api, Port& port, FanOutPort& mine, FanOutFlow& flow,
                      std::atomic<int64_t>& odd) {
    CanFrame frame{};
    int64_t next = 0;
    while (receive_frame(api, port, frame, odd)) {
        const int64_t seq = get_stamp(frame.data);
        if (seq > next) mine.gaps.fetch_add(seq - next);
        if (seq < next) {
            mine.disorder.fetch_add(1);
        } else {
            next = seq + 1;
        }
        mine.delivered.fetch_add(1);
        mine.next_seq.store(next);
        if (flow.waiting.load() && next >= flow.target.load()) {
            // Taking the lock orders this store before the sender's next look, so the
            // notification cannot fall between its check and its wait.
            { std::lock_guard<std::mutex> guard(flow.lock); }
            flow.caught_up.notify_one();
        }
    }
}

// Keeps a sender at most fan_out_window frames ahead of the slowest port, below what a port's
// queue holds; false when the ports stalled. slowest is the sender's last look at them.
bool keep_within_window(FanOutFlow& flow, int64_t seq, int64_t& slowest) {
    if (seq - slowest < fan_out_window) return true;
    slowest = slowest_next_seq();
    if (seq - slowest < fan_out_window) return true;
    if (!wait_until_seen(flow, seq - fan_out_window / 2)) return false;
    slowest = slowest_next_seq();
    return true;
}

struct FanOutSnapshot {
    int64_t delivered;
    int64_t gaps;
    int64_t signals;
    int64_t at_ns;
};

FanOutSnapshot fan_out_snapshot() {
    FanOutSnapshot s{};
    for (const FanOutPort& p : g_fan_ports) {
        s.delivered += p.delivered.load();
        s.gaps += p.gaps.load();
    }
    s.signals = driver_signals_counted() ? plat_event_signal_count() : -1;
    s.at_ns = now_ns();
    return s;
}

void fill_fan_out(FanOutFigures& out, const FanOutSnapshot& before, const FanOutSnapshot& after, int64_t sent,
                  int64_t sending_ns) {
    out.frames_sent = sent;
    out.frames_delivered = after.delivered - before.delivered;
    // A frame dropped from a full queue is the oldest one there, so a newer one follows it and
    // the drop shows up as a gap in the sequence; the count of frames missing says the same
    // unless frames came twice.
    const int64_t gaps = after.gaps - before.gaps;
    const int64_t missing = sent * fan_out_ports - out.frames_delivered;
    out.drops = gaps > missing ? gaps : missing;
    out.seconds = static_cast<double>(sending_ns) / 1e9;
    out.frames_per_s = out.seconds > 0 ? static_cast<double>(sent) / out.seconds : 0.0;
    out.wake_signals = before.signals >= 0 && after.signals >= 0 ? after.signals - before.signals : -1;
}

}  // namespace

namespace {

// One paced run on open ports whose receivers are running: frames are sent on a schedule of
// rate frames per second for paced_ns, and nothing waits for the receivers. Each time it is
// due, the sender sends what the schedule asks for, in batches of at most paced_batch_limit,
// and sleeps 1 ms once it is on schedule again; a sender that cannot keep up sends batch after
// batch without sleeping, and its rate shows how far it fell short.
template <typename SendNext>
void run_paced(const BenchLengths& lengths, double rate, FanOutFlow& flow, bool& ok, int64_t& seq,
               SendNext send_next, FanOutFigures& out) {
    const FanOutSnapshot before = fan_out_snapshot();
    const int64_t first = seq;
    const auto total = static_cast<int64_t>(rate * static_cast<double>(lengths.paced_ns) / 1e9);
    int64_t sent = 0;
    int64_t last_send_ns = before.at_ns;
    // A sender that cannot keep the schedule stops when the run's time is half over again,
    // so that the run still ends in time.
    const int64_t give_up_ns = before.at_ns + lengths.paced_ns + lengths.paced_ns / 2;
    while (ok && sent < total && now_ns() < give_up_ns) {
        const double elapsed_s = static_cast<double>(now_ns() - before.at_ns) / 1e9;
        int64_t due = static_cast<int64_t>(elapsed_s * rate);
        if (due > total) due = total;
        // A sleep that ran long is made up in batches, as a bus would have spread them out
        // rather than sent them in one burst.
        const bool behind = due - sent > paced_batch_limit;
        if (behind) due = sent + paced_batch_limit;
        while (ok && sent < due) {
            send_next();
            ++sent;
        }
        last_send_ns = now_ns();
        if (sent < total && !behind) plat_sleep_ms(1);
    }
    if (ok && !wait_until_seen(flow, seq)) {
        std::fprintf(stderr, "canhub bench: the paced fan-out receivers did not drain\n");
        ok = false;
    }
    const FanOutSnapshot after = fan_out_snapshot();
    fill_fan_out(out, before, after, seq - first, last_send_ns - before.at_ns);
    out.ok = ok;
}

}  // namespace

bool run_fan_out(const HostApi& api, const BenchLengths& lengths, FanOutFigures& saturated,
                 const double* paced_rates, FanOutFigures* paced, int paced_count) {
    saturated = FanOutFigures{};
    for (int i = 0; i < paced_count; ++i) paced[i] = FanOutFigures{};
    reset_fan_out_ports();
    // Port 0 sends; ports 1 to 15 receive, each on its own thread.
    Port ports[fan_out_ports + 1]{};
    if (!open_ports(api, ports, fan_out_ports + 1)) return false;
    FanOutFlow flow{};
    std::atomic<int64_t> odd{0};
    std::thread receivers[fan_out_ports];
    for (int k = 0; k < fan_out_ports; ++k) {
        receivers[k] =
            std::thread([&, k] { receive_numbered(api, ports[k + 1], g_fan_ports[k], flow, odd); });
    }

    bool ok = true;
    int64_t seq = 0;
    CanFrame frame{0x123, 0, 8, {}};
    const auto send_next = [&] {
        put_stamp(frame.data, seq++);
        if (api.send(&ports[0].descriptor, &frame) != 0) {
            std::fprintf(stderr, "canhub bench: the virtual adapter refused a frame\n");
            ok = false;
        }
    };

    // Saturated: as fast as the slowest port takes the frames.
    {
        const FanOutSnapshot before = fan_out_snapshot();
        const int64_t first = seq;
        int64_t slowest = 0;
        while (ok) {
            if ((seq & 63) == 0 && now_ns() - before.at_ns >= lengths.fan_out_ns) break;
            if (!keep_within_window(flow, seq, slowest)) {
                std::fprintf(stderr, "canhub bench: the fan-out receivers stalled\n");
                ok = false;
                break;
            }
            send_next();
        }
        if (ok && !wait_until_seen(flow, seq)) {
            std::fprintf(stderr, "canhub bench: the fan-out receivers did not drain\n");
            ok = false;
        }
        const FanOutSnapshot after = fan_out_snapshot();
        fill_fan_out(saturated, before, after, seq - first, after.at_ns - before.at_ns);
        saturated.ok = ok;
    }

    // Paced at each rate in turn, on the same ports.
    for (int i = 0; i < paced_count && ok; ++i) {
        if (!(paced_rates[i] > 0)) {
            ok = false;
            break;
        }
        run_paced(lengths, paced_rates[i], flow, ok, seq, send_next, paced[i]);
    }

    close_ports(api, ports, fan_out_ports + 1);
    for (std::thread& receiver : receivers) receiver.join();
    const int64_t disorder = fan_out_disorder();
    saturated.disorder = disorder;
    if (disorder != 0) {
        std::fprintf(stderr, "canhub bench: %lld fan-out frames arrived out of order\n",
                     static_cast<long long>(disorder));
    }
    return ok;
}

bool run_adapter_fan_out(const HostApi& api, const SimApi& sim, const BenchLengths& lengths,
                         FanOutFigures& out) {
    out = FanOutFigures{};
    reset_fan_out_ports();
    // All 15 ports receive and read the adapter; nobody sends through the driver.
    Port ports[fan_out_ports]{};
    if (!open_ports(api, ports, fan_out_ports)) return false;
    FanOutFlow flow{};
    std::atomic<int64_t> odd{0};
    std::thread receivers[fan_out_ports];
    for (int k = 0; k < fan_out_ports; ++k) {
        receivers[k] = std::thread([&, k] { receive_numbered(api, ports[k], g_fan_ports[k], flow, odd); });
    }

    bool ok = true;
    int64_t seq = 0;
    int64_t slowest = 0;
    const FanOutSnapshot before = fan_out_snapshot();
    while (ok) {
        if ((seq & 63) == 0 && now_ns() - before.at_ns >= lengths.fan_out_ns) break;
        if (!keep_within_window(flow, seq, slowest)) {
            std::fprintf(stderr, "canhub bench: the adapter fan-out receivers stalled\n");
            ok = false;
            break;
        }
        AdapterMessage message{0x123, msg_standard, 8, {}, {}};
        put_stamp(message.data, seq);
        // The window keeps the adapter's FIFO far from full; a full one is a stall of the readers.
        int64_t full_since = 0;
        while (sim.inject(&message) != 0) {
            if (full_since == 0) full_since = now_ns();
            if (now_ns() - full_since > int64_t{stall_ms} * 1'000'000) {
                std::fprintf(stderr, "canhub bench: the virtual adapter's receive FIFO stayed full\n");
                ok = false;
                break;
            }
            plat_sleep_ms(1);
        }
        if (ok) ++seq;
    }
    if (ok && !wait_until_seen(flow, seq)) {
        std::fprintf(stderr, "canhub bench: the adapter fan-out receivers did not drain\n");
        ok = false;
    }
    const FanOutSnapshot after = fan_out_snapshot();
    close_ports(api, ports, fan_out_ports);
    for (std::thread& receiver : receivers) receiver.join();
    // Every frame the adapter gives reaches all 15 ports, the reader's own included.
    fill_fan_out(out, before, after, seq, after.at_ns - before.at_ns);
    out.disorder = fan_out_disorder();
    out.ok = ok;
    return ok;
}

LatencyFigures run_bus_latency(const HostApi& api, const SimApi& sim, const BenchLengths& lengths) {
    LatencyFigures out{};
    PlatEvent taken = plat_event_create();
    if (taken == plat_no_event) {
        std::fprintf(stderr, "canhub bench: cannot create an event for the bus latency\n");
        return out;
    }
    Port ports[1]{};
    if (!open_ports(api, ports, 1)) {
        plat_event_destroy(taken);
        return out;
    }
    std::atomic<int64_t> odd{0};
    int64_t count = 0;  // written by the receiver only, read after it is joined

    // The receiver stamps each frame's arrival and tells the injector it may send the next.
    std::thread receiver([&] {
        CanFrame frame{};
        while (receive_frame(api, ports[0], frame, odd)) {
            const int64_t arrived = now_ns();
            if (frame.identifier == id_measured && count < max_round_trips) {
                g_forth[count++] = arrived - get_stamp(frame.data);
            }
            plat_event_signal(taken);
        }
    });

    bool ok = true;
    const int64_t wanted = lengths.bus_samples < max_round_trips ? lengths.bus_samples : max_round_trips;
    const int64_t started = now_ns();
    for (int64_t i = 0; i < warm_up_round_trips + wanted; ++i) {
        const uint32_t id = i >= warm_up_round_trips ? id_measured : id_warm_up;
        AdapterMessage message{id, msg_standard, 8, {}, {}};
        put_stamp(message.data, now_ns());
        if (sim.inject(&message) != 0) {
            std::fprintf(stderr, "canhub bench: the virtual adapter's receive FIFO is full\n");
            ok = false;
            break;
        }
        if (plat_event_wait(taken, stall_ms) != plat_wait_first) {
            std::fprintf(stderr, "canhub bench: a frame from the bus did not arrive\n");
            ok = false;
            break;
        }
        if (now_ns() - started > latency_time_cap_ns) break;
        // The next frame comes after a pause, so that it finds the receive call waiting, as a
        // frame from a bus that is not saturated does; straight away it would often find the
        // call still on its way back and be read without any wake-up.
        plat_sleep_ms(1);
    }
    close_ports(api, ports, 1);
    receiver.join();
    plat_event_destroy(taken);

    const int64_t samples = merge_samples(count, 0);
    latency_percentiles(g_merged, samples, out);
    out.ok = ok && samples > 0;
    return out;
}

IdleFigures run_idle(const HostApi& api, const SimApi& sim, const BenchLengths& lengths) {
    IdleFigures out{};
    Port ports[idle_ports]{};
    if (!open_ports(api, ports, idle_ports)) return out;
    std::atomic<int64_t> odd{0};
    std::atomic<int64_t> frames{0};
    std::thread receivers[idle_ports];
    for (int k = 0; k < idle_ports; ++k) {
        receivers[k] = std::thread([&, k] {
            CanFrame frame{};
            while (receive_frame(api, ports[k], frame, odd)) frames.fetch_add(1);
        });
    }

    // Let every receive call settle into its idle cycle before counting.
    plat_sleep_ms(100);
    SimCounters before{};
    sim.get_counters(&before);
    const double cpu_before = process_cpu_seconds();
    const int64_t started = now_ns();
    plat_sleep_ms(static_cast<uint32_t>(lengths.idle_ns / 1'000'000));
    SimCounters after{};
    sim.get_counters(&after);
    const double cpu_after = process_cpu_seconds();
    const double seconds = static_cast<double>(now_ns() - started) / 1e9;

    close_ports(api, ports, idle_ports);
    for (std::thread& receiver : receivers) receiver.join();

    out.ok = seconds > 0 && frames.load() == 0;
    if (frames.load() != 0) std::fprintf(stderr, "canhub bench: idle ports received frames\n");
    out.wakes_per_s = static_cast<double>(after.read_calls - before.read_calls) / seconds;
    out.cpu_s_per_s = cpu_before >= 0 && cpu_after >= 0 ? (cpu_after - cpu_before) / seconds : -1.0;
    return out;
}
