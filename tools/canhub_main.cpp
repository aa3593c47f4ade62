// canhub: the command-line host tool. It loads the driver by name at run time, like any host
// application, and offers candump/cansend/cangen-style subcommands on its ports, a log replay
// and the benchmark.
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/commands.h"
#include "tools/system/stop_signal.h"
#include "tools/tool_common.h"

namespace {

void print_usage() {
    std::printf(
        "Usage: canhub SUBCOMMAND [options] [arguments]\n"
        "       canhub help [SUBCOMMAND]\n"
        "Works with CAN ports through the canhub driver, which it loads at run time.\n"
        "\n"
        "Subcommands:\n");
    for (int i = 0; i < subcommand_count; ++i)
        std::printf("  %-8s %s\n", subcommands[i].name, subcommands[i].summary);
    std::printf(
        "Each subcommand has --help and --version (its options are read by one table, each\n"
        "given once); canhub --version says the version.\n"
        "Ports are 0..15; --bitrate takes %s\n"
        "(default %s).\n"
        "\n"
        "Examples:\n"
        "  canhub dump 0 1                      watch ports 0 and 1\n"
        "  canhub send 0 123#11223344 7FF#R     send a data frame and a remote request\n",
        bitrate_words, default_bit_rate.word);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "canhub: no subcommand given (try canhub --help)\n");
        return exit_usage;
    }
    const char* name = argv[1];
    if (std::strcmp(name, "--version") == 0) {
        print_version();
        return exit_ok;
    }
    if (is_help_word(name) || std::strcmp(name, "help") == 0) {
        if (std::strcmp(name, "help") == 0 && argc > 2) {
            const Subcommand* s = find_subcommand(argv[2]);
            if (s == nullptr) {
                std::fprintf(stderr, "canhub: unknown subcommand '%s' (try canhub --help)\n", argv[2]);
                return exit_usage;
            }
            char help[] = "--help";
            char* help_argv[] = {argv[2], help, nullptr};
            return s->run(2, help_argv);
        }
        print_usage();
        return exit_ok;
    }
    const Subcommand* s = find_subcommand(name);
    if (s == nullptr) {
        std::fprintf(stderr, "canhub: unknown subcommand '%s' (try canhub --help)\n", name);
        return exit_usage;
    }
    stop_signal_install();
    return s->run(argc - 1, argv + 1);
}
