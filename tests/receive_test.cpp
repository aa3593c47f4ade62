// Frame reception: the queue first, frames and status messages from the adapter, the error
// statuses, and the wake-ups that end a blocked call.
#include "driver_fixture.h"

using Receive = DriverTest;

TEST_F(Receive, QueuedFrameComesFirstWithoutReadingTheAdapter) {
    BoardDescriptor* a = open(0);
    BoardDescriptor* b = open(1);
    open(2);
    const CanFrame frame = make_frame(0x77, 2);
    ASSERT_EQ(canSend_driver(a, &frame), 0);
    inject(make_message(0x99, msg_standard, 1));
    const int64_t reads = counters().read_calls;

    CanFrame out{};
    ASSERT_EQ(canReceive_driver(b, &out), 0);
    EXPECT_EQ(out.identifier, 0x77);
    EXPECT_EQ(counters().read_calls, reads);
    EXPECT_EQ(queued(2), 1) << "a queued frame is not copied on";
}

struct MessageCase {
    AdapterMessage message;
    uint16_t identifier;
    uint8_t remote;
    uint8_t length;
    const char* what;
};

class ReceiveMessage : public Receive, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ReceiveMessage, IsConvertedAndCopiedToTheOtherPorts) {
    const MessageCase& c = GetParam();
    BoardDescriptor* h = open(0);
    open(5);
    open(9);
    ASSERT_EQ(sim_inject(&c.message), 0);

    CanFrame out;
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(canReceive_driver(h, &out), 0) << c.what;
    EXPECT_EQ(out.identifier, c.identifier) << c.what;
    EXPECT_EQ(out.remote, c.remote) << c.what;
    EXPECT_EQ(out.length, c.length) << c.what;
    EXPECT_EQ(std::memcmp(out.data, c.message.data, c.length), 0) << c.what;
    for (int i = c.length; i < max_data_bytes; ++i) EXPECT_EQ(out.data[i], 0xEE) << c.what;

    for (int p : {5, 9}) {
        CanFrame copy{};
        ASSERT_EQ(queue_pop(&port_table[p], &copy), 1) << c.what;
        EXPECT_EQ(std::memcmp(&copy, &out, sizeof out), 0) << c.what;
    }
    EXPECT_EQ(queued(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveMessage,
    ::testing::Values(
        MessageCase{make_message(0x123, msg_standard, 2), 0x123, 0, 2, "standard data frame"},
        MessageCase{make_message(0x1ABCDE, msg_extended, 4), 0xBCDE, 0, 4, "extended: low 16 bits"},
        MessageCase{make_message(0x321, msg_remote, 0), 0x321, 1, 0, "remote request"},
        MessageCase{make_message(0x10, msg_standard, 8), 0x10, 0, 8, "eight bytes"},
        MessageCase{make_message(0x10, msg_standard, 200), 0x10, 0, 8, "length above 8 cut to 8"}));

struct ResultCase {
    AdapterMessage message;
    uint8_t result;
    int64_t recoveries;
    const char* what;
};

class ReceiveResult : public Receive, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ReceiveResult, IsReportedWithoutAFrame) {
    const ResultCase& c = GetParam();
    BoardDescriptor* h = open(0);
    open(1);
    const int64_t inits = counters().init_calls;
    sim_inject(&c.message);

    CanFrame out;
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(canReceive_driver(h, &out), c.result) << c.what;
    EXPECT_EQ(counters().init_calls - inits, c.recoveries) << c.what;
    EXPECT_EQ(out.identifier, 0xEEEE) << c.what;
    EXPECT_EQ(queued(1), 0) << c.what;
    EXPECT_EQ(bus_heavy_count.load(), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveResult,
    ::testing::Values(ResultCase{status_message(0x08), 8, 0, "status byte 8 is returned as it is"},
                      ResultCase{status_message(0x10), 16, 1, "bus-off status message recovers"},
                      ResultCase{status_message(0x02), 2, 0, "status byte 2 reads like an unknown type"},
                      ResultCase{make_message(0x1, 0x04, 1), 2, 0, "unknown message type"}));

TEST_F(Receive, StatusByteZeroIsNotAFrame) {
    BoardDescriptor* h = open(0);
    inject(status_message(0x00));
    inject(make_message(0x456, msg_standard, 1));
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(h, &out), 0);
    EXPECT_EQ(out.identifier, 0x456);
}

struct StatusCase {
    AdapterStatus status;
    int32_t times;
    uint8_t result;       // 0: waited out, and the frame behind it arrives
    int32_t heavy_count;  // bus_heavy_count afterwards
    int64_t recoveries;
    const char* what;
};

class ReceiveStatus : public Receive, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReceiveStatus, IsWaitedOutCountedOrEndsTheCall) {
    const StatusCase& c = GetParam();
    BoardDescriptor* h = open(0);
    const int64_t inits = counters().init_calls;
    sim_script(sim_op_read, c.status, c.times);
    inject(make_message(0x333, msg_standard, 1));

