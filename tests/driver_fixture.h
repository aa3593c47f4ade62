// Test fixture for the driver: a freshly reset virtual adapter, descriptors for the 16 ports,
// and a tear-down that closes every port and checks that no event outlives it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "adapter/init.h"
#include "bus/port_table.h"
#include "driver/receive.h"
#include "include/canhub.h"
#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

inline const char* const port_names[max_ports] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7",
                                                  "8", "9", "10", "11", "12", "13", "14", "15"};

inline CanFrame make_frame(uint16_t id, uint8_t length, uint8_t first_byte = 0x11, uint8_t remote = 0) {
    CanFrame frame{};
    frame.identifier = id;
    frame.remote = remote;
    frame.length = length;
    for (int i = 0; i < max_data_bytes; ++i) frame.data[i] = static_cast<uint8_t>(first_byte + i);
    return frame;
}

inline AdapterMessage make_message(uint32_t id, uint8_t type, uint8_t length, uint8_t first_byte = 0xA0) {
    AdapterMessage message{};
    message.id = id;
    message.type = type;
    message.length = length;
    for (int i = 0; i < 8; ++i) message.data[i] = static_cast<uint8_t>(first_byte + i);
    return message;
}

inline AdapterMessage status_message(uint8_t status_byte) {
    AdapterMessage message{};
    message.type = msg_status;
    message.data[3] = status_byte;
    return message;
}

inline void inject(const AdapterMessage& message) {
    ASSERT_EQ(sim_inject(&message), 0);
}

inline SimCounters counters() {
    SimCounters c{};
    sim_get_counters(&c);
    return c;
}

inline int queued(int port) {
    return queued_frames(port);
}

// Waits, generously bounded, until a condition that another thread brings about holds.
template <typename Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct DriverTest : ::testing::Test {
    BoardDescriptor desc[max_ports]{};
    BoardDescriptor* opened[2 * max_ports]{};
    int opened_count = 0;

    void SetUp() override {
        sim_reset();
        for (int p = 0; p < max_ports; ++p) desc[p] = BoardDescriptor{port_names[p], "500K"};
    }

    void TearDown() override {
        for (int i = 0; i < opened_count; ++i) canClose_driver(opened[i]);
        BoardDescriptor nobody{"0", "none"};
        canClose_driver(&nobody);  // shuts the adapter down if a test left it in service
        // Queues keep frames across a close; the next test in this process starts empty.
        for (PortSlot& slot : port_table) {
            plat_lock(slot.lock);
            slot.tail = slot.head;
            plat_unlock(slot.lock);
        }
        bus_heavy_count = 0;
        if (plat_events_alive() >= 0) {
            EXPECT_EQ(plat_events_alive(), 0) << "an event outlived its ports";
        }
    }

    // Opens port p with its own descriptor; the tear-down closes it again.
    BoardDescriptor* open(int p, const char* baud = "500K") {
        desc[p].baud_text = baud;
        return track(canOpen_driver(&desc[p]));
    }
    BoardDescriptor* track(BoardDescriptor* handle) {
        if (handle != nullptr) opened[opened_count++] = handle;
        return handle;
    }
};
