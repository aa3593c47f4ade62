// `canhub gen`: a load generator like cangen. It sends frames with random or fixed identifier,
// length and random data at a steady rate, paced by sleeping, and prints a summary at the end.
#include <cerrno>
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/system/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "gen";
// A send that took this long was held back by a full transmit queue: the driver's retry pause is
// a millisecond, and a send the adapter takes at once returns in microseconds.
constexpr double held_back_s = 0.0009;
// Sends that took that long, kept as the places the rate may be counted from (see below).
constexpr int window_starts_max = 64;
// A window over fewer frames says little of the bus: a send slowed near the end of a long run
// (the processor lost under load) gave "210.1 frames/s reached over 1 frames" for 3,000 frames
// that went at 9,000 a second. Shorter windows count only when there is no longer one.
constexpr int64_t window_frames_min = 64;

// A place the rate may be counted from: the attempts before it and when its send began.
struct WindowStart {
    int64_t first;
    double at;
};

// What gen's options fill.
struct GenArgs {
    const char* bitrate;
    double rate;     // 0: not given (100 frames/s)
    int64_t gap_ms;  // -1: not given
    int64_t count;   // 0: until Ctrl-C
    GenerationMode id;
    GenerationMode length;
    GenerationMode data;
    bool extended;
    bool remote;
    bool verbose;
};

bool read_id_mode(const char* text, const OptionRow&, void* field, SyntaxError* error) {
    return parse_identifier_mode(text, static_cast<GenerationMode*>(field), error);
}
bool read_length_mode(const char* text, const OptionRow&, void* field, SyntaxError* error) {
    return parse_length_mode(text, static_cast<GenerationMode*>(field), error);
}
bool read_data_mode(const char* text, const OptionRow&, void* field, SyntaxError* error) {
    return parse_data_mode(text, static_cast<GenerationMode*>(field), error);
}
// -l N, the older spelling of -L N.
bool read_fixed_length(const char* text, const OptionRow& row, void* field, SyntaxError* error) {
    int64_t length = 0;
    if (!parse_number(text, row.what, row.min, row.max, &length, error)) return false;
    *static_cast<GenerationMode*>(field) =
        GenerationMode{generate_fixed, 0, static_cast<uint8_t>(length), {}};
    return true;
}

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    {"--rate", 'r', option_decimal, offsetof(GenArgs, rate), "HZ", "rate", 0, 100000,
     "frames per second (default 100; decimals allowed, at most {max})", "1000", nullptr},
    {"--gap", 'g', option_integer, offsetof(GenArgs, gap_ms), "MS", "gap (ms)", 0, 3600000,
     "milliseconds between frames, as cangen -g (0: as fast as the\n"
     "adapter takes them; at most {max}); give -r or -g, not both",
     "10", nullptr},
    {"--count", 'n', option_integer, offsetof(GenArgs, count), "N", "count", 1, max_count,
     "stop after N frames (default: until Ctrl-C)", "5", nullptr},
    {"--id", 'I', option_custom, offsetof(GenArgs, id), "MODE", "identifier", 0, 0,
     "identifier: r random (default), i increasing, or a fixed hex ID\n"
     "up to FFFF; identifiers above 7FF go out as extended frames",
     "123", read_id_mode},
    {"--length-mode", 'L', option_custom, offsetof(GenArgs, length), "MODE", "length", 0, 0,
     "data length: r random 0..8 (default), i increasing, or N 0..8", "i", read_length_mode},
    {"--length", 'l', option_custom, offsetof(GenArgs, length), "N", "length", 0, max_data_bytes,
     "fixed data length {min}..{max}, as -L N", "8", read_fixed_length},
    {"--data", 'D', option_custom, offsetof(GenArgs, data), "MODE", "data", 0, 0,
     "data: r random (default), i a counter in the bytes (length at\n"
     "least 1), or fixed hex bytes (1122AABB; the rest zero)",
     "1122AABB", read_data_mode},
    {"--extended", 'e', option_flag, offsetof(GenArgs, extended), nullptr, nullptr, 0, 0,
     "extended frames: identifiers 800..FFFF, what the host frame holds", nullptr, nullptr},
    {"--remote", 'R', option_flag, offsetof(GenArgs, remote), nullptr, nullptr, 0, 0,
     "remote requests (identifiers up to 7FF only)", nullptr, nullptr},
    {"--verbose", 'v', option_flag, offsetof(GenArgs, verbose), nullptr, nullptr, 0, 0,
     "print each frame sent, in candump's form, on stdout", nullptr, nullptr},
    bitrate_option(offsetof(GenArgs, bitrate), "bit rate for the adapter: {bitrates} (default {bitrate})"),
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub gen [options] PORT\n"
                 "Sends generated frames on PORT (0..15) until Ctrl-C or --count, then prints a summary:\n"
                 "  canhub gen: N frames sent, M send failures\n"
                 "  canhub gen: R frames/s reached over K frames (HZ asked)\n"
                 "When the bus at the bit rate cannot carry HZ frames of that size, gen says so at the\n"
                 "start and in the summary (a frame takes 47 + 8n bits, 67 + 8n extended, before stuffing);\n"
                 "then the rate counts the K frames sent once the adapter's transmit queue was full;\n"
                 "a run short enough for the queue to take it whole, ahead of the bus, is reported at\n"
                 "the bus's own rate at most.\n"
                 "\n"
                 "Options (cangen's, and canhub's own):\n");
    print_option_rows(gen_options, out);
    std::fprintf(
        out,
        "Increasing identifiers wrap after 7FF (after FFFF with -e, starting at 800),\n"
        "increasing lengths after 8.\n"
        "\n"
        "Exit status: 0 when every frame was accepted, 1 when any send failed, 2 for bad arguments.\n"
        "\n"
        "Examples:\n"
        "  canhub gen 0                         100 random frames a second until Ctrl-C\n"
        "  canhub gen 1 --rate 1000 --count 5000 --id 123 --length 8\n"
        "  canhub gen -g 10 -I i -L 8 -D i -n 100 0   cangen's spelling: 100 frames 10 ms apart\n");
}

