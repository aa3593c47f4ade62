// `canhub gen`: a load generator like cangen. It sends frames with random or fixed identifier,
// length and random data at a steady rate, paced by sleeping, and prints a summary at the end.
#include <cerrno>
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "gen";
constexpr double max_rate = 100000;
// A send that took this long was held back by a full transmit queue: the driver's retry pause is
// a millisecond, and a send the adapter takes at once returns in microseconds.
constexpr double held_back_s = 0.0009;
// Sends that took that long, kept as the places the rate may be counted from (see below).
constexpr int window_starts_max = 64;

// A place the rate may be counted from: the attempts before it and when its send began.
struct WindowStart {
    int64_t first;
    double at;
};

void print_usage() {
    std::printf(
        "Usage: canhub gen [options] PORT\n"
        "Sends generated frames on PORT (0..15) until Ctrl-C or --count, then prints a summary:\n"
        "  canhub gen: N frames sent, M send failures\n"
        "  canhub gen: R frames/s reached over K frames (HZ asked)\n"
        "When the bus at the bit rate cannot carry HZ frames of that size, gen says so at the\n"
        "start and in the summary (a frame takes 47 + 8n bits, 67 + 8n extended, before stuffing);\n"
        "then the rate counts the K frames sent once the adapter's transmit queue was full.\n"
        "\n"
        "Options (cangen's, and canhub's own):\n"
        "  -r, --rate HZ       frames per second (default 100; decimals allowed, at most %g)\n"
        "  -g, --gap MS        milliseconds between frames, as cangen -g (0: as fast as the\n"
        "                      adapter takes them); give -r or -g, not both\n"
        "  -n, --count N       stop after N frames (default: until Ctrl-C)\n"
        "  -I, --id MODE       identifier: r random (default), i increasing, or a fixed hex ID\n"
        "                      up to FFFF; identifiers above 7FF go out as extended frames\n"
        "  -L MODE             data length: r random 0..8 (default), i increasing, or N 0..8\n"
        "  -l, --length N      fixed data length 0..8, as -L N\n"
        "  -D MODE             data: r random (default), i a counter in the bytes (length at\n"
        "                      least 1), or fixed hex bytes (1122AABB; the rest zero)\n"
        "  -e                  extended frames: identifiers 800..FFFF, what the host frame holds\n"
        "  -R                  remote requests (identifiers up to 7FF only)\n"
        "  -v, --verbose       print each frame sent, in candump's form, on stdout\n"
        "  -b, --bitrate WORD  bit rate for the adapter: %s (default %s)\n"
        "  --version           the tool's version\n"
        "  -h, --help          this text\n"
        "Increasing identifiers wrap after 7FF (after FFFF with -e, starting at 800),\n"
        "increasing lengths after 8.\n"
        "\n"
        "Exit status: 0 when every frame was accepted, 1 when any send failed, 2 for bad arguments.\n"
        "\n"
        "Examples:\n"
        "  canhub gen 0                         100 random frames a second until Ctrl-C\n"
        "  canhub gen 1 --rate 1000 --count 5000 --id 123 --length 8\n"
        "  canhub gen -g 10 -I i -L 8 -D i -n 100 0   cangen's spelling: 100 frames 10 ms apart\n",
        max_rate, bitrate_words, default_bit_rate.word);
}

// Nominal bits of a data frame on the wire, before bit stuffing. A random length averages 4 bytes.
double nominal_frame_bits(bool extended, int64_t fixed_length) {
    return fixed_length >= 0 ? frame_bits(extended, static_cast<int32_t>(fixed_length)) : frame_bits(extended, 4);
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
        frame.length = static_cast<uint8_t>(minimum + static_cast<int>(g.counter % static_cast<uint64_t>(lengths)));
    } else {
        frame.length = static_cast<uint8_t>(minimum + static_cast<int>(next_random(g.random) % static_cast<uint64_t>(lengths)));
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

}  // namespace

