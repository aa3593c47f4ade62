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
    return true;
}

BusLoss adapter_loss_read(const AdapterLoss& loss) {
    if (loss.get_counters == nullptr) return BusLoss{};
    // One read, so the two parts belong together: a drop is counted in both counters at once.
    SimCounters counters{};
    loss.get_counters(&counters);
    const int64_t lost = counters.bus_lost - loss.base_lost;
    int64_t dropped = counters.bus_dropped_by_fault - loss.base_dropped;
    if (dropped < 0) dropped = 0;
    // A reset of the adapter's counters under the watcher can leave lost below dropped.
    if (dropped > lost) dropped = lost > 0 ? lost : 0;
    return BusLoss{lost > dropped ? lost - dropped : 0, dropped};
}

int64_t adapter_loss_since_open(const AdapterLoss& loss) {
    const BusLoss parts = adapter_loss_read(loss);
    return parts.behind + parts.by_fault;
}

void adapter_loss_close(AdapterLoss& loss) {
    if (loss.library != nullptr) dynlib_close(loss.library);
    loss = AdapterLoss{};
}

const char* bus_loss_cause(const BusLoss& loss, char* out, size_t size) {
    if (size == 0) return out;
    if (loss.by_fault == 0) {
        std::snprintf(out, size, "its reader fell behind");
    } else if (loss.behind == 0) {
        std::snprintf(out, size, "a drop fault removed them");
    } else {
        std::snprintf(out, size, "%lld as its reader fell behind, %lld removed by a drop fault",
                      static_cast<long long>(loss.behind), static_cast<long long>(loss.by_fault));
    }
    return out;
}
