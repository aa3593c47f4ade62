// `canhub bus`: the virtual adapter's bus servers. A bus shared between processes is held by a
// server process of its own, which the first process on the bus starts by itself; this serves a
// bus by hand in the foreground, lists the servers of this user and stops one. The tool reaches
// them through the virtual adapter's control API in the adapter library the driver has loaded,
// as `canhub fault` does.
#include <cstdio>
#include <cstring>

#include "host/dynlib.h"
#include "sim/sim_control.h"
#include "tools/system/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "bus";

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub bus serve NAME\n"
                 "       canhub bus list\n"
                 "       canhub bus stop NAME\n"
                 "The virtual adapter's buses shared between processes. Each is held by a server process\n"
                 "of its own (canhub-bus-server beside the virtual adapter), which the first process on\n"
                 "the bus starts by itself and which ends a few seconds after the last one left. Only\n"
                 "this user can reach it: natively a socket in $XDG_RUNTIME_DIR (or /tmp/canhub-UID, a\n"
                 "directory of yours alone), on Windows a named pipe open to you alone.\n"
                 "\n"
                 "  serve NAME   serves the bus NAME in the foreground until Ctrl-C or bus stop,\n"
                 "               saying on stderr whom it cut off and why\n"
                 "  list         the running servers: bus, server pid, processes on the bus\n"
                 "  stop NAME    ends the bus's server; processes still on it count what it held as\n"
                 "               lost and start a new one\n"
                 "NAME is letters, digits, '-' and '_', at most %d.\n"
                 "\n"
                 "Options:\n",
                 sim_bus_name_max);
    print_option_rows(bus_options, out);
    std::fprintf(out,
                 "\n"
                 "Exit status: 0 when done, 1 when it could not be done (no virtual adapter, another\n"
                 "server holds the bus, none runs on it), 2 for bad arguments.\n"
                 "\n"
                 "Examples:\n"
                 "  canhub bus serve rig\n"
                 "  canhub bus list\n"
                 "  canhub bus stop rig\n");
}

// bus takes no options of its own beyond --help and --version.
struct BusArgs {
    // A placeholder: the option table has no rows that write here, but CommandOptions wants a size
    // and read_options a target.
    bool unused;
};

// Passed to calls.serve as its callback: it turns g_running into 1 to go on or 0 to stop, so a
// stop signal can end a server in the foreground.
int32_t keep_running() {
    return g_running ? 1 : 0;
}

// The three entry points are looked up at run time and may be called only while library stays
// open, so whoever fills this closes library after the last call.
struct BusCalls {
    void* library;
    int32_t (*serve)(const char*, int32_t, int32_t (*)(void));
    int32_t (*list)(SimBusInfo*, int32_t);
    int32_t (*stop)(const char*);
};

// All or nothing: on true every pointer is set and the caller owns calls.library; on false calls
// is all null and there is nothing to close.
bool open_calls(BusCalls& calls) {
    calls = BusCalls{};
    // The driver has loaded its adapter library, so the name resolves to that very module.
    void* library = dynlib_open(dynlib_virtual_adapter_name);
    if (library == nullptr) return false;
    // The casts switch off type checking, so these signatures must be kept equal by hand to those
    // of the functions the library exports. A mismatch would compile and fail only when called.
    calls.serve = reinterpret_cast<int32_t (*)(const char*, int32_t, int32_t (*)(void))>(
        dynlib_symbol(library, "sim_bus_serve"));
    calls.list = reinterpret_cast<int32_t (*)(SimBusInfo*, int32_t)>(dynlib_symbol(library, "sim_bus_list"));
    calls.stop = reinterpret_cast<int32_t (*)(const char*)>(dynlib_symbol(library, "sim_bus_stop"));
    // One missing symbol rejects the library as a whole, so the callers need not test the pointers
    // one by one.
    if (calls.serve == nullptr || calls.list == nullptr || calls.stop == nullptr) {
        dynlib_close(library);
        calls = BusCalls{};
        return false;
    }
    calls.library = library;
    return true;
}

