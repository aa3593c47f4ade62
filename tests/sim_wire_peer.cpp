// sim_wire_peer: a second process on the virtual adapter's shared bus, started by the shared-bus
// tests. It attaches to a bus, optionally announces itself, receives an expected run of frames,
// writes a run of its own and exits at once, without closing the adapter. Or, as a hostile
// process of the same user, it writes into a live bus's segment without attaching to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/sim_control.h"
#include "tests/sim_wire_spawn.h"
#include "tests/sim_messages.h"

namespace {

constexpr uint32_t hello_id = 0x7F0;  // the frame that says "attached"

enum Exit : int {
    exit_done = 0,
    exit_usage = 2,
    exit_own_frame = 3,  // it received a frame it wrote itself
    exit_timed_out = 4,
    exit_no_bus = 5,   // it could not attach
    exit_wrong = 6,    // a frame or the bus name was not the expected one
    exit_refused = 7,  // writes stayed refused for the whole timeout
    exit_denied = 8,   // --open-object or --squat-object could not open or make the object
};

struct Options {
    const char* bus;         // nullptr: the environment's choice
    const char* expect_bus;  // --expect-bus
    uint16_t rate;
    bool unpaced;
    bool hello;
    long expect;
    uint32_t expect_base;
    long write;
    uint32_t base;
    uint32_t timeout_ms;
    bool hold_lock;
    const char* squat_object;  // --squat-object
    const char* open_object;   // --open-object
    bool retry_refused;        // --retry-refused
    const char* hostile;       // --hostile
    uint32_t for_ms;           // --for-ms
};

void print_usage(FILE* out) {
    std::fprintf(
        out,
        "usage: sim_wire_peer [--bus NAME] [options]\n"
        "  A process on the virtual adapter's shared bus, for the shared-bus tests.\n"
        "  --bus NAME         bus to attach to (\"private\" for none); default: CANHUB_VIRTUAL_BUS\n"
        "  --expect-bus NAME  only checks that the selected bus is NAME, then exits\n"
        "  --rate WORD        bus-timing word for the init (default 0x0014, 1M)\n"
        "  --unpaced          writes without pacing\n"
        "  --hello            writes one frame with id 0x7F0 once attached\n"
        "  --expect N         then receives N frames with ids E, E+1, ...\n"
        "  --expect-base E    first expected id (default 0x200)\n"
        "  --write N          then writes N frames with ids B, B+1, ... and exits at once\n"
        "  --base B           first written id (default 0x100)\n"
        "  --timeout-ms T     bound of every wait (default 20000)\n"
        "  --hold-lock        once attached, takes the wire lock and stops itself (natively\n"
        "                     SIGSTOP; on Windows it holds the lock for the timeout), then lets go\n"
        "  --squat-object O   makes the shared memory object O, open to everyone, and exits\n"
        "  --open-object O    only tries to open the shared memory object O for writing\n"
        "  --retry-refused    retries a write the bus refused or found busy (within the timeout)\n"
        "  --hostile KIND     writes into the live segment of --bus without attaching, in a loop\n"
        "                     for --for-ms, or once: lock-hints, rebuilds, written-zero, seq-step, faults\n"
        "                     (loops); busy-ahead, due-ahead (100 s, once), header (garbage magic,\n"
        "                     once)\n"
        "  --for-ms T         how long --hostile goes on (default 1000)\n"
        "  --help             this text\n"
        "exit status: 0 done, 2 bad arguments, 3 received its own frame, 4 timed out,\n"
        "  5 could not attach, 6 unexpected frame or bus, 7 writes refused too long,\n"
        "  8 the object could not be opened or made\n"
        "example: sim_wire_peer --bus simtest-1 --hello --expect 10 --write 10\n");
}

bool number(const char* text, long max, long* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || value < 0 || value > max) return false;
    *out = value;
    return true;
}

