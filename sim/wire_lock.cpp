// The wire lock's policy: how long each use waits, and what a wait that ran out means. The
// system halves only wait as long as they are told and say taken, busy or broken.
#include <cstdio>

#include "sim/wire.h"

namespace sim {
namespace {

// The latest wait of an attach or an operation ran out; later waits are short until the lock
// is taken again. Under g_state.lock, as those uses are.
constinit bool g_stuck = false;

}  // namespace

WireLock wire_lock(WireLockUse use) {
    if (use == WireLockUse::receiver) return wire_os_lock(use, wire_lock_slice_ms);
    const WireLock lock = wire_os_lock(use, g_stuck ? wire_lock_recheck_ms : wire_lock_wait_ms);
    if (lock == WireLock::taken && g_stuck) {
        g_stuck = false;
        std::fprintf(stderr, "virtual adapter: the lock of %s is free again\n", wire_os_object_name());
    } else if (lock == WireLock::busy && !g_stuck) {
        g_stuck = true;
        std::fprintf(stderr,
                     "virtual adapter: the lock of %s stayed taken for %u ms (its holder is "
                     "stopped?); writes fail with status 0x%04X until it is free\n",
                     wire_os_object_name(), wire_lock_wait_ms, static_cast<unsigned>(sim_status_bus_busy));
    }
    return lock;
}

void wire_unlock(WireLockUse use) {
    wire_os_unlock(use);
}

void wire_lock_forget() {
    g_stuck = false;
}

}  // namespace sim
