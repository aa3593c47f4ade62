// The clock, the frame stamps, the percentiles and the loading of the virtual adapter's control
// API, shared by every run of the bench.
#include "bench/bench_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/dynlib.h"

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void put_stamp(uint8_t* data, int64_t value) {
    std::memcpy(data, &value, sizeof value);
}

int64_t get_stamp(const uint8_t* data) {
    int64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

bool sim_api_load(SimApi& sim) {
    sim = SimApi{};
    sim.library = dynlib_open(dynlib_virtual_adapter_name);
    if (sim.library == nullptr) {
        std::fprintf(stderr, "canhub bench: cannot load the virtual adapter %s: %s\n",
                     dynlib_virtual_adapter_name, dynlib_error());
        return false;
    }
    sim.inject =
        reinterpret_cast<int32_t (*)(const AdapterMessage*)>(dynlib_symbol(sim.library, "sim_inject"));
    sim.get_counters =
        reinterpret_cast<void (*)(SimCounters*)>(dynlib_symbol(sim.library, "sim_get_counters"));
    if (sim.inject == nullptr || sim.get_counters == nullptr) {
        std::fprintf(stderr,
                     "canhub bench: the %s found is not the virtual adapter; the bench runs only on the\n"
                     "virtual adapter, never on a real one\n",
                     dynlib_virtual_adapter_name);
        sim_api_unload(sim);
        return false;
    }
    // Where the adapter can join a bus shared between processes, choose the private one
    // outright; the environment says the same, for adapters that read only that.
    using select_fn = int32_t (*)(const char*);
    auto select = reinterpret_cast<select_fn>(dynlib_symbol(sim.library, "sim_bus_select"));
    if (select != nullptr && select("private") != 0) {
        std::fprintf(stderr, "canhub bench: the virtual adapter refused a private bus\n");
        sim_api_unload(sim);
        return false;
    }
    return true;
}

void sim_api_unload(SimApi& sim) {
    if (sim.library != nullptr) dynlib_close(sim.library);
    sim = SimApi{};
}

void latency_percentiles(int64_t* samples, int64_t count, LatencyFigures& out) {
    out.samples = count;
    if (count <= 0) {
        out.p50_us = -1.0;
        out.p99_us = -1.0;
        return;
    }
    std::sort(samples, samples + count);
    // Nearest rank: the smallest sample that at least p percent of the samples do not exceed.
    const auto rank = [&](int64_t percent) {
        int64_t index = (count * percent + 99) / 100 - 1;
        if (index < 0) index = 0;
        return static_cast<double>(samples[index]) / 1000.0;
    };
    out.p50_us = rank(50);
    out.p99_us = rank(99);
}

bool ensure_private_virtual_bus() {
    const char* bus = std::getenv("CANHUB_VIRTUAL_BUS");
    if (bus == nullptr) return bench_setenv("CANHUB_VIRTUAL_BUS", "private");
    if (std::strcmp(bus, "private") == 0) return true;
    std::fprintf(
        stderr,
        "canhub bench: CANHUB_VIRTUAL_BUS is '%s'; the bench runs on a private virtual bus only,\n"
        "so that it neither disturbs nor is disturbed by other processes. Unset it or set it to 'private'.\n",
        bus);
    return false;
}
