// `canhub fault`: breaks the virtual adapter's shared bus on purpose, in every process attached to
// it at once, so that a host's recovery can be tried without hardware: posts one fault, lists
// the faults in force, clears them, or runs a scenario file of timed faults. Everything is
// checked before the driver is loaded, so a bad line in a scenario posts nothing at all.
#include <cstdio>
#include <cstring>

#include "tools/adapter_faults.h"
#include "tools/system/line_reader.h"
#include "tools/system/log_input.h"
#include "tools/system/stop_signal.h"
#include "tools/text/fault_syntax.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "fault";
// Limits the entries kept from a scenario, not the lines of its file: lines that hold no fault
// take no slot.
constexpr int max_scenario_lines = 4096;

void print_usage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: canhub fault [--bus NAME] FAULT [ARGS] [--for MS] [--count N] [--as-message] [--force]\n"
        "       canhub fault [--bus NAME] list | clear\n"
        "       canhub fault [--bus NAME] run FILE [--loop]\n"
        "Breaks the virtual adapter's shared bus on purpose: every process attached to the bus\n"
        "applies the fault from the moment it is posted until it ends. NAME is the bus (default:\n"
        "the one CANHUB_VIRTUAL_BUS selects, \"canhub\" when unset).\n"
        "\n"
        "Faults:\n"
        "  busoff                a bus-off status message to every reader; with --for MS every\n"
        "                        write answers bus off for that long\n"
        "  heavy, light          reads answer heavy (light) bus errors, --count N reads in each\n"
        "                        process or --for MS; --as-message: N status messages instead\n"
        "  status BYTE           a status message with that byte (--count N: N of them)\n"
        "                        Each bus off (busoff, status 0x10) costs the driver's recovery\n"
        "                        about a second, so status 0x10 --count N keeps the bus off for\n"
        "                        about N s: more than %u is refused without --force, here and in\n"
        "                        a line of FILE\n"
        "  write-fail STATUS     writes answer STATUS and take nothing, --count N or --for MS\n"
        "  silent                writes are taken and lost, --for MS (or --count N writes)\n"
        "  slow OP MS            OP (init, read, write) takes MS ms longer, --for MS or --count N\n"
        "  drop N                one frame in N is lost at every reader, counted as the bus's\n"
        "                        loss, --for MS (or --count N frames)\n"
        "  clear                 ends every fault at once (as canhub fault clear)\n"
        "Numbers are decimal, or hex after 0x. --for is at most %u ms; a fault limited by\n"
        "--count alone stays in force for %u ms at most.\n"
        "\n"
        "  list                  the faults in force, and what each process applied of them\n"
        "  run FILE              posts the faults of FILE's lines, \"AT_MS FAULT ARGS\", each AT_MS\n"
        "                        ms after the start; lines starting with # are comments. --loop\n"
        "                        starts over after the last line's AT_MS, until Ctrl-C\n"
        "                        (FILE - reads standard input, whole before anything is posted)\n"
        "\n"
        "Options:\n",
        fault_bus_off_count_max, sim_fault_for_max_ms, sim_fault_count_window_ms);
    print_option_rows(fault_options, out);
    std::fprintf(out,
                 "Each option is given once, on the command line as in a line of FILE.\n"
                 "\n"
                 "Exit status: 0 when done, 1 when the fault could not be posted (no virtual adapter, a bus\n"
                 "that cannot be used, a full table), 2 for bad arguments or a bad line (nothing posted).\n"
                 "\n"
                 "Examples:\n"
                 "  canhub fault busoff --for 200\n"
                 "  canhub fault --bus rig write-fail 0x0040 --count 3\n"
                 "  canhub fault heavy --count 12\n"
                 "  canhub fault run storm.txt --loop\n");
}

bool read_bus_name(const char* text, const OptionRow&, void* field, SyntaxError* error) {
    SyntaxError why{};
    if (!parse_bus_name(text, &why)) return refuse_option(error, "--bus %s", why.text);
    *static_cast<const char**>(field) = text;
    return true;
}

// What fault's options fill; the fault's own options first, as a scenario line has them.
struct FaultArgs {
    FaultOptions fault;
    const char* bus;  // nullptr: the bus CANHUB_VIRTUAL_BUS selects
    bool loop;
};

constexpr OptionRow rows[] = {
    {"--bus", 0, option_custom, offsetof(FaultArgs, bus), "NAME", "bus", 0, 0,
     "the virtual bus (default: the one CANHUB_VIRTUAL_BUS selects)", "rig", read_bus_name},
    fault_for_option(offsetof(FaultArgs, fault)),
    fault_count_option(offsetof(FaultArgs, fault)),
    fault_message_option(offsetof(FaultArgs, fault)),
    fault_force_option(offsetof(FaultArgs, fault)),
    {"--loop", 0, option_flag, offsetof(FaultArgs, loop), nullptr, nullptr, 0, 0,
     "run: start over after the last line's AT_MS, until Ctrl-C", nullptr, nullptr},
};

