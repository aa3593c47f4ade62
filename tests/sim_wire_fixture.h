// The fixture the shared-bus tests start from: a bus named for this test alone
// ("<prefix>-<pid>-<n>"), and the event the virtual adapter signals when a frame is readable.
// The tests register the event themselves when they join. Every bus's server ends by itself a
// few seconds after its last client, so nothing of a test's bus outlives it for long.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/sim_control.h"
#include "tests/sim_wire_spawn.h"

class SimBusFixture : public ::testing::Test {
   protected:
    explicit SimBusFixture(const char* prefix) : prefix_(prefix) {}

    char bus[64] = {};
    PlatEvent readable = plat_no_event;

    void SetUp() override {
        sim_reset();
        static int next = 0;
        std::snprintf(bus, sizeof bus, "%s-%u-%d", prefix_, this_process_id(), next++);
        readable = plat_event_create();
        ASSERT_NE(readable, plat_no_event);
    }
    void TearDown() override {
        sim_reset();
        adapter_set_receive_event(plat_no_event);
        plat_event_destroy(readable);
    }

    // The bus's server as it reports itself: false when none answers.
    bool server_info(uint32_t* pid, uint32_t* clients) {
        // Asked by name: a listing holds only so many servers, and parallel tests run many.
        SimBusInfo found{};
        if (sim_bus_info(bus, &found) != 0) return false;
        if (pid != nullptr) *pid = found.pid;
        if (clients != nullptr) *clients = found.clients;
        return true;
    }
    // Waits at most timeout_ms until the bus's server counts this many clients.
    bool wait_clients(uint32_t wanted, uint32_t timeout_ms) {
        for (uint32_t waited = 0; waited <= timeout_ms; waited += 20) {
            uint32_t clients = 0;
            if (server_info(nullptr, &clients) && clients == wanted) return true;
            plat_sleep_ms(20);
        }
        return false;
    }

   private:
    const char* prefix_;
};