// Nominal bits of a data frame on the wire, before bit stuffing. A random length averages 4 bytes.
double nominal_frame_bits(bool extended, int64_t fixed_length) {
    return fixed_length >= 0 ? frame_bits(extended, static_cast<int32_t>(fixed_length))
                             : frame_bits(extended, 4);
}

// Bits per second of a bit-rate word; 0 for "none", where no bus is driven.
double bits_per_second(const char* bitrate) {
    const BitRate* rate = bit_rate_of_word(bitrate);
    return rate != nullptr ? rate->bits_per_s : 0;
}

// xorshift64*: plenty for test traffic, and needs no state beyond one word.
uint64_t next_random(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

// What a generated frame holds, field by field.
struct Generator {
    GenerationMode id;
    GenerationMode length;
    GenerationMode data;
    bool extended;
    bool remote;
    uint64_t random;
    uint64_t counter;  // frames generated so far
};

CanFrame next_frame(Generator& g) {
    CanFrame frame{};
    // The host frame is extended exactly when its identifier is above 7FF, so -e draws from
    // 800..FFFF and standard frames from 0..7FF.
    const uint32_t low = g.extended ? max_standard_id + 1 : 0;
    const uint32_t span = (g.extended ? max_identifier : max_standard_id) - low + 1;
    if (g.id.kind == generate_fixed) {
        frame.identifier = g.id.identifier;
    } else if (g.id.kind == generate_increment) {
        frame.identifier = static_cast<uint16_t>(low + g.counter % span);
    } else {
        frame.identifier = static_cast<uint16_t>(low + next_random(g.random) % span);
    }
    const int minimum = g.data.kind == generate_increment ? 1 : 0;  // a counter needs a byte
    const int lengths = max_data_bytes + 1 - minimum;
    if (g.length.kind == generate_fixed) {
        frame.length = g.length.length;
    } else if (g.length.kind == generate_increment) {
        frame.length =
            static_cast<uint8_t>(minimum + static_cast<int>(g.counter % static_cast<uint64_t>(lengths)));
    } else {
        frame.length = static_cast<uint8_t>(
            minimum + static_cast<int>(next_random(g.random) % static_cast<uint64_t>(lengths)));
    }
    if (g.remote) {
        frame.remote = 1;
    } else if (g.data.kind == generate_fixed) {
        std::memcpy(frame.data, g.data.data, sizeof frame.data);
    } else {
        const uint64_t bytes = g.data.kind == generate_increment ? g.counter : next_random(g.random);
        for (int i = 0; i < max_data_bytes; ++i) frame.data[i] = static_cast<uint8_t>(bytes >> (8 * i));
    }
    if (!g.remote) {
        for (int i = frame.length; i < max_data_bytes; ++i) frame.data[i] = 0;
    }
    ++g.counter;
    return frame;
}

// Reads and checks the arguments; -1 to go on, else the exit status to return.
int parse_arguments(int argc, char** argv, GenArgs& args, int& port) {
    args = GenArgs{};
    args.bitrate = default_bit_rate.word;
    args.gap_ms = -1;
    int words = 0;
    if (const int status = read_options(gen_options, argc, argv, &args, &words); status >= 0) return status;
    SyntaxError error{};
    if (words == 0) return usage_error(command, "no port given");
    if (!parse_port(argv[1], &port, &error)) return usage_error(command, "%s", error.text);
    if (words > 1) return usage_error(command, "unexpected argument '%s' (one port only)", argv[2]);
    if (args.rate > 0 && args.gap_ms >= 0)
        return usage_error(command, "give the rate (-r) or the gap (-g), not both");
    const bool fixed_id = args.id.kind == generate_fixed;
    if (args.extended && fixed_id && args.id.identifier <= max_standard_id) {
        return usage_error(
            command, "-e with identifier %03X: the host frame carries extended identifiers above 7FF only",
            args.id.identifier);
    }
    if (args.remote && (args.extended || (fixed_id && args.id.identifier > max_standard_id))) {
        return usage_error(
            command,
            "-R: the driver sends remote requests as standard frames, so identifiers up to 7FF only");
    }
    if (args.remote && args.data.kind != generate_random) {
        return usage_error(command, "-R sends remote requests, which carry no data: -D has no use with it");
    }
    if (args.data.kind == generate_increment && args.length.kind == generate_fixed &&
        args.length.length == 0) {
        return usage_error(command,
                           "-D i counts in the data bytes, so it needs a length of at least 1 (not 0)");
    }
    return -1;
}
// The run as asked: its rate, and what the bus can carry at this bit rate, so a rate it cannot
// reach is said, not hidden.
struct GenPlan {
    const char* bitrate;
    int port;
    int64_t count;  // 0: until Ctrl-C
    bool verbose;
    bool paced;       // false: -g 0, as fast as the adapter takes them
    double rate;      // frames per second asked
    double capacity;  // frames per second the bus carries; 0 when no bus is driven
    double fastest;   // the same for the shortest frame gen may send (random lengths: 0 bytes)
    bool beyond_bus;
    int64_t fixed_length;  // -1: random or counting lengths
    char capacity_text[160];
};

// What the sending saw, for the figures at the end.
struct GenTally {
    int64_t sent;
    int64_t failures;
    int last_status;
    double first_send;
    double last_send;
    // The figure counts from a send the driver held back, if any: until the first one the
    // adapter's transmit queue took frames ahead of the bus, faster than the bus carries them,
    // and from then on a send is accepted only as the bus frees room, so the rate of sends is
    // the rate of the bus. Without one, nothing was queued ahead and every send counts. A slow
    // send is no proof of a full queue, though: under Wine a process's first sends are slow,
    // and any send can lose the processor. Counted from such a send, the figure takes in the
    // frames the queue still took ahead of the bus and comes out above it; counted from a send
    // that met a full queue, it is the bus's. So the first slow sends are kept, and the figure
    // is the lowest of those counted from each: one of them met the full queue once gen was
    // ahead of the bus, unless all 64 were slow for other reasons.
    WindowStart starts[window_starts_max];
    int start_count;
};

void plan_run(const GenArgs& args, const Generator& generator, GenPlan& plan) {
    plan.bitrate = args.bitrate;
    plan.count = args.count;
    plan.verbose = args.verbose;
    const bool fixed_id = generator.id.kind == generate_fixed;
    plan.rate = args.rate > 0 ? args.rate : 100;
    // cangen's -g is the pause between frames; 0 sends as fast as the adapter takes them.
    plan.paced = args.gap_ms != 0;
    if (args.gap_ms > 0) plan.rate = 1000.0 / static_cast<double>(args.gap_ms);
    const int fixed_id_value = fixed_id ? generator.id.identifier : -1;
    plan.fixed_length = generator.length.kind == generate_fixed ? generator.length.length : -1;

    const bool extended = generator.extended || fixed_id_value > static_cast<int>(max_standard_id);
    const double bits = nominal_frame_bits(extended, generator.remote ? 0 : plan.fixed_length);
    plan.capacity = bits_per_second(plan.bitrate) / bits;
    plan.fastest =
        bits_per_second(plan.bitrate) /
        nominal_frame_bits(extended, generator.remote || plan.fixed_length < 0 ? 0 : plan.fixed_length);
    plan.beyond_bus = plan.paced && plan.capacity > 0 && plan.rate > plan.capacity;
    if (plan.beyond_bus) {
        std::snprintf(
            plan.capacity_text, sizeof plan.capacity_text,
            "the bus at %s carries at most about %.0f frames/s of %s (%.0f bits each before stuffing)",
            plan.bitrate, plan.capacity, plan.fixed_length >= 0 ? "this length" : "random length", bits);
        report(command, "%s; %g frames/s asked", plan.capacity_text, plan.rate);
    }
}

// Sends until the count, Ctrl-C or a stop signal.
void send_frames(const GenPlan& plan, Generator& generator, const HostApi& api, const HostPort& slot,
                 GenTally& t) {
    const int64_t count = plan.count;
    const double period = 1.0 / plan.rate;
    double schedule = steady_seconds();
    while (g_running && (count == 0 || t.sent + t.failures < count)) {
        const CanFrame frame = next_frame(generator);
        errno = 0;
        const double before = steady_seconds();
        if (t.sent + t.failures == 0) t.first_send = before;
        if (api.send(slot.handle, &frame) == 0) {
            ++t.sent;
            if (plan.verbose) {
                char line[96];
                format_dump_line(plan.port, 5, frame, line, sizeof line);
                put_line(stdout, line);
            }
        } else {
            ++t.failures;
            t.last_status = errno;
        }
        // The driver pauses at least a millisecond before it retries a full queue.
        if (t.start_count < window_starts_max && t.sent + t.failures > 1 &&
            steady_seconds() - before >= held_back_s) {
            t.starts[t.start_count++] = WindowStart{t.sent + t.failures - 1, before};
        }
        t.last_send = before;
        // Paced against a schedule rather than by a fixed gap, so slow sends do not lower the
        // rate; after a long stall the schedule restarts instead of sending a burst.
        schedule += period;
        const double now = steady_seconds();
        if (schedule < now - 1.0) schedule = now;
        if (count != 0 && t.sent + t.failures >= count) break;
        if (!plan.paced) continue;
        if (schedule > now && !pause_while_running(schedule - now)) break;
    }
}

// The summary and the rate reached; returns the exit status.
int report_run(const GenPlan& plan, GenTally& t) {
    char line[400];
    std::snprintf(line, sizeof line, "canhub gen: %lld frames sent, %lld send failures",
                  static_cast<long long>(t.sent), static_cast<long long>(t.failures));
    put_line(stdout, line);
    // The rate over the gaps between sends, so a short run is not charged for the pause after it.
    const int64_t attempts = t.sent + t.failures;
    int64_t counted = attempts - 1;
    double reached =
        t.last_send > t.first_send ? static_cast<double>(counted) / (t.last_send - t.first_send) : 0;
    bool from_held_back = false;
    bool long_window = false;
    for (int i = 0; i < t.start_count; ++i) {
        const int64_t frames_after = attempts - t.starts[i].first - 1;
        // Over one or two frames the figure's error (a frame's time at each end) has no bound, so
        // such a window says nothing of the bus: a send slowed at the end of a run that the queue
        // took whole gave "93.8 frames/s reached over 1 frames" for 10 frames at 5K (under Wine).
        if (frames_after <= 2 || t.last_send <= t.starts[i].at) continue;
        // The starts come in the order of the sends, so each window is shorter than the last.
        const bool is_long = frames_after >= window_frames_min;
        if (long_window && !is_long) break;
        const double figure = static_cast<double>(frames_after) / (t.last_send - t.starts[i].at);
        // Counted from a send that met the full queue, the figure is the bus's, off by at most
        // one frame's time at each end. One above that came from a send slow for other reasons
        // (under Wine a process's first sends are) while the queue still took frames ahead of
        // the bus: "4643.9 frames/s reached over 8 frames" for 10 frames at 5K, where the bus
        // carries 63 (106 of the shortest frames).
        if (plan.fastest > 0 &&
            figure > plan.fastest * static_cast<double>(frames_after) / static_cast<double>(frames_after - 2))
            continue;
        if (!from_held_back || figure < reached) {
            reached = figure;
            counted = frames_after;
            from_held_back = true;
            long_window = is_long;
        }
    }
    if (counted > 0 && t.last_send > t.first_send) {
        // The count is said with the rate: over K frames the figure can be off by one frame's
        // time at the window's ends, so a reader checking it against the bus needs K.
        if (!from_held_back && plan.capacity > 0 && reached > plan.capacity) {
            // No send was held back: the whole run went into the adapter's transmit queue ahead
            // of the bus, so the rate of the sends says nothing of the bus, which carries the
            // frames after gen has ended, at its own rate at most.
            std::snprintf(
                line, sizeof line,
                "canhub gen: %.1f frames/s reached at most (%g asked; the bus at %s carries no more of %s; "
                "the adapter took all %lld frames without holding one back, at %.1f frames/s)",
                plan.capacity, plan.rate, plan.bitrate,
                plan.fixed_length >= 0 ? "this length" : "random length", static_cast<long long>(attempts),
                reached);
        } else if (plan.paced) {
            std::snprintf(line, sizeof line,
                          "canhub gen: %.1f frames/s reached over %lld frames (%g asked%s%s)", reached,
                          static_cast<long long>(counted), plan.rate, plan.beyond_bus ? "; " : "",
                          plan.beyond_bus ? plan.capacity_text : "");
        } else {
            std::snprintf(
                line, sizeof line,
                "canhub gen: %.1f frames/s reached over %lld frames (-g 0: as fast as the adapter took them)",
                reached, static_cast<long long>(counted));
        }
        put_line(stdout, line);
    }
    if (t.failures > 0) report(command, "the last refused send left adapter status 0x%04X", t.last_status);
    return t.failures == 0 ? exit_ok : exit_failed;
}

}  // namespace

const CommandOptions gen_options{command, rows, sizeof rows / sizeof rows[0], sizeof(GenArgs), print_usage};

int gen_command(int argc, char** argv) {
    static GenArgs args;
    GenPlan plan{};
    plan.port = -1;
    if (const int status = parse_arguments(argc, argv, args, plan.port); status >= 0) return status;
    Generator generator{args.id, args.length, args.data, args.extended, args.remote, 0, 0};
    plan_run(args, generator, plan);

    HostApi api{};
    HostPort slot{};
    if (!load_and_open_port(command, api, plan.port, plan.bitrate, slot)) return exit_failed;

    int64_t seconds = 0;
    int32_t micros = 0;
    wall_clock(&seconds, &micros);
    generator.random =
        (static_cast<uint64_t>(seconds) << 20) ^ static_cast<uint64_t>(micros) ^ 0x9E3779B97F4A7C15ULL;

    GenTally tally{};
    send_frames(plan, generator, api, slot, tally);
    unload_after_close(api, slot);
    return report_run(plan, tally);
}
