// What the entry points do with bad input, one test per statement of docs/bad-input.md
// that no other suite covers yet. The statements covered elsewhere:
//   - port texts read like strtol in base 0 ("0x0F", "017", " 3", "3x", "08", "abc", "",
//     saturation of huge numbers): PortText.ReadsLikeStrtolInBaseZero (port_table_test.cpp);
//   - "16", "-1" and "4294967296" make canOpen_driver return null and initialise nothing:
//     OpenClose.OutOfRangePortIsRefusedButTheTableIsReady (open_close_test.cpp);
//   - "16" makes canReceive_driver return 1 without reading the adapter, as does a handle whose
//     port another descriptor holds: Receive.PortTextHeldByAnotherHandleIsRefusedAtOnce;
//   - an unknown bit-rate text ("1m": the comparison is case-sensitive) opens without
//     initialising the adapter: OpenClose.UnknownBitRateOpensWithoutInitialising;
//   - a frame longer than 8 bytes is refused with 1, nothing queued or written and errno left
//     alone: Send.FrameLongerThanEightBytesIsRefusedWhole;
//   - an adapter message longer than 8 bytes arrives, and is copied on, with length 8:
//     ReceiveMessage.IsConvertedAndCopiedToTheOtherPorts ("length above 8 cut to 8");
//   - a handle that holds no slot, and a null handle, are refused by send with 1 and errno left
//     alone: Send.HandleWithoutASlotIsRefused;
//   - closing a handle that holds no slot while no port is open shuts the adapter down:
//     OpenClose.ClosingAHandleWithoutASlotWhileNothingIsOpenShutsDown;
//   - a second descriptor takes the slot over, the first handle's later receive calls return 1
//     and its close frees nothing: OpenClose.SecondDescriptorTakesTheSlotOver;
//   - the takeover ends a receive call of the first handle that is running, with 1, and leaves
//     the port's frames to the new owner: OpenClose.TakeoverEndsTheEarlierOwnersRunningCall;
//   - canClose_driver(NULL) returns 0 and does nothing: OpenClose.CloseOfNullChangesNothing;
//   - canChangeBaudRate_driver reads neither argument:
//     OpenClose.ChangeBaudRatePrintsItsMessageAndChangesNothing;
//   - a close followed at once by a reopen of the same descriptor ends a running receive call,
//     which takes none of the new hold's frames: Handover (handover_test.cpp).
#include "driver_fixture.h"

using BadInput = DriverTest;

struct NamedPort {
    const char* text;
    int port;
};

// Names the cases readably in test listings.
void PrintTo(const NamedPort& c, std::ostream* os) {
    *os << '"' << c.text << "\" is port " << c.port;
}

class MalformedPortText : public BadInput, public ::testing::WithParamInterface<NamedPort> {};

// The text is read again by every receive call; it must find the same slot the open claimed,
// and the plain decimal name of that port must be the same port.
TEST_P(MalformedPortText, NamesThePortStrtolReadsAtEveryEntryPoint) {
    const NamedPort& c = GetParam();
    const int other = c.port == 9 ? 10 : 9;
    BoardDescriptor odd{c.text, "500K"};
    ASSERT_EQ(track(canOpen_driver(&odd)), &odd) << '"' << c.text << '"';
    EXPECT_EQ(port_table[c.port].owner, &odd) << '"' << c.text << '"';

    BoardDescriptor* sibling = open(other);
    const CanFrame frame = make_frame(0x2C3, 5);
    ASSERT_EQ(canSend_driver(sibling, &frame), 0);
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(&odd, &out), 0) << '"' << c.text << '"';
    EXPECT_EQ(std::memcmp(&out, &frame, sizeof frame), 0) << '"' << c.text << '"';
    ASSERT_EQ(canSend_driver(&odd, &frame), 0);
    EXPECT_EQ(queued(other), 1) << '"' << c.text << '"';

    BoardDescriptor plain{port_names[c.port], "500K"};
    ASSERT_EQ(track(canOpen_driver(&plain)), &plain);
    EXPECT_EQ(canReceive_driver(&odd, &out), 1)
        << '"' << c.text << "\" and \"" << port_names[c.port] << "\" are one port";
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedPortText,
                         ::testing::Values(NamedPort{"0x0F", 15}, NamedPort{"017", 15}, NamedPort{" 3", 3},
                                           NamedPort{"3x", 3}, NamedPort{"08", 0}, NamedPort{"abc", 0},
                                           NamedPort{"", 0}));

class OutOfRangePortText : public BadInput, public ::testing::WithParamInterface<const char*> {};

