// The write log of the virtual adapter: every message a write of this process accepted, as the
// other nodes on the bus would see it, for tests and tools to read back. Nothing else touches its
// table; the frames other processes see travel on the wire (wire.cpp), not through this log.
#include "sim/sim_state.h"

namespace sim {
namespace {

struct WriteLog {
    AdapterMessage ring[sim_log_capacity];
    int64_t written;  // messages appended since the clear; the newest one is at (written - 1)
};

constinit WriteLog g_log = {};

int64_t kept() {
    return g_log.written < sim_log_capacity ? g_log.written : sim_log_capacity;
}

}  // namespace

void write_log_append(const AdapterMessage& message) {
    g_log.ring[g_log.written % sim_log_capacity] = message;
    ++g_log.written;
}

int64_t write_log_written() {
    return g_log.written;
}

bool write_log_get(int64_t index, AdapterMessage* out) {
    if (index < 0 || index >= kept()) return false;
    *out = g_log.ring[(g_log.written - kept() + index) % sim_log_capacity];
    return true;
}

void write_log_clear() {
    g_log.written = 0;
}

}  // namespace sim
