// Every producer of the local bus at once, against ports that change hands: three senders and
// the adapter number their frames while twelve ports receive throughout and four more are
// opened, taken over by a second descriptor, closed and opened again, round after round. Each
// slot's frames must come in each producer's order and never twice, every two slots must agree
// on the order of all the frames both saw (one order of the bus, whoever produced them: a
// sender, or the adapter through whichever port read the frame), and no event may be used after
// it was destroyed: the POSIX platform layer aborts on such a use, and the fixture counts the
// events left alive. Bounded; natively, under ThreadSanitizer, AddressSanitizer and Wine.
#include <atomic>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr int stable_ports = 12;  // ports 0..11 stay open and receive throughout
constexpr int churned_ports = max_ports - stable_ports;
constexpr int senders = 3;  // ports 0, 1 and 2 also send
constexpr int sources = senders + 1;
constexpr int bus_source = senders;
constexpr uint32_t frames_per_source = 4000;
constexpr int churn_rounds = 12;
constexpr uint16_t sender_id = 0x100;  // sender s sends identifier 0x100 + s
constexpr uint16_t bus_id = 0x700;

uint32_t sequence_of(const CanFrame& frame) {
    uint32_t seq = 0;
    std::memcpy(&seq, frame.data, sizeof seq);
    return seq;
}

// A frame's place in the run: its producer and its number, as one index.
int32_t key_of(int source, uint32_t seq) {
    return static_cast<int32_t>(source * frames_per_source + seq);
}
constexpr int32_t key_count = sources * frames_per_source;

// What one slot delivered, in the order its receive calls returned it. Only one receive
// thread of a slot runs at a time (a churned slot's earlier call is joined before the next
// hold's thread starts), so each log has one writer at a time; read after all are joined.
struct SlotLog {
    std::vector<int32_t> keys;
    int64_t last_seq[sources];
    int64_t out_of_order = 0;
    int64_t own_frames = 0;  // a sender's frames given back to its own port
    int64_t odd = 0;         // results other than a frame or the end, unknown identifiers
};

struct BusChurn : DriverTest {
    SlotLog logs[max_ports];
    BoardDescriptor rivals[churned_ports]{};  // the second descriptor of each churned port

    void SetUp() override {
        DriverTest::SetUp();
        for (SlotLog& log : logs) {
            for (int64_t& s : log.last_seq) s = -1;
        }
        for (int c = 0; c < churned_ports; ++c)
            rivals[c] = BoardDescriptor{port_names[stable_ports + c], "500K"};
    }

    // Receives on one hold until the call says it is over (the port closed or changed hands).
    void receive_until_gone(int port, BoardDescriptor* handle) {
        SlotLog& log = logs[port];
        for (;;) {
            CanFrame frame{};
            const uint8_t result = canReceive_driver(handle, &frame);
            if (result == CANHUB_RECEIVE_FAILED) return;
            if (result != CANHUB_OK) {
                ++log.odd;
                continue;
            }
            int source = -1;
            if (frame.identifier == bus_id) {
                source = bus_source;
            } else if (frame.identifier >= sender_id && frame.identifier < sender_id + senders) {
                source = frame.identifier - sender_id;
            }
            const uint32_t seq = sequence_of(frame);
            if (source < 0 || seq >= frames_per_source) {
                ++log.odd;
                continue;
            }
            if (source < senders && source == port && handle == &desc[port]) ++log.own_frames;
            // A step back, or the same number again, breaks the producer's order at this slot.
            if (static_cast<int64_t>(seq) <= log.last_seq[source]) ++log.out_of_order;
            log.last_seq[source] = seq;
            log.keys.push_back(key_of(source, seq));
        }
    }

    // One churned port: its own descriptor opens it, a rival takes it over, the rival closes
    // it, and the next round opens it again; each hold has its receive thread, and the change
    // of hands must end the earlier one.
    void churn(int c) {
        const int port = stable_ports + c;
        BoardDescriptor* mine = &desc[port];
        BoardDescriptor* rival = &rivals[c];
        for (int round = 0; round < churn_rounds; ++round) {
            if (canOpen_driver(mine) != mine) {
                ++logs[port].odd;
                return;
            }
            std::thread first([this, port, mine] { receive_until_gone(port, mine); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + (round + c) % 4));
            if (canOpen_driver(rival) != rival) {  // the takeover
                ++logs[port].odd;
                canClose_driver(mine);
                first.join();
                return;
            }
            first.join();
            std::thread second([this, port, rival] { receive_until_gone(port, rival); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + (round * 3 + c) % 4));
            canClose_driver(mine);  // frees nothing: the rival holds the slot
            canClose_driver(rival);
            second.join();
        }
    }
};

