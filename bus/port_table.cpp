// Port table bookkeeping: the port-text translation, the loopback ring of each slot and the
// copy of a frame to every other open port.
#include "bus/port_table.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

constinit PlatLock table_lock{};
constinit PortSlot port_table[max_ports]{};
constinit int32_t table_ready = 0;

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
    for (PortSlot& slot : port_table) {
        slot.owner = nullptr;
        slot.head = 0;
        slot.tail = 0;
        // Nothing has been opened yet, so no event can exist to be lost here.
        slot.wake_event = SharedEvent{};
    }
    table_ready = 1;
}

void queue_push_locked(PortSlot* slot, const CanFrame* frame) {
    if (slot == nullptr || frame == nullptr || slot->owner == nullptr) return;
    const bool was_empty = slot->head == slot->tail;
    slot->queue[slot->head] = *frame;
    slot->head = (slot->head + 1) % queue_entries;
    if (slot->head == slot->tail) slot->tail = (slot->tail + 1) % queue_entries;
    // A receive call only sleeps after it has found its queue empty, and the event stays set
    // until a wait consumes it; so only the push that ends an empty stretch needs to signal.
    // A receiver that is busy draining is not woken once per frame.
    if (was_empty && slot->wake_event.handle != plat_no_event) {
        plat_event_signal(slot->wake_event.handle);
    }
}

void queue_push(PortSlot* slot, const CanFrame* frame) {
    plat_lock(table_lock);
    queue_push_locked(slot, frame);
    plat_unlock(table_lock);
}

int queue_pop_locked(PortSlot* slot, CanFrame* frame_out) {
    if (slot == nullptr || frame_out == nullptr || slot->head == slot->tail) return 0;
    *frame_out = slot->queue[slot->tail];
    slot->tail = (slot->tail + 1) % queue_entries;
    return 1;
}

int queue_pop(PortSlot* slot, CanFrame* frame_out) {
    plat_lock(table_lock);
    const int taken = queue_pop_locked(slot, frame_out);
    plat_unlock(table_lock);
    return taken;
}

void fan_out_locked(const BoardDescriptor* handle, const CanFrame* frame) {
    for (PortSlot& slot : port_table) {
        if (slot.owner != handle) queue_push_locked(&slot, frame);
    }
}

void fan_out(const BoardDescriptor* handle, const CanFrame* frame) {
    plat_lock(table_lock);
    fan_out_locked(handle, frame);
    plat_unlock(table_lock);
}

SlotHold slot_hold_of(const BoardDescriptor* handle) {
    SlotHold hold{-1, 0};
    // A null handle would match every free slot; it holds nothing.
    if (handle == nullptr) return hold;
    plat_lock(table_lock);
    for (int32_t port = 0; port < max_ports; ++port) {
        if (hold.port < 0 && port_table[port].owner == handle) hold = SlotHold{port, port_table[port].generation};
    }
    plat_unlock(table_lock);
    return hold;
}

bool hold_current_locked(const BoardDescriptor* handle, SlotHold hold) {
    if (handle == nullptr || hold.port < 0 || hold.port >= max_ports) return false;
    const PortSlot& slot = port_table[hold.port];
    return slot.owner == handle && slot.generation == hold.generation;
}

bool slot_has_owner(int32_t port) {
    plat_lock(table_lock);
    const bool held = port_table[port].owner != nullptr;
    plat_unlock(table_lock);
    return held;
}

int slots_held_by(const BoardDescriptor* handle) {
    // A null handle would match every free slot; it holds nothing.
    if (handle == nullptr) return 0;
    plat_lock(table_lock);
    int held = 0;
    for (const PortSlot& slot : port_table) {
        if (slot.owner == handle) ++held;
    }
    plat_unlock(table_lock);
    return held;
}

int slots_held_locked() {
    int held = 0;
    for (const PortSlot& slot : port_table) {
        if (slot.owner != nullptr) ++held;
    }
    return held;
}
