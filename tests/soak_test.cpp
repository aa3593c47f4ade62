// A soak of the driver under injected adapter faults. Sixteen ports with a receive thread each,
// four senders numbering their frames, numbered traffic from the bus, open and close churn on
// four ports, and a fault thread that makes the virtual adapter misbehave at random: bus-off
// statuses and status messages, bursts of heavy and light bus errors, fatal statuses, unknown
// message types, stray status bytes, stretches of failing writes and refused initialisations.
//
// It ends by itself after about 20 s, split into rounds of about 5 s; each round opens every
// port, runs, and closes every port again, so the adapter's first open and last close are
// soaked too. Two environment variables change a run:
//   CANHUB_SOAK_SECONDS=N  runs for about N seconds instead of 20. ctest stops a test after
//                          120 s, so run the test binary directly for a longer soak, with
//                          CANHUB_VIRTUAL_BUS=private as ctest sets it: on the shared virtual
//                          bus, soaks running side by side would hear each other's frames.
//   CANHUB_SOAK_SEED=S     repeats the fault and traffic plan of an earlier run, whose seed
//                          the test prints first. Thread timing is not repeatable, the plan is.
//
// What must hold: nothing crashes; nothing hangs (every wait of the test is bounded, and a
// receive call that does not return within 10 s of its port's close aborts the run with the
// seed); no frame is duplicated or reordered per sender on any port; frames are lost only by
// the overflow of a port's 99-frame queue, within the bound explained at check_losses; every
// status message the adapter delivered reaches a receive call exactly once; and after the last
// close of each round no event is alive and the adapter is closed and unregistered.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "driver_fixture.h"

