// The ring between dump's and top's receive threads and their writer: what it keeps and what it
// counts when it is full, and that under concurrent puts nothing goes uncounted or out of order.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/receive_ring.h"

namespace {

Received frame_entry(int port, uint16_t identifier) {
    Received entry{};
    entry.port = port;
    entry.kind = received_frame;
    entry.frame.identifier = identifier;
    return entry;
}

Received condition_entry(int port, uint8_t result) {
    Received entry{};
    entry.port = port;
    entry.kind = received_condition;
    entry.result = result;
    return entry;
}

// An entry as a short word: "f123" for frame 123, "c16" for the condition 16.
std::string word(const Received& entry) {
    if (entry.kind == received_frame) return "f" + std::to_string(entry.frame.identifier);
    return "c" + std::to_string(entry.result);
}

std::string drain(ReceiveRing& ring, RingLoss* lost) {
    Received out[16];
    std::string words;
    for (size_t n = ring_take(ring, out, 16, 0, lost); n > 0; n = ring_take(ring, out, 16, 0, lost)) {
        for (size_t i = 0; i < n; ++i) words += (words.empty() ? "" : " ") + word(out[i]);
    }
    return words;
}

}  // namespace

// Each row: what is put into a ring of four, and what comes out and is counted lost.
TEST(ReceiveRing, AFullRingKeepsEveryConditionItCanAndCountsTheRest) {
    const struct {
        const char* what;
        std::vector<Received> put;
        const char* taken;
        int64_t frames_lost;
        int64_t conditions_lost;
    } cases[] = {
        {"frames beyond the room are lost and counted",
         {frame_entry(0, 1), frame_entry(0, 2), frame_entry(0, 3), frame_entry(0, 4), frame_entry(0, 5)},
         "f1 f2 f3 f4",
         1,
         0},
        {"a condition takes the oldest frame's place",
         {frame_entry(0, 1), frame_entry(0, 2), frame_entry(0, 3), frame_entry(0, 4), condition_entry(0, 16)},
         "f2 f3 f4 c16",
         1,
         0},
        {"the oldest frame goes, not the conditions before it",
         {condition_entry(0, 8), frame_entry(0, 1), condition_entry(1, 4), frame_entry(0, 2),
          condition_entry(0, 16)},
         "c8 c4 f2 c16",
         1,
         0},
        {"a ring of conditions counts the next one lost",
         {condition_entry(0, 8), condition_entry(0, 4), condition_entry(0, 8), condition_entry(0, 4),
          condition_entry(0, 16), frame_entry(0, 1)},
         "c8 c4 c8 c4",
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiveRing ring;
        ring_init(ring, 4);
        for (const Received& entry : c.put) ring_put(ring, entry);
        RingLoss lost{};
        EXPECT_EQ(drain(ring, &lost), c.taken);
        EXPECT_EQ(lost.frames, c.frames_lost);
        EXPECT_EQ(lost.conditions, c.conditions_lost);
    }
}

// Four threads put frames and conditions into a small ring while one takes them: every entry is
// either taken or counted, and each thread's entries come out in the order it put them.
TEST(ReceiveRing, ConcurrentPutsAreTakenOrCountedInOrder) {
    constexpr int threads = 4;
    constexpr int per_thread = 20000;
    ReceiveRing ring;
    ring_init(ring, 64);
    std::vector<std::thread> putters;
    for (int t = 0; t < threads; ++t) {
        putters.emplace_back([&ring, t] {
            for (int k = 0; k < per_thread; ++k) {
                // Every 16th a condition; failures carries the sequence number of either kind.
                Received entry = k % 16 == 0 ? condition_entry(t, 8) : frame_entry(t, 0x100);
                entry.failures = k;
                ring_put(ring, entry);
            }
        });
    }
    int64_t taken_frames = 0;
    int64_t taken_conditions = 0;
    int64_t last[threads] = {-1, -1, -1, -1};
    int64_t last_stamp = 0;
    std::vector<Received> out(32);
    RingLoss lost{};
    auto take = [&](int wait_ms) -> size_t {
        const size_t n = ring_take(ring, out.data(), out.size(), wait_ms, &lost);
        for (size_t i = 0; i < n; ++i) {
            const Received& entry = out[i];
            EXPECT_GT(entry.failures, last[entry.port]) << "thread " << entry.port << " out of order";
            EXPECT_GE(entry.stamp_ns, last_stamp);
            last[entry.port] = entry.failures;
            last_stamp = entry.stamp_ns;
            (entry.kind == received_frame ? taken_frames : taken_conditions) += 1;
        }
        return n;
    };
    // Every entry put is taken or counted, so this ends; take waits at most 1 ms per round.
    constexpr int64_t total = int64_t{threads} * per_thread;
    while (taken_frames + taken_conditions + lost.frames + lost.conditions < total) take(1);
    for (std::thread& p : putters) p.join();
    EXPECT_EQ(take(0), 0u);
    constexpr int64_t conditions = threads * ((per_thread + 15) / 16);
    EXPECT_EQ(taken_frames + lost.frames, int64_t{threads} * per_thread - conditions);
    EXPECT_EQ(taken_conditions + lost.conditions, conditions);
}