bool parse(int argc, char** argv, Options* options) {
    *options = Options{nullptr, nullptr, 0x0014, false,   false,   0,     0x200,   0,
                       0x100,   20000,   false,  nullptr, nullptr, false, nullptr, 1000};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (std::strcmp(arg, "--unpaced") == 0) {
            options->unpaced = true;
        } else if (std::strcmp(arg, "--hello") == 0) {
            options->hello = true;
        } else if (std::strcmp(arg, "--hold-lock") == 0) {
            options->hold_lock = true;
        } else if (std::strcmp(arg, "--retry-refused") == 0) {
            options->retry_refused = true;
        } else if (std::strcmp(arg, "--hostile") == 0 && value != nullptr) {
            options->hostile = value;
            ++i;
        } else if (std::strcmp(arg, "--for-ms") == 0 && number(value, 600000, &n)) {
            options->for_ms = static_cast<uint32_t>(n);
            ++i;
        } else if (std::strcmp(arg, "--squat-object") == 0 && value != nullptr) {
            options->squat_object = value;
            ++i;
        } else if (std::strcmp(arg, "--open-object") == 0 && value != nullptr) {
            options->open_object = value;
            ++i;
        } else if (std::strcmp(arg, "--bus") == 0 && value != nullptr) {
            options->bus = value;
            ++i;
        } else if (std::strcmp(arg, "--expect-bus") == 0 && value != nullptr) {
            options->expect_bus = value;
            ++i;
        } else if (std::strcmp(arg, "--rate") == 0 && number(value, 0xFFFF, &n)) {
            options->rate = static_cast<uint16_t>(n);
            ++i;
        } else if (std::strcmp(arg, "--expect") == 0 && number(value, 1000000, &n)) {
            options->expect = n;
            ++i;
        } else if (std::strcmp(arg, "--expect-base") == 0 && number(value, 0x1FFFFFFF, &n)) {
            options->expect_base = static_cast<uint32_t>(n);
            ++i;
        } else if (std::strcmp(arg, "--write") == 0 && number(value, 1000000, &n)) {
            options->write = n;
            ++i;
        } else if (std::strcmp(arg, "--base") == 0 && number(value, 0x1FFFFFFF, &n)) {
            options->base = static_cast<uint32_t>(n);
            ++i;
        } else if (std::strcmp(arg, "--timeout-ms") == 0 && number(value, 600000, &n)) {
            options->timeout_ms = static_cast<uint32_t>(n);
            ++i;
        } else {
            std::fprintf(stderr, "sim_wire_peer: bad argument \"%s\" (see --help)\n", arg);
            return false;
        }
    }
    return true;
}

bool own(const Options& options, uint32_t id) {
    return (options.hello && id == hello_id) ||
           (id >= options.base && id - options.base < static_cast<uint32_t>(options.write));
}

int receive(const Options& options, PlatEvent readable) {
    long got = 0;
    // Each wait is bounded; the run as a whole is bounded by the number of waits that time out.
    while (got < options.expect) {
        AdapterMessage message = {};
        const AdapterStatus status = adapter_read(&message);
        if (status == status_rx_empty) {
            if (plat_event_wait(readable, options.timeout_ms) == plat_wait_timeout) {
                std::fprintf(stderr, "sim_wire_peer: %ld of %ld frames arrived\n", got, options.expect);
                return exit_timed_out;
            }
            continue;
        }
        if (own(options, message.id)) {
            std::fprintf(stderr, "sim_wire_peer: received its own frame 0x%X\n", message.id);
            return exit_own_frame;
        }
        const AdapterMessage expected = sim_message(options.expect_base + static_cast<uint32_t>(got));
        if (status != status_ok || message.id != expected.id ||
            std::memcmp(message.data, expected.data, sizeof message.data) != 0) {
            std::fprintf(stderr, "sim_wire_peer: status %u, frame 0x%X where 0x%X was due\n", status,
                         message.id, expected.id);
            return exit_wrong;
        }
        ++got;
    }
    return exit_done;
}

// Writes, retrying a full transmit queue every millisecond for at most the timeout (and with
// --retry-refused a refused or busy bus too).
bool write(const Options& options, const AdapterMessage& message) {
    for (uint32_t waited = 0; waited <= options.timeout_ms; ++waited) {
        const AdapterStatus status = adapter_write(&message);
        if (status == status_ok) return true;
        const bool again =
            status == sim_status_tx_full ||
            (options.retry_refused && (status == sim_status_bus_refused || status == sim_status_bus_busy));
        if (!again) break;
        plat_sleep_ms(1);
    }
    std::fprintf(stderr, "sim_wire_peer: the write of 0x%X was refused\n", message.id);
    return false;
}