// Every entry point refuses a port it cannot name, and leaves the open ports alone.
TEST_P(OutOfRangePortText, IsRefusedByEveryEntryPoint) {
    const char* text = GetParam();
    BoardDescriptor bad{text, "500K"};
    EXPECT_EQ(canOpen_driver(&bad), nullptr) << text;
    EXPECT_EQ(counters().init_calls, 0) << text;

    BoardDescriptor* h = open(0);
    const SimCounters before = counters();
    CanFrame out{};
    EXPECT_EQ(canReceive_driver(&bad, &out), 1) << text;
    const CanFrame frame = make_frame(0x100, 1);
    EXPECT_EQ(canSend_driver(&bad, &frame), 1) << text;
    EXPECT_EQ(canClose_driver(&bad), 0) << text;

    const SimCounters after = counters();
    EXPECT_EQ(after.read_calls, before.read_calls) << text;
    EXPECT_EQ(after.write_calls, before.write_calls) << text;
    EXPECT_EQ(after.close_calls, before.close_calls) << text;
    EXPECT_EQ(after.initialised, 1) << text;
    EXPECT_EQ(port_table[0].owner, h) << text;
    EXPECT_EQ(queued(0), 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, OutOfRangePortText,
                         ::testing::Values("-1", "0x10", "99999999999999999999999", "-4294967296"));

class UnknownBitRate : public BadInput, public ::testing::WithParamInterface<const char*> {};

// The port opens on a dead bus: the adapter is never initialised, but the local bus works. It
// stays uninitialised through later opens with a valid text (the adapter counts as in service)
// and through a bus-off noticed on the port; only a bus-off noticed on a port with a valid text
// initialises it, at that port's bit rate.
TEST_P(UnknownBitRate, OpensADeadBusThatTheLocalPortsStillShare) {
    const char* rate = GetParam();
    BoardDescriptor* dead = open(1, rate);
    ASSERT_EQ(dead, &desc[1]) << '"' << rate << '"';
    BoardDescriptor* sibling = open(2, rate);
    BoardDescriptor* valid = open(3, "500K");
    ASSERT_TRUE(sibling && valid);
    EXPECT_EQ(counters().init_calls, 0) << '"' << rate << '"';
    EXPECT_EQ(counters().initialised, 0) << '"' << rate << '"';
    EXPECT_EQ(counters().registered, rx_event.handle) << '"' << rate << '"';

    const CanFrame frame = make_frame(0x3A1, 4);
    ASSERT_EQ(canSend_driver(dead, &frame), 0);
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(sibling, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &frame, sizeof frame), 0);
    ASSERT_EQ(canReceive_driver(valid, &out), 0);  // its copy, so the next call reads the adapter

    // Each bus-off below also waits out the driver's settling time of a second.
    sim_script(sim_op_read, status_bus_off, 1);
    EXPECT_EQ(canReceive_driver(dead, &out), 16) << '"' << rate << '"';
    EXPECT_EQ(counters().init_calls, 0) << '"' << rate << '"';

    sim_script(sim_op_read, status_bus_off, 1);
    EXPECT_EQ(canReceive_driver(valid, &out), 16) << '"' << rate << '"';
    EXPECT_EQ(counters().init_calls, 1) << '"' << rate << '"';
    EXPECT_EQ(counters().last_init_code, 0x001C) << '"' << rate << '"';
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownBitRate, ::testing::Values("500k", "", "500K "));

// A descriptor whose port nobody holds is refused at once by receive and send, and its close
// frees nothing while other ports are open.
TEST_F(BadInput, DescriptorOfAFreePortHoldsNothing) {
    BoardDescriptor* h = open(0);
    BoardDescriptor* sibling = open(1);
    BoardDescriptor never{"7", "500K"};
    const SimCounters before = counters();

    CanFrame out{};
    EXPECT_EQ(canReceive_driver(&never, &out), 1);
    const CanFrame frame = make_frame(0x100, 1);
    EXPECT_EQ(canSend_driver(&never, &frame), 1);
    EXPECT_EQ(canClose_driver(&never), 0);

    const SimCounters after = counters();
    EXPECT_EQ(after.read_calls, before.read_calls);
    EXPECT_EQ(after.write_calls, before.write_calls);
    EXPECT_EQ(after.close_calls, before.close_calls);
    EXPECT_EQ(after.registered, rx_event.handle);
    EXPECT_EQ(port_table[0].owner, h);
    EXPECT_EQ(port_table[1].owner, sibling);
    EXPECT_EQ(port_table[7].owner, nullptr);
    for (int p = 0; p < max_ports; ++p) EXPECT_EQ(queued(p), 0) << "port " << p;
}

// A null frame is outside the contract; this is what a host that passes one sees.
TEST_F(BadInput, NullReceiveFrameLeavesTheQueueAndStillReportsStatuses) {
    BoardDescriptor* h = open(0);
    BoardDescriptor* sibling = open(1);
    const CanFrame frame = make_frame(0x100, 1);
    ASSERT_EQ(canSend_driver(sibling, &frame), 0);
    inject(status_message(0x08));
    EXPECT_EQ(canReceive_driver(h, nullptr), 8);
    EXPECT_EQ(queued(0), 1) << "the queued frame stays where it is";
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // And a data frame from the adapter is stored through the null pointer. (Not under Wine,
    // where a crashing child may start the debugger; nor under a sanitizer, whose report of
    // this expected crash would count as a finding of the run. The plain builds show it.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            inject(make_message(0x55, msg_standard, 1));
            canReceive_driver(h, nullptr);
        },
        "");
#endif
}
