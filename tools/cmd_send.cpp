// `canhub send`: sends frames written in cansend syntax on one port. Every frame is checked
// before the driver is loaded, so a typo in the third frame sends nothing at all.
#include <cerrno>

#include "adapter/bit_rates.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "send";
constexpr int max_frames = 256;  // frames per call

struct SendArgs {
    const char* bitrate;
};

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    bitrate_option(offsetof(SendArgs, bitrate), "bit rate for the adapter: {bitrates} (default {bitrate})"),
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub send [options] PORT FRAME...\n"
                 "Sends each FRAME (up to %d) on PORT (0..15), in order, and exits.\n"
                 "\n"
                 "FRAME is written as cansend writes it:\n"
                 "  ID#DATA   ID in hex (up to FFFF), DATA as up to 8 bytes of two hex digits each,\n"
                 "            optionally separated by dots: 123#11223344, 123#11.22.33.44\n"
                 "  ID#       a frame without data\n"
                 "  ID#R      a remote request; ID#R4 one of length 4 (ID up to 7FF)\n"
                 "The host frame marks a frame as extended only by an identifier above 7FF, and holds 16\n"
                 "bits: data frames above 7FF go out as extended (29-bit) frames, and the tool refuses what\n"
                 "it cannot send with its meaning: identifiers above FFFF, 8-digit (extended) identifiers\n"
                 "at or below 7FF such as 00000123, remote requests above 7FF (the driver sends remote\n"
                 "requests as standard frames), error frames and CAN FD frames (ID##...).\n"
                 "\n"
                 "Options:\n",
                 max_frames);
    print_option_rows(send_options, out);
    std::fprintf(out,
                 "\n"
                 "Exit status: 0 when every frame was accepted, 1 when the adapter refused one (the rest\n"
                 "are not sent), 2 for bad arguments (nothing is sent).\n"
                 "\n"
                 "Examples:\n"
                 "  canhub send 0 123#11223344\n"
                 "  canhub send --bitrate 250K 1 7FF#R4 00001234#DE.AD.BE.EF 100#\n");
}

}  // namespace

const CommandOptions send_options{command, rows, sizeof rows / sizeof rows[0], sizeof(SendArgs), print_usage};

int send_command(int argc, char** argv) {
    SendArgs args{default_bit_rate.word};
    int words = 0;
    if (const int status = read_options(send_options, argc, argv, &args, &words); status >= 0) return status;
    const char* bitrate = args.bitrate;
    int port = -1;
    static CanFrame frames[max_frames];
    int frame_count = 0;
    SyntaxError error{};
    for (int i = 1; i <= words; ++i) {
        if (port < 0) {
            if (!parse_port(argv[i], &port, &error)) return usage_error(command, "%s", error.text);
        } else {
            if (frame_count == max_frames) return usage_error(command, "more than %d frames", max_frames);
            if (!parse_frame(argv[i], &frames[frame_count], &error)) {
                return usage_error(command, "frame %d: %s", frame_count + 1, error.text);
            }
            ++frame_count;
        }
    }
    if (port < 0) return usage_error(command, "no port given");
    if (frame_count == 0) return usage_error(command, "no frame given");

    HostApi api{};
    HostPort slot{};
    if (!load_and_open_port(command, api, port, bitrate, slot)) return exit_failed;
    int status = exit_ok;
    int sent = 0;
    for (int i = 0; i < frame_count; ++i) {
        errno = 0;
        if (api.send(slot.handle, &frames[i]) != 0) {
            const int last_status = errno;
            char text[48];
            format_frame(frames[i], text, sizeof text);
            report(command, "port %d refused frame %d (%s), adapter status 0x%04X; %d of %d frames sent",
                   port, sent + 1, text, last_status, sent, frame_count);
            status = exit_failed;
            break;
        }
        ++sent;
    }
    unload_after_close(api, slot);
    return status;
}