namespace {

constexpr int stable_ports = 12;  // ports 0..11 stay open for a whole round
constexpr int senders = 4;        // sender s sends on port s, with identifier 0x100 + s
constexpr uint16_t sender_id_base = 0x100;
constexpr uint16_t bus_id = 0x700;
constexpr int port_queue_limit = queue_entries - 1;  // frames a port's queue holds at most

// A round runs in epochs: the senders send a planned burst each and the bus a planned number
// of frames, then everything is drained before the next epoch starts.
constexpr int max_epochs = 4096;  // per round; a round also ends when its time is up
constexpr int max_bus_per_epoch = 64;
constexpr int small_burst = 20;  // see plan_epoch
constexpr int small_bus = 19;
constexpr int large_burst = 150;
constexpr int solo_burst = 400;
constexpr int default_seconds = 20;
constexpr int round_seconds = 5;

constexpr auto join_limit = std::chrono::seconds(10);   // a closed port's call returns long before
constexpr auto drain_limit = std::chrono::seconds(30);  // generous even under Wine and TSan

// Our own generator, so a seed gives the same plan with every standard library.
struct Prng {
    uint64_t state;
};

uint64_t next_random(Prng& prng) {
    uint64_t z = (prng.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t below(Prng& prng, uint32_t n) {
    return n == 0 ? 0 : static_cast<uint32_t>(next_random(prng) % n);
}

// One generator per thread that draws, each from its own stream of the seed.
Prng stream(uint64_t seed, uint64_t which) {
    Prng prng{seed ^ (which * 0xD1B54A32D192ED03ull)};
    next_random(prng);
    return prng;
}

uint64_t soak_seed() {
    if (const char* text = std::getenv("CANHUB_SOAK_SEED"); text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 0);
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    Prng mix{static_cast<uint64_t>(now)};
    return next_random(mix);
}

int soak_seconds() {
    if (const char* text = std::getenv("CANHUB_SOAK_SECONDS"); text != nullptr) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0 && value < 1000000) return static_cast<int>(value);
    }
    return default_seconds;
}

constinit uint64_t g_seed = 0;

// For a wait that cannot be given up on safely: a thread that does not end still uses the
// test's state, so the run stops here instead of hanging or going on with it.
[[noreturn]] void give_up(const char* what, int port) {
    std::fprintf(stderr, "soak: %s (port %d) did not finish in time; seed 0x%llx\n", what, port,
                 static_cast<unsigned long long>(g_seed));
    std::fflush(stderr);
    std::abort();
}

// A thread whose end can be waited for with a time limit.
struct Worker {
    std::thread thread;
    bool done;  // under finish_lock
};

std::mutex finish_lock;
std::condition_variable finish_cv;

template <typename Body>
void start(Worker& worker, Body body) {
    worker.done = false;
    worker.thread = std::thread([&worker, body] {
        body();
        {
            std::lock_guard<std::mutex> hold(finish_lock);
            worker.done = true;
        }
        finish_cv.notify_all();
    });
}

void join_within(Worker& worker, std::chrono::seconds limit, const char* what, int port) {
    {
        std::unique_lock<std::mutex> hold(finish_lock);
        if (!finish_cv.wait_for(hold, limit, [&worker] { return worker.done; })) give_up(what, port);
    }
    worker.thread.join();
}

template <typename Condition>
bool wait_until(std::chrono::seconds limit, Condition condition) {
    const auto give_up_at = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up_at) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What one port saw in the current round. Written only by the port's receive thread (a churned
// port's successive threads are joined one before the next starts) and read after the join.
struct PortRecord {
    int64_t last_key[senders];          // the order key of the newest frame of each sender
    int32_t received[max_epochs];       // numbered frames of each epoch, senders' and the bus's
    int32_t tail_received[max_epochs];  // of a solo epoch: frames among the sender's last 99
    uint8_t bus_seen[max_epochs * max_bus_per_epoch / 8];
    int64_t results[256];  // how often each result came back
    int64_t frames;
    int64_t own_frames;
    int64_t duplicates;
    int64_t out_of_order;
    int64_t bus_duplicates;
    int64_t strange_frames;  // a length, identifier, tag or byte that was never sent
    int64_t lost_slot;       // result 1 while the port was neither closing nor lost
};

constinit PortRecord records[max_ports]{};

// The first sighting of each bus frame on any port. A port that read a frame from the adapter
// copies it to the other ports before its receive call returns, and a port that got the copy
// had it after that; so once every bus frame has been seen somewhere, every copy has been
// pushed and a drain can rely on the queues alone.
constinit std::atomic<uint8_t> bus_first_seen[max_epochs * max_bus_per_epoch]{};
constinit std::atomic<int64_t> bus_seen_total{0};

constinit std::atomic<bool> closing[max_ports]{};

struct Plan {
    int32_t burst[senders];
    int32_t bus;
    int32_t solo;  // the only sender of a solo epoch, -1 for the others
};

// Written by the test thread before it opens the epoch, and read after it by the senders and by
// receivers holding a frame of the epoch (which came to them through the driver's lock, after
// the sender read the plan under the gate).
constinit Plan plans[max_epochs]{};

// The epoch gate between the test thread and the senders.
std::mutex gate;
std::condition_variable gate_cv;
constinit int32_t epoch_open = -1;
constinit int32_t senders_done = 0;
constinit bool round_over = false;

struct SenderRecord {
    int64_t sent;          // numbered frames handed to canSend_driver
    int64_t accepted;      // of which the adapter took
    int64_t refused;       // of which every write failed (result 1)
    int64_t odd_errno;     // a result 1 whose errno was not a status the faults use
    int64_t long_refused;  // frames of 9 bytes refused as they must be
    int64_t long_taken;    // frames of 9 bytes not refused
};

constinit SenderRecord sender_records[senders]{};

enum FaultKind : int {
    fault_read_bus_off,
    fault_bus_off_message,
    fault_heavy_burst,
    fault_light_burst,
    fault_fatal,
    fault_unknown_type,
    fault_status_byte,
    fault_write_stretch,
    fault_init_refused,
    fault_kinds,
};

constexpr const char* fault_names[fault_kinds] = {
    "bus-off reads", "bus-off messages", "heavy bursts",    "light bursts",  "fatal reads",
    "unknown types", "status bytes",     "write stretches", "refused inits",
};

// How often the fault thread picks each kind, out of their sum.
constexpr uint32_t fault_weights[fault_kinds] = {3, 3, 4, 4, 3, 3, 3, 1, 1};
constexpr uint32_t fault_weight_sum = [] {
    uint32_t sum = 0;
    for (uint32_t w : fault_weights) sum += w;
    return sum;
}();

struct FaultRecord {
    int64_t count[fault_kinds];
    int64_t status_messages[256];  // status messages that reached the FIFO, by status byte
    int64_t unknown_messages;      // messages of an unknown type that reached the FIFO
};

constinit FaultRecord fault_record{};
constinit std::atomic<bool> faults_stop{false};
constinit std::atomic<bool> churn_stop{false};

// A numbered frame: bytes 0..1 its index within the epoch, 2..3 the epoch, 4 who sent it
// (the sender's number, or bus_tag), 5..7 check bytes that any mix-up of records would break.
constexpr uint8_t bus_tag = 0xB5;

uint16_t tag_index(const CanFrame& frame) {
    uint16_t index = 0;
    std::memcpy(&index, frame.data, sizeof index);
    return index;
}

uint16_t tag_epoch(const CanFrame& frame) {
    uint16_t epoch = 0;
    std::memcpy(&epoch, frame.data + 2, sizeof epoch);
    return epoch;
}

void fill_checks(uint8_t* data) {
    data[5] = static_cast<uint8_t>(data[0] ^ data[2] ^ 0x5A);
    data[6] = static_cast<uint8_t>(data[1] ^ data[3] ^ 0xA5);
    data[7] = static_cast<uint8_t>(data[4] + 0x33);
}

bool checks_hold(const CanFrame& frame) {
    uint8_t data[max_data_bytes];
    std::memcpy(data, frame.data, sizeof data);
    fill_checks(data);
    return std::memcmp(data, frame.data, sizeof data) == 0;
}

CanFrame numbered_frame(uint16_t id, uint16_t index, uint16_t epoch, uint8_t from) {
    CanFrame frame{};
    frame.identifier = id;
    frame.length = max_data_bytes;
    std::memcpy(frame.data, &index, sizeof index);
    std::memcpy(frame.data + 2, &epoch, sizeof epoch);
    frame.data[4] = from;
    fill_checks(frame.data);
    return frame;
}

bool holds_slot(int port, const BoardDescriptor* handle) {
    plat_lock(port_table[port].lock);
    const bool held = port_table[port].owner == handle;
    plat_unlock(port_table[port].lock);
    return held;
}

void record_frame(PortRecord& rec, int port, const CanFrame& frame) {
    ++rec.frames;
    const uint16_t index = tag_index(frame);
    const uint16_t epoch = tag_epoch(frame);
    if (frame.length != max_data_bytes || epoch >= max_epochs || frame.remote != 0 || !checks_hold(frame)) {
        ++rec.strange_frames;
        return;
    }
    if (frame.identifier == bus_id) {
        if (index >= max_bus_per_epoch || frame.data[4] != bus_tag) {
            ++rec.strange_frames;
            return;
        }
        const int bus_index = epoch * max_bus_per_epoch + index;
        const uint8_t bit = static_cast<uint8_t>(1u << (bus_index % 8));
        if ((rec.bus_seen[bus_index / 8] & bit) != 0) ++rec.bus_duplicates;
        rec.bus_seen[bus_index / 8] |= bit;
        ++rec.received[epoch];
        if (bus_first_seen[bus_index].exchange(1) == 0) ++bus_seen_total;
        return;
    }
    const int sender = frame.identifier - sender_id_base;
    if (sender < 0 || sender >= senders || frame.data[4] != sender) {
        ++rec.strange_frames;
        return;
    }
    if (sender == port) ++rec.own_frames;
    // Bus frames are read by whichever port gets there first and copied on from there, so
    // only each sender's own frames have an order that every port must see.
    const int64_t key = (int64_t{epoch} << 16) | index;
    if (key == rec.last_key[sender]) {
        ++rec.duplicates;
    } else if (key < rec.last_key[sender]) {
        ++rec.out_of_order;
    }
    if (key > rec.last_key[sender]) rec.last_key[sender] = key;
    ++rec.received[epoch];
    const Plan& plan = plans[epoch];
    if (plan.solo == sender && index >= plan.burst[sender] - port_queue_limit) ++rec.tail_received[epoch];
}

// A port's host thread: receives until its own port is closed.
void receive_until_closed(int port, BoardDescriptor* handle) {
    PortRecord& rec = records[port];
    for (;;) {
        CanFrame frame{};
        const uint8_t result = canReceive_driver(handle, &frame);
        ++rec.results[result];
        if (result == 0) {
            record_frame(rec, port, frame);
            continue;
        }
        if (result != 1) continue;  // 2, 16 and status bytes: counted, and the port goes on
        if (closing[port].load()) return;
        // A fatal status or a status byte of 1: the port is still open, so call again. Should
        // the port have lost its slot, every call would return 1 at once: stop and report.
        if (!holds_slot(port, handle)) {
            // The close may have come between the two looks: closing is set before it.
            if (!closing[port].load()) ++rec.lost_slot;
            return;
        }
    }
}

void send_epochs(int s, BoardDescriptor* handle) {
    SenderRecord& rec = sender_records[s];
    int64_t sends = 0;
    int32_t next_epoch = 0;
    for (;;) {
        int32_t epoch = 0;
        int32_t burst = 0;
        {
            std::unique_lock<std::mutex> hold(gate);
            gate_cv.wait(hold, [next_epoch] { return round_over || epoch_open >= next_epoch; });
            if (round_over) return;
            epoch = epoch_open;
            burst = plans[epoch].burst[s];
        }
        for (int32_t i = 0; i < burst; ++i) {
            const CanFrame frame =
                numbered_frame(static_cast<uint16_t>(sender_id_base + s), static_cast<uint16_t>(i),
                               static_cast<uint16_t>(epoch), static_cast<uint8_t>(s));
            ++rec.sent;
            errno = 0;
            if (canSend_driver(handle, &frame) == 0) {
                ++rec.accepted;
            } else {
                // Every write failed; the siblings still have the frame. Only the statuses the
                // fault thread scripts for writes can be the last one.
                ++rec.refused;
                if (errno != static_cast<int>(status_light_errors) &&
                    errno != static_cast<int>(status_bus_off)) {
                    ++rec.odd_errno;
                }
            }
            if (++sends % 50 == 0) {
                // Bad input under load: refused whole, and never seen by any port.
                CanFrame too_long = frame;
                too_long.length = max_data_bytes + 1;
                if (canSend_driver(handle, &too_long) == 1) {
                    ++rec.long_refused;
                } else {
                    ++rec.long_taken;
                }
            }
        }
        {
            std::lock_guard<std::mutex> hold(gate);
            ++senders_done;
        }
        gate_cv.notify_all();
        next_epoch = epoch + 1;
    }
}

void inject_fault(Prng& prng, int64_t& write_failures_scripted, int64_t write_failures_before) {
    uint32_t pick = below(prng, fault_weight_sum);
    int kind = 0;
    while (pick >= fault_weights[kind]) pick -= fault_weights[kind++];

    FaultRecord& rec = fault_record;
    switch (kind) {
        case fault_read_bus_off: sim_script(sim_op_read, status_bus_off, 1); break;
        case fault_bus_off_message: {
            const AdapterMessage message = status_message(status_byte_bus_off);
            if (sim_inject(&message) != 0) return;
            ++rec.status_messages[status_byte_bus_off];
            break;
        }
        case fault_heavy_burst:
            sim_script(sim_op_read, status_heavy_errors, static_cast<int32_t>(1 + below(prng, 30)));
            break;
        case fault_light_burst:
            sim_script(sim_op_read, status_light_errors, static_cast<int32_t>(1 + below(prng, 30)));
            break;
        case fault_fatal: {
            constexpr AdapterStatus fatal[] = {0x0400, 0x0800, 0x1000};
            sim_script(sim_op_read, fatal[below(prng, 3)], 1);
            break;
        }
        case fault_unknown_type: {
            constexpr uint8_t unknown[] = {0x03, 0x04, 0x7F, 0x81, 0xFF};
            const AdapterMessage message =
                make_message(0x55, unknown[below(prng, 5)], static_cast<uint8_t>(below(prng, 9)));
            if (sim_inject(&message) != 0) return;
            ++rec.unknown_messages;
            break;
        }
        case fault_status_byte: {
            // 0 is skipped by the driver, 1 reads like a fatal status, 2 like an unknown type.
            constexpr uint8_t bytes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x20, 0x40, 0x80};
            const uint8_t byte = bytes[below(prng, 8)];
            const AdapterMessage message = status_message(byte);
            if (sim_inject(&message) != 0) return;
            ++rec.status_messages[byte];
            break;
        }
        case fault_write_stretch: {
            // Failing writes are only used up while frames are sent; do not pile them up, or
            // the senders would spend the round in their retry pauses.
            const SimCounters c = counters();
            const int64_t used = (c.write_calls - c.written) - write_failures_before;
            if (write_failures_scripted - used > 64) return;
            const int32_t n = static_cast<int32_t>(1 + below(prng, 240));
            sim_script(sim_op_write, below(prng, 2) == 0 ? status_light_errors : status_bus_off, n);
            write_failures_scripted += n;
            break;
        }
        case fault_init_refused: sim_script(sim_op_init, 1, 1); break;
        default: return;
    }
    ++rec.count[kind];
}