// Only lines[0] to lines[count - 1] are valid, in file order with at_ms never decreasing.
// run_scenario relies on both, and on count being at least 1 when it loops.
struct Scenario {
    ScenarioLine lines[max_scenario_lines];
    int count;
};

// Reads and checks every line of the file, or of standard input for "-", whole before anything
// is posted (so --loop also works on a pipe): -1, or the exit status after one line on stderr. A NUL byte or
// an overlong line refuses the file on the spot: /dev/zero is no endless run of blank lines, and a NUL inside
// a line would otherwise cut it short ("0 busoff\0 --for 100" posting a bare busoff).
int read_scenario(const char* path, bool loop, Scenario& scenario) {
    char why[96];
    if (!input_open(path, why, sizeof why)) {
        report(command, "cannot open %s: %s", path, why);
        return exit_usage;
    }
    const char* name = std::strcmp(path, "-") == 0 ? "standard input" : path;
    static LineReader reader;
    reader = LineReader{};
    uint32_t last_at = 0;
    scenario.count = 0;
    bool ok = true;
    LineResult got = line_ok;
    while (ok && (got = next_line(reader, scenario_line_max)) == line_ok) {
        const int number = static_cast<int>(reader.number);
        char* line = reader.line;
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        ScenarioLine parsed{};
        SyntaxError error{};
        if (!parse_scenario_line(line, &parsed, &error)) {
            report(command, "%s:%d: %s", name, number, error.text);
            ok = false;
        } else if (!parsed.is_fault) {
            continue;
        } else if (parsed.at_ms < last_at) {
            report(command, "%s:%d: AT_MS %u comes before the previous line's %u", name, number, parsed.at_ms,
                   last_at);
            ok = false;
        } else if (scenario.count == max_scenario_lines) {
            report(command, "%s:%d: more than %d faults", name, number, max_scenario_lines);
            ok = false;
        } else {
            last_at = parsed.at_ms;
            scenario.lines[scenario.count++] = parsed;
        }
    }
    input_close();
    if (!ok) return exit_usage;
    switch (got) {
        case line_ok:
        case line_end: break;
        case line_stopped: return exit_failed;  // Ctrl-C while reading: nothing posted
        case line_too_long:
            report(command, "%s:%lld: line longer than %zu characters", name,
                   static_cast<long long>(reader.number), scenario_line_max);
            return exit_usage;
        case line_has_nul:
            report(command, "%s:%lld: line holds a NUL byte (not a text file)", name,
                   static_cast<long long>(reader.number));
            return exit_usage;
        case line_read_error: report(command, "cannot read %s: %s", name, reader.why); return exit_usage;
    }
    if (scenario.count == 0) {
        report(command, "%s: no fault in it", name);
        return exit_usage;
    }
    if (loop && last_at == 0) {
        report(command, "%s: --loop needs a last line after 0 ms (the loop's period)", name);
        return exit_usage;
    }
    return -1;
}

// Posts one fault, or clears; false after one line on stderr.
bool post(const AdapterFaults& faults, const char* bus, const SimFault& fault, bool clear) {
    // A null bus is passed on as it is and stands for the default bus. When clear is set, the
    // fault plays no part in the call.
    const int32_t result = clear ? faults.clear(bus) : faults.post(bus, &fault);
    if (result == 0) return true;
    char words[96];
    format_fault(fault, words, sizeof words);
    report(command, "%s: %s", clear ? "clear" : words, adapter_fault_result_text(result));
    return false;
}

int list_faults(const AdapterFaults& faults, const char* bus, const char* bus_shown) {
    static SimFaultInForce rows[sim_fault_capacity];
    const int32_t count = faults.list(bus, rows, sim_fault_capacity);
    if (count < 0) {
        report(command, "list: %s", adapter_fault_result_text(-count));
        return exit_failed;
    }
    if (count == 0) std::printf("no fault in force on the bus \"%s\"\n", bus_shown);
    for (int32_t i = 0; i < count; ++i) {
        const SimFaultInForce& row = rows[i];
        char words[96];
        SimFault shown = row.fault;
        shown.for_ms = 0;
        format_fault(shown, words, sizeof words);
        char line[512];
        int used = std::snprintf(line, sizeof line, "#%llu %s: started %lld ms ago, ends in %lld ms;",
                                 static_cast<unsigned long long>(row.id), words,
                                 static_cast<long long>((row.now_ns - row.start_ns) / 1000000),
                                 static_cast<long long>((row.end_ns - row.now_ns + 999999) / 1000000));
        if (row.users == 0)
            used += std::snprintf(line + used, sizeof line - used, " applied by no process yet");
        for (int32_t u = 0; u < row.users && u < 16 && used < static_cast<int>(sizeof line) - 40; ++u) {
            used += std::snprintf(line + used, sizeof line - used, " pid %u: %u use%s%s", row.user_pid[u],
                                  row.user_uses[u], row.user_uses[u] == 1 ? "" : "s",
                                  u + 1 < row.users ? "," : "");
        }
        put_line(stdout, line);
    }
    return exit_ok;
}

