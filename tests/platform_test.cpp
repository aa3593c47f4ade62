// Tests of the platform layer's contract: Win32 auto-reset event semantics, the lock and, where
// the layer tracks events (POSIX), the lifetime checks. The same tests run against both layers.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/signal_storm.h"

namespace {

// Bounds every wait that should succeed, so a lost wake-up fails the test instead of hanging it.
constexpr uint32_t generous_ms = 10000;

bool layer_tracks_events() {
    return plat_events_alive() != -1;
}

struct EventPair : ::testing::Test {
    PlatEvent a = plat_event_create();
    PlatEvent b = plat_event_create();
    void SetUp() override {
        ASSERT_NE(a, plat_no_event);
        ASSERT_NE(b, plat_no_event);
    }
    void TearDown() override {
        plat_event_destroy(a);
        plat_event_destroy(b);
    }
};

TEST_F(EventPair, SignalBeforeWaitIsConsumedByExactlyOneWait) {
    EXPECT_EQ(plat_event_wait(a, 0), plat_wait_timeout);  // created unsignalled
    plat_event_signal(a);
    plat_event_signal(a);  // signals do not accumulate
    EXPECT_EQ(plat_event_wait(a, 0), plat_wait_first);
    EXPECT_EQ(plat_event_wait(a, 0), plat_wait_timeout);
    EXPECT_EQ(plat_event_wait(a, 20), plat_wait_timeout);
}

TEST_F(EventPair, WaitEitherReportsAndResetsOnlyTheSignalledOne) {
    struct Case {
        bool set_a, set_b;
        PlatWait expected;
        bool a_left, b_left;
    };
    const Case cases[] = {
        {true, true, plat_wait_first, false, true},
        {true, false, plat_wait_first, false, false},
        {false, true, plat_wait_second, false, false},
        {false, false, plat_wait_timeout, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a " << c.set_a << " b " << c.set_b);
        if (c.set_a) plat_event_signal(a);
        if (c.set_b) plat_event_signal(b);
        const uint32_t timeout_ms = c.expected == plat_wait_timeout ? 20 : 0;
        EXPECT_EQ(plat_event_wait_either(a, b, timeout_ms), c.expected);
        EXPECT_EQ(plat_event_wait(a, 0), c.a_left ? plat_wait_first : plat_wait_timeout);
        EXPECT_EQ(plat_event_wait(b, 0), c.b_left ? plat_wait_first : plat_wait_timeout);
    }
}

TEST_F(EventPair, WaitOnNoEventFailsWithoutConsumingTheOther) {
    plat_event_signal(a);
    EXPECT_EQ(plat_event_wait(plat_no_event, 0), plat_wait_failed);
    EXPECT_EQ(plat_event_wait_either(a, plat_no_event, 0), plat_wait_failed);
    EXPECT_EQ(plat_event_wait_either(plat_no_event, a, 0), plat_wait_failed);
    EXPECT_EQ(plat_event_wait(a, 0), plat_wait_first);
}

TEST_F(EventPair, SignalFromAnotherThreadWakesABlockedWaitEither) {
    for (const PlatWait which : {plat_wait_first, plat_wait_second}) {
        PlatEvent ready = plat_event_create();
        ASSERT_NE(ready, plat_no_event);
        PlatEvent done = plat_event_create();
        ASSERT_NE(done, plat_no_event);
        PlatWait seen = plat_wait_failed;
        // The waiter's own bound is longer than both of ours, so a lost wake-up cannot hide
        // behind its timeout (which finds the event set and succeeds).
        std::thread waiter([&] {
            plat_event_signal(ready);
            seen = plat_event_wait_either(a, b, 3 * generous_ms);
            plat_event_signal(done);
        });
        EXPECT_EQ(plat_event_wait(ready, generous_ms), plat_wait_first);
        plat_event_signal(which == plat_wait_first ? a : b);
        EXPECT_EQ(plat_event_wait(done, generous_ms), plat_wait_first);
        waiter.join();
        EXPECT_EQ(seen, which);
        EXPECT_EQ(plat_event_wait_either(a, b, 0), plat_wait_timeout);
        plat_event_destroy(ready);
        plat_event_destroy(done);
    }
}

// Signaller j owns item[j] and sends it again only after ack[j], so each item is signalled at
// most once at a time and every signal must be consumed exactly once. Waiter w waits on items w
// and w + 1 (mod the count), so every item sits in four overlapping sets, twice first and twice
// second: a signal released to two waits shows as an excess count, a lost wake-up as a
// signaller's ack wait running out.
TEST(PlatformStress, EverySignalIsConsumedExactlyOnce) {
    constexpr int signallers = 4;
    constexpr int waiters = 2 * signallers;
    constexpr int rounds = 2000;
    const int alive_before = plat_events_alive();
    const int64_t signals_before = plat_event_signal_count();

    PlatEvent item[signallers], ack[signallers];
    for (PlatEvent& e : item) ASSERT_NE(e = plat_event_create(), plat_no_event);
    for (PlatEvent& e : ack) ASSERT_NE(e = plat_event_create(), plat_no_event);
    PlatEvent exited = plat_event_create();
    ASSERT_NE(exited, plat_no_event);
    std::atomic<int> sent[signallers] = {};
    std::atomic<int> consumed[signallers] = {};
    std::atomic<int> faults{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> exited_count{0};

    std::thread waiter_threads[waiters];
    for (int w = 0; w < waiters; ++w) {
        waiter_threads[w] = std::thread([&, w] {
            const int set[2] = {w % signallers, (w + 1) % signallers};
            for (;;) {
                const PlatWait r = plat_event_wait_either(item[set[0]], item[set[1]], generous_ms);
                // Every item signal made after stopping is set is only there to wake us.
                if (stopping.load()) break;
                if (r != plat_wait_first && r != plat_wait_second) {
                    faults.fetch_add(1);
                    break;
                }
                const int j = set[r == plat_wait_first ? 0 : 1];
                if (consumed[j].fetch_add(1) + 1 > sent[j].load()) faults.fetch_add(1);
                plat_event_signal(ack[j]);
                if (faults.load() != 0) break;  // a broken layer must fail fast, not spin or crawl
            }
            exited_count.fetch_add(1);
            plat_event_signal(exited);
        });
    }
    std::thread signaller_threads[signallers];
    for (int j = 0; j < signallers; ++j) {
        signaller_threads[j] = std::thread([&, j] {
            for (int i = 0; i < rounds && faults.load() == 0; ++i) {
                sent[j].fetch_add(1);
                plat_event_signal(item[j]);
                if (plat_event_wait(ack[j], generous_ms) != plat_wait_first) {
                    faults.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (std::thread& t : signaller_threads) t.join();
    // Each round of item signals wakes at least one remaining waiter, which exits.
    stopping.store(true);
    int wake_rounds = 0;
    while (exited_count.load() < waiters) {
        for (PlatEvent e : item) plat_event_signal(e);
        ++wake_rounds;
        if (plat_event_wait(exited, generous_ms) != plat_wait_first) faults.fetch_add(1);
    }
    for (std::thread& t : waiter_threads) t.join();

    EXPECT_EQ(faults.load(), 0);
    for (int j = 0; j < signallers; ++j) EXPECT_EQ(consumed[j].load(), rounds) << "item " << j;
    for (PlatEvent e : item) plat_event_destroy(e);
    for (PlatEvent e : ack) plat_event_destroy(e);
    plat_event_destroy(exited);
    EXPECT_EQ(plat_events_alive(), alive_before);
    if (signals_before != -1) {
        EXPECT_EQ(plat_event_signal_count() - signals_before,
                  2 * signallers * rounds + waiters + wake_rounds * signallers);
    }
}

constinit PlatLock g_lock = {};  // zero-filled: unlocked, never initialised
int g_guarded = 0;

#if !defined(_WIN32)
TEST(PlatformErrno, EveryCallLeavesErrnoAsItFoundItUnderASignalStorm) {
    // The driver leaves an adapter status in errno and then pauses; a pause that left EINTR
    // there would hide the status from the host.
    constexpr int sentinel = 12345;
    constexpr int rounds = 50;
    PlatLock lock{};
    int changed = 0;
    const long signals_before = signal_storm_count.load();
    {
        SignalStorm storm;
        for (int round = 0; round < rounds; ++round) {
            errno = sentinel;
            PlatEvent a = plat_event_create();
            PlatEvent b = plat_event_create();
            plat_event_signal(b);
            plat_event_wait(a, 1);
            plat_event_wait_either(a, b, 1);
            plat_event_wait_either(a, b, 2);
            plat_lock(lock);
            plat_unlock(lock);
            plat_sleep_ms(2);
            plat_event_destroy(a);
            plat_event_destroy(b);
            if (errno != sentinel) ++changed;
        }
    }
    EXPECT_GT(signal_storm_count.load(), signals_before) << "the storm never came";
    EXPECT_EQ(changed, 0) << "rounds out of " << rounds << " that changed errno";
}
#endif

TEST(PlatformLock, ExcludesOtherThreads) {
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    g_guarded = 0;
    std::thread t[threads];
    for (std::thread& th : t) {
        th = std::thread([] {
            for (int i = 0; i < rounds; ++i) {
                plat_lock(g_lock);
                const int seen = g_guarded;
                g_guarded = seen + 1;
                plat_unlock(g_lock);
            }
        });
    }
    for (std::thread& th : t) th.join();
    EXPECT_EQ(g_guarded, threads * rounds);
}

// A try that finds the lock held by another thread gives up at once and takes nothing; once the
// holder lets go, the next try takes it, and excludes others until it is released.
TEST(PlatformLock, TryTakesOnlyAFreeLock) {
    constinit static PlatLock lock{};
    ASSERT_TRUE(plat_trylock(lock));
    bool other_took = true;
    std::thread([&other_took] {
        other_took = plat_trylock(lock);
        if (other_took) plat_unlock(lock);
    }).join();
    EXPECT_FALSE(other_took) << "a try took a lock another thread held";
    plat_unlock(lock);
    std::thread([&other_took] {
        other_took = plat_trylock(lock);
        if (other_took) plat_unlock(lock);
    }).join();
    EXPECT_TRUE(other_took) << "a try did not take a free lock";
}

TEST(PlatformPool, ExhaustionReturnsNoEvent) {
    if (!layer_tracks_events()) GTEST_SKIP() << "this layer does not pool events";
    const int alive_before = plat_events_alive();
    PlatEvent made[1024];
    int count = 0;
    while (count < 1024 && (made[count] = plat_event_create()) != plat_no_event) ++count;
    ASSERT_LT(count, 1024);
    EXPECT_EQ(plat_events_alive(), alive_before + count);
    for (int i = 0; i < count; ++i) plat_event_destroy(made[i]);
    EXPECT_EQ(plat_events_alive(), alive_before);
    PlatEvent again = plat_event_create();
    EXPECT_NE(again, plat_no_event);
    plat_event_destroy(again);
}

TEST(PlatformDeathTest, UseOfADestroyedEventAborts) {
    if (!layer_tracks_events()) GTEST_SKIP() << "this layer cannot tell a destroyed handle";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto destroyed = [] {
        PlatEvent e = plat_event_create();
        plat_event_destroy(e);
        return e;
    };
    EXPECT_DEATH(plat_event_signal(destroyed()), "plat_event_signal on a destroyed event");
    EXPECT_DEATH(plat_event_wait(destroyed(), 0), "plat_event_wait on a destroyed event");
    EXPECT_DEATH(plat_event_wait_either(plat_event_create(), destroyed(), 0),
                 "plat_event_wait_either on a destroyed event");
    EXPECT_DEATH(plat_event_destroy(destroyed()), "plat_event_destroy on a destroyed event");
    // The slot is reused at once by the next event; the old handle must still not reach it.
    EXPECT_DEATH(
        {
            PlatEvent old = destroyed();
            PlatEvent reuse = plat_event_create();
            plat_event_signal(old);
            plat_event_destroy(reuse);
        },
        "plat_event_signal on a destroyed event");
}

TEST(PlatformDeathTest, DestroyingAnEventBeingWaitedOnAborts) {
    if (!layer_tracks_events()) GTEST_SKIP() << "this layer cannot tell a destroyed handle";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whichever way the race goes, the destroy or the late wait is caught.
    EXPECT_DEATH(
        {
            PlatEvent e = plat_event_create();
            PlatEvent ready = plat_event_create();
            std::thread waiter([&] {
                plat_event_signal(ready);
                plat_event_wait(e, generous_ms);
            });
            plat_event_wait(ready, generous_ms);
            plat_event_destroy(e);
            waiter.join();
        },
        "plat_event_(destroy on an event a thread is waiting on|wait on a destroyed event)");
}

}  // namespace
