// The bus log of the virtual adapter: every message a write accepted, as the other nodes on the
// bus would see it. It is its own file because it is the one part of the adapter that will later
// be shared between processes; nothing else touches its table.
#include "sim/sim_state.h"

namespace sim {
namespace {

struct BusLog {
    AdapterMessage ring[sim_log_capacity];
    int64_t written;  // messages appended since the clear; the newest one is at (written - 1)
};

constinit BusLog g_log = {};

int64_t kept() { return g_log.written < sim_log_capacity ? g_log.written : sim_log_capacity; }

}  // namespace

void bus_log_append(const AdapterMessage& message) {
    g_log.ring[g_log.written % sim_log_capacity] = message;
    ++g_log.written;
}

int64_t bus_log_written() { return g_log.written; }

bool bus_log_get(int64_t index, AdapterMessage* out) {
    if (index < 0 || index >= kept()) return false;
    *out = g_log.ring[(g_log.written - kept() + index) % sim_log_capacity];
    return true;
}

void bus_log_clear() { g_log.written = 0; }

}  // namespace sim
