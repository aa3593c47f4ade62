// How regularly one identifier's frames come: the count, the mean period between them, its
// jitter as a standard deviation and the largest gap. Shared by `top`, which keeps it per row,
// and `stats`, which keeps it per identifier of a log. Header only, on plain values.
#pragma once

#include <cmath>
#include <cstdint>

struct PeriodStats {
    int64_t count;     // frames seen
    int64_t first_ns;  // stamp of the first and the latest frame
    int64_t last_ns;
    int64_t intervals;   // periods measured: count - 1, less stamps that went back in time
    double mean_ns;      // running mean and sum of squared deviations of the periods (Welford's
    double m2;           // method, which stays exact enough over millions of frames)
    int64_t max_gap_ns;  // the longest period
    int64_t backwards;   // stamps earlier than the one before (a merged or edited log)
};

inline void period_add(PeriodStats& s, int64_t stamp_ns) {
    if (s.count++ == 0) {
        s.first_ns = stamp_ns;
        s.last_ns = stamp_ns;
        return;
    }
    const int64_t gap = stamp_ns - s.last_ns;
    if (gap < 0) {
        // No period can be measured against a stamp from the future; the next one is measured
        // from the latest stamp, so one stray line costs one period, not all that follow.
        ++s.backwards;
        return;
    }
    s.last_ns = stamp_ns;
    ++s.intervals;
    const double delta = static_cast<double>(gap) - s.mean_ns;
    s.mean_ns += delta / static_cast<double>(s.intervals);
    s.m2 += delta * (static_cast<double>(gap) - s.mean_ns);
    if (gap > s.max_gap_ns) s.max_gap_ns = gap;
}

// Population standard deviation of the periods; 0 with fewer than two.
inline double period_jitter_ns(const PeriodStats& s) {
    return s.intervals > 1 ? std::sqrt(s.m2 / static_cast<double>(s.intervals)) : 0.0;
}
