// Bit-rate codes and bringing the adapter into service.
#include "adapter/baud.h"
#include "driver_fixture.h"

struct BaudCase {
    const char* text;
    uint16_t code;
};

class BaudCode : public ::testing::TestWithParam<BaudCase> {};

TEST_P(BaudCode, MatchesTheTableExactly) {
    EXPECT_EQ(baud_code(GetParam().text), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, BaudCode,
                         ::testing::Values(BaudCase{"1M", 0x0014}, BaudCase{"500K", 0x001C},
                                           BaudCase{"250K", 0x011C}, BaudCase{"125K", 0x031C},
                                           BaudCase{"100K", 0x432F}, BaudCase{"50K", 0x472F},
                                           BaudCase{"20K", 0x532F}, BaudCase{"10K", 0x672F},
                                           BaudCase{"5K", 0x7F7F}, BaudCase{"none", 0},
                                           BaudCase{"500k", 0},                      // case matters
                                           BaudCase{"1m", 0}, BaudCase{"500K ", 0},  // no trailing characters
                                           BaudCase{" 500K", 0}, BaudCase{"", 0}, BaudCase{"500", 0}));

using InitAdapter = DriverTest;

// The initialisation as the first open runs it, under adapter_lock.
bool init_adapter(const BoardDescriptor* descriptor) {
    plat_lock(adapter_lock);
    const bool ok = init_adapter_locked(descriptor);
    plat_unlock(adapter_lock);
    return ok;
}

TEST_F(InitAdapter, InitialisesAndRegistersTheReceiveEvent) {
    BoardDescriptor d{"0", "250K"};
    ASSERT_TRUE(init_adapter(&d));
    const SimCounters c = counters();
    EXPECT_EQ(c.init_calls, 1);
    EXPECT_EQ(c.last_init_code, 0x011C);
    EXPECT_NE(rx_event.handle, plat_no_event);
    EXPECT_EQ(c.registered, rx_event.handle);
}

TEST_F(InitAdapter, NoneRegistersWithoutInitialising) {
    BoardDescriptor d{"0", "none"};
    ASSERT_TRUE(init_adapter(&d));
    EXPECT_EQ(counters().init_calls, 0);
    EXPECT_EQ(counters().registered, rx_event.handle);
    EXPECT_NE(rx_event.handle, plat_no_event);
}

TEST_F(InitAdapter, RefusedInitLeavesTheEventUnregistered) {
    sim_script(sim_op_init, 0x0001, 1);
    BoardDescriptor d{"0", "500K"};
    EXPECT_FALSE(init_adapter(&d));
    EXPECT_EQ(counters().init_calls, 1);
    EXPECT_EQ(counters().registered, plat_no_event);
    EXPECT_NE(rx_event.handle, plat_no_event);
}

TEST_F(InitAdapter, SecondCallReusesTheEventAndInitialisesAgain) {
    BoardDescriptor d{"0", "500K"};
    ASSERT_TRUE(init_adapter(&d));
    const PlatEvent first = rx_event.handle;
    BoardDescriptor other{"1", "125K"};
    ASSERT_TRUE(init_adapter(&other));
    EXPECT_EQ(rx_event.handle, first);
    EXPECT_EQ(counters().init_calls, 2);
    EXPECT_EQ(counters().last_init_code, 0x031C);
    EXPECT_EQ(counters().set_event_calls, 2);
    EXPECT_EQ(counters().registered, first);
    if (plat_events_alive() >= 0) {
        EXPECT_EQ(plat_events_alive(), 1);
    }
}

TEST_F(InitAdapter, RecoveryUsesTheBitRateOfThePortThatAsks) {
    ASSERT_NE(open(0, "500K"), nullptr);
    BoardDescriptor* unknown = open(1, "fast");  // the adapter is in service: no init
    ASSERT_NE(unknown, nullptr);
    recover_adapter(unknown, slot_hold_of(unknown));  // an unknown rate only re-registers
    EXPECT_EQ(counters().init_calls, 1);
    EXPECT_EQ(counters().set_event_calls, 2);
    BoardDescriptor* slow = open(2, "10K");
    ASSERT_NE(slow, nullptr);
    recover_adapter(slow, slot_hold_of(slow));
    EXPECT_EQ(counters().init_calls, 2);
    EXPECT_EQ(counters().last_init_code, 0x672F);
}

TEST_F(InitAdapter, RecoveryOfAHoldThatEndedDoesNothing) {
    // The hold a call started under, then lost: closed, taken over, or closed and opened again.
    BoardDescriptor* keep = open(0);
    ASSERT_NE(keep, nullptr);
    BoardDescriptor* h = open(1);
    const SimCounters before = counters();
    const SlotHold closed = slot_hold_of(h);
    canClose_driver(h);
    recover_adapter(h, closed);
    ASSERT_EQ(open(1), h);
    const SlotHold reopened = slot_hold_of(h);
    EXPECT_NE(reopened.generation, closed.generation);
    recover_adapter(h, closed);
    BoardDescriptor other{"1", "500K"};
    ASSERT_EQ(track(canOpen_driver(&other)), &other);
    recover_adapter(h, reopened);
    EXPECT_EQ(counters().init_calls, before.init_calls);
    EXPECT_EQ(counters().set_event_calls, before.set_event_calls);
    recover_adapter(&other, slot_hold_of(&other));  // the current hold does recover
    EXPECT_EQ(counters().init_calls, before.init_calls + 1);
}

TEST_F(InitAdapter, RecoveryAfterTheLastCloseLeavesTheAdapterDown) {
    BoardDescriptor* h = open(0);
    ASSERT_NE(h, nullptr);
    const SlotHold hold = slot_hold_of(h);
    canClose_driver(h);
    const SimCounters before = counters();
    recover_adapter(h, hold);  // a send that was still retrying when its port closed
    EXPECT_EQ(counters().init_calls, before.init_calls);
    EXPECT_EQ(counters().registered, plat_no_event);
    EXPECT_EQ(rx_event.handle, plat_no_event);
}
