// Reading the virtual adapter's bus loss by name, from the adapter library already loaded.
#include "tools/adapter_loss.h"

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
    loss.base = counters.bus_lost;
    return true;
}

int64_t adapter_loss_since_open(const AdapterLoss& loss) {
    if (loss.get_counters == nullptr) return 0;
    SimCounters counters{};
    loss.get_counters(&counters);
    const int64_t lost = counters.bus_lost - loss.base;
    return lost > 0 ? lost : 0;
}

void adapter_loss_close(AdapterLoss& loss) {
    if (loss.library != nullptr) dynlib_close(loss.library);
    loss = AdapterLoss{};
}