// Returns exit_failed if any post failed, even when later ones succeed. A stop request ends the
// run early with the status reached so far, so Ctrl-C alone is not a failure.
int run_scenario(const AdapterFaults& faults, const char* bus, const Scenario& scenario, bool loop) {
    int status = exit_ok;
    do {
        const double start = steady_seconds();
        for (int i = 0; i < scenario.count; ++i) {
            const ScenarioLine& line = scenario.lines[i];
            // Counted from the start of the round, not from the previous post, so delays do not
            // add up: a line at 250 ms reached after 30 ms waits 220 ms. A line already late gives
            // a negative wait and is posted at once.
            const double wait = start + line.at_ms / 1000.0 - steady_seconds();
            if (wait > 0 && !pause_while_running(wait)) return status;
            // Catches a stop request between lines that need no wait, such as several with the
            // same AT_MS.
            if (!g_running) return status;
            if (!post(faults, bus, line.fault, line.clear)) {
                // One refused fault does not end the scenario; the remaining lines keep their
                // times.
                status = exit_failed;
                continue;
            }
            char words[96];
            if (line.clear) {
                std::snprintf(words, sizeof words, "clear");
            } else {
                format_fault(line.fault, words, sizeof words);
            }
            char text[160];
            std::snprintf(text, sizeof text, "%u ms: %s", line.at_ms, words);
            put_line(stdout, text);
        }
        // The next round starts at the last line's AT_MS.
        if (loop) {
            // The last line was due at this same moment, so usually nothing is left to wait. With
            // lines at 0 and 500 ms, the second round's first fault follows directly on the first
            // round's last, and start is read afresh so lateness is not carried over.
            const double wait = start + scenario.lines[scenario.count - 1].at_ms / 1000.0 - steady_seconds();
            if (wait > 0 && !pause_while_running(wait)) return status;
        }
    } while (loop && g_running);
    return status;
}

}  // namespace

const CommandOptions fault_options{command, rows, sizeof rows / sizeof rows[0], sizeof(FaultArgs),
                                   print_usage};

int fault_command(int argc, char** argv) {
    FaultArgs args{};
    int word_count = 0;
    if (const int status = read_options(fault_options, argc, argv, &args, &word_count); status >= 0)
        return status;
    const char* const* words = argv + 1;
    const char* bus = args.bus;
    const bool loop = args.loop;
    if (word_count == 0) return usage_error(command, "no fault given");

    enum class Action { post, list, clear, run } action = Action::post;
    SimFault fault{};
    bool clear = false;
    static Scenario scenario;
    const bool fault_option =
        args.fault.for_ms != 0 || args.fault.count != 0 || args.fault.as_message || args.fault.force;
    if (std::strcmp(words[0], "list") == 0 || std::strcmp(words[0], "run") == 0) {
        const bool is_list = words[0][0] == 'l';
        if (is_list && word_count != 1) return usage_error(command, "list takes no arguments");
        if (!is_list && word_count != 2) return usage_error(command, "run takes one FILE");
        if (fault_option) {
            return usage_error(command, "--for, --count, --as-message and --force are for a fault%s",
                               is_list ? "" : " (in FILE, each line has its own)");
        }
        action = is_list ? Action::list : Action::run;
    } else {
        SyntaxError error{};
        if (!parse_fault_words(word_count, words, args.fault, &fault, &clear, &error)) {
            return usage_error(command, "%s", error.text);
        }
        action = clear ? Action::clear : Action::post;
    }
    if (loop && action != Action::run) return usage_error(command, "--loop is for run");
    // A bad line refuses the whole file before anything is posted.
    if (action == Action::run) {
        const int refused = read_scenario(words[1], loop, scenario);
        if (refused >= 0) return refused;
    }

    HostApi api{};
    if (!host_api_load(api)) return exit_failed;
    AdapterFaults faults{};
    if (!adapter_faults_open(faults)) {
        report(command,
               "the adapter library the driver loaded has no faults to post (not the virtual adapter)");
        host_api_unload(api);
        return exit_failed;
    }
    char bus_shown[48] = "?";
    if (bus != nullptr) {
        std::snprintf(bus_shown, sizeof bus_shown, "%s", bus);
    } else {
        faults.bus_name(bus_shown, sizeof bus_shown);
    }
    int status = exit_ok;
    switch (action) {
        case Action::post:
        case Action::clear: status = post(faults, bus, fault, clear) ? exit_ok : exit_failed; break;
        case Action::list: status = list_faults(faults, bus, bus_shown); break;
        case Action::run: status = run_scenario(faults, bus, scenario, loop); break;
    }
    adapter_faults_close(faults);
    host_api_unload(api);
    return status;
}
