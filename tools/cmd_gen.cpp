// `canhub gen`: a load generator like cangen. It sends frames with random or fixed identifier,
// length and random data at a steady rate, paced by sleeping, and prints a summary at the end.
#include <cerrno>
#include <cstring>

#include "tools/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "gen";
constexpr double max_rate = 100000;
// A send that took this long was held back by a full transmit queue: the driver's retry pause is
// a millisecond, and a send the adapter takes at once returns in microseconds.
constexpr double held_back_s = 0.0009;

void print_usage() {
    std::printf(
        "Usage: canhub gen [options] PORT\n"
        "Sends generated frames on PORT (0..15) until Ctrl-C or --count, then prints a summary:\n"
        "  canhub gen: N frames sent, M send failures\n"
        "  canhub gen: R frames/s reached (HZ asked)\n"
        "When the bus at the bit rate cannot carry HZ frames of that size, gen says so at the\n"
        "start and in the summary (a frame takes 47 + 8n bits, 67 + 8n extended, before stuffing).\n"
        "\n"
        "Options:\n"
        "  -r, --rate HZ       frames per second (default 100; decimals allowed, at most %g)\n"
        "  -n, --count N       stop after N frames (default: until Ctrl-C)\n"
        "  -I, --id ID         fixed identifier in hex, up to FFFF (default: random 11-bit);\n"
        "                      identifiers above 7FF go out as extended frames\n"
        "  -l, --length N      fixed data length 0..8 (default: random 0..8)\n"
        "  -b, --bitrate WORD  bit rate for the adapter: %s (default 500K)\n"
        "  -h, --help          this text\n"
        "The data bytes are always random.\n"
        "\n"
        "Exit status: 0 when every frame was accepted, 1 when any send failed, 2 for bad arguments.\n"
        "\n"
        "Examples:\n"
        "  canhub gen 0                         100 random frames a second until Ctrl-C\n"
        "  canhub gen 1 --rate 1000 --count 5000 --id 123 --length 8\n",
        max_rate, bitrate_words);
}

// Nominal bits of a data frame on the wire, before bit stuffing: 47 + 8n standard, 67 + 8n
// extended. A random length averages 4 bytes.
double frame_bits(bool extended, int64_t fixed_length) {
    const double bytes = fixed_length >= 0 ? static_cast<double>(fixed_length) : 4.0;
    return (extended ? 67.0 : 47.0) + 8.0 * bytes;
}

// Bits per second of a bit-rate word; 0 for "none", where no bus is driven.
double bits_per_second(const char* bitrate) {
    const struct {
        const char* word;
        double rate;
    } table[] = {{"1M", 1e6},   {"500K", 5e5}, {"250K", 2.5e5}, {"125K", 1.25e5}, {"100K", 1e5},
                 {"50K", 5e4},  {"20K", 2e4},  {"10K", 1e4},    {"5K", 5e3}};
    for (const auto& entry : table) {
        if (std::strcmp(entry.word, bitrate) == 0) return entry.rate;
    }
    return 0;
}

