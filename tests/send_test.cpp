// Frame transmission: loopback to the sibling ports, the conversion, and the write loop with
// its retries, pauses and recoveries.
#include <cerrno>

#include "driver_fixture.h"
#include "tests/signal_storm.h"

using Send = DriverTest;

struct TypeCase {
    uint16_t id;
    uint8_t remote;
    uint8_t type;
};

class SendType : public Send, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(SendType, ChoosesTheMessageTypeFromIdentifierAndRemoteFlag) {
    BoardDescriptor* h = open(0);
    const CanFrame frame = make_frame(GetParam().id, 3, 0x40, GetParam().remote);
    ASSERT_EQ(canSend_driver(h, &frame), 0);
    AdapterMessage written{};
    ASSERT_EQ(sim_get_written(0, &written), 0);
    EXPECT_EQ(written.id, GetParam().id);
    EXPECT_EQ(written.type, GetParam().type);
    EXPECT_EQ(written.length, 3);
    EXPECT_EQ(std::memcmp(written.data, frame.data, 3), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SendType,
                         ::testing::Values(TypeCase{0x000, 0, msg_standard},
                                           TypeCase{0x7FF, 0, msg_standard},  // the largest 11-bit identifier
                                           TypeCase{0x800, 0, msg_extended},  // the first that needs 29 bits
                                           TypeCase{0xFFFF, 0, msg_extended}, TypeCase{0x123, 1, msg_remote},
                                           TypeCase{0x900, 1, msg_remote},    // remote wins over extended
                                           TypeCase{0x123, 7, msg_remote}));  // any non-zero remote flag

TEST_F(Send, LonePortWritesOnlyToTheAdapter) {
    BoardDescriptor* h = open(4);
    const CanFrame frame = make_frame(0x55, 8);
    errno = 99;
    EXPECT_EQ(canSend_driver(h, &frame), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(counters().write_calls, 1);
    for (int p = 0; p < max_ports; ++p) EXPECT_EQ(queued(p), 0) << "port " << p;
}

TEST_F(Send, SiblingsGetTheFrameButTheSenderDoesNot) {
    BoardDescriptor* a = open(0);
    open(3);
    open(7);
    const CanFrame frame = make_frame(0x42, 2);
    ASSERT_EQ(canSend_driver(a, &frame), 0);
    EXPECT_EQ(queued(0), 0);
    EXPECT_EQ(queued(3), 1);
    EXPECT_EQ(queued(7), 1);
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(&desc[7], &out), 0);
    EXPECT_EQ(std::memcmp(&out, &frame, sizeof frame), 0);
}

struct FailureCase {
    AdapterStatus status;
    int32_t failures;  // scripted failing writes before the adapter accepts
    uint8_t result;
    int64_t writes;
    int64_t recoveries;  // re-initialisations during the call
    const char* what;
};

class SendFailure : public Send, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SendFailure, RetriesPausesAndRecovers) {
    const FailureCase& c = GetParam();
    BoardDescriptor* h = open(0);
    BoardDescriptor* sibling = open(1);
    sim_script(sim_op_write, c.status, c.failures);
    const int64_t inits_before = counters().init_calls;

    const CanFrame frame = make_frame(0x100, 1);
    EXPECT_EQ(canSend_driver(h, &frame), c.result) << c.what;
    const SimCounters after = counters();
    EXPECT_EQ(after.write_calls, c.writes) << c.what;
    EXPECT_EQ(after.init_calls - inits_before, c.recoveries) << c.what;
    EXPECT_EQ(errno, c.result == 0 ? 0 : static_cast<int>(c.status)) << c.what;
    // The sibling has the frame whatever the adapter did with it.
    EXPECT_EQ(queued(1), 1) << c.what;
    (void)sibling;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendFailure,
    ::testing::Values(FailureCase{0x0004, -1, 1, 101, 0, "light errors throughout: 101 writes, reported"},
                      FailureCase{0x0010, -1, 1, 101, 5,
                                  "bus off throughout: recovery at 20, 40, 60, 80, 100"},
                      FailureCase{0x0014, -1, 1, 101, 0, "bus off with other bits: no recovery"},
                      FailureCase{0x0010, 19, 0, 20, 0, "accepted at the 20th attempt: no recovery"},
                      FailureCase{0x0010, 20, 0, 21, 1, "20th attempt fails with bus off: one recovery"},
                      FailureCase{0x0010, 100, 0, 101, 5, "the 101st attempt succeeds"},
                      FailureCase{0x0400, 3, 0, 4, 0, "a fatal status only fails that write"}));

TEST_F(Send, RecoveryRunsAtTheBitRateOfTheSendingPort) {
    BoardDescriptor* fast = open(0, "1M");
    BoardDescriptor* slow = open(1, "50K");
    sim_script(sim_op_write, 0x0010, 20);
    const CanFrame frame = make_frame(0x100, 1);
    ASSERT_EQ(canSend_driver(slow, &frame), 0);
    EXPECT_EQ(counters().last_init_code, 0x472F);
    (void)fast;
}

TEST_F(Send, HandleWithoutASlotIsRefused) {
    open(0);
    BoardDescriptor stranger{"0", "500K"};  // names port 0 but does not hold it
    const CanFrame frame = make_frame(0x100, 1);
    errno = 77;
    EXPECT_EQ(canSend_driver(&stranger, &frame), 1);
    EXPECT_EQ(canSend_driver(nullptr, &frame), 1);
    EXPECT_EQ(errno, 77);
    EXPECT_EQ(counters().write_calls, 0);
    EXPECT_EQ(queued(0), 0);
}

TEST_F(Send, HandleHoldingEverySlotStillSends) {
    BoardDescriptor all{"0", "500K"};
    for (int p = 0; p < max_ports; ++p) {
        all.port_text = port_names[p];
        ASSERT_EQ(canOpen_driver(&all), &all);
    }
    track(&all);
    const CanFrame frame = make_frame(0x100, 1);
    EXPECT_EQ(canSend_driver(&all, &frame), 0);
    EXPECT_EQ(counters().write_calls, 1);
}

TEST_F(Send, FrameLongerThanEightBytesIsRefusedWhole) {
    BoardDescriptor* a = open(0);
    open(1);
    CanFrame frame = make_frame(0x100, 8);
    frame.length = 9;
    errno = 5;
    EXPECT_EQ(canSend_driver(a, &frame), 1);
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(counters().write_calls, 0);
    EXPECT_EQ(queued(1), 0);
}

#if !defined(_WIN32)
TEST_F(Send, ErrnoHoldsTheLastStatusEvenUnderASignalStorm) {
    // Each refused send ends with a 1 ms pause after its last write; signals arriving during
    // that pause must not replace the status the host reads in errno.
    BoardDescriptor* h = open(0);
    constexpr int sends = 5;
    const CanFrame frame = make_frame(0x321, 2);
    int wrong = 0;
    SignalStorm storm;
    for (int i = 0; i < sends; ++i) {
        sim_script(sim_op_write, 0x0001, 101);
        errno = 0;
        const uint8_t result = canSend_driver(h, &frame);
        const int seen = errno;
        EXPECT_EQ(result, 1);
        if (seen != 1) {
            ++wrong;
            ADD_FAILURE() << "send result " << int{result} << " errno " << seen << " (last status 1)";
        }
    }
    EXPECT_EQ(wrong, 0) << "sends out of " << sends;
}
#endif
