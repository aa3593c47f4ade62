// sim_wire_peer: a second process on the virtual adapter's shared bus, started by the shared-bus
// tests. It attaches to a bus, optionally announces itself, receives an expected run of frames,
// writes a run of its own and exits at once, without closing the adapter. Or, as a hostile
// client of the same user, it speaks to the bus's server directly, breaking the protocol.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/bus_link.h"
#include "sim/bus_protocol.h"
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
    exit_no_bus = 5,     // it could not attach
    exit_wrong = 6,      // a frame or the bus name was not the expected one
    exit_refused = 7,    // writes stayed refused for the whole timeout
    exit_connected = 8,  // --connect-only reached the server, or --hostile was not cut off
};

struct Options {
    const char* bus;         // nullptr: the environment's choice
    const char* expect_bus;  // --expect-bus
    uint16_t rate;
    bool unpaced;
    bool paced;  // --paced: paced whatever the environment says
    bool hello;
    long expect;
    uint32_t expect_base;
    long write;
    uint32_t base;
    uint32_t timeout_ms;
    bool retry_refused;   // --retry-refused
    const char* hostile;  // --hostile
    uint32_t for_ms;      // --for-ms
    const char* report;   // --report
    bool connect_only;    // --connect-only
};

void print_usage(FILE* out) {
    std::fprintf(out,
                 "usage: sim_wire_peer [--bus NAME] [options]\n"
                 "  A process on the virtual adapter's shared bus, for the shared-bus tests.\n"
                 "  --bus NAME         bus to attach to (\"private\" for none); default: CANHUB_VIRTUAL_BUS\n"
                 "  --expect-bus NAME  only checks that the selected bus is NAME (\"refused\": that the\n"
                 "                     environment names no bus and an init is refused), then exits\n"
                 "  --rate WORD        bus-timing word for the init (default 0x0014, 1M)\n"
                 "  --unpaced          writes without pacing\n"
                 "  --paced            writes with pacing, whatever CANHUB_VIRTUAL_BUS_UNPACED says\n"
                 "  --hello            writes one frame with id 0x7F0 once attached\n"
                 "  --expect N         then receives N frames with ids E, E+1, ...\n"
                 "  --expect-base E    first expected id (default 0x200)\n"
                 "  --write N          then writes N frames with ids B, B+1, ... and exits at once\n"
                 "  --base B           first written id (default 0x100)\n"
                 "  --timeout-ms T     bound of every wait (default 20000)\n"
                 "  --retry-refused    retries a write the bus refused or found busy (within the timeout)\n"
                 "  --report FILE      writes the number of writes accepted into FILE as it goes\n"
                 "  --connect-only     only tries to connect to the bus's server\n"
                 "  --hostile KIND     speaks to the server of --bus directly: random, hello-garbage, huge,\n"
                 "                     half, connections, no-read, flood, burst; for --for-ms\n"
                 "  --for-ms T         how long --hostile goes on (default 1000)\n"
                 "  --help             this text\n"
                 "exit status: 0 done (a hostile client: cut off), 2 bad arguments, 3 received its own\n"
                 "  frame, 4 timed out, 5 could not attach, 6 unexpected frame or bus, 7 writes refused\n"
                 "  too long, 8 connected (--connect-only) or not cut off (--hostile)\n"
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
    *options = Options{nullptr, nullptr, 0x0014, false, false,   false, 0,       0x200,
                       0,       0x100,   20000,  false, nullptr, 1000,  nullptr, false};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (std::strcmp(arg, "--unpaced") == 0) {
            options->unpaced = true;
        } else if (std::strcmp(arg, "--paced") == 0) {
            options->paced = true;
        } else if (std::strcmp(arg, "--hello") == 0) {
            options->hello = true;
        } else if (std::strcmp(arg, "--connect-only") == 0) {
            options->connect_only = true;
        } else if (std::strcmp(arg, "--report") == 0 && value != nullptr) {
            options->report = value;
            ++i;
        } else if (std::strcmp(arg, "--retry-refused") == 0) {
            options->retry_refused = true;
        } else if (std::strcmp(arg, "--hostile") == 0 && value != nullptr) {
            options->hostile = value;
            ++i;
        } else if (std::strcmp(arg, "--for-ms") == 0 && number(value, 600000, &n)) {
            options->for_ms = static_cast<uint32_t>(n);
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
    AdapterStatus status = status_ok;
    for (uint32_t waited = 0; waited <= options.timeout_ms; ++waited) {
        status = adapter_write(&message);
        if (status == status_ok) return true;
        const bool again =
            status == sim_status_tx_full ||
            (options.retry_refused && (status == sim_status_bus_refused || status == sim_status_bus_busy));
        if (!again) break;
        plat_sleep_ms(1);
    }
    std::fprintf(stderr, "sim_wire_peer: the write of 0x%X was refused with 0x%04X\n", message.id,
                 static_cast<unsigned>(status));
    return false;
}

// The hostile client: speaks to the bus's server without the virtual adapter, breaking the
// protocol as a broken or malicious process of the same user could. Returns exit_done when the
// server cut it off (or, for the kinds the server lets be, when it lived through them).
sim::BusMessage hello_message(const char* bus) {
    sim::BusMessage hello{};
    hello.type = sim::bus_hello;
    hello.version = sim::bus_protocol_version;
    hello.pid = sim::link_pid();
    hello.writer = sim::link_fresh_writer_id();
    std::snprintf(hello.name, sizeof hello.name, "%s", bus);
    return hello;
}

bool send_message(sim::BusConn* conn, const sim::BusMessage& message) {
    uint8_t bytes[sim::bus_message_max];
    const size_t size = sim::bus_encode(message, bytes, sizeof bytes);
    return size != 0 && sim::link_send(conn, bytes, size, 1000) == 0;
}

// Reads until the server closes the connection, for at most bound_ms: whether it did.
bool cut_off(sim::BusConn* conn, uint32_t bound_ms) {
    uint8_t packet[sim::bus_packet_max];
    const int64_t end = sim::link_now_ns() + int64_t{bound_ms} * 1000000;
    while (sim::link_now_ns() < end) {
        const int got = sim::link_receive(conn, packet, sizeof packet, 100);
        if (got == 0 || got == -1) return true;
    }
    return false;
}

int hostile(const Options& options) {
    uint64_t random = 0x9E3779B97F4A7C15ULL;
    auto next = [&random] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return random;
    };
    const char* kind = options.hostile;
    char why[300];
    if (std::strcmp(kind, "connections") == 0) {
        // Opened and held, each without a word: the server cuts those it took off after a while
        // and refuses what it has no room for.
        raise_open_files();
        static sim::BusConn held[1000];
        int opened = 0;
        for (sim::BusConn& conn : held) {
            if (sim::link_connect(options.bus, &conn, why, sizeof why) == sim::LinkResult::ok) ++opened;
        }
        plat_sleep_ms(options.for_ms);
        for (sim::BusConn& conn : held) sim::link_close(&conn);
        std::fprintf(stderr, "sim_wire_peer: held %d connections\n", opened);
        return opened > 0 ? exit_done : exit_no_bus;
    }
    sim::BusConn conn{};
    if (sim::link_connect(options.bus, &conn, why, sizeof why) != sim::LinkResult::ok) {
        std::fprintf(stderr, "sim_wire_peer: %s\n", why);
        return exit_no_bus;
    }
    int result = exit_usage;
    uint8_t bytes[sim::bus_packet_max];
    if (std::strcmp(kind, "random") == 0) {
        for (size_t i = 0; i < 512; ++i) bytes[i] = static_cast<uint8_t>(next());
        sim::link_send(&conn, bytes, 512, 1000);
        result = cut_off(&conn, options.timeout_ms) ? exit_done : exit_connected;
    } else if (std::strcmp(kind, "hello-garbage") == 0) {
        send_message(&conn, hello_message(options.bus));
        for (size_t i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(next());
        sim::link_send(&conn, bytes, 64, 1000);
        result = cut_off(&conn, options.timeout_ms) ? exit_done : exit_connected;
    } else if (std::strcmp(kind, "huge") == 0) {
        // A header announcing a body of 4 GiB.
        const uint8_t header[sim::bus_header_size] = {0xFF, 0xFF, 0xFF, 0xFF, sim::bus_write, 0, 0, 0};
        sim::link_send(&conn, header, sizeof header, 1000);
        result = cut_off(&conn, options.timeout_ms) ? exit_done : exit_connected;
    } else if (std::strcmp(kind, "half") == 0) {
        // The first half of a hello, and the connection held open.
        const size_t size = sim::bus_encode(hello_message(options.bus), bytes, sizeof bytes);
        sim::link_send(&conn, bytes, size / 2, 1000);
        result = cut_off(&conn, options.timeout_ms) ? exit_done : exit_connected;
    } else if (std::strcmp(kind, "no-read") == 0) {
        // On the bus, and never reading what it is sent.
        send_message(&conn, hello_message(options.bus));
        plat_sleep_ms(options.for_ms);
        result = exit_done;
    } else if (std::strcmp(kind, "flood") == 0) {
        // Unpaced frames as fast as the server takes them, up to a million.
        send_message(&conn, hello_message(options.bus));
        const int64_t end = sim::link_now_ns() + int64_t{options.for_ms} * 1000000;
        sim::BusMessage write{};
        write.type = sim::bus_write;
        write.frame = sim_message(0x7FF);
        for (uint64_t seq = 1; seq <= 1000000 && sim::link_now_ns() < end; ++seq) {
            write.seq = seq;
            size_t size = 0;
            // Many writes in a packet, as a fast writer would send them.
            for (int i = 0; i < 64; ++i, ++seq) {
                write.seq = seq;
                size += sim::bus_encode(write, bytes + size, sizeof bytes - size);
            }
            --seq;
            if (sim::link_send(&conn, bytes, size, 1000) == -1) break;
            sim::link_receive(&conn, bytes, sizeof bytes, 0);
        }
        result = exit_done;
    } else if (std::strcmp(kind, "burst") == 0) {
        // Paced frames at 1 Mbit/s, more at once than the bus's queue holds, then gone at once:
        // the last ones are lost at the full queue while the first still wait their time.
        send_message(&conn, hello_message(options.bus));
        sim::BusMessage write{};
        write.type = sim::bus_write;
        write.flags = sim::bus_write_paced;
        write.bit_ns = 1000;
        write.frame = sim_message(0x7FE);
        for (uint64_t seq = 1; seq <= 20000;) {
            size_t size = 0;
            for (int i = 0; i < 64 && seq <= 20000; ++i, ++seq) {
                write.seq = seq;
                size += sim::bus_encode(write, bytes + size, sizeof bytes - size);
            }
            if (sim::link_send(&conn, bytes, size, 1000) != 0) break;
        }
        result = exit_done;
    }
    sim::link_close(&conn);
    return result;
}

int run(int argc, char** argv) {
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
        if (std::strcmp(options.expect_bus, "refused") == 0) {
            const bool refused = sim_bus_name(name, sizeof name) != 0 &&
                                 adapter_init(options.rate, 0) == sim_status_bus_refused;
            return refused ? exit_done : exit_wrong;
        }
        if (sim_bus_name(name, sizeof name) != 0 || std::strcmp(name, options.expect_bus) != 0) {
            std::fprintf(stderr, "sim_wire_peer: the bus is \"%s\", not \"%s\"\n", name, options.expect_bus);
            return exit_wrong;
        }
        return exit_done;
    }

    if (options.connect_only) {
        sim::BusConn conn{};
        char why[300] = "";
        const sim::LinkResult result =
            sim::link_connect(options.bus != nullptr ? options.bus : "canhub", &conn, why, sizeof why);
        std::fprintf(stderr, "sim_wire_peer: connect: %s\n", why);
        if (result != sim::LinkResult::ok) return exit_done;
        sim::link_close(&conn);
        return exit_connected;
    }

    if (options.hostile != nullptr) return options.bus != nullptr ? hostile(options) : exit_usage;

    if (options.bus != nullptr && sim_bus_select(options.bus) != 0) {
        std::fprintf(stderr, "sim_wire_peer: \"%s\" is not a bus name\n", options.bus);
        return exit_usage;
    }
    if (options.unpaced) sim_set_paced(0);
    if (options.paced) sim_set_paced(1);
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

    if (options.hello && !write(options, sim_message(hello_id))) return exit_refused;
    const int received = receive(options, readable);
    if (received != exit_done) return received;
    for (long i = 0; i < options.write; ++i) {
        if (!write(options, sim_message(options.base + static_cast<uint32_t>(i)))) return exit_refused;
        if (options.report != nullptr && (i % 16 == 15 || i + 1 == options.write)) {
            // The count of accepted frames, rewritten as it grows: a kill leaves the latest.
            if (std::FILE* file = std::fopen(options.report, "w")) {
                std::fprintf(file, "%ld\n", i + 1);
                std::fclose(file);
            }
        }
    }
    // No close and no wait: what the writes accepted must reach the bus without this process.
    // The event stays registered and alive until the process is gone.
    return exit_done;
}

}  // namespace

int main(int argc, char** argv) {
    const int result = run(argc, argv);
    hold_other_threads();
    return result;
}
