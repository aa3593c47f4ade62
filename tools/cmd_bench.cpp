// `canhub bench`: its options, read by the tool's table like every subcommand's; the
// measurements and their words are the benchmark's own (host/bench_command.h).
#include "host/bench_command.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "bench";

// read_options fills this through the byte offsets stored in rows, so each field's type must fit
// its row's kind: bool for option_flag.
struct BenchArgs {
    bool json;
    bool quick;
};

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    {"--json", 0, option_flag, offsetof(BenchArgs, json), nullptr, nullptr, 0, 0,
     "print one JSON object instead of the table", nullptr, nullptr},
    {"--quick", 0, option_flag, offsetof(BenchArgs, quick), nullptr, nullptr, 0, 0,
     "a run of a few seconds with rougher figures (the test suite uses it)", nullptr, nullptr},
};

void print_usage(std::FILE* out) {
    std::fprintf(out, "Usage: canhub bench [--json] [--quick] [--help]\n");
    bench_print_about(out);
    std::fprintf(out, "\nOptions:\n");
    // The option lines come from the same table read_options parses with, so the help and the
    // parser stay in step.
    print_option_rows(bench_options, out);
    std::fprintf(out, "\n");
    bench_print_notes(out);
    std::fprintf(out,
                 "\n"
                 "Examples:\n"
                 "  canhub bench\n"
                 "  canhub bench --quick --json\n");
}

}  // namespace

// The row count is derived from the array, so adding a row needs no second edit here.
const CommandOptions bench_options{command, rows, sizeof rows / sizeof rows[0], sizeof(BenchArgs),
                                   print_usage};

int bench_command(int argc, char** argv) {
    BenchArgs args{};
    int words = 0;
    // A status of 0 or more ends the command with that exit status; a negative one means the
    // options were read and the run goes on.
    if (const int status = read_options(bench_options, argc, argv, &args, &words); status >= 0) return status;
    // The words left after the options start at argv[1]; bench takes none and quotes at most 40
    // characters of the first.
    if (words > 0) return usage_error(command, "unexpected argument '%.40s'", argv[1]);
    return bench_run(args.json, args.quick);
}
