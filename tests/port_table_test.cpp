// The port table: port texts, the loopback ring and the copy of frames to the other ports.
#include <climits>

#include "driver_fixture.h"

struct PortTextCase {
    const char* text;
    int32_t index;
};

class PortText : public ::testing::TestWithParam<PortTextCase> {};

TEST_P(PortText, ReadsLikeStrtolInBaseZero) {
    BoardDescriptor d{GetParam().text, "500K"};
    EXPECT_EQ(port_index(&d), GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortText,
    ::testing::Values(PortTextCase{"0", 0}, PortTextCase{"15", 15}, PortTextCase{"0x0F", 15},  // hexadecimal
                      PortTextCase{"017", 15},  // a leading 0 reads as octal
                      PortTextCase{" 3", 3},    // leading white space is skipped
                      PortTextCase{"+7", 7},
                      PortTextCase{"3x", 3},  // reading stops at the first character that does not fit
                      PortTextCase{"08", 0},  // 8 and 9 are not octal digits
                      PortTextCase{"09", 0}, PortTextCase{"abc", 0},  // no digits at all
                      PortTextCase{"", 0}, PortTextCase{"16", 16},  // out of range, rejected by every caller
                      PortTextCase{"-1", -1},
                      PortTextCase{"2147483648", INT32_MAX},  // just past 32 bits saturates
                      PortTextCase{"4294967296", INT32_MAX},  // must not wrap round to port 0
                      PortTextCase{"4294967299", INT32_MAX},  // nor to port 3
                      PortTextCase{"-4294967296", INT32_MIN},
                      PortTextCase{"99999999999999999999999", INT32_MAX}));

TEST(PortTextErrno, LeavesTheCallersErrnoAlone) {
    BoardDescriptor d{"99999999999999999999999", "500K"};
    errno = 1234;
    port_index(&d);
    EXPECT_EQ(errno, 1234);
}

using PortTable = DriverTest;

TEST_F(PortTable, FullQueueDropsTheOldestAndKeepsOrder) {
    ASSERT_NE(open(5), nullptr);
    for (int i = 1; i <= 100; ++i) {
        const CanFrame frame = make_frame(static_cast<uint16_t>(i), 1);
        queue_push(&port_table[5], &frame);
    }
    EXPECT_EQ(queued(5), 99);
    CanFrame out{};
    for (int i = 2; i <= 100; ++i) {
        ASSERT_EQ(queue_pop(&port_table[5], &out), 1);
        EXPECT_EQ(out.identifier, i);
    }
    EXPECT_EQ(queue_pop(&port_table[5], &out), 0);
}

TEST_F(PortTable, FrameComesOutBitForBit) {
    ASSERT_NE(open(2), nullptr);
    CanFrame in = make_frame(0x7AB, 3, 0xC0, 1);  // bytes after the length are kept too
    queue_push(&port_table[2], &in);
    CanFrame out;
    std::memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(queue_pop(&port_table[2], &out), 1);
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

TEST_F(PortTable, PushIntoAFreeSlotChangesAndSignalsNothing) {
    // A free slot that still has an event, as one whose receive call has not left yet.
    plat_lock(adapter_lock);
    table_clear_once();
    plat_unlock(adapter_lock);
    PortSlot& slot = port_table[9];
    plat_lock(slot.lock);
    const uint32_t head = slot.head, tail = slot.tail;
    slot.wake_event.handle = plat_event_create();
    plat_unlock(slot.lock);

    const CanFrame frame = make_frame(0x10, 2);
    queue_push(&slot, &frame);
    EXPECT_EQ(slot.head, head);
    EXPECT_EQ(slot.tail, tail);
    EXPECT_EQ(plat_event_wait(slot.wake_event.handle, 0), plat_wait_timeout);

    plat_lock(slot.lock);
    const PlatEvent doomed = shared_event_retire(slot.wake_event);
    plat_unlock(slot.lock);
    shared_event_destroy(slot.wake_event, doomed);
}

TEST_F(PortTable, PushWakesAReceiverOfAnEmptyQueue) {
    ASSERT_NE(open(4), nullptr);
    const CanFrame frame = make_frame(0x10, 2);
    queue_push(&port_table[4], &frame);
    EXPECT_EQ(plat_event_wait(port_table[4].wake_event.handle, 0), plat_wait_first);
}

TEST_F(PortTable, FanOutReachesEveryOtherOpenPortOnce) {
    BoardDescriptor* h0 = open(0);
    BoardDescriptor* h3 = open(3);
    BoardDescriptor* h7 = open(7);
    ASSERT_TRUE(h0 && h3 && h7);
    const CanFrame frame = make_frame(0x321, 4);

    fan_out(h3, &frame);
    EXPECT_EQ(queued(0), 1);
    EXPECT_EQ(queued(3), 0);
    EXPECT_EQ(queued(7), 1);
    for (int p = 0; p < max_ports; ++p) {
        if (p != 0 && p != 3 && p != 7) {
            EXPECT_EQ(queued(p), 0) << "port " << p;
        }
    }

    // A handle that holds no slot reaches every open port.
    BoardDescriptor stranger{"3", "500K"};
    fan_out(&stranger, &frame);
    EXPECT_EQ(queued(0), 2);
    EXPECT_EQ(queued(3), 1);
    EXPECT_EQ(queued(7), 2);
}