// Returns exit_ok even when no server runs: an empty list is an answer, not a failure.
int list_servers(const BusCalls& calls) {
    static SimBusInfo found[sim_bus_list_max];
    const int32_t count = calls.list(found, sim_bus_list_max);
    if (count == 0) std::printf("no bus server runs\n");
    for (int32_t i = 0; i < count; ++i) {
        char line[160];
        // The name is padded to 40 columns and cut at 47 characters, which keeps the line well
        // inside its 160 bytes. The ending follows the count: "1 process", but "0 processes" and
        // "2 processes".
        std::snprintf(line, sizeof line, "%-40.47s pid %-8u %u process%s", found[i].name, found[i].pid,
                      found[i].clients, found[i].clients == 1 ? "" : "es");
        put_line(stdout, line);
    }
    return exit_ok;
}

}  // namespace

const CommandOptions bus_options{command, nullptr, 0, sizeof(BusArgs), print_usage};

// The arguments are checked in full before the driver is loaded, so a mistyped command returns a
// usage error without touching the adapter. After that, each exit path unloads what was loaded.
int bus_command(int argc, char** argv) {
    BusArgs args{};
    int words = 0;
    if (const int status = read_options(bus_options, argc, argv, &args, &words); status >= 0) return status;
    if (words == 0) return usage_error(command, "no action given (serve, list or stop)");
    const char* action = argv[1];
    // True for the two actions that need a bus name; the checks below use it to tell them from
    // list.
    const bool named = std::strcmp(action, "serve") == 0 || std::strcmp(action, "stop") == 0;
    if (!named && std::strcmp(action, "list") != 0)
        return usage_error(command, "unknown action '%.40s'", action);
    // words counts the action too, so "stop rig" gives 2 and a bare "stop" gives 1 and is refused
    // here. That makes argv[2] valid for the name check and the calls below.
    if (named && words != 2) return usage_error(command, "%s takes one bus NAME", action);
    if (!named && words != 1) return usage_error(command, "list takes no arguments");
    SyntaxError error{};
    if (named && !parse_bus_name(argv[2], &error)) return usage_error(command, "%s", error.text);

    // Must come before open_calls, which relies on the driver having its adapter library loaded
    // already to reach that same module.
    HostApi api{};
    if (!host_api_load(api)) return exit_failed;
    BusCalls calls{};
    if (!open_calls(calls)) {
        report(command, "the adapter library the driver loaded has no bus servers (not the virtual adapter)");
        // open_calls has closed its own handle on failure, so only the driver is left to release.
        host_api_unload(api);
        return exit_failed;
    }
    int status = exit_ok;
    if (std::strcmp(action, "serve") == 0) {
        // Runs the server in this process and returns when serving ends. Results 2 and 3 have
        // their own messages, and only 0 counts as success.
        const int32_t result = calls.serve(argv[2], 0, keep_running);
        if (result == 2) report(command, "another server holds the bus \"%s\" already", argv[2]);
        if (result == 3) report(command, "cannot serve the bus \"%s\" (see the line above)", argv[2]);
        status = result == 0 ? exit_ok : exit_failed;
    } else if (std::strcmp(action, "stop") == 0) {
        const int32_t result = calls.stop(argv[2]);
        if (result == 2) report(command, "no server runs on the bus \"%s\"", argv[2]);
        if (result == 3) report(command, "the server of the bus \"%s\" did not end within 5 s", argv[2]);
        status = result == 0 ? exit_ok : exit_failed;
    } else {
        status = list_servers(calls);
    }
    // Released in the reverse order of loading, after the last use of the calls; the status was
    // saved first so that all three actions share this way out.
    dynlib_close(calls.library);
    host_api_unload(api);
    return status;
}
