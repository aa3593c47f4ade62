// The bus's order on every port: frames that the adapter delivers reach each receiving port of
// the process in the order the adapter gave them, however many ports read it at once, and the
// frames that sibling ports send stay in each sender's order at every port. Queue overflow may
// leave gaps (the oldest frame of a full queue is dropped); a step back is never allowed. A
// bounded run on real threads; under ThreadSanitizer and AddressSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr uint16_t bus_id = 0x700;     // frames from the adapter
constexpr uint16_t sender_id = 0x100;  // sender s sends identifier 0x100 + s
constexpr int max_senders = 2;
constexpr uint32_t bus_frames = 20000;
constexpr uint32_t frames_per_sender = 5000;

uint32_t sequence_of(const CanFrame& frame) {
    uint32_t seq = 0;
    std::memcpy(&seq, frame.data, sizeof seq);
    return seq;
}

// What one port saw. Written only by that port's receive thread; read after it is joined.
struct PortLog {
    int64_t last_bus = -1;
    int64_t bus_frames_seen = 0;
    int64_t bus_steps_back = 0;
    int64_t last_sent[max_senders] = {-1, -1};
    int64_t sender_steps_back = 0;
    int64_t odd = 0;  // results other than a frame or the close, and unknown identifiers
};

struct OrderCase {
    int ports;    // receiving ports 0..ports-1
    int senders;  // of them, ports 0..senders-1 also send numbered frames
    const char* what;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.what;
}

class BusOrder : public DriverTest, public ::testing::WithParamInterface<OrderCase> {
   protected:
    PortLog logs[max_ports];
    std::atomic<int64_t> last_bus_seen[max_ports]{};
    std::atomic<int64_t> last_sent_seen[max_ports][max_senders]{};

    void receive_until_closed(int port) {
        PortLog& log = logs[port];
        for (;;) {
            CanFrame frame{};
            const uint8_t result = canReceive_driver(&desc[port], &frame);
            if (result == CANHUB_RECEIVE_FAILED) return;
            if (result != CANHUB_OK) {
                ++log.odd;
                continue;
            }
            const int64_t seq = sequence_of(frame);
            if (frame.identifier == bus_id) {
                ++log.bus_frames_seen;
                if (seq <= log.last_bus) ++log.bus_steps_back;
                log.last_bus = seq;
                last_bus_seen[port] = seq;
                continue;
            }
            const int sender = frame.identifier - sender_id;
            if (sender < 0 || sender >= max_senders) {
                ++log.odd;
                continue;
            }
            if (seq <= log.last_sent[sender]) ++log.sender_steps_back;
            log.last_sent[sender] = seq;
            last_sent_seen[port][sender] = seq;
        }
    }
};

