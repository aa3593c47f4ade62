// Fuzz target: any bytes as a log that `canhub stats` reads, line by line, then its report and
// its picture. Beyond not crashing: the whole-frame reader accepts only frames a candump log can
// hold (a classic frame of at most 8 bytes, an FD frame of at most 64, a 29-bit identifier, a
// standard one at most 7FF) and refuses with one line of text; the figures add up (every line
// is counted once, frames per interface sum to the frames, identifiers' counts to the
// interface's frames); and writing the text and the SVG of anything read succeeds.
#include "fuzz_check.h"
#include "tools/logs/log_scan.h"
#include "tools/logs/log_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LogStats stats;
    stats_init(stats, "500K", 500000);
    char line[1024];
    size_t length = 0;
    int64_t lines = 0;
    bool has_nul = false;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n' && length + 1 < sizeof line) {
            has_nul = has_nul || data[i] == 0;
            line[length++] = data[i] == 0 ? ' ' : static_cast<char>(data[i]);
            continue;
        }
        line[length] = '\0';
        if (has_nul) {
            // As the tool does: refused before it is read, counted once all the same.
            stats_skip_line(stats, "line holds a NUL byte (not a text log)");
            ++lines;
            length = 0;
            has_nul = false;
            continue;
        }
        LogEvent event{};
        SyntaxError error{};
        if (scan_log_line(line, &event, &error)) {
            FUZZ_CHECK(event.length >= 0 && event.length <= (event.fd ? log_max_data : 8));
            FUZZ_CHECK(event.identifier <= 0x1FFFFFFF);
            FUZZ_CHECK(event.extended || event.identifier <= 0x7FF);
        } else {
            FUZZ_CHECK(error.text[0] != '\0');
            for (const char* p = error.text; *p != '\0'; ++p) FUZZ_CHECK(*p >= 0x20 && *p < 0x7F);
        }
        stats_add_line(stats, line);
        ++lines;
        length = 0;
    }
    FUZZ_CHECK(stats.lines == lines);
    int64_t frames = 0;
    int64_t error_frames = 0;
    for (const InterfaceStats& s : stats.interfaces) {
        frames += s.frames;
        error_frames += s.error_frames;
        int64_t counted = s.untracked;
        for (const IdentifierStats& id : s.identifiers) counted += id.period.count;
        FUZZ_CHECK(counted == s.frames);
        FUZZ_CHECK(stats_peak_load(stats, s.bits) >= 0);
    }
    // The header counts as the interfaces' lines do: frames apart from error frames.
    FUZZ_CHECK(frames == stats.frames && error_frames == stats.error_frames);
    if (stats.frames + stats.error_frames > 0) {
        std::FILE* out = std::fopen("/dev/null", "w");
        FUZZ_CHECK(out != nullptr);
        stats_write_text(stats, out);
        FUZZ_CHECK(stats_write_svg(stats, out));
        std::fclose(out);
    }
    return 0;
}