// Every two slots agree on the order of the frames both delivered, the adapter's among the
// senders': the port that read an adapter frame returned it at once, so a sender's frame that
// landed in that port's queue during the read would reach it behind the adapter's frame and
// every sibling ahead of it. The count of frames that one slot has in the other order than
// another.
int64_t order_disagreements(const SlotLog& a, const SlotLog& b, std::vector<int32_t>& place_in_a) {
    place_in_a.assign(key_count, -1);
    for (size_t i = 0; i < a.keys.size(); ++i) place_in_a[a.keys[i]] = static_cast<int32_t>(i);
    int64_t disagreements = 0;
    int32_t last = -1;
    for (int32_t key : b.keys) {
        const int32_t place = place_in_a[key];
        if (place < 0) continue;
        if (place < last) ++disagreements;
        last = place > last ? place : last;
    }
    return disagreements;
}

}  // namespace

TEST_F(BusChurn, ProducersAndChangingHandsKeepOneOrderAndEveryEventAlive) {
    for (int p = 0; p < stable_ports; ++p) ASSERT_EQ(canOpen_driver(&desc[p]), &desc[p]);
    std::vector<std::thread> receivers;
    for (int p = 0; p < stable_ports; ++p)
        receivers.emplace_back([this, p] { receive_until_gone(p, &desc[p]); });
    std::vector<std::thread> churners;
    for (int c = 0; c < churned_ports; ++c) churners.emplace_back([this, c] { churn(c); });

    std::atomic<int64_t> send_failures{0};
    std::vector<std::thread> producers;
    for (int s = 0; s < senders; ++s) {
        producers.emplace_back([this, s, &send_failures] {
            for (uint32_t seq = 0; seq < frames_per_source; ++seq) {
                CanFrame frame = make_frame(static_cast<uint16_t>(sender_id + s), 4);
                std::memcpy(frame.data, &seq, sizeof seq);
                if (canSend_driver(&desc[s], &frame) != CANHUB_OK) ++send_failures;
                if (seq % 32 == 0) std::this_thread::yield();
            }
        });
    }
    producers.emplace_back([] {
        for (uint32_t seq = 0; seq < frames_per_source; ++seq) {
            AdapterMessage message = make_message(bus_id, msg_standard, 4);
            std::memcpy(message.data, &seq, sizeof seq);
            // A full FIFO is the bus outrunning the readers: wait for room rather than lose it.
            while (sim_inject(&message) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::thread& t : producers) t.join();
    for (std::thread& t : churners) t.join();
    // Every frame the adapter carried is read before the stable ports close.
    ASSERT_TRUE(eventually([] { return counters().rx_pending == 0; }));
    for (int p = 0; p < stable_ports; ++p) canClose_driver(&desc[p]);
    for (std::thread& t : receivers) t.join();

    EXPECT_EQ(send_failures.load(), 0);
    int64_t delivered = 0;
    for (int p = 0; p < max_ports; ++p) {
        const SlotLog& log = logs[p];
        delivered += static_cast<int64_t>(log.keys.size());
        EXPECT_EQ(log.out_of_order, 0)
            << "port " << p << ": a frame twice or behind a newer one of its producer";
        EXPECT_EQ(log.own_frames, 0) << "port " << p << ": its own frames came back";
        EXPECT_EQ(log.odd, 0) << "port " << p;
    }
    EXPECT_GT(delivered, 0);
    // The adapter's frames all reached some slot's queue or host, but a full queue may drop
    // any of them: that the reader always returns what it read is the stress test's to check.

    std::vector<int32_t> place(key_count, -1);
    for (int a = 0; a < max_ports; ++a) {
        for (int b = a + 1; b < max_ports; ++b) {
            EXPECT_EQ(order_disagreements(logs[a], logs[b], place), 0)
                << "ports " << a << " and " << b << " saw the bus's frames in different orders";
        }
    }
    EXPECT_EQ(counters().registered, plat_no_event);
}
