// Row (e) of `canhub bench`: how long the driver's pauses really last on this machine. The bench
// reaches the driver only through its exports, so it times the very system primitives the
// platform layer calls (see time_pauses), one pause after another on one thread.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_common.h"

double pause_requested_ms(PauseKind kind) {
    return kind == PauseKind::wait_15ms ? 15.0 : 1.0;
}

LatencyFigures run_pause_accuracy(PauseKind kind, int count) {
    LatencyFigures figures{};
    if (count <= 0) return figures;
    std::vector<int64_t> samples(static_cast<size_t>(count));
    figures.ok = time_pauses(kind, samples.data(), count);
    if (figures.ok) latency_percentiles(samples.data(), count, figures);
    return figures;
}