// The hostile process: writes into the live segment as a broken process of the same user could,
// never taking the lock. Loops end after for_ms; one-shot kinds write once. 0 when it could map
// the segment and knew the kind.
int hostile(const Options& options) {
    sim::WireSegment* segment = segment_map(options.bus);
    if (segment == nullptr) return exit_no_bus;
    uint64_t random = 0x9E3779B97F4A7C15ULL;
    auto next = [&random] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return random;
    };
    constexpr int64_t ahead_ns = 100000000000LL;  // 100 s
    const char* kind = options.hostile;
    int result = exit_done;
    if (std::strcmp(kind, "busy-ahead") == 0) {
        segment->busy_until_ns += ahead_ns;
    } else if (std::strcmp(kind, "due-ahead") == 0) {
        for (sim::WireEntry& entry : segment->ring) entry.due_ns += ahead_ns;
    } else if (std::strcmp(kind, "header") == 0) {
        segment->magic = 0xDEADBEEF;
    } else {
        const bool known = std::strcmp(kind, "lock-hints") == 0 || std::strcmp(kind, "rebuilds") == 0 ||
                           std::strcmp(kind, "written-zero") == 0 || std::strcmp(kind, "seq-step") == 0 ||
                           std::strcmp(kind, "faults") == 0;
        if (!known) result = exit_usage;
        const uint32_t until = known ? options.for_ms : 0;
        for (uint32_t waited = 0; waited < until; ++waited) {
            // A burst, then a millisecond's pause: tight enough to land between a check and a use.
            for (int i = 0; i < 1000; ++i) {
                const uint64_t value = next();
                if (kind[0] == 'l') {
                    segment->lock_wake = static_cast<uint32_t>(value);
                    segment->lock_waiters = static_cast<uint32_t>(value >> 32);
                } else if (kind[0] == 'r') {
                    ++segment->rebuilds;
                } else if (kind[0] == 'w') {
                    segment->written = 0;
                } else if (kind[0] == 'f') {
                    // Random words in a fault entry: no post makes them, so they are ignored.
                    sim::WireFault& entry = segment->faults[value % sim::wire_fault_capacity];
                    const uint64_t more = next();
                    entry = sim::WireFault{value,
                                           static_cast<int64_t>(more),
                                           static_cast<int64_t>(value ^ more),
                                           static_cast<uint32_t>(more % 10),
                                           static_cast<uint32_t>(value >> 32),
                                           static_cast<uint32_t>(more >> 40) % 4,
                                           static_cast<uint32_t>(more >> 20)};
                } else {
                    sim::WireEntry& entry = segment->ring[value % sim::wire_ring_capacity];
                    entry.seq += (value & 0x100) != 0 ? sim::wire_ring_capacity : -sim::wire_ring_capacity;
                }
            }
            plat_sleep_ms(1);
        }
    }
    segment_unmap(segment);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            print_usage(stdout);
            return exit_done;
        }
    }
    Options options;
    if (!parse(argc, argv, &options)) return exit_usage;

    if (options.expect_bus != nullptr) {
        char name[64];
        if (sim_bus_name(name, sizeof name) != 0 || std::strcmp(name, options.expect_bus) != 0) {
            std::fprintf(stderr, "sim_wire_peer: the bus is \"%s\", not \"%s\"\n", name, options.expect_bus);
            return exit_wrong;
        }
        return exit_done;
    }

    if (options.squat_object != nullptr)
        return squat_named_object(options.squat_object) ? exit_done : exit_denied;
    if (options.open_object != nullptr)
        return open_named_object(options.open_object) ? exit_done : exit_denied;

    if (options.hostile != nullptr) return options.bus != nullptr ? hostile(options) : exit_usage;

    if (options.bus != nullptr && sim_bus_select(options.bus) != 0) {
        std::fprintf(stderr, "sim_wire_peer: \"%s\" is not a bus name\n", options.bus);
        return exit_usage;
    }
    if (options.unpaced) sim_set_paced(0);
    const PlatEvent readable = plat_event_create();
    if (readable == plat_no_event) return exit_no_bus;
    adapter_set_receive_event(readable);
    SimCounters counters = {};
    if (adapter_init(options.rate, 0) != status_ok) return exit_no_bus;
    sim_get_counters(&counters);
    if (counters.bus_attached != 1) {
        std::fprintf(stderr, "sim_wire_peer: not attached to a shared bus\n");
        return exit_no_bus;
    }

    if (options.hold_lock) {
        char name[64];
        sim_bus_name(name, sizeof name);
        sim::WireSegment* segment = segment_map(name);
        if (segment == nullptr || !segment_lock(name, segment)) return exit_no_bus;
        stop_self(options.timeout_ms);
        segment_unlock(segment);
        segment_unmap(segment);
    }
    if (options.hello && !write(options, sim_message(hello_id))) return exit_refused;
    const int received = receive(options, readable);
    if (received != exit_done) return received;
    for (long i = 0; i < options.write; ++i) {
        if (!write(options, sim_message(options.base + static_cast<uint32_t>(i)))) return exit_refused;
    }
    // No close and no wait: what the writes accepted must reach the bus without this process.
    // The event stays registered and alive until the process is gone.
    return exit_done;
}
