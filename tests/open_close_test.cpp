// Opening and closing ports, and the adapter's time in service between the first open and the
// last close.
#include "driver_fixture.h"

using OpenClose = DriverTest;

TEST_F(OpenClose, OpenReturnsTheDescriptorAndInitialisesOnce) {
    BoardDescriptor* h = open(3, "125K");
    EXPECT_EQ(h, &desc[3]);
    BoardDescriptor twin{"4", "125K"};  // same texts, still its own handle
    EXPECT_EQ(track(canOpen_driver(&twin)), &twin);
    const SimCounters c = counters();
    EXPECT_EQ(c.init_calls, 1);
    EXPECT_EQ(c.last_init_code, 0x031C);
    EXPECT_EQ(c.registered, rx_event.handle);
    EXPECT_EQ(port_table[3].owner, h);
    EXPECT_EQ(port_table[4].owner, &twin);
}

TEST_F(OpenClose, OutOfRangePortIsRefusedButTheTableIsReady) {
    for (const char* text : {"16", "-1", "4294967296"}) {
        BoardDescriptor d{text, "500K"};
        EXPECT_EQ(canOpen_driver(&d), nullptr) << text;
    }
    EXPECT_EQ(table_ready, 1);
    EXPECT_EQ(counters().init_calls, 0);
    EXPECT_EQ(rx_event.handle, plat_no_event);
}

TEST_F(OpenClose, OpeningTheSameDescriptorTwiceKeepsItsEvent) {
    BoardDescriptor* h = open(2);
    const PlatEvent wake = port_table[2].wake_event.handle;
    EXPECT_EQ(canOpen_driver(&desc[2]), h);
    EXPECT_EQ(port_table[2].wake_event.handle, wake);
    EXPECT_EQ(counters().init_calls, 1);
}

TEST_F(OpenClose, SecondDescriptorTakesTheSlotOver) {
    BoardDescriptor* first = open(6);
    BoardDescriptor second{"6", "500K"};
    ASSERT_EQ(track(canOpen_driver(&second)), &second);
    CanFrame out{};
    EXPECT_EQ(canReceive_driver(first, &out), 1);
    canClose_driver(first);  // holds no slot any more: frees nothing
    EXPECT_EQ(port_table[6].owner, &second);
    EXPECT_EQ(counters().close_calls, 0);
}

TEST_F(OpenClose, TakeoverEndsTheEarlierOwnersRunningCall) {
    BoardDescriptor* first = open(6);
    BoardDescriptor* sender = open(0);
    uint8_t result = 0xFF;
    std::thread receiver([&] {
        CanFrame out{};
        result = canReceive_driver(first, &out);
    });
    ASSERT_TRUE(eventually([] { return counters().read_calls >= 3; }));
    BoardDescriptor second{"6", "500K"};
    ASSERT_EQ(track(canOpen_driver(&second)), &second);
    receiver.join();
    EXPECT_EQ(result, 1);

    // The new owner's frames are its own: nothing of the earlier call is left to take them.
    const CanFrame frame = make_frame(0x6A6, 3);
    ASSERT_EQ(canSend_driver(sender, &frame), 0);
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(&second, &out), 0);
    EXPECT_EQ(out.identifier, 0x6A6);
}

TEST_F(OpenClose, UnknownBitRateOpensWithoutInitialising) {
    for (const char* rate : {"none", "1m"}) {
        BoardDescriptor* h = open(1, rate);
        ASSERT_EQ(h, &desc[1]) << rate;
        EXPECT_EQ(counters().init_calls, 0) << rate;
        EXPECT_EQ(counters().registered, rx_event.handle) << rate;
        canClose_driver(h);
    }
}

TEST_F(OpenClose, RefusedInitLeavesNothingHalfDone) {
    sim_script(sim_op_init, 0x0001, 1);
    EXPECT_EQ(canOpen_driver(&desc[5]), nullptr);
    EXPECT_EQ(port_table[5].owner, nullptr);
    EXPECT_EQ(port_table[5].wake_event.handle, plat_no_event);
    EXPECT_EQ(rx_event.handle, plat_no_event);
    EXPECT_EQ(counters().registered, plat_no_event);
    if (plat_events_alive() >= 0) {
        EXPECT_EQ(plat_events_alive(), 0);
    }

    // The next open tries the adapter again and succeeds.
    EXPECT_EQ(open(5), &desc[5]);
    EXPECT_EQ(counters().init_calls, 2);
    EXPECT_EQ(counters().registered, rx_event.handle);
}

TEST_F(OpenClose, LastCloseShutsTheAdapterDownAndTheNextOpenRestartsIt) {
    BoardDescriptor* a = open(0);
    BoardDescriptor* b = open(1);
    canClose_driver(a);
    EXPECT_EQ(counters().close_calls, 0);
    EXPECT_NE(rx_event.handle, plat_no_event);
    EXPECT_EQ(port_table[0].wake_event.handle, plat_no_event);

    canClose_driver(b);
    SimCounters c = counters();
    EXPECT_EQ(c.close_calls, 1);
    EXPECT_EQ(c.initialised, 0);
    EXPECT_EQ(c.registered, plat_no_event);
    EXPECT_EQ(rx_event.handle, plat_no_event);
    if (plat_events_alive() >= 0) {
        EXPECT_EQ(plat_events_alive(), 0);
    }

    ASSERT_EQ(open(0, "1M"), a);
    c = counters();
    EXPECT_EQ(c.init_calls, 2);
    EXPECT_EQ(c.last_init_code, 0x0014);
    EXPECT_EQ(c.registered, rx_event.handle);
}

TEST_F(OpenClose, ClosingAHandleWithoutASlotWhileNothingIsOpenShutsDown) {
    BoardDescriptor stranger{"3", "500K"};
    EXPECT_EQ(canClose_driver(&stranger), 0);
    EXPECT_EQ(counters().close_calls, 1);
    EXPECT_EQ(counters().set_event_calls, 1);
    EXPECT_EQ(counters().registered, plat_no_event);
}

TEST_F(OpenClose, CloseOfNullChangesNothing) {
    open(0);
    EXPECT_EQ(canClose_driver(nullptr), 0);
    EXPECT_EQ(counters().close_calls, 0);
    EXPECT_EQ(port_table[0].owner, &desc[0]);
}

TEST_F(OpenClose, FramesLeftInAClosedQueueComeFirstAfterReopening) {
    BoardDescriptor* a = open(0);
    BoardDescriptor* b = open(1);
    const CanFrame early = make_frame(0x111, 1);
    ASSERT_EQ(canSend_driver(b, &early), 0);
    canClose_driver(a);
    const CanFrame missed = make_frame(0x222, 1);  // sent while port 0 is closed
    ASSERT_EQ(canSend_driver(b, &missed), 0);

    ASSERT_EQ(open(0), a);
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(a, &out), 0);
    EXPECT_EQ(out.identifier, 0x111);
    EXPECT_EQ(queued(0), 0);
}

TEST_F(OpenClose, ChangeBaudRatePrintsItsMessageAndChangesNothing) {
    BoardDescriptor* h = open(0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(canChangeBaudRate_driver(h, nullptr), 0);
    EXPECT_EQ(canChangeBaudRate_driver(nullptr, reinterpret_cast<void*>(0x1234)), 0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "canChangeBaudRate not yet supported by this driver\n"
              "canChangeBaudRate not yet supported by this driver\n");
    EXPECT_EQ(counters().init_calls, 1);
}