TEST_P(BusOrder, EveryPortSeesTheAdaptersFramesInTheirOrder) {
    const OrderCase& c = GetParam();
    for (int p = 0; p < c.ports; ++p) {
        ASSERT_EQ(canOpen_driver(&desc[p]), &desc[p]);
        for (int s = 0; s < max_senders; ++s) last_sent_seen[p][s] = -1;
        last_bus_seen[p] = -1;
    }
    std::vector<std::thread> receivers;
    for (int p = 0; p < c.ports; ++p) receivers.emplace_back([this, p] { receive_until_closed(p); });

    // The adapter gives its frames as fast as the FIFO takes them; a full FIFO waits for room.
    std::thread bus([] {
        for (uint32_t seq = 0; seq < bus_frames; ++seq) {
            AdapterMessage message = make_message(bus_id, msg_standard, 4);
            std::memcpy(message.data, &seq, sizeof seq);
            while (sim_inject(&message) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<int64_t> send_failures{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < c.senders; ++s) {
        senders.emplace_back([this, s, &send_failures] {
            for (uint32_t seq = 0; seq < frames_per_sender; ++seq) {
                CanFrame frame = make_frame(static_cast<uint16_t>(sender_id + s), 4);
                std::memcpy(frame.data, &seq, sizeof seq);
                if (canSend_driver(&desc[s], &frame) != CANHUB_OK) ++send_failures;
            }
        });
    }
    bus.join();
    for (std::thread& t : senders) t.join();

    // A full queue drops its oldest frame, so under load a port may miss any frame but the
    // newest. One closing frame from the adapter, then from each sender, each sent once the
    // one before has arrived, so each is the newest in every queue until its port takes it:
    // every port must get them all, the adapter's by whichever port reads it.
    const auto arrived_everywhere = [&](auto seen) {
        return eventually([&] {
            for (int p = 0; p < c.ports; ++p) {
                if (!seen(p)) return false;
            }
            return true;
        });
    };
    AdapterMessage closing = make_message(bus_id, msg_standard, 4);
    std::memcpy(closing.data, &bus_frames, sizeof bus_frames);
    // The FIFO may still be full of the run's last frames: wait for room, as the run did.
    ASSERT_TRUE(eventually([&] { return sim_inject(&closing) == 0; })) << "the FIFO never had room";
    bool all_arrived = arrived_everywhere([&](int p) { return last_bus_seen[p].load() == bus_frames; });
    for (int s = 0; s < c.senders && all_arrived; ++s) {
        CanFrame frame = make_frame(static_cast<uint16_t>(sender_id + s), 4);
        std::memcpy(frame.data, &frames_per_sender, sizeof frames_per_sender);
        if (canSend_driver(&desc[s], &frame) != CANHUB_OK) ++send_failures;
        all_arrived = arrived_everywhere(
            [&](int p) { return p == s || last_sent_seen[p][s].load() == frames_per_sender; });
    }
    for (int p = 0; p < c.ports; ++p) canClose_driver(&desc[p]);
    for (std::thread& t : receivers) t.join();
    std::string last_seen;
    for (int p = 0; p < c.ports; ++p) {
        last_seen += " port" + std::to_string(p) + ": " + std::to_string(logs[p].last_bus);
        for (int s = 0; s < c.senders; ++s) last_seen += "/" + std::to_string(logs[p].last_sent[s]);
    }
    ASSERT_TRUE(all_arrived) << "a port never got a closing frame; the last ones seen:" << last_seen;

    EXPECT_EQ(send_failures.load(), 0);
    for (int p = 0; p < c.ports; ++p) {
        const PortLog& log = logs[p];
        EXPECT_EQ(log.bus_steps_back, 0)
            << "port " << p << " saw " << log.bus_frames_seen << " adapter frames, " << log.bus_steps_back
            << " of them behind one it already had";
        EXPECT_EQ(log.sender_steps_back, 0) << "port " << p;
        EXPECT_EQ(log.odd, 0) << "port " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusOrder,
    ::testing::Values(OrderCase{2, 0, "2 receiving ports"}, OrderCase{4, 0, "4 receiving ports"},
                      OrderCase{max_ports, 0, "16 receiving ports"},
                      OrderCase{2, 2, "2 receiving ports, both sending"},
                      OrderCase{4, 2, "4 receiving ports, two of them sending"},
                      OrderCase{max_ports, 2, "16 receiving ports, two of them sending"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) {
        return std::to_string(info.param.ports) + "ports_" + std::to_string(info.param.senders) + "senders";
    });

// A send while a receive call reads the adapter: the frame read reaches every port ahead of what
// was sent during the read, the reading port's host first of all, and a port's own sends never
// come back to it. The virtual adapter's slow read keeps the call inside the adapter while the
// send runs, so every case is exact.
constexpr uint32_t slow_read_ms = 1000;  // long enough to send in, even under Wine or a sanitizer
constexpr uint16_t read_id = 0x3B3;
constexpr uint16_t sent_id = 0x1A1;
constexpr int reading_port = 6;
constexpr int sibling_port = 3;
constexpr int other_port = 0;
constexpr int most_expected = 2;

struct SendDuringReadCase {
    bool read_brings_frame;  // the slow read brings a bus frame; otherwise it finds nothing
    int sending_port;        // reading_port: the reading port's own handle, on another thread
    // The identifiers each port gets, in order: the reading call's result first, then its queue.
    uint16_t reader_gets[most_expected];
    uint16_t sibling_gets[most_expected];
    uint16_t other_gets[most_expected];
    const char* what;
};

void PrintTo(const SendDuringReadCase& c, std::ostream* os) {
    *os << c.what;
}

class SendDuringRead : public DriverTest, public ::testing::WithParamInterface<SendDuringReadCase> {
   protected:
    // Every frame queued for the port, oldest first, as identifiers; 0 pads the rest.
    static void expect_queue(int port, const uint16_t (&expected)[most_expected], const char* which,
                             const char* what) {
        int count = 0;
        while (count < most_expected && expected[count] != 0) ++count;
        ASSERT_EQ(queued(port), count) << what << ": " << which;
        for (int i = 0; i < count; ++i) {
            CanFrame frame{};
            ASSERT_EQ(queue_pop(&port_table[port], &frame), 1) << what << ": " << which;
            EXPECT_EQ(frame.identifier, expected[i]) << what << ": " << which << ", frame " << i;
        }
    }
};

TEST_P(SendDuringRead, TheReadFrameStaysAhead) {
    const SendDuringReadCase& c = GetParam();
    BoardDescriptor* reader = open(reading_port);
    open(sibling_port);
    open(other_port);
    BoardDescriptor* sender = c.sending_port == reading_port ? reader : &desc[c.sending_port];

    if (c.read_brings_frame) {
        inject(make_message(read_id, msg_standard, 2));
    } else {
        sim_script(sim_op_read, status_rx_empty, 1);
    }
    sim_delay(sim_op_read, slow_read_ms, 1);
    const SimCounters before = counters();
    std::atomic<bool> done{false};
    uint8_t result = 0xFF;
    CanFrame returned{};
    std::thread call([&] {
        result = canReceive_driver(reader, &returned);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return counters().read_calls > before.read_calls; }));
    const CanFrame frame = make_frame(sent_id, 1);
    EXPECT_EQ(canSend_driver(sender, &frame), 0) << c.what;
    ASSERT_TRUE(eventually([&] { return done.load(); })) << c.what << ": the receive call never ended";
    call.join();

    EXPECT_EQ(result, CANHUB_OK) << c.what;
    EXPECT_EQ(returned.identifier, c.reader_gets[0]) << c.what << ": the reading call returned another frame";
    const uint16_t reader_queue[most_expected] = {c.reader_gets[1], 0};
    expect_queue(reading_port, reader_queue, "the reading port's queue", c.what);
    expect_queue(sibling_port, c.sibling_gets, "the sibling's queue", c.what);
    expect_queue(other_port, c.other_gets, "the other port's queue", c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendDuringRead,
    ::testing::Values(SendDuringReadCase{true,
                                         other_port,
                                         {read_id, sent_id},
                                         {read_id, sent_id},
                                         {read_id, 0},
                                         "another port sends during a read that brings a frame"},
                      SendDuringReadCase{true,
                                         reading_port,
                                         {read_id, 0},
                                         {sent_id, read_id},
                                         {sent_id, read_id},
                                         "the reading port sends during its own read"},
                      SendDuringReadCase{false,
                                         other_port,
                                         {sent_id, 0},
                                         {sent_id, 0},
                                         {0, 0},
                                         "another port sends during a read that finds nothing"}));

// A run of sends during one read: every port gets the read frame first and then the sent frames
// in their order.
TEST_F(SendDuringRead, ARunOfSendsStaysInOrderBehindTheReadFrame) {
    constexpr int sends = 80;
    static_assert(sends + 1 <= queue_entries - 1, "the sibling's queue holds them all");
    BoardDescriptor* reader = open(reading_port);
    open(sibling_port);
    BoardDescriptor* sender = open(other_port);
    inject(make_message(read_id, msg_standard, 2));
    sim_delay(sim_op_read, slow_read_ms, 1);
    const SimCounters before = counters();
    uint8_t result = 0xFF;
    CanFrame returned{};
    std::thread call([&] { result = canReceive_driver(reader, &returned); });
    ASSERT_TRUE(eventually([&] { return counters().read_calls > before.read_calls; }));
    for (int i = 0; i < sends; ++i) {
        CanFrame frame = make_frame(sent_id, 4);
        const uint32_t seq = static_cast<uint32_t>(i);
        std::memcpy(frame.data, &seq, sizeof seq);
        ASSERT_EQ(canSend_driver(sender, &frame), 0) << "send " << i;
    }
    call.join();
    ASSERT_EQ(result, CANHUB_OK);
    EXPECT_EQ(returned.identifier, read_id);

    for (const int port : {reading_port, sibling_port}) {
        ASSERT_EQ(queued(port), port == reading_port ? sends : sends + 1) << "port " << port;
        CanFrame frame{};
        if (port == sibling_port) {
            ASSERT_EQ(queue_pop(&port_table[port], &frame), 1);
            EXPECT_EQ(frame.identifier, read_id) << "port " << port << ": the read frame is not first";
        }
        for (int i = 0; i < sends; ++i) {
            ASSERT_EQ(queue_pop(&port_table[port], &frame), 1) << "port " << port;
            EXPECT_EQ(frame.identifier, sent_id) << "port " << port << ", frame " << i;
            EXPECT_EQ(sequence_of(frame), static_cast<uint32_t>(i)) << "port " << port;
        }
    }
}

// A port opened, or closed and opened again, after a send during a read: a frame sent before the
// change is where it would be with no read under way. The port opened afresh gets none of it;
// the port closed and opened again keeps the frames queued before its close, the read one first.
TEST_F(SendDuringRead, APortChangingHandsMeanwhileKeepsWhatCameBefore) {
    constexpr int late_port = 9;
    constexpr uint16_t early_id = 0x1E1;
    BoardDescriptor* reader = open(reading_port);
    BoardDescriptor* sibling = open(sibling_port);
    BoardDescriptor* sender = open(other_port);
    inject(make_message(read_id, msg_standard, 2));
    sim_delay(sim_op_read, slow_read_ms, 1);
    const SimCounters before = counters();
    CanFrame returned{};
    std::thread call([&] { canReceive_driver(reader, &returned); });
    ASSERT_TRUE(eventually([&] { return counters().read_calls > before.read_calls; }));
    const CanFrame early = make_frame(early_id, 1);
    ASSERT_EQ(canSend_driver(sender, &early), 0);
    canClose_driver(sibling);
    ASSERT_EQ(canOpen_driver(sibling), sibling);
    open(late_port);
    const CanFrame late = make_frame(sent_id, 1);
    ASSERT_EQ(canSend_driver(sender, &late), 0);
    call.join();
    EXPECT_EQ(returned.identifier, read_id);

    const uint16_t reader_gets[] = {early_id, sent_id};
    const uint16_t late_gets[] = {sent_id, 0};
    expect_queue(reading_port, reader_gets, "the reading port's queue", "a port changing hands meanwhile");
    expect_queue(late_port, late_gets, "the port opened during the read", "a port changing hands meanwhile");
    ASSERT_EQ(queued(sibling_port), 3);
    CanFrame frame{};
    for (const uint16_t id : {read_id, early_id, sent_id}) {
        ASSERT_EQ(queue_pop(&port_table[sibling_port], &frame), 1);
        EXPECT_EQ(frame.identifier, id) << "the port closed and opened again";
    }
}

}  // namespace