void inject_faults(Prng prng) {
    const SimCounters start_counters = counters();
    const int64_t write_failures_before = start_counters.write_calls - start_counters.written;
    int64_t write_failures_scripted = 0;
    while (!faults_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + below(prng, 8)));
        inject_fault(prng, write_failures_scripted, write_failures_before);
    }
}

struct ChurnRecord {
    int64_t cycles;
    int64_t open_failures;  // opens that stayed refused after every retry
};

constinit ChurnRecord churn_records[max_ports]{};

// Opens a port, retrying while the adapter refuses its initialisation (only the first open of
// a round initialises it). Returns the number of refusals, or -1 if it never opened.
int open_with_retries(int port, BoardDescriptor* handle) {
    for (int refused = 0; refused < 100; ++refused) {
        if (canOpen_driver(handle) == handle) return refused;
        // A refused open holds nothing.
        if (!holds_slot(port, nullptr)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void churn(int port, BoardDescriptor* handle, Prng prng) {
    ChurnRecord& rec = churn_records[port];
    while (!churn_stop.load()) {
        closing[port] = false;
        if (open_with_retries(port, handle) < 0) {
            ++rec.open_failures;
            return;
        }
        Worker receiver{};
        start(receiver, [port, handle] { receive_until_closed(port, handle); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + below(prng, 20)));
        closing[port] = true;
        canClose_driver(handle);
        join_within(receiver, join_limit, "a churned port's receive call after its close", port);
        ++rec.cycles;
        std::this_thread::sleep_for(std::chrono::milliseconds(below(prng, 5)));
    }
}

// An epoch is small enough that no queue can overflow, so every frame must arrive; or large
// enough that queues may; or solo: one sender alone, up to four queues' worth, and no bus.
Plan plan_epoch(Prng& prng) {
    Plan plan{};
    plan.solo = -1;
    const uint32_t mode = below(prng, 5);
    if (mode == 4) {
        plan.solo = static_cast<int32_t>(below(prng, senders));
        plan.burst[plan.solo] = static_cast<int32_t>(1 + below(prng, solo_burst));
        return plan;
    }
    const bool small = mode < 2;
    for (int32_t& burst : plan.burst) {
        burst = static_cast<int32_t>(below(prng, (small ? small_burst : large_burst) + 1));
    }
    plan.bus = static_cast<int32_t>(below(prng, (small ? small_bus : max_bus_per_epoch) + 1));
    return plan;
}

// Numbered frames pushed towards stable port p in an epoch: every sender's but its own, and
// every bus frame (read by p itself or copied to it by the port that read it).
int64_t frames_towards(int p, const Plan& plan) {
    int64_t n = plan.bus;
    for (int s = 0; s < senders; ++s) {
        if (s != p) n += plan.burst[s];
    }
    return n;
}

static_assert(senders * small_burst + small_bus <= port_queue_limit, "a small epoch must fit in one queue");

struct Totals {
    int64_t epochs;
    int64_t frames_sent;
    int64_t frames_refused;
    int64_t bus_frames;
    int64_t lost;
    int64_t lossy_epochs;
    int64_t exact_checks;  // port-epochs in which every frame had to arrive
    int64_t exact_frames;  // numbered frames owed to those port-epochs, checked for order and loss
    int64_t exact_lost;    // of which missing: any is a failure
    int64_t delivered;     // frames that receive calls returned with 0, on every port
    int64_t solo_checks;   // port-epochs in which the last 99 frames of one sender had to
    int64_t churn_cycles;
    int64_t open_refusals;
    int64_t results[256];
    int64_t faults[fault_kinds];
};

struct Soak : DriverTest {
    Totals totals{};
    int64_t bus_injected = 0;  // this round

    void reset_round_state() {
        // The ports are all closed here. Queues keep their frames across a close, and frames of
        // the last round would read as out of order in this one: start every queue empty.
        for (PortSlot& slot : port_table) {
            plat_lock(slot.lock);
            slot.tail = slot.head;
            plat_unlock(slot.lock);
        }
        for (PortRecord& rec : records) {
            rec = PortRecord{};
            for (int64_t& key : rec.last_key) key = -1;
        }
        for (std::atomic<uint8_t>& seen : bus_first_seen) seen.store(0);
        bus_seen_total = 0;
        bus_injected = 0;
        for (std::atomic<bool>& flag : closing) flag = false;
        for (SenderRecord& rec : sender_records) rec = SenderRecord{};
        for (ChurnRecord& rec : churn_records) rec = ChurnRecord{};
        fault_record = FaultRecord{};
        faults_stop = false;
        churn_stop = false;
        epoch_open = -1;
        senders_done = 0;
        round_over = false;
    }

    void inject_bus_frames(int32_t epoch, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const CanFrame frame =
                numbered_frame(bus_id, static_cast<uint16_t>(i), static_cast<uint16_t>(epoch), bus_tag);
            AdapterMessage message = make_message(bus_id, msg_standard, max_data_bytes);
            std::memcpy(message.data, frame.data, sizeof message.data);
            // A full FIFO is the bus outrunning the readers: wait for room instead of losing it.
            if (!wait_until(drain_limit, [&message] { return sim_inject(&message) == 0; })) {
                give_up("the adapter's receive FIFO", -1);
            }
            ++bus_injected;
        }
    }

    // Every numbered frame of the epoch has been pushed and every stable port has emptied its
    // queue, so the next epoch starts on empty queues.
    bool drained() {
        if (bus_seen_total.load() != bus_injected) return false;
        for (int p = 0; p < stable_ports; ++p) {
            if (queued(p) != 0) return false;
        }
        return true;
    }

    // The loss bound. A stable port is open for the whole round, so every numbered frame of an
    // epoch, E of them, is either read from the adapter by the port itself or pushed into its
    // queue, and every pushed frame is either popped by its receive call (which returns it) or
    // dropped when a push finds the queue full; after the drain nothing is left in the queue.
    // The epoch starts on an empty queue, and a queue that starts empty holds at most k frames
    // after k pushes; so no push before the 100th can find 99 frames waiting, and each later
    // push drops at most one. Hence per port and epoch: 0 <= E - received <= max(0, E - 99). In
    // a small epoch E <= 99 and nothing may be lost at all.
    // A full queue drops its oldest frame, so a frame is only dropped once 99 more have been
    // pushed after it: the last 99 pushes of an epoch always arrive. In a solo epoch they are
    // the last 99 frames of its one sender, which every other stable port must have received.
    void check_losses(int round, int32_t epochs) {
        int reported = 0;
        for (int p = 0; p < stable_ports; ++p) {
            for (int32_t k = 0; k < epochs; ++k) {
                const Plan& plan = plans[k];
                const int64_t expected = frames_towards(p, plan);
                const int64_t lost = expected - records[p].received[k];
                const int64_t allowed = expected > port_queue_limit ? expected - port_queue_limit : 0;
                if ((lost < 0 || lost > allowed) && reported++ < 10) {
                    ADD_FAILURE() << "round " << round << " port " << p << " epoch " << k << ": " << expected
                                  << " frames towards it, " << records[p].received[k] << " received, at most "
                                  << allowed << " may be lost";
                }
                if (plan.solo >= 0 && plan.solo != p) {
                    const int32_t tail = std::min(plan.burst[plan.solo], port_queue_limit);
                    if (records[p].tail_received[k] != tail && reported++ < 10) {
                        ADD_FAILURE() << "round " << round << " port " << p << " solo epoch " << k << ": "
                                      << records[p].tail_received[k] << " of the last " << tail
                                      << " frames of sender " << plan.solo << " received";
                    }
                    ++totals.solo_checks;
                }
                if (expected <= port_queue_limit) {
                    ++totals.exact_checks;
                    totals.exact_frames += expected;
                    if (lost > 0) totals.exact_lost += lost;
                }
                if (lost > 0) {
                    totals.lost += lost;
                    ++totals.lossy_epochs;
                }
            }
        }
        EXPECT_EQ(reported, 0) << "epochs outside the loss bound in round " << round;
    }

    void run_round(int round, std::chrono::milliseconds length) {
        reset_round_state();
        Prng plan_prng = stream(g_seed, 1000 + static_cast<uint64_t>(round));
        const SimCounters before = counters();

        // The first open initialises the adapter: have that refused in the first round and now
        // and then later, as a host would see it, and retry.
        if (round == 0 || below(plan_prng, 2) == 0) {
            sim_script(sim_op_init, 1, static_cast<int32_t>(1 + below(plan_prng, 2)));
        }
        for (int p = 0; p < stable_ports; ++p) {
            const int refused = open_with_retries(p, &desc[p]);
            if (refused < 0) {
                for (int q = 0; q < p; ++q) canClose_driver(&desc[q]);
                FAIL() << "round " << round << ": port " << p << " never opened";
            }
            totals.open_refusals += refused;
        }

        Worker receivers[stable_ports]{};
        for (int p = 0; p < stable_ports; ++p) {
            start(receivers[p], [this, p] { receive_until_closed(p, &desc[p]); });
        }
        Worker sending[senders]{};
        for (int s = 0; s < senders; ++s) start(sending[s], [this, s] { send_epochs(s, &desc[s]); });
        Worker churners[max_ports - stable_ports]{};
        for (int c = 0; c < max_ports - stable_ports; ++c) {
            const int port = stable_ports + c;
            const Prng prng = stream(g_seed, 2000 + static_cast<uint64_t>(round * max_ports + port));
            start(churners[c], [this, port, prng] { churn(port, &desc[port], prng); });
        }
        Worker faults{};
        const Prng fault_prng = stream(g_seed, 3000 + static_cast<uint64_t>(round));
        start(faults, [fault_prng] { inject_faults(fault_prng); });

        const auto end = std::chrono::steady_clock::now() + length;
        int32_t epochs = 0;
        bool drain_failed = false;
        while (epochs < max_epochs && std::chrono::steady_clock::now() < end) {
            const int32_t k = epochs;
            {
                std::lock_guard<std::mutex> hold(gate);
                plans[k] = plan_epoch(plan_prng);
                epoch_open = k;
                senders_done = 0;
            }
            gate_cv.notify_all();
            inject_bus_frames(k, plans[k].bus);
            {
                std::unique_lock<std::mutex> hold(gate);
                if (!gate_cv.wait_for(hold, drain_limit, [] { return senders_done == senders; })) {
                    give_up("the senders' epoch", -1);
                }
            }
            ++epochs;
            if (!wait_until(drain_limit, [this] { return drained(); })) {
                ADD_FAILURE() << "round " << round << " epoch " << k
                              << " did not drain: " << bus_seen_total.load() << " of " << bus_injected
                              << " bus frames seen";
                drain_failed = true;
                break;
            }
        }

        faults_stop = true;
        join_within(faults, drain_limit, "the fault thread", -1);
        churn_stop = true;
        for (int c = 0; c < max_ports - stable_ports; ++c) {
            join_within(churners[c], drain_limit, "a churner", stable_ports + c);
        }
        sim_clear_scripts();
        {
            std::lock_guard<std::mutex> hold(gate);
            round_over = true;
        }
        gate_cv.notify_all();
        for (int s = 0; s < senders; ++s) join_within(sending[s], drain_limit, "a sender", s);

        // Whatever the fault thread left in the FIFO is read before the ports close, so that
        // every status message it injected can be accounted for.
        const bool fifo_read = wait_until(drain_limit, [] { return counters().rx_pending == 0; });
        EXPECT_TRUE(fifo_read) << "round " << round << ": the adapter's FIFO was never emptied";
        for (int p = 0; p < stable_ports; ++p) {
            closing[p] = true;
            canClose_driver(&desc[p]);
        }
        for (int p = 0; p < stable_ports; ++p) {
            join_within(receivers[p], join_limit, "a stable port's receive call after its close", p);
        }

        // Nothing outlives the last close.
        const SimCounters after = counters();
        EXPECT_EQ(after.initialised, 0) << "round " << round;
        EXPECT_EQ(after.registered, plat_no_event) << "round " << round;
        if (plat_events_alive() >= 0) {
            EXPECT_EQ(plat_events_alive(), 0) << "round " << round;
        }
        for (int p = 0; p < max_ports; ++p)
            EXPECT_FALSE(slot_has_owner(p)) << "round " << round << " port " << p;

        for (int p = 0; p < max_ports; ++p) {
            const PortRecord& rec = records[p];
            EXPECT_EQ(rec.own_frames, 0) << "round " << round << " port " << p;
            EXPECT_EQ(rec.duplicates, 0) << "round " << round << " port " << p;
            EXPECT_EQ(rec.out_of_order, 0) << "round " << round << " port " << p;
            EXPECT_EQ(rec.bus_duplicates, 0) << "round " << round << " port " << p;
            EXPECT_EQ(rec.strange_frames, 0) << "round " << round << " port " << p;
            EXPECT_EQ(rec.lost_slot, 0) << "round " << round << " port " << p;
            EXPECT_EQ(churn_records[p].open_failures, 0) << "round " << round << " port " << p;
            for (int r = 0; r < 256; ++r) totals.results[r] += rec.results[r];
            totals.delivered += rec.frames;
            totals.churn_cycles += churn_records[p].cycles;
        }
        if (!drain_failed) check_losses(round, epochs);

        int64_t accepted = 0;
        for (const SenderRecord& rec : sender_records) {
            EXPECT_EQ(rec.odd_errno, 0) << "round " << round;
            EXPECT_EQ(rec.long_taken, 0) << "round " << round;
            accepted += rec.accepted;
            totals.frames_sent += rec.sent;
            totals.frames_refused += rec.refused;
        }
        // A send that returns 0 put exactly one message on the bus, and one that returns 1 none.
        EXPECT_EQ(after.written - before.written, accepted) << "round " << round;

        // Each status message and each message of an unknown type reached one receive call.
        int64_t results[256]{};
        for (const PortRecord& rec : records) {
            for (int r = 0; r < 256; ++r) results[r] += rec.results[r];
        }
        const FaultRecord& faults_done = fault_record;
        for (int b = 3; b < 256; ++b) {
            if (b == status_byte_bus_off) continue;
            EXPECT_EQ(results[b], faults_done.status_messages[b])
                << "round " << round << " status byte " << b;
        }
        EXPECT_EQ(results[2], faults_done.status_messages[2] + faults_done.unknown_messages)
            << "round " << round;
        // Bus-off statuses and every 12th heavy-error status are reported as 16 as well.
        EXPECT_GE(results[status_byte_bus_off], faults_done.status_messages[status_byte_bus_off])
            << "round " << round;
        for (int f = 0; f < fault_kinds; ++f) totals.faults[f] += faults_done.count[f];
        totals.epochs += epochs;
        totals.bus_frames += bus_injected;
    }
};

}  // namespace

TEST_F(Soak, FaultsChurnAndLoadKeepEveryPromise) {
    g_seed = soak_seed();
    const int seconds = soak_seconds();
    const int rounds = seconds / round_seconds > 0 ? seconds / round_seconds : 1;
    const auto length = std::chrono::milliseconds(seconds * 1000 / rounds);
    std::printf("soak: seed 0x%llx (CANHUB_SOAK_SEED repeats it), %d s in %d rounds\n",
                static_cast<unsigned long long>(g_seed), seconds, rounds);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(g_seed));

    for (int round = 0; round < rounds && !HasFatalFailure(); ++round) run_round(round, length);

    std::printf(
        "soak: %lld epochs, %lld frames sent (%lld refused by the adapter), %lld bus frames,"
        " %lld frames lost to full queues in %lld port-epochs (%lld port-epochs had to lose"
        " nothing, %lld had to keep their tail), %lld churn cycles, %lld refused opens\n",
        static_cast<long long>(totals.epochs), static_cast<long long>(totals.frames_sent),
        static_cast<long long>(totals.frames_refused), static_cast<long long>(totals.bus_frames),
        static_cast<long long>(totals.lost), static_cast<long long>(totals.lossy_epochs),
        static_cast<long long>(totals.exact_checks), static_cast<long long>(totals.solo_checks),
        static_cast<long long>(totals.churn_cycles), static_cast<long long>(totals.open_refusals));
    // What the run proved, in frames: every delivered frame was checked for its tag and against
    // duplicates, each sender's frames for order, and the frames of port-epochs where no queue
    // could overflow for order and loss together.
    std::printf(
        "soak: %lld frames delivered; %lld frames checked for order and loss in %lld port-epochs"
        " where no queue can overflow, %lld of them lost\n",
        static_cast<long long>(totals.delivered), static_cast<long long>(totals.exact_frames),
        static_cast<long long>(totals.exact_checks), static_cast<long long>(totals.exact_lost));
    std::printf("soak: faults:");
    for (int f = 0; f < fault_kinds; ++f) {
        std::printf(" %s %lld;", fault_names[f], static_cast<long long>(totals.faults[f]));
    }
    std::printf("\nsoak: results: 1 x%lld, 2 x%lld, 16 x%lld\n", static_cast<long long>(totals.results[1]),
                static_cast<long long>(totals.results[2]), static_cast<long long>(totals.results[16]));
    std::fflush(stdout);
    if (HasFailure()) {
        std::printf("soak: failed; CANHUB_SOAK_SEED=0x%llx repeats the plan\n",
                    static_cast<unsigned long long>(g_seed));
    }
}
