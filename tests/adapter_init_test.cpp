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

INSTANTIATE_TEST_SUITE_P(Table, BaudCode, ::testing::Values(
    BaudCase{"1M", 0x0014},   BaudCase{"500K", 0x001C}, BaudCase{"250K", 0x011C},
    BaudCase{"125K", 0x031C}, BaudCase{"100K", 0x432F}, BaudCase{"50K", 0x472F},
    BaudCase{"20K", 0x532F},  BaudCase{"10K", 0x672F},  BaudCase{"5K", 0x7F7F},
    BaudCase{"none", 0},
    BaudCase{"500k", 0},      // case matters
    BaudCase{"1m", 0},
    BaudCase{"500K ", 0},     // no trailing characters
    BaudCase{" 500K", 0},
    BaudCase{"", 0},
    BaudCase{"500", 0}));

using InitAdapter = DriverTest;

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
    BoardDescriptor unknown{"1", "fast"};
    recover_adapter(&unknown);  // an unknown rate leaves the adapter alone, only re-registers
    EXPECT_EQ(counters().init_calls, 1);
    EXPECT_EQ(counters().set_event_calls, 2);
    BoardDescriptor slow{"1", "10K"};
    recover_adapter(&slow);
    EXPECT_EQ(counters().init_calls, 2);
    EXPECT_EQ(counters().last_init_code, 0x672F);
}

TEST_F(InitAdapter, RecoveryAfterTheLastCloseLeavesTheAdapterDown) {
    BoardDescriptor* h = open(0);
    ASSERT_NE(h, nullptr);
    canClose_driver(h);
    const SimCounters before = counters();
    recover_adapter(h);  // a send that was still retrying when its port closed
    EXPECT_EQ(counters().init_calls, before.init_calls);
    EXPECT_EQ(counters().registered, plat_no_event);
    EXPECT_EQ(rx_event.handle, plat_no_event);
}
