// Scripted answers of the virtual adapter: per operation, a queue of (status, uses) entries that
// the next calls of that operation return instead of doing their work, and a pause that the next
// calls take before they answer.
#include "sim/sim_state.h"

namespace sim {
namespace {

constexpr int ops = 3;  // sim_op_read, sim_op_write, sim_op_init
// Entries one operation can have queued; sim_script ignores entries beyond it.
constexpr int script_capacity = 256;

struct Entry {
    AdapterStatus status;
    int32_t uses_left;  // < 0: used forever, until the scripts are cleared
};

struct Queue {
    Entry entries[script_capacity];
    int head;
    int count;
};

constinit Queue g_queues[ops] = {};

struct Delay {
    uint32_t ms;
    int32_t uses_left;  // < 0: every call, until the scripts are cleared
};

constinit Delay g_delays[ops] = {};

bool valid(SimOp op) {
    return op >= 0 && op < ops;
}

}  // namespace

void script_add(SimOp op, AdapterStatus status, int32_t times) {
    if (!valid(op) || times == 0) return;
    Queue& queue = g_queues[op];
    if (queue.count == script_capacity) return;
    queue.entries[(queue.head + queue.count) % script_capacity] = Entry{status, times};
    ++queue.count;
}

bool script_take(SimOp op, AdapterStatus* status) {
    if (!valid(op)) return false;
    Queue& queue = g_queues[op];
    if (queue.count == 0) return false;
    Entry& entry = queue.entries[queue.head];
    *status = entry.status;
    if (entry.uses_left > 0 && --entry.uses_left == 0) {
        queue.head = (queue.head + 1) % script_capacity;
        --queue.count;
    }
    return true;
}

void script_clear() {
    for (Queue& queue : g_queues) {
        queue.head = 0;
        queue.count = 0;
    }
    for (Delay& delay : g_delays) delay = Delay{};
}

void delay_set(SimOp op, uint32_t ms, int32_t times) {
    if (!valid(op)) return;
    g_delays[op] = (ms == 0 || times == 0) ? Delay{} : Delay{ms, times};
}

uint32_t delay_take(SimOp op) {
    if (!valid(op)) return 0;
    Delay& delay = g_delays[op];
    if (delay.uses_left == 0) return 0;
    const uint32_t ms = delay.ms;
    if (delay.uses_left > 0 && --delay.uses_left == 0) delay.ms = 0;
    return ms;
}

}  // namespace sim