int gen_command(int argc, char** argv) {
    ArgCursor args{argc, argv, 1, command, false};
    const char* bitrate = default_bit_rate.word;
    int port = -1;
    double rate = 100;
    bool rate_given = false;
    int64_t gap_ms = -1;
    int64_t count = 0;
    bool verbose = false;
    Generator generator{};
    SyntaxError error{};

    while (args.index < argc) {
        const char* value = nullptr;
        int taken = 0;
        int status = exit_ok;
        if ((taken = take_option_value(args, "--rate", "-r", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_positive_decimal(value, "rate", max_rate, &rate, &error)) return usage_error(command, "%s", error.text);
            rate_given = true;
        } else if ((taken = take_option_value(args, "--gap", "-g", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "gap (ms)", 0, 3600000, &gap_ms, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--count", "-n", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "count", 1, max_count, &count, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--id", "-I", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_identifier_mode(value, &generator.id, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--length", "-l", &value)) != 0) {
            if (taken < 0) return exit_usage;
            int64_t length = 0;
            if (!parse_number(value, "length", 0, max_data_bytes, &length, &error)) {
                return usage_error(command, "%s", error.text);
            }
            generator.length = GenerationMode{generate_fixed, 0, static_cast<uint8_t>(length), {}};
        } else if ((taken = take_option_value(args, "--length-mode", "-L", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_length_mode(value, &generator.length, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--data", "-D", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_data_mode(value, &generator.data, &error)) return usage_error(command, "%s", error.text);
        } else if (take_flag(args, "--extended", "-e")) {
            generator.extended = true;
        } else if (take_flag(args, "--remote", "-R")) {
            generator.remote = true;
        } else if (take_flag(args, "--verbose", "-v")) {
            verbose = true;
        } else if ((taken = take_common_option(args, print_usage, &bitrate, &status)) != 0) {
            if (taken < 0) return status;
        } else if (port < 0) {
            if (!parse_port(argv[args.index], &port, &error)) return usage_error(command, "%s", error.text);
            ++args.index;
        } else {
            return usage_error(command, "unexpected argument '%s' (one port only)", argv[args.index]);
        }
    }
    if (port < 0) return usage_error(command, "no port given");
    if (rate_given && gap_ms >= 0) return usage_error(command, "give the rate (-r) or the gap (-g), not both");
    const bool fixed_id = generator.id.kind == generate_fixed;
    if (generator.extended && fixed_id && generator.id.identifier <= max_standard_id) {
        return usage_error(command, "-e with identifier %03X: the host frame carries extended identifiers above 7FF only",
                           generator.id.identifier);
    }
    if (generator.remote && (generator.extended || (fixed_id && generator.id.identifier > max_standard_id))) {
        return usage_error(command, "-R: the driver sends remote requests as standard frames, so identifiers up to 7FF only");
    }
    if (generator.remote && generator.data.kind != generate_random) {
        return usage_error(command, "-R sends remote requests, which carry no data: -D has no use with it");
    }
    // cangen's -g is the pause between frames; 0 sends as fast as the adapter takes them.
    const bool paced = gap_ms != 0;
    if (gap_ms > 0) rate = 1000.0 / static_cast<double>(gap_ms);
    const int fixed_id_value = fixed_id ? generator.id.identifier : -1;
    const int64_t fixed_length = generator.length.kind == generate_fixed ? generator.length.length : -1;

    // What the bus can carry at this bit rate, so a rate it cannot reach is said, not hidden.
    const double bits = nominal_frame_bits(generator.extended || fixed_id_value > static_cast<int>(max_standard_id),
                                           generator.remote ? 0 : fixed_length);
    const double capacity = bits_per_second(bitrate) / bits;
    const bool beyond_bus = paced && capacity > 0 && rate > capacity;
    char capacity_text[160] = "";
    if (beyond_bus) {
        std::snprintf(capacity_text, sizeof capacity_text,
                      "the bus at %s carries at most about %.0f frames/s of %s (%.0f bits each before stuffing)", bitrate,
                      capacity, fixed_length >= 0 ? "this length" : "random length", bits);
        report(command, "%s; %g frames/s asked", capacity_text, rate);
    }

    HostApi api{};
    HostPort slot{};
    if (!load_and_open_port(command, api, port, bitrate, slot)) return exit_failed;

    int64_t seconds = 0;
    int32_t micros = 0;
    wall_clock(&seconds, &micros);
    generator.random = (static_cast<uint64_t>(seconds) << 20) ^ static_cast<uint64_t>(micros) ^ 0x9E3779B97F4A7C15ULL;

    const double period = 1.0 / rate;
    double schedule = steady_seconds();
    int64_t sent = 0;
    int64_t failures = 0;
    int last_status = 0;
    double first_send = 0;
    double last_send = 0;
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
    WindowStart starts[window_starts_max] = {};
    int start_count = 0;
    while (g_running && (count == 0 || sent + failures < count)) {
        const CanFrame frame = next_frame(generator);
        errno = 0;
        const double before = steady_seconds();
        if (sent + failures == 0) first_send = before;
        if (api.send(slot.handle, &frame) == 0) {
            ++sent;
            if (verbose) {
                char line[96];
                format_dump_line(port, 5, frame, line, sizeof line);
                put_line(stdout, line);
            }
        } else {
            ++failures;
            last_status = errno;
        }
        // The driver pauses at least a millisecond before it retries a full queue.
        if (start_count < window_starts_max && sent + failures > 1 && steady_seconds() - before >= held_back_s) {
            starts[start_count++] = WindowStart{sent + failures - 1, before};
        }
        last_send = before;
        // Paced against a schedule rather than by a fixed gap, so slow sends do not lower the
        // rate; after a long stall the schedule restarts instead of sending a burst.
        schedule += period;
        const double now = steady_seconds();
        if (schedule < now - 1.0) schedule = now;
        if (count != 0 && sent + failures >= count) break;
        if (!paced) continue;
        if (schedule > now && !pause_while_running(schedule - now)) break;
    }
    unload_after_close(api, slot);

    char line[320];
    std::snprintf(line, sizeof line, "canhub gen: %lld frames sent, %lld send failures", static_cast<long long>(sent),
                  static_cast<long long>(failures));
    put_line(stdout, line);
    // The rate over the gaps between sends, so a short run is not charged for the pause after it.
    const int64_t attempts = sent + failures;
    int64_t counted = attempts - 1;
    double reached = last_send > first_send ? static_cast<double>(counted) / (last_send - first_send) : 0;
    bool from_held_back = false;
    for (int i = 0; i < start_count; ++i) {
        const int64_t frames_after = attempts - starts[i].first - 1;
        if (frames_after < 1 || last_send <= starts[i].at) continue;
        const double figure = static_cast<double>(frames_after) / (last_send - starts[i].at);
        if (!from_held_back || figure < reached) {
            reached = figure;
            counted = frames_after;
            from_held_back = true;
        }
    }
    if (counted > 0 && last_send > first_send) {
        // The count is said with the rate: over K frames the figure can be off by one frame's
        // time at the window's ends, so a reader checking it against the bus needs K.
        if (paced) {
            std::snprintf(line, sizeof line, "canhub gen: %.1f frames/s reached over %lld frames (%g asked%s%s)", reached,
                          static_cast<long long>(counted), rate, beyond_bus ? "; " : "", beyond_bus ? capacity_text : "");
        } else {
            std::snprintf(line, sizeof line,
                          "canhub gen: %.1f frames/s reached over %lld frames (-g 0: as fast as the adapter took them)",
                          reached, static_cast<long long>(counted));
        }
        put_line(stdout, line);
    }
    if (failures > 0) report(command, "the last refused send left adapter status 0x%04X", last_status);
    return failures == 0 ? exit_ok : exit_failed;
}
