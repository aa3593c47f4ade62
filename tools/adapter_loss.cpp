// Reading the virtual adapter's bus loss by name, from the adapter library already loaded.
#include "tools/adapter_loss.h"

#include <cstdio>

#include "host/dynlib.h"

bool adapter_loss_open(AdapterLoss& loss) {
    loss = AdapterLoss{};
    // The driver has loaded its adapter library, so the name resolves to that very module:
    // the loader hands back the one in memory instead of searching again.
    void* library = dynlib_open(dynlib_virtual_adapter_name);
    if (library == nullptr) return false;
    auto get_counters = reinterpret_cast<void (*)(SimCounters*)>(dynlib_symbol(library, "sim_get_counters"));
    if (get_counters == nullptr) {
        dynlib_close(library);
        return false;
    }
    loss.library = library;
    loss.get_counters = get_counters;
    SimCounters counters{};
    get_counters(&counters);
    loss.base_lost = counters.bus_lost;
    loss.base_dropped = counters.bus_dropped_by_fault;
    loss.base_server = counters.bus_lost_server;
    return true;
}

BusLoss adapter_loss_read(const AdapterLoss& loss) {
    if (loss.get_counters == nullptr) return BusLoss{};
    // One read, so the parts belong together: a loss is counted in bus_lost and its cause at once.
    SimCounters counters{};
    loss.get_counters(&counters);
    int64_t left = counters.bus_lost - loss.base_lost;
    if (left < 0) left = 0;
    // A reset of the adapter's counters under the watcher can leave bus_lost below its parts.
    const auto part = [&left](int64_t now, int64_t base) {
        int64_t value = now - base;
        if (value < 0) value = 0;
        if (value > left) value = left;
        left -= value;
        return value;
    };
    const int64_t dropped = part(counters.bus_dropped_by_fault, loss.base_dropped);
    const int64_t server = part(counters.bus_lost_server, loss.base_server);
    return BusLoss{left, dropped, server};
}

int64_t adapter_loss_since_open(const AdapterLoss& loss) {
    return bus_loss_total(adapter_loss_read(loss));
}

void adapter_loss_close(AdapterLoss& loss) {
    if (loss.library != nullptr) dynlib_close(loss.library);
    loss = AdapterLoss{};
}

const char* bus_loss_cause(const BusLoss& loss, char* out, size_t size) {
    if (size == 0) return out;
    struct Cause {
        int64_t frames;
        const char* alone;  // the line's words when it is the only cause
        const char* part;   // after its count when there are more
    };
    const Cause causes[] = {
        {loss.behind, "its reader fell behind", "as its reader fell behind"},
        {loss.by_fault, "a drop fault removed them", "removed by a drop fault"},
        {loss.with_server, "its server ended with them in flight", "with a server that ended"},
    };
    int present = 0;
    for (const Cause& c : causes) present += c.frames > 0 ? 1 : 0;
    out[0] = '\0';
    if (present <= 1) {
        const Cause* only = &causes[0];
        for (const Cause& c : causes) {
            if (c.frames > 0) only = &c;
        }
        std::snprintf(out, size, "%s", only->alone);
        return out;
    }
    size_t used = 0;
    for (const Cause& c : causes) {
        if (c.frames == 0 || used >= size) continue;
        const int n = std::snprintf(out + used, size - used, "%s%lld %s", used == 0 ? "" : ", ",
                                    static_cast<long long>(c.frames), c.part);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
    return out;
}
