// The pieces every subcommand of the canhub host tool uses.
#include "tools/tool_common.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "tools/stop_signal.h"

bool is_help_word(const char* text) {
    return std::strcmp(text, "--help") == 0 || std::strcmp(text, "-h") == 0 || std::strcmp(text, "-?") == 0;
}

bool at_option(const ArgCursor& args) {
    const char* text = args.argv[args.index];
    return !args.options_ended && text[0] == '-' && text[1] != '\0';
}

int take_option_value(ArgCursor& args, const char* long_name, const char* short_name, const char** value) {
    if (!at_option(args)) return 0;
    const char* text = args.argv[args.index];
    const size_t long_length = std::strlen(long_name);
    if (std::strncmp(text, long_name, long_length) == 0 && text[long_length] == '=') {
        *value = text + long_length + 1;
        ++args.index;
        return 1;
    }
    // A short option takes its value attached as getopt allows and can-utils' help texts write
    // it: -ta, -g10, -l5.
    const size_t short_length = short_name != nullptr ? std::strlen(short_name) : 0;
    if (short_length == 2 && std::strncmp(text, short_name, short_length) == 0 && text[short_length] != '\0') {
        *value = text + short_length;
        ++args.index;
        return 1;
    }
    const bool named = std::strcmp(text, long_name) == 0 || (short_name != nullptr && std::strcmp(text, short_name) == 0);
    if (!named) return 0;
    if (args.index + 1 >= args.argc) {
        usage_error(args.command, "option %s needs a value", text);
        return -1;
    }
    *value = args.argv[args.index + 1];
    args.index += 2;
    return 1;
}

bool take_flag(ArgCursor& args, const char* long_name, const char* short_name) {
    if (!at_option(args)) return false;
    const char* text = args.argv[args.index];
    if (std::strcmp(text, long_name) == 0 || (short_name != nullptr && std::strcmp(text, short_name) == 0)) {
        ++args.index;
        return true;
    }
    return false;
}

void print_version() {
#ifdef CANHUB_TOOL_C_RUNTIME
    std::printf("canhub %s (C runtime %s)\n", CANHUB_TOOL_VERSION, CANHUB_TOOL_C_RUNTIME);
#else
    std::printf("canhub %s\n", CANHUB_TOOL_VERSION);
#endif
}

int take_common_option(ArgCursor& args, void (*print_usage)(), const char** bitrate, int* status) {
    if (!at_option(args)) return 0;
    const char* text = args.argv[args.index];
    if (is_help_word(text)) {
        print_usage();
        *status = exit_ok;
        return -1;
    }

    if (take_flag(args, "--", nullptr)) {
        args.options_ended = true;
        return 1;
    }
    const char* value = nullptr;
    const int taken = take_option_value(args, "--bitrate", "-b", &value);
    if (taken > 0) {
        SyntaxError error{};
        if (parse_bitrate(value, bitrate, &error)) return 1;
        *status = usage_error(args.command, "%s", error.text);
        return -1;
    }
    // A missing value has been reported already; anything else is an option nobody takes.
    *status = taken < 0 ? exit_usage : usage_error(args.command, "unknown option '%s'", text);
    return -1;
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