// xorshift64*: plenty for test traffic, and needs no state beyond one word.
uint64_t next_random(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

int gen_command(int argc, char** argv) {
    ArgCursor args{argc, argv, 1, command, false};
    const char* bitrate = "500K";
    int port = -1;
    double rate = 100;
    int64_t count = 0;
    int fixed_id = -1;
    int64_t fixed_length = -1;
    SyntaxError error{};

    while (args.index < argc) {
        const char* value = nullptr;
        int taken = 0;
        int status = exit_ok;
        if ((taken = take_option_value(args, "--rate", "-r", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_positive_decimal(value, "rate", max_rate, &rate, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--count", "-n", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "count", 1, max_count, &count, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--id", "-I", &value)) != 0) {
            if (taken < 0) return exit_usage;
            uint16_t id = 0;
            if (!parse_identifier(value, &id, &error)) return usage_error(command, "%s", error.text);
            fixed_id = id;
        } else if ((taken = take_option_value(args, "--length", "-l", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "length", 0, max_data_bytes, &fixed_length, &error)) {
                return usage_error(command, "%s", error.text);
            }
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

    // What the bus can carry at this bit rate, so a rate it cannot reach is said, not hidden.
    const double bits = frame_bits(fixed_id > static_cast<int>(max_standard_id), fixed_length);
    const double capacity = bits_per_second(bitrate) / bits;
    const bool beyond_bus = capacity > 0 && rate > capacity;
    char capacity_text[160] = "";
    if (beyond_bus) {
        std::snprintf(capacity_text, sizeof capacity_text,
                      "the bus at %s carries at most about %.0f frames/s of %s (%.0f bits each before stuffing)", bitrate,
                      capacity, fixed_length >= 0 ? "this length" : "random length", bits);
        report(command, "%s; %g frames/s asked", capacity_text, rate);
    }

    HostApi api{};
    PortSlot slot{};
    if (!load_and_open_port(command, api, port, bitrate, slot)) return exit_failed;

    int64_t seconds = 0;
    int32_t micros = 0;
    wall_clock(&seconds, &micros);
    uint64_t random = (static_cast<uint64_t>(seconds) << 20) ^ static_cast<uint64_t>(micros) ^ 0x9E3779B97F4A7C15ULL;

    const double period = 1.0 / rate;
    double schedule = steady_seconds();
    int64_t sent = 0;
    int64_t failures = 0;
    int last_status = 0;
    double first_send = 0;
    double last_send = 0;
    // The figure counts from the first send the driver held back, if any: until then the
    // adapter's transmit queue took frames ahead of the bus, faster than the bus carries them,
    // and from then on a send is accepted only as the bus frees room, so the rate of sends is
    // the rate of the bus. Without one, nothing was queued ahead and every send counts.
    double window_start = 0;
    int64_t window_first = 0;  // attempts before the window
    while (g_running && (count == 0 || sent + failures < count)) {
        CanFrame frame{};
        frame.identifier = static_cast<uint16_t>(fixed_id >= 0 ? fixed_id : next_random(random) % (max_standard_id + 1));
        frame.length = static_cast<uint8_t>(fixed_length >= 0 ? fixed_length : next_random(random) % (max_data_bytes + 1));
        const uint64_t bytes = next_random(random);
        std::memcpy(frame.data, &bytes, sizeof frame.data);
        for (int i = frame.length; i < max_data_bytes; ++i) frame.data[i] = 0;
        errno = 0;
        const double before = steady_seconds();
        if (sent + failures == 0) first_send = before;
        if (api.send(slot.handle, &frame) == 0) {
            ++sent;
        } else {
            ++failures;
            last_status = errno;
        }
        // The driver pauses at least a millisecond before it retries a full queue.
        if (window_first == 0 && sent + failures > 1 && steady_seconds() - before >= held_back_s) {
            window_first = sent + failures - 1;
            window_start = before;
        }
        last_send = before;
        // Paced against a schedule rather than by a fixed gap, so slow sends do not lower the
        // rate; after a long stall the schedule restarts instead of sending a burst.
        schedule += period;
        const double now = steady_seconds();
        if (schedule < now - 1.0) schedule = now;
        if (count != 0 && sent + failures >= count) break;
        if (schedule > now && !pause_while_running(schedule - now)) break;
    }
    unload_after_close(api, slot);

    char line[320];
    std::snprintf(line, sizeof line, "canhub gen: %lld frames sent, %lld send failures", static_cast<long long>(sent),
                  static_cast<long long>(failures));
    put_line(stdout, line);
    // The rate over the gaps between sends, so a short run is not charged for the pause after it.
    const int64_t attempts = sent + failures;
    if (window_first == 0 || attempts - window_first < 2) {
        window_first = 0;
        window_start = first_send;
    }
    if (attempts - window_first > 1 && last_send > window_start) {
        const double reached = static_cast<double>(attempts - window_first - 1) / (last_send - window_start);
        std::snprintf(line, sizeof line, "canhub gen: %.1f frames/s reached (%g asked%s%s)", reached, rate,
                      beyond_bus ? "; " : "", beyond_bus ? capacity_text : "");
        put_line(stdout, line);
    }
    if (failures > 0) report(command, "the last refused send left adapter status 0x%04X", last_status);
    return failures == 0 ? exit_ok : exit_failed;
}