    CanFrame out{};
    EXPECT_EQ(canReceive_driver(h, &out), c.result) << c.what;
    if (c.result == 0) {
        EXPECT_EQ(out.identifier, 0x333) << c.what;
    }
    EXPECT_EQ(bus_heavy_count.load(), c.heavy_count) << c.what;
    EXPECT_EQ(counters().init_calls - inits, c.recoveries) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveStatus,
    ::testing::Values(StatusCase{0x0008, 11, 0, 11, 0, "eleven heavy statuses are waited out"},
                      StatusCase{0x0008, 12, 16, 0, 1, "the twelfth is a bus-off"},
                      StatusCase{0x000C, 30, 0, 0, 0, "heavy with light bits is not counted"},
                      StatusCase{0x0028, 30, 0, 0, 0, "heavy with rx-empty is not counted"},
                      StatusCase{0x0004, 30, 0, 0, 0, "light errors are waited out"},
                      StatusCase{0x0010, 1, 16, 0, 1, "bus off from the status word"},
                      StatusCase{0x0030, 1, 16, 0, 1, "bus off with other bits"},
                      StatusCase{0x0400, 1, 1, 0, 0, "fatal"}, StatusCase{0x1000, 1, 1, 0, 0, "fatal"},
                      StatusCase{0x0001, 1, 1, 0, 0, "a status that is not waited out"}));

TEST_F(Receive, HeavyErrorsAreCountedOverAllPorts) {
    BoardDescriptor* a = open(0);
    BoardDescriptor* b = open(1);
    sim_script(sim_op_read, 0x0008, 6);
    inject(make_message(0x1, msg_standard, 0));
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(a, &out), 0);
    EXPECT_EQ(queue_pop(&port_table[1], &out), 1);
    sim_script(sim_op_read, 0x0008, 6);
    EXPECT_EQ(canReceive_driver(b, &out), 16);
    EXPECT_EQ(bus_heavy_count.load(), 0);
}

TEST_F(Receive, PortTextHeldByAnotherHandleIsRefusedAtOnce) {
    open(3);
    BoardDescriptor stranger{"3", "500K"};
    BoardDescriptor outside{"16", "500K"};
    CanFrame out{};
    EXPECT_EQ(canReceive_driver(&stranger, &out), 1);
    EXPECT_EQ(canReceive_driver(&outside, &out), 1);
    EXPECT_EQ(counters().read_calls, 0);
}

TEST_F(Receive, CloseEndsABlockedCall) {
    BoardDescriptor* h = open(0);
    uint8_t result = 0xFF;
    std::thread receiver([&] {
        CanFrame out{};
        result = canReceive_driver(h, &out);
    });
    // Blocked once it has read the empty adapter and waited at least once.
    ASSERT_TRUE(eventually([] { return counters().read_calls >= 3; }));
    canClose_driver(h);
    receiver.join();
    EXPECT_EQ(result, 1);
}

TEST_F(Receive, FrameFromAnotherPortWakesABlockedCall) {
    BoardDescriptor* a = open(0);
    BoardDescriptor* b = open(1);
    CanFrame out{};
    uint8_t result = 0xFF;
    std::thread receiver([&] { result = canReceive_driver(b, &out); });
    ASSERT_TRUE(eventually([] { return counters().read_calls >= 3; }));
    const CanFrame frame = make_frame(0x5A5, 5);
    ASSERT_EQ(canSend_driver(a, &frame), 0);
    receiver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::memcmp(&out, &frame, sizeof frame), 0);
}

TEST_F(Receive, BusFrameWakesABlockedCall) {
    BoardDescriptor* h = open(0);
    CanFrame out{};
    uint8_t result = 0xFF;
    std::thread receiver([&] { result = canReceive_driver(h, &out); });
    ASSERT_TRUE(eventually([] { return counters().read_calls >= 3; }));
    inject(make_message(0x1F, msg_standard, 1));
    receiver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.identifier, 0x1F);
}

TEST_F(Receive, IdleCallWaitsBetweenItsReads) {
    // An idle cycle is read, 15 ms wait, read, 1 ms wait: never more reads than waits, give or
    // take the cycle under way. A loop that spins on the adapter would read without waiting.
    if (plat_event_wait_count() < 0) GTEST_SKIP() << "this platform layer does not count waits";
    BoardDescriptor* h = open(0);
    const int64_t waits_before = plat_event_wait_count();
    std::thread receiver([&] {
        CanFrame out{};
        canReceive_driver(h, &out);
    });
    ASSERT_TRUE(eventually([] { return counters().read_calls >= 40; }));
    const int64_t reads = counters().read_calls;
    const int64_t waits = plat_event_wait_count() - waits_before;
    canClose_driver(h);
    receiver.join();
    EXPECT_LE(reads, waits + 2);
}
