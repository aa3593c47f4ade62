// Port table bookkeeping: the port-text translation, the loopback ring of each slot, the copy
// of a frame to every other open port, and the wakes that a copy owes the ports it reached.
#include "bus/port_table.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

constinit PlatLock producer_lock{};
constinit PlatLock reader_lock{};
constinit PlatLock read_lock{};
constinit ReadInFlight read_in_flight{};
constinit PortSlot port_table[max_ports]{};
constinit int32_t table_ready = 0;
constinit std::atomic<uint32_t> wake_pending{0};

namespace {

uint32_t port_bit(int32_t port) {
    return uint32_t{1} << port;
}

// The lowest pending port, claimed, or -1 when none is pending.
int32_t claim_pending_wake() {
    uint32_t seen = wake_pending.load(std::memory_order_acquire);
    while (seen != 0) {
        const uint32_t lowest = seen & (~seen + 1);
        if (wake_pending.compare_exchange_weak(seen, seen & ~lowest, std::memory_order_acq_rel)) {
            int32_t port = 0;
            while ((lowest >> port) != 1) ++port;
            return port;
        }
    }
    return -1;
}

}  // namespace

int32_t port_index(const BoardDescriptor* descriptor) {
    // strtol sets errno on overflow; the caller's errno is not ours to change.
    const int saved_errno = errno;
    const long value = std::strtol(descriptor->port_text, nullptr, 0);
    errno = saved_errno;
    // long is 64 bits on Linux: clamp, so that "4294967296" cannot wrap round to port 0.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void table_clear_once() {
    if (table_ready != 0) return;
    plat_lock(producer_lock);
    for (PortSlot& slot : port_table) {
        plat_lock(slot.lock);
        slot.owner = nullptr;
        slot.head = 0;
        slot.tail = 0;
        // Nothing has been opened yet, so no event can exist to be lost here.
        slot.wake_event.handle = plat_no_event;
        slot.wake_event.users = 0;
        slot.wake_event.retired = false;
        plat_unlock(slot.lock);
    }
    plat_unlock(producer_lock);
    wake_pending.store(0);
    table_ready = 1;
}

bool queue_push_locked(PortSlot* slot, const CanFrame* frame) {
    if (slot == nullptr || frame == nullptr || slot->owner == nullptr) return false;
    const bool was_empty = slot->head == slot->tail;
    slot->queue[slot->head] = *frame;
    slot->head = (slot->head + 1) % queue_entries;
    if (slot->head == slot->tail) slot->tail = (slot->tail + 1) % queue_entries;
    // A receive call only sleeps after it has found its queue empty, and the event stays set
    // until a wait consumes it; so only the push that ends an empty stretch needs to signal.
    // A receiver that is busy draining is not woken once per frame.
    return was_empty && shared_event_live(slot->wake_event);
}

void queue_push(PortSlot* slot, const CanFrame* frame) {
    if (slot == nullptr) return;
    plat_lock(slot->lock);
    const bool owes_wake = queue_push_locked(slot, frame);
    plat_unlock(slot->lock);
    if (owes_wake) signal_wake(static_cast<int32_t>(slot - port_table));
}

int queue_pop_locked(PortSlot* slot, CanFrame* frame_out) {
    if (slot == nullptr || frame_out == nullptr || slot->head == slot->tail) return 0;
    *frame_out = slot->queue[slot->tail];
    slot->tail = (slot->tail + 1) % queue_entries;
    return 1;
}

int queue_pop(PortSlot* slot, CanFrame* frame_out) {
    if (slot == nullptr) return 0;
    plat_lock(slot->lock);
    const int taken = queue_pop_locked(slot, frame_out);
    plat_unlock(slot->lock);
    return taken;
}

void fan_out_locked(const BoardDescriptor* handle, const CanFrame* frame, int32_t also_port) {
    uint32_t owed = 0;
    for (int32_t port = 0; port < max_ports; ++port) {
        PortSlot& slot = port_table[port];
        plat_lock(slot.lock);
        if ((slot.owner != handle || port == also_port) && queue_push_locked(&slot, frame))
            owed |= port_bit(port);
        plat_unlock(slot.lock);
    }
    if (owed != 0) wake_pending.fetch_or(owed, std::memory_order_acq_rel);
}

void fan_out(const BoardDescriptor* handle, const CanFrame* frame) {
    plat_lock(producer_lock);
    fan_out_locked(handle, frame);
    plat_unlock(producer_lock);
    pass_on_wakes(1);
}

