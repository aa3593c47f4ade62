// A bounded concurrency stress of the local bus: sixteen ports with a receive thread each,
// several senders numbering their frames, traffic from the bus, and ports opened and closed
// over and over. Run under ThreadSanitizer and AddressSanitizer as well as natively and under
// Wine; it ends by itself.
#include <atomic>
#include <mutex>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr int stable_ports = 12;  // ports 0..11 stay open throughout
constexpr int churned_ports = max_ports - stable_ports;
constexpr int senders = 3;  // on ports 0, 1 and 2
// Senders and the bus keep going until the churn is over, with at least the first and at most
// the second figure of frames each.
constexpr uint32_t min_frames = 1500;
constexpr uint32_t max_frames = 200000;
constexpr uint32_t bus_frames = max_frames;
constexpr int churn_rounds = 25;
constexpr uint16_t bus_id = 0x700;  // sender s uses identifier 0x100 + s

uint32_t sequence_of(const CanFrame& frame) {
    uint32_t seq = 0;
    std::memcpy(&seq, frame.data, sizeof seq);
    return seq;
}

// What one port has seen. Written only by that port's receive threads, one at a time.
struct PortLog {
    int64_t last_seq[senders];
    std::vector<bool> bus_seen;
    int64_t frames;
    int64_t own_frames;
    int64_t out_of_order;
    int64_t duplicates;
    int64_t odd_results;
};

struct Stress : DriverTest {
    PortLog logs[max_ports];
    std::atomic<bool> churn_done{false};
    std::atomic<uint32_t> sent[senders]{};
    std::atomic<uint32_t> bus_sent{0};

    bool keep_going(uint32_t seq) const {
        return seq < max_frames && (seq < min_frames || !churn_done.load());
    }

    void SetUp() override {
        DriverTest::SetUp();
        for (PortLog& log : logs) {
            log = PortLog{};
            for (int64_t& s : log.last_seq) s = -1;
            log.bus_seen.assign(bus_frames, false);
        }
    }

    // Receives until the port closes. A receive call on a closed port returns 1 at once.
    void receive_until_closed(int port) {
        PortLog& log = logs[port];
        BoardDescriptor* handle = &desc[port];
        for (;;) {
            CanFrame frame{};
            const uint8_t result = canReceive_driver(handle, &frame);
            if (result == 1) return;
            if (result != 0) {
                ++log.odd_results;
                continue;
            }
            ++log.frames;
            if (frame.identifier == bus_id) {
                const uint32_t seq = sequence_of(frame);
                if (seq < bus_frames) {
                    if (log.bus_seen[seq]) ++log.duplicates;
                    log.bus_seen[seq] = true;
                }
                continue;
            }
            const int sender = frame.identifier - 0x100;
            if (sender < 0 || sender >= senders) {
                ++log.odd_results;
                continue;
            }
            if (sender == port) ++log.own_frames;
            const int64_t seq = sequence_of(frame);
            if (seq == log.last_seq[sender])
                ++log.duplicates;
            else if (seq < log.last_seq[sender])
                ++log.out_of_order;
            log.last_seq[sender] = seq;
        }
    }
};

}  // namespace

TEST_F(Stress, LocalBusKeepsOrderUnderLoadAndChurn) {
    for (int p = 0; p < stable_ports; ++p) ASSERT_EQ(canOpen_driver(&desc[p]), &desc[p]);

    std::vector<std::thread> receivers;
    for (int p = 0; p < stable_ports; ++p) receivers.emplace_back([this, p] { receive_until_closed(p); });

    // Churned ports: open, receive for a while, close; the close must end the blocked call.
    std::vector<std::thread> churners;
    for (int c = 0; c < churned_ports; ++c) {
        churners.emplace_back([this, c] {
            const int port = stable_ports + c;
            for (int round = 0; round < churn_rounds; ++round) {
                if (canOpen_driver(&desc[port]) != &desc[port]) {
                    ++logs[port].odd_results;
                    return;
                }
                std::thread receiver([this, port] { receive_until_closed(port); });
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + (round * 7 + c) % 9));
                canClose_driver(&desc[port]);
                receiver.join();
            }
        });
    }

    std::vector<std::thread> sending;
    std::atomic<int64_t> send_failures{0};
    for (int s = 0; s < senders; ++s) {
        sending.emplace_back([this, s, &send_failures] {
            uint32_t seq = 0;
            for (; keep_going(seq); ++seq) {
                CanFrame frame = make_frame(static_cast<uint16_t>(0x100 + s), 4);
                std::memcpy(frame.data, &seq, sizeof seq);
                if (canSend_driver(&desc[s], &frame) != 0) ++send_failures;
                if (seq % 64 == 0) std::this_thread::yield();
            }
            sent[s] = seq;
        });
    }

    std::thread bus([this] {
        uint32_t seq = 0;
        for (; keep_going(seq); ++seq) {
            AdapterMessage message = make_message(bus_id, msg_standard, 4);
            std::memcpy(message.data, &seq, sizeof seq);
            // A full FIFO is the bus outrunning the readers: wait for room instead of losing it.
            while (sim_inject(&message) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bus_sent = seq;
    });

    for (std::thread& t : churners) t.join();
    churn_done = true;
    for (std::thread& t : sending) t.join();
    bus.join();
    // Let the receivers drain what the bus still holds before the ports close.
    ASSERT_TRUE(eventually([] { return counters().rx_pending == 0; }));
    for (int p = 0; p < stable_ports; ++p) canClose_driver(&desc[p]);
    for (std::thread& t : receivers) t.join();

    EXPECT_EQ(send_failures.load(), 0);
    std::vector<bool> bus_read(bus_frames, false);
    for (int p = 0; p < max_ports; ++p) {
        const PortLog& log = logs[p];
        EXPECT_EQ(log.own_frames, 0) << "port " << p;
        EXPECT_EQ(log.out_of_order, 0) << "port " << p;
        EXPECT_EQ(log.duplicates, 0) << "port " << p;
        EXPECT_EQ(log.odd_results, 0) << "port " << p;
        for (uint32_t seq = 0; seq < bus_sent; ++seq) {
            if (log.bus_seen[seq]) bus_read[seq] = true;
        }
    }
    // The port that reads a bus frame always gets it, whatever the queues drop: so every
    // frame the bus carried was seen somewhere.
    int64_t missing = 0;
    for (uint32_t seq = 0; seq < bus_sent; ++seq) missing += !bus_read[seq];
    EXPECT_EQ(missing, 0);
    // Stable ports far from the senders saw most traffic; nothing is wholly lost.
    EXPECT_GT(logs[stable_ports - 1].frames, 0);

    const SimCounters c = counters();
    EXPECT_EQ(c.initialised, 0);
    EXPECT_EQ(c.registered, plat_no_event);
    int64_t total_sent = 0;
    for (const auto& n : sent) total_sent += n.load();
    EXPECT_EQ(c.written, total_sent);
    if (plat_events_alive() >= 0) {
        EXPECT_EQ(plat_events_alive(), 0);
    }
}
