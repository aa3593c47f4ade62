// The pieces every subcommand of the canhub host tool uses.
#include "tools/tool_common.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "tools/system/stop_signal.h"

bool is_help_word(const char* text) {
    return std::strcmp(text, "--help") == 0 || std::strcmp(text, "-h") == 0 || std::strcmp(text, "-?") == 0;
}

void print_version() {
#ifdef CANHUB_TOOL_C_RUNTIME
    std::printf("canhub %s (C runtime %s)\n", CANHUB_TOOL_VERSION, CANHUB_TOOL_C_RUNTIME);
#else
    std::printf("canhub %s\n", CANHUB_TOOL_VERSION);
#endif
}

int read_options(const CommandOptions& table, int argc, char** argv, void* record, int* words) {
    SyntaxError error{};
    switch (parse_options(table, argc, argv, record, words, &error)) {
        case options_parsed: return -1;
        case options_help: table.print_usage(stdout); return exit_ok;
        case options_version: print_version(); return exit_ok;
        case options_refused: break;
    }
    return usage_error(table.command, "%s", error.text);
}

namespace {

// Writes "canhub COMMAND: <message>" on stderr, with the pointer to --help when the arguments
// were at fault.
void put_message(const char* command, bool with_hint, const char* format, va_list list) {
    // Room for the longest message the tool composes (replay's summary of skipped lines, with
    // a file name and the first line's reason, stays under 800 characters), so none is cut.
    char message[1024];
    std::vsnprintf(message, sizeof message, format, list);
    // One line, whatever an argument or a file name holds: control characters are shown as '?'.
    for (char* p = message; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
    }
    // One call for the whole line, as put_line does, and nothing to cut short.
    if (with_hint) {
        std::fprintf(stderr, "canhub %s: %s (try canhub %s --help)\n", command, message, command);
    } else {
        std::fprintf(stderr, "canhub %s: %s\n", command, message);
    }
    std::fflush(stderr);
}

}  // namespace

int usage_error(const char* command, const char* format, ...) {
    va_list list;
    va_start(list, format);
    put_message(command, true, format, list);
    va_end(list);
    return exit_usage;
}

void report(const char* command, const char* format, ...) {
    va_list list;
    va_start(list, format);
    put_message(command, false, format, list);
    va_end(list);
}

void put_line(std::FILE* stream, const char* text) {
    // One call for the whole line: the C library locks the stream per call, so lines written by
    // several receive threads stay whole.
    std::fprintf(stream, "%s\n", text);
    std::fflush(stream);
}

bool open_host_port(const char* command, const HostApi& api, int port, const char* bitrate, HostPort& slot) {
    slot = HostPort{};
    std::snprintf(slot.port_text, sizeof slot.port_text, "%d", port);
    slot.port = port;
    slot.descriptor = BoardDescriptor{slot.port_text, bitrate};
    slot.handle = api.open(&slot.descriptor);
    if (slot.handle == nullptr) {
        report(command, "cannot open port %d at %s (no adapter, or it refused to initialise)", port, bitrate);
        return false;
    }
    return true;
}

void close_host_port(const HostApi& api, HostPort& slot) {
    if (slot.handle == nullptr) return;
    api.close(slot.handle);
    slot.handle = nullptr;
}

void wall_clock(int64_t* seconds, int32_t* microseconds) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    *seconds = micros / 1000000;
    *microseconds = static_cast<int32_t>(micros % 1000000);
}

double steady_seconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

bool pause_while_running(double seconds) {
    constexpr double slice = 0.01;  // Ctrl-C is noticed within about 10 ms
    const double end = steady_seconds() + seconds;
    for (;;) {
        if (!g_running) return false;
        const double left = end - steady_seconds();
        if (left <= 0) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(left < slice ? left : slice));
    }
}

bool load_and_open_port(const char* command, HostApi& api, int port, const char* bitrate, HostPort& slot) {
    if (!host_api_load(api)) return false;
    if (open_host_port(command, api, port, bitrate, slot)) return true;
    host_api_unload(api);
    return false;
}

void unload_after_close(HostApi& api, HostPort& slot) {
    close_host_port(api, slot);
    host_api_unload(api);
}

int take_port_selection(const char* command, const char* text, bool (&wanted)[max_port + 1],
                        PortSpec (&specs)[max_port + 1], bool& any_port) {
    PortSpec selection{};
    SyntaxError error{};
    if (!parse_port_spec(text, &selection, &error)) return usage_error(command, "%s", error.text);
    const int first = selection.port < 0 ? 0 : selection.port;
    const int last = selection.port < 0 ? max_port : selection.port;
    for (int port = first; port <= last; ++port) {
        if (wanted[port]) {
            return any_port || selection.port < 0 ? usage_error(command, "any and port %d both given", port)
                                                  : usage_error(command, "port %d is given twice", port);
        }
        wanted[port] = true;
        specs[port] = selection;
        specs[port].port = port;
    }
    any_port = any_port || selection.port < 0;
    return -1;
}