namespace {

// The first slot the handle owns, with its generation; the producer lock is held, which guards
// every owner and generation this reads.
SlotHold hold_of_locked(const BoardDescriptor* handle) {
    for (int32_t port = 0; port < max_ports; ++port) {
        if (port_table[port].owner == handle) return SlotHold{port, port_table[port].generation};
    }
    return SlotHold{-1, 0};
}

// True when a receive call is reading the adapter for a port it still holds, and this handle's
// frame would be queued for that port. Requires producer_lock.
bool read_owes_order_locked(const BoardDescriptor* handle) {
    const BoardDescriptor* reading = read_in_flight.handle.load(std::memory_order_acquire);
    return reading != nullptr && reading != handle && hold_current_locked(reading, read_in_flight.hold);
}

}  // namespace

SlotHold fan_out_from(const BoardDescriptor* handle, const CanFrame* frame) {
    SlotHold hold{-1, 0};
    if (handle == nullptr) return hold;
    plat_lock(producer_lock);
    const bool waits_for_read = read_owes_order_locked(handle);
    if (waits_for_read) {
        // Queued now, the frame would reach the reading port after the frame being read and
        // its siblings before it. Nothing is held while waiting for the read: the turn is taken
        // again with read_lock, under which no read is in flight.
        plat_unlock(producer_lock);
        plat_lock(read_lock);
        plat_lock(producer_lock);
    }
    hold = hold_of_locked(handle);
    if (hold.port >= 0) fan_out_locked(handle, frame);
    plat_unlock(producer_lock);
    if (waits_for_read) plat_unlock(read_lock);
    if (hold.port >= 0) pass_on_wakes(1);
    return hold;
}

void read_begin_locked(const BoardDescriptor* handle, SlotHold hold) {
    read_in_flight.hold = hold;
    read_in_flight.handle.store(handle, std::memory_order_release);
}

void read_end() {
    read_in_flight.handle.store(nullptr, std::memory_order_release);
}

SlotHold slot_hold_of(const BoardDescriptor* handle) {
    SlotHold hold{-1, 0};
    // A null handle would match every free slot; it holds nothing.
    if (handle == nullptr) return hold;
    plat_lock(producer_lock);
    hold = hold_of_locked(handle);
    plat_unlock(producer_lock);
    return hold;
}

bool hold_current_locked(const BoardDescriptor* handle, SlotHold hold) {
    if (handle == nullptr || hold.port < 0 || hold.port >= max_ports) return false;
    const PortSlot& slot = port_table[hold.port];
    return slot.owner == handle && slot.generation == hold.generation;
}

bool hold_current(const BoardDescriptor* handle, SlotHold hold) {
    if (handle == nullptr || hold.port < 0 || hold.port >= max_ports) return false;
    PortSlot& slot = port_table[hold.port];
    plat_lock(slot.lock);
    const bool current = hold_current_locked(handle, hold);
    plat_unlock(slot.lock);
    return current;
}

bool slot_has_owner(int32_t port) {
    PortSlot& slot = port_table[port];
    plat_lock(slot.lock);
    const bool held = slot.owner != nullptr;
    plat_unlock(slot.lock);
    return held;
}

int slots_held_by(const BoardDescriptor* handle) {
    // A null handle would match every free slot; it holds nothing.
    if (handle == nullptr) return 0;
    plat_lock(producer_lock);
    int held = 0;
    for (const PortSlot& slot : port_table) {
        if (slot.owner == handle) ++held;
    }
    plat_unlock(producer_lock);
    return held;
}

int queued_frames(int32_t port) {
    PortSlot& slot = port_table[port];
    plat_lock(slot.lock);
    const int n = static_cast<int>((slot.head + queue_entries - slot.tail) % queue_entries);
    plat_unlock(slot.lock);
    return n;
}

int slots_held_locked() {
    int held = 0;
    for (const PortSlot& slot : port_table) {
        if (slot.owner != nullptr) ++held;
    }
    return held;
}

void signal_wake(int32_t port) {
    if (port < 0 || port >= max_ports) return;
    PortSlot& slot = port_table[port];
    plat_lock(slot.lock);
    const PlatEvent event = shared_event_begin_signal(slot.wake_event);
    plat_unlock(slot.lock);
    if (event == plat_no_event) return;
    plat_event_signal(event);
    shared_event_end_signal(slot.wake_event);
}

void pass_on_wakes(int count) {
    for (int i = 0; i < count; ++i) {
        const int32_t port = claim_pending_wake();
        if (port < 0) return;
        signal_wake(port);
    }
}

void clear_pending_wake(int32_t port) {
    if (port < 0 || port >= max_ports) return;
    wake_pending.fetch_and(~port_bit(port), std::memory_order_acq_rel);
}
