// The fixture the shared-bus tests start from: a bus named for this test alone
// ("<prefix>-<pid>-<n>"), with no stale object of that name, and the event the virtual adapter
// signals when a frame is readable. The tests register the event themselves when they join.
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
        // Process ids come round again: a test process with this id that died before its
        // teardown may have left an object of this name, whose stale slots would count here.
        unsquat_object(bus);
        readable = plat_event_create();
        ASSERT_NE(readable, plat_no_event);
    }
    void TearDown() override {
        sim_reset();
        adapter_set_receive_event(plat_no_event);
        plat_event_destroy(readable);
        unsquat_object(bus);
    }

   private:
    const char* prefix_;
};
