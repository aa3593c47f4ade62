// The receive FIFO of the virtual adapter: messages injected by sim_inject and frames the shared
// bus delivered wait here until adapter_read takes them, oldest first.
#include "sim/sim_state.h"

namespace sim {
namespace {

// Far more than the driver leaves unread in any test; a full FIFO makes sim_inject return 1,
// as a real adapter drops frames it has no room for.
constexpr int64_t fifo_capacity = 1024;

struct Fifo {
    AdapterMessage slots[fifo_capacity];
    int64_t head;   // index of the oldest message
    int64_t depth;  // messages waiting
};

constinit Fifo g_fifo = {};

}  // namespace

bool fifo_push(const AdapterMessage& message) {
    if (g_fifo.depth == fifo_capacity) return false;
    g_fifo.slots[(g_fifo.head + g_fifo.depth) % fifo_capacity] = message;
    ++g_fifo.depth;
    return true;
}

bool fifo_pop(AdapterMessage* out) {
    if (g_fifo.depth == 0) return false;
    *out = g_fifo.slots[g_fifo.head];
    g_fifo.head = (g_fifo.head + 1) % fifo_capacity;
    --g_fifo.depth;
    return true;
}

int64_t fifo_depth() {
    return g_fifo.depth;
}

int64_t fifo_room() {
    return fifo_capacity - g_fifo.depth;
}

void fifo_clear() {
    g_fifo.head = 0;
    g_fifo.depth = 0;
}

}  // namespace sim
