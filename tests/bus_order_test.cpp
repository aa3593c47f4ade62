// The bus's order on every port: frames that the adapter delivers reach each receiving port of
// the process in the order the adapter gave them, however many ports read it at once, and the
// frames that sibling ports send stay in each sender's order at every port. Queue overflow may
// leave gaps (the oldest frame of a full queue is dropped); a step back is never allowed. A
// bounded run on real threads; under ThreadSanitizer and AddressSanitizer too.
#include <atomic>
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

}  // namespace
