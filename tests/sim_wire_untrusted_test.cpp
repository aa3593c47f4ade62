// The shared bus against other processes that are not on our side: an object squatting on the
// bus's name (another user's, open to everyone, of another size), a segment whose fields a broken
// process overwrote, a peer stopped while it holds the wire lock, and a peer killed at any point.
// None of them may crash, abort or hang this process; each turns into an adapter status, and the
// bus either recovers or stays refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/wire.h"
#include "sim/sim_control.h"
#include "tests/sim_wire_fixture.h"
#include "tests/sim_wire_spawn.h"
#include "tests/sim_messages.h"

namespace {

constexpr uint32_t wait_bound_ms = 30000;  // so a broken bus fails a test instead of hanging it
constexpr uint16_t rate_1m = 0x0014;
constexpr uint32_t hello_id = 0x7F0;
constexpr uint32_t status_child_ok_max = 127;  // exit codes above are signals (peer_wait)

SimCounters counters() {
    SimCounters now{};
    sim_get_counters(&now);
    return now;
}

// The newest token of the processes on the bus's live segment, once one has joined (a token
// names its wake-up object on Windows); 0 when none joined within the bound.
uint64_t joined_token(const char* bus) {
    for (uint32_t waited = 0; waited < wait_bound_ms; waited += 10) {
        uint64_t newest = 0;
        if (sim::WireSegment* segment = segment_map(bus); segment != nullptr) {
            for (const sim::WirePeer& peer : segment->peers) {
                const uint64_t token = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(peer.token)).load();
                if (token > newest) newest = token;
            }
            segment_unmap(segment);
        }
        if (newest != 0) return newest;
        plat_sleep_ms(10);
    }
    return 0;
}

class SimBusUntrustedTest : public SimBusFixture {
   protected:
    SimBusUntrustedTest() : SimBusFixture("simtrust") {}

    char object[256] = {};

    void SetUp() override {
        SimBusFixture::SetUp();
        if (HasFatalFailure()) return;
        wire_object_name(bus, object, sizeof object);
    }

    AdapterStatus join() {
        EXPECT_EQ(sim_bus_select(bus), 0);
        adapter_set_receive_event(readable);
        return adapter_init(rate_1m, 0);
    }

    // Reads one message, waiting on the receive event with a bound; the last status otherwise.
    AdapterStatus receive(AdapterMessage* out, uint32_t bound_ms = wait_bound_ms) {
        AdapterStatus status = adapter_read(out);
        for (uint32_t waited = 0; status == status_rx_empty && waited < bound_ms; waited += 50) {
            plat_event_wait(readable, 50);
            status = adapter_read(out);
        }
        return status;
    }

    // Whether a frame written by a fresh peer process reaches this process.
    bool bus_carries_frames() {
        PeerProcess peer{};
        const char* const args[] = {"--bus", bus, "--write", "3", "--base", "0x300"};
        if (!peer_start(args, 6, &peer) || peer_wait(&peer, wait_bound_ms) != 0) return false;
        for (uint32_t i = 0; i < 3; ++i) {
            AdapterMessage got{};
            if (receive(&got) != status_ok || got.id != 0x300 + i) return false;
        }
        return true;
    }
};

// ---- Squatting.

TEST_F(SimBusUntrustedTest, TheObjectNameCarriesTheUsersId) {
    ASSERT_EQ(join(), status_ok);
    EXPECT_TRUE(wire_objects_exist(bus)) << object;
    sim::WireSegment* segment = segment_map(bus);
    ASSERT_NE(segment, nullptr) << "no object named " << object;
    EXPECT_EQ(segment->magic, sim::wire_magic);
    segment_unmap(segment);
}

// An object that is not this user's own private segment is never attached, never removed and
// never replaced by a private bus: init, write and read all say so, and so does one line.
TEST_F(SimBusUntrustedTest, AnObjectSquattingOnTheNameIsRefused) {
    struct Case {
        const char* what;
        unsigned mode;
        int64_t size;
        bool garbage;
    };
    const Case cases[] = {
        {"open to everyone", 0666, sizeof(sim::WireSegment), false},
        {"readable by the group", 0640, sizeof(sim::WireSegment), false},
        {"half the size (truncated)", 0600, sizeof(sim::WireSegment) / 2, false},
        {"never sized", 0600, 0, false},
        {"bigger than this build's", 0600, sizeof(sim::WireSegment) + 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsquat_object(bus);
        ASSERT_TRUE(squat_object(bus, c.mode, c.size, c.garbage));
        testing::internal::CaptureStderr();
        const AdapterStatus init = join();
        const AdapterMessage message = sim_message(1);
        const AdapterStatus write = adapter_write(&message);
        AdapterMessage got{};
        const AdapterStatus read = adapter_read(&got);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(init, sim_status_bus_refused);
        EXPECT_EQ(write, sim_status_bus_refused) << "no silent private bus";
        EXPECT_EQ(read, sim_status_bus_refused) << "reads say it too, with a fatal bit";
        EXPECT_EQ(counters().bus_attached, 0);
        EXPECT_NE(said.find(object), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
        EXPECT_TRUE(wire_objects_exist(bus)) << "someone else's object is left alone";
        // A real process refuses it too (its init fails).
        const char* const args[] = {"--bus", bus};
        PeerProcess peer{};
        ASSERT_TRUE(peer_start(args, 2, &peer));
        EXPECT_EQ(peer_wait(&peer, wait_bound_ms), 5);
        sim_reset();
    }
    // Once the object is gone, the same process makes its own bus.
    unsquat_object(bus);
    ASSERT_EQ(join(), status_ok);
    EXPECT_EQ(counters().bus_attached, 1);
}

// This user's own object of the right size that holds no bus (garbage, or a creator that died
// half-way) is no one's: natively it is removed and replaced by a fresh bus; on Windows, where
// it lives while its maker has it open, it is refused.
TEST_F(SimBusUntrustedTest, AnOwnObjectHoldingNoBusIsReplacedOrRefused) {
    ASSERT_TRUE(squat_object(bus, 0600, sizeof(sim::WireSegment), true));
    testing::internal::CaptureStderr();
    const AdapterStatus init = join();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(object), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    if (init == status_ok) {
        EXPECT_TRUE(bus_carries_frames());
        sim::WireSegment* segment = segment_map(bus);
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->magic, sim::wire_magic);
        segment_unmap(segment);
    } else {
        EXPECT_EQ(init, sim_status_bus_refused);
        EXPECT_EQ(counters().bus_attached, 0);
    }
}

TEST_F(SimBusUntrustedTest, AnotherUsersObjectIsRefusedAndOursIsClosedToOtherUsers) {
    PeerProcess squatter{};
    const char* const squat[] = {"--squat-object", object};
    if (!peer_start_as_other_user(squat, 2, &squatter)) {
        GTEST_SKIP() << "needs root and setpriv to run a process as uid 65534 (natively only)";
    }
    ASSERT_EQ(peer_wait(&squatter, wait_bound_ms), 0) << "uid 65534 could not make " << object;
    testing::internal::CaptureStderr();
    EXPECT_EQ(join(), sim_status_bus_refused);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("uid 65534"), std::string::npos) << said;
    EXPECT_EQ(counters().bus_attached, 0);
    sim_reset();
    unsquat_object(bus);

    // Our own bus: the other user cannot open it.
    ASSERT_EQ(join(), status_ok);
    PeerProcess intruder{};
    const char* const open[] = {"--open-object", object};
    ASSERT_TRUE(peer_start_as_other_user(open, 2, &intruder));
    EXPECT_EQ(peer_wait(&intruder, wait_bound_ms), 8) << "uid 65534 opened " << object;
}

#if !defined(_WIN32)
// With XDG_RUNTIME_DIR set, the segment lives there, where no other user can make names, so a
// squatter in /dev/shm keeps nobody off the bus; a runtime directory open to others is refused
// rather than used.
TEST_F(SimBusUntrustedTest, TheSegmentLivesInTheUsersRuntimeDirectoryWhenThereIsOne) {
    char dir[] = "/tmp/canhub-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0700), 0);
    // Another user's object with the name in /dev/shm, as a squatter leaves it.
    ASSERT_TRUE(squat_object(bus, 0666, sizeof(sim::WireSegment), false));
    set_environment("XDG_RUNTIME_DIR", dir);
    sim_reset();
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    EXPECT_EQ(std::string(name).rfind(std::string(dir) + "/", 0), 0u) << name;
    EXPECT_EQ(join(), status_ok) << "the squatter in /dev/shm kept this process off the bus";
    EXPECT_TRUE(wire_objects_exist(bus)) << name;
    EXPECT_TRUE(bus_carries_frames());
    adapter_close();
    EXPECT_FALSE(wire_objects_exist(bus)) << name << " outlived its last process";

    // Open to others: refused, said once.
    ASSERT_EQ(chmod(dir, 0755), 0);
    sim_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(join(), sim_status_bus_refused);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("XDG_RUNTIME_DIR"), std::string::npos) << said;
    set_environment("XDG_RUNTIME_DIR", nullptr);
    sim_reset();
    unsquat_object(bus);
    rmdir(dir);
}
#endif

// ---- Corruption of a live bus.

// Each row overwrites fields of a live segment with what a broken process of the same user could
// leave there. The attached processes go on without a crash, an abort or a hang: a field that can
// be checked against the rest is repaired and the bus carries frames at once, replaying nothing
// stale; a segment that cannot be trusted any more fails the operations with
// sim_status_bus_refused, is given up, and the next attach makes a fresh bus.
TEST_F(SimBusUntrustedTest, EachCorruptionFailsCleanlyAndTheBusRecovers) {
    using Corrupt = void (*)(sim::WireSegment*);
    struct Case {
        const char* what;
        Corrupt corrupt;
        bool repaired;  // the same segment goes on; otherwise it is refused and replaced
    };
    const Case cases[] = {
        {"garbage magic", [](sim::WireSegment* s) { s->magic = 0xDEADBEEF; }, false},
        {"another version", [](sim::WireSegment* s) { s->version = 77; }, false},
        {"garbage size", [](sim::WireSegment* s) { s->size = 12; }, false},
        {"garbage init state", [](sim::WireSegment* s) { s->init_state = 0x5A5A5A5A; }, false},
        // As a retirer that died between giving the segment up and removing its name leaves it.
        {"given up but still named", [](sim::WireSegment* s) { s->retired = 1; }, false},
        // The lock is the system's, outside the segment: what is left in the segment are the
        // hints its waiters sleep on, and garbage there costs a wake-up, never the lock.
        {"garbage in the lock's wake hints",
         [](sim::WireSegment* s) {
             s->lock_wake = 0x5A5A5A5A;
             s->lock_waiters = 0xFFFFFFFF;
         },
         true},
        {"no waiters counted while some wait", [](sim::WireSegment* s) { s->lock_waiters = 0; }, true},
        {"written at -2^63+1", [](sim::WireSegment* s) { s->written = INT64_MIN + 1; }, true},
        {"written far ahead", [](sim::WireSegment* s) { s->written += 10000; }, true},
        {"written stepped back", [](sim::WireSegment* s) { s->written -= 3; }, true},
        {"busy-until huge", [](sim::WireSegment* s) { s->busy_until_ns = INT64_MAX - 5; }, true},
        {"garbage in every peers slot",
         [](sim::WireSegment* s) {
             for (sim::WirePeer& peer : s->peers) {
                 if (peer.token == 0) peer = sim::WirePeer{0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF, 7, 9, 0};
             }
         },
         true},
        {"garbage frame numbers in the ring",
         [](sim::WireSegment* s) {
             for (sim::WireEntry& entry : s->ring) entry.seq = INT64_MIN + 7;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_reset();
        unsquat_object(bus);
        ASSERT_EQ(join(), status_ok);
        // A few frames through the ring first, so the ring has history to replay.
        ASSERT_TRUE(bus_carries_frames());
        // A second process on the bus through the corruption; it must end by itself.
        PeerProcess bystander{};
        const char* const args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "1500"};
        ASSERT_TRUE(peer_start(args, 7, &bystander));
        AdapterMessage got{};
        ASSERT_EQ(receive(&got), status_ok);
        ASSERT_EQ(got.id, hello_id);

        sim::WireSegment* segment = segment_map(bus);
        ASSERT_NE(segment, nullptr);
        c.corrupt(segment);
        segment_unmap(segment);

        // Every operation returns; none blocks beyond the lock bound.
        const auto start = std::chrono::steady_clock::now();
        const AdapterMessage message = sim_message(0x201);
        AdapterStatus write = adapter_write(&message);
        if (c.repaired) {
            EXPECT_EQ(write, status_ok);
            EXPECT_TRUE(bus_carries_frames()) << "the repaired bus carries frames";
            EXPECT_EQ(adapter_read(&got), status_rx_empty) << "a stale frame was replayed, id " << got.id;
        } else {
            // The first write finds the segment failing and leaves it; a later one, or the
            // next init, makes a fresh bus.
            for (int i = 0; i < 5 && write != status_ok; ++i) {
                EXPECT_TRUE(write == sim_status_bus_refused || write == sim_status_bus_busy) << write;
                plat_sleep_ms(200);
                write = adapter_write(&message);
            }
            adapter_close();
            // Where the system removes the old segment only once every process left it
            // (Windows), the fresh one comes when the other process has noticed too.
            AdapterStatus init = adapter_init(rate_1m, 0);
            for (uint32_t waited = 0; init != status_ok && waited < wait_bound_ms; waited += 100) {
                plat_sleep_ms(100);
                init = adapter_init(rate_1m, 0);
            }
            ASSERT_EQ(init, status_ok) << "a fresh bus after the failed one";
            EXPECT_TRUE(bus_carries_frames()) << "the fresh bus carries frames";
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait_bound_ms));
        const int code = peer_wait(&bystander, wait_bound_ms);
        EXPECT_GE(code, 0) << "the other process hung";
        EXPECT_LE(code, static_cast<int>(status_child_ok_max))
            << "the other process died of signal " << code - 128;
        // Garbage in the slots counts no one: the last process to leave still removes the name.
        adapter_close();
        EXPECT_FALSE(wire_objects_exist(bus)) << object << " outlived its last process";
    }
}

// A wake-up name already taken (an object that a process on its way out of an earlier segment
// of this name still holds) refuses one attempt to join while another process is on the bus; the
// next attempt passes over that token instead of meeting the same name for as long as the object
// lives (it used to keep the process off the bus for good, every read refused).
TEST_F(SimBusUntrustedTest, ATakenWakeUpNameRefusesOneJoinNotEveryOne) {
    PeerProcess bystander{};
    const char* const args[] = {"--bus", bus, "--expect", "1", "--timeout-ms", "10000"};
    ASSERT_TRUE(peer_start(args, 6, &bystander));
    // This process's join comes after the bystander's and takes the token after its one.
    const uint64_t bystanders = joined_token(bus);
    ASSERT_NE(bystanders, 0u) << "the bystander did not join";
    if (!squat_wake_name(bus, bystanders + 1)) {
        peer_wait(&bystander, 0);
        GTEST_SKIP() << "the system names no wake-up objects";
    }
    EXPECT_EQ(join(), sim_status_bus_refused) << "the taken name was not noticed";
    adapter_close();
    // Attaching is tried again after a second.
    plat_sleep_ms(1100);
    ASSERT_EQ(adapter_init(rate_1m, 0), status_ok) << "the same taken name refused the join again";
    const AdapterMessage message = sim_message(0x200);
    EXPECT_EQ(adapter_write(&message), status_ok);
    EXPECT_EQ(peer_wait(&bystander, wait_bound_ms), 0) << "the frame did not reach the bystander";
    adapter_close();
}

// A segment made after an earlier one of the same name went hands out none of that one's tokens.
// An earlier attachment's wake-up object can outlive its segment for a moment (a writer's handle
// to it not yet closed as the last process leaves, a process still on its way out), and a fresh
// segment that counted tokens from the start again met that name and refused the join.
TEST_F(SimBusUntrustedTest, AFreshSegmentMeetsNoWakeUpNameOfAnEarlierOne) {
    ASSERT_EQ(join(), status_ok);
    const uint64_t earlier = joined_token(bus);
    ASSERT_NE(earlier, 0u);
    adapter_close();
    ASSERT_FALSE(wire_objects_exist(bus)) << object << " outlived its last process";
    if (!squat_wake_name(bus, earlier)) GTEST_SKIP() << "the system names no wake-up objects";
    EXPECT_EQ(join(), status_ok) << "the fresh segment handed out the earlier one's token " << earlier;
    adapter_close();
}

// A process that left a given-up segment and could not join the fresh one at once (its join
// refused, tried again a second later) finds there what another process wrote meanwhile and
// counts what the ring no longer holds. A writer that joined, wrote and ended in that second
// wrote into an object that went with it (on Windows the system removes it with its last
// handle), and its frames reached no one and were counted by no one.
TEST_F(SimBusUntrustedTest, WhatIsWrittenWhileAProcessIsKeptOffTheBusWaitsForIt) {
    ASSERT_EQ(join(), status_ok);
    const uint64_t own = joined_token(bus);
    ASSERT_NE(own, 0u);
    // The join after leaving takes the token after this process's own: that name is taken.
    if (!squat_wake_name(bus, own + 1)) GTEST_SKIP() << "the system names no wake-up objects";
    sim::WireSegment* segment = segment_map(bus);
    ASSERT_NE(segment, nullptr);
    segment->magic = 0xDEADBEEF;
    // The write finds the header gone and leaves; the join that follows meets the taken name in
    // the segment made afresh in place (this view keeps it until then, whatever this process
    // holds).
    const AdapterMessage probe = sim_message(0x100);
    EXPECT_EQ(adapter_write(&probe), sim_status_bus_refused);
    AdapterMessage got{};
    const AdapterStatus refused = adapter_read(&got);
    segment_unmap(segment);
    ASSERT_EQ(refused, sim_status_bus_refused) << "the join was not refused";

    constexpr uint32_t frames = 10;
    PeerProcess writer{};
    const char* const args[] = {"--bus", bus, "--write", "10", "--base", "0x300"};
    ASSERT_TRUE(peer_start(args, 6, &writer));
    ASSERT_EQ(peer_wait(&writer, wait_bound_ms), 0) << "the writer could not write";
    // Joining is tried again after a second; the frames were all due long before.
    uint32_t received = 0;
    for (uint32_t waited = 0; received < frames && waited < wait_bound_ms; waited += 50) {
        const AdapterStatus status = adapter_read(&got);
        if (status == status_ok) {
            EXPECT_EQ(got.id, 0x300 + received) << "a frame arrived twice or out of order";
            ++received;
            continue;
        }
        ASSERT_TRUE(status == status_rx_empty || status == sim_status_bus_refused) << status;
        plat_event_wait(readable, 50);
    }
    EXPECT_EQ(received + counters().bus_lost, frames)
        << "frames lost without a word: " << received << " received, " << counters().bus_lost
        << " counted as lost";
    EXPECT_EQ(received, frames) << "a ring holds them all";
    adapter_close();
}

// ---- A hostile writer in the live segment.

// Each row starts a hostile process that writes into the segment of a live bus while a peer
// writes frames to this process: in a tight loop for the whole run, or once just after the
// writer started. Whatever it does, nobody crashes or hangs, no frame arrives twice or out of
// order, and every frame the writer was told was accepted either arrives or is counted as lost.
// Rows marked exact lose nothing: there the hostile bytes are hints that cost only time.
TEST_F(SimBusUntrustedTest, AHostileWriterNeverCrashesDuplicatesOrSilentlyLoses) {
    struct Case {
        const char* what;
        const char* kind;
        bool exact;       // every frame arrives, none is lost
        bool lands_late;  // the hostile write comes once the writer has started
        // A process that rewrites frame numbers at random can destroy a frame and every trace
        // of it (the last frames of a writer that ends); there the loss figure is held to the
        // right size rather than to the frame.
        bool traces_kept = true;
    };
    const Case cases[] = {
        // Where the lock lived before: its words now are wake-up hints outside the lock.
        {"the lock's wake hints flipped in a loop", "lock-hints", true, false},
        // A reader that followed a repair mark replayed the whole ring.
        {"the count's rebuild mark bumped in a loop", "rebuilds", true, false},
        {"the frame count set to 0 in a loop", "written-zero", false, false},
        // Numbers that still land in their slot: a reader took a frame many times over.
        {"frame numbers stepped by a ring's length in a loop", "seq-step", false, false, false},
        // Waited for: a 100 s gap on the bus.
        {"busy-until 100 s ahead, once", "busy-ahead", true, true},
        {"every frame's due time 100 s ahead, once", "due-ahead", true, true},
        // The segment given up under the writer, which goes on on a fresh one: what it was told
        // was accepted arrives here or is counted.
        {"garbage header, the writer going on on a fresh segment", "header", false, true},
        // Every entry a post could not have made is ignored: the bus goes on untouched.
        {"random words in the fault table in a loop", "faults", true, false},
    };
    constexpr long frames = 600;  // about 70 ms of a 1 Mbit/s bus with 8-byte frames
    constexpr uint32_t base = 0x400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_reset();
        unsquat_object(bus);
        ASSERT_EQ(join(), status_ok);
        const auto start = std::chrono::steady_clock::now();
        PeerProcess attacker{};
        const char* const attack[] = {"--bus", bus, "--hostile", c.kind, "--for-ms", "1500"};
        if (!c.lands_late) {
            ASSERT_TRUE(peer_start(attack, 6, &attacker));
        }
        PeerProcess writer{};
        char count[16];
        std::snprintf(count, sizeof count, "%ld", frames);
        const char* const write_args[] = {"--bus",  bus,     "--hello",         "--write",      count,
                                          "--base", "0x400", "--retry-refused", "--timeout-ms", "20000"};
        ASSERT_TRUE(peer_start(write_args, 10, &writer));
        AdapterMessage got{};
        ASSERT_EQ(receive(&got), status_ok);
        // The writer's hello is where a late attack starts; under a loop it may be lost itself.
        if (c.lands_late) {
            ASSERT_EQ(got.id, hello_id);
            ASSERT_TRUE(peer_start(attack, 6, &attacker));
        }

        long received = 0;
        long refusals = 0;  // reads that found this process off the bus, for the message below
        uint32_t last = base - 1;
        bool in_order = true;
        bool have = !c.lands_late;  // the first frame received is a data frame to count
        // Reads until every frame came or the bus was quiet for 2 s: with the hostile bytes
        // waited for, the gap would be 100 s. A read the bus refused (this process left a
        // given-up segment and could not join the fresh one yet) is no end: the process tries
        // again within a second, and on joining takes what the ring holds and counts the rest.
        const auto read_until_quiet = [&] {
            uint32_t quiet_ms = 0;
            while (received < frames && quiet_ms < 2000) {
                if (!have) {
                    const AdapterStatus status = receive(&got, 2000 - quiet_ms);
                    if (status == sim_status_bus_refused || status == sim_status_bus_busy) {
                        ++refusals;
                        plat_sleep_ms(50);
                        quiet_ms += 50;
                        continue;
                    }
                    if (status != status_ok) break;
                }
                have = false;
                quiet_ms = 0;
                if (got.id == hello_id) continue;  // a fresh segment may hold the hello again
                in_order = in_order && got.id > last && got.id < base + frames;
                last = got.id;
                ++received;
            }
        };
        read_until_quiet();
        EXPECT_EQ(peer_wait(&attacker, wait_bound_ms), 0) << "the hostile process could not run";
        const int code = peer_wait(&writer, wait_bound_ms);
        EXPECT_EQ(code, 0) << "the writer did not get every frame accepted, or died";
        // A writer the bus refused for a while (it retries) went on after the quiet above; what
        // it was told was accepted is all on the wire now, and arrives or is counted.
        read_until_quiet();
        EXPECT_TRUE(in_order) << "a frame arrived twice or out of order";
        const int64_t lost = counters().bus_lost;
        // One writer, one hello: a figure beyond that is no loss but garbage counted. Where
        // traces can go, a frame can also seem lost and then come back.
        const long slack = c.traces_kept ? 0 : frames / 10;
        EXPECT_GE(received + lost, frames - slack)
            << "frames lost without a word: " << received << " received, " << lost << " counted as lost, "
            << refusals << " reads refused the bus";
        EXPECT_LE(received + lost, frames + 1 + slack)
            << received << " received, " << lost << " counted as lost";
        if (c.exact) {
            EXPECT_EQ(received, frames);
            EXPECT_EQ(lost, 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait_bound_ms));
        adapter_close();
    }
}

// The segment truncated under live processes (to 4 KiB, inside the header's page): natively
// the access that faults gets zeroed memory instead of killing the process with SIGBUS, the
// zeroed header fails its check, and the bus is refused and made afresh. Windows sections never
// shrink.
TEST_F(SimBusUntrustedTest, ATruncatedSegmentEndsInARefusedBusNotADeadProcess) {
    ASSERT_EQ(join(), status_ok);
    PeerProcess bystander{};
    // It takes the 80 frames below, then waits for more through the truncation.
    const char* const args[] = {"--bus", bus, "--hello", "--expect", "200", "--timeout-ms", "3000"};
    ASSERT_TRUE(peer_start(args, 7, &bystander));
    AdapterMessage got{};
    ASSERT_EQ(receive(&got), status_ok);
    ASSERT_EQ(got.id, hello_id);
    // Frames enough that the next one's ring slot lies beyond the first 4 KiB.
    for (uint32_t i = 0; i < 80; ++i) {
        const AdapterMessage message = sim_message(0x200 + i);
        AdapterStatus status = adapter_write(&message);
        for (int retry = 0; status == sim_status_tx_full && retry < 1000; ++retry) {
            plat_sleep_ms(1);
            status = adapter_write(&message);
        }
        ASSERT_EQ(status, status_ok);
    }
    if (!truncate_object(bus, 4096)) {
        peer_wait(&bystander, wait_bound_ms);
        GTEST_SKIP() << "the system's sections cannot be truncated";
    }
    const AdapterMessage message = sim_message(0x2FF);
    // The last of the 80 writes above waited for room, so the transmit queue may still be full:
    // its answer, 0x0001, says the frame was not taken, and says nothing of the segment. The
    // first write the queue takes is the one that meets the cut segment.
    AdapterStatus write = adapter_write(&message);
    for (int retry = 0; write == sim_status_tx_full && retry < 1000; ++retry) {
        plat_sleep_ms(1);
        write = adapter_write(&message);
    }
    EXPECT_EQ(write, sim_status_bus_refused) << "a frame written into a cut segment reaches no one";
    for (int i = 0; i < 10 && write != status_ok; ++i) {
        EXPECT_TRUE(write == sim_status_bus_refused || write == sim_status_bus_busy) << write;
        plat_sleep_ms(100);
        write = adapter_write(&message);
    }
    EXPECT_EQ(write, status_ok) << "no fresh bus after the truncated one";
    const int code = peer_wait(&bystander, wait_bound_ms);
    EXPECT_GE(code, 0) << "the other process hung";
    EXPECT_LE(code, static_cast<int>(status_child_ok_max))
        << "the other process died of signal " << code - 128;
    // A later process and this one meet on the fresh bus.
    PeerProcess later{};
    const char* const later_args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "20000"};
    ASSERT_TRUE(peer_start(later_args, 7, &later));
    ASSERT_EQ(receive(&got, 10000), status_ok);
    EXPECT_EQ(got.id, hello_id);
    const AdapterMessage answer = sim_message(0x200);
    EXPECT_EQ(adapter_write(&answer), status_ok);
    EXPECT_EQ(peer_wait(&later, wait_bound_ms), 0) << "the later process never heard this one";
}

// The bus's name removed by hand under a live process: a process that comes later makes a fresh
// bus under the name, and the two meet again within a bounded time instead of splitting the bus.
TEST_F(SimBusUntrustedTest, ANameRemovedUnderLiveProcessesDoesNotSplitTheBus) {
    ASSERT_EQ(join(), status_ok);
    testing::internal::CaptureStderr();
    unsquat_object(bus);
    PeerProcess later{};
    const char* const args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "20000"};
    ASSERT_TRUE(peer_start(args, 7, &later));
    AdapterMessage got{};
    const AdapterStatus status = receive(&got, 10000);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, status_ok) << "the later process was never heard: the bus split";
    EXPECT_EQ(got.id, hello_id);
    const AdapterMessage answer = sim_message(0x200);
    EXPECT_EQ(adapter_write(&answer), status_ok);
    EXPECT_EQ(peer_wait(&later, wait_bound_ms), 0) << "the later process never heard this one";
#if !defined(_WIN32)
    EXPECT_NE(said.find("no longer the one the bus's name names"), std::string::npos) << said;
#endif
}

// ---- Stopped and killed peers.

// A peer stopped while it holds the wire lock costs this process one bounded wait: operations
// fail with sim_status_bus_busy and later ones fail fast, reads never wait on it, another
// process writing meanwhile ends by itself, and once the peer goes on the bus works again.
TEST_F(SimBusUntrustedTest, APeerStoppedHoldingTheLockCostsOthersOnlyTheBound) {
    ASSERT_EQ(join(), status_ok);
    PeerProcess holder{};
    const char* const hold[] = {"--bus", bus, "--hold-lock", "--timeout-ms", "6000"};
    ASSERT_TRUE(peer_start(hold, 5, &holder));
    ASSERT_TRUE(peer_wait_stopped(&holder, bus, wait_bound_ms)) << "the holder did not take the lock";

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    int busy = 0;
    for (int i = 0; i < 50; ++i) {
        const AdapterMessage message = sim_message(static_cast<uint32_t>(i));
        const AdapterStatus status = adapter_write(&message);
        EXPECT_TRUE(status == sim_status_bus_busy || status == status_ok) << status;
        if (status == sim_status_bus_busy) ++busy;
        AdapterMessage got{};
        EXPECT_EQ(adapter_read(&got), status_rx_empty);
    }
    // A whole driver-style retry run costs little more than the one bound, not 50 of them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait_bound_ms));
    EXPECT_GT(busy, 0);
    // Another process joining or writing meanwhile ends by itself instead of hanging or aborting.
    PeerProcess writer{};
    const char* const write_args[] = {"--bus", bus, "--write", "1", "--timeout-ms", "200"};
    ASSERT_TRUE(peer_start(write_args, 6, &writer));
    const int writer_code = peer_wait(&writer, wait_bound_ms);
    EXPECT_GE(writer_code, 0) << "the writer hung";
    EXPECT_LE(writer_code, static_cast<int>(status_child_ok_max)) << "the writer died";

    peer_continue(&holder);
    EXPECT_EQ(peer_wait(&holder, wait_bound_ms), 0);
    const AdapterMessage message = sim_message(0x77);
    EXPECT_EQ(adapter_write(&message), status_ok) << "the bus works once the holder let go";
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("stayed taken"), std::string::npos) << said;
    EXPECT_NE(said.find("free again"), std::string::npos) << said;
    EXPECT_TRUE(bus_carries_frames());
}

// A process that comes to the bus while a stopped peer holds its lock stays off it for now: its
// init says busy, but its reads find nothing rather than fail, so a driver's receive call waits
// on instead of ending; once the peer goes on, the process joins.
TEST_F(SimBusUntrustedTest, AProcessKeptOffByAStoppedPeerReadsNothingRatherThanFails) {
    PeerProcess holder{};
    const char* const hold[] = {"--bus", bus, "--hold-lock", "--timeout-ms", "6000"};
    ASSERT_TRUE(peer_start(hold, 5, &holder));
    ASSERT_TRUE(peer_wait_stopped(&holder, bus, wait_bound_ms)) << "the holder did not take the lock";

    testing::internal::CaptureStderr();
    const AdapterStatus first = join();
#if defined(_WIN32)
    // The Windows peer does not stop: it sleeps holding the lock, and the mutex it is seen
    // holding may still be its own attach's, which it lets go before it takes the lock to hold.
    if (first == status_ok) {
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(peer_wait(&holder, wait_bound_ms), 0);
        GTEST_SKIP() << "this process attached before the peer took the lock to hold it";
    }
#endif
    EXPECT_EQ(first, sim_status_bus_busy);
    AdapterMessage got{};
    EXPECT_EQ(adapter_read(&got), status_rx_empty);
    peer_continue(&holder);
    EXPECT_EQ(peer_wait(&holder, wait_bound_ms), 0);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(join(), status_ok) << "the bus takes the process once the holder let go";
}

// The robust lock: a holder killed with the lock held hands it over at once.
TEST_F(SimBusUntrustedTest, APeerKilledHoldingTheLockHandsItOver) {
    ASSERT_EQ(join(), status_ok);
    PeerProcess holder{};
    const char* const hold[] = {"--bus", bus, "--hold-lock", "--timeout-ms", "6000"};
    ASSERT_TRUE(peer_start(hold, 5, &holder));
    ASSERT_TRUE(peer_wait_stopped(&holder, bus, wait_bound_ms));
    peer_kill(&holder);
    peer_wait(&holder, wait_bound_ms);
    const AdapterMessage message = sim_message(0x78);
    EXPECT_EQ(adapter_write(&message), status_ok);
    EXPECT_TRUE(bus_carries_frames());
}

// A peer killed while attached leaves a slot behind: this process's receiving thread gives it
// back without anyone attaching, and the last process to leave removes the name.
TEST_F(SimBusUntrustedTest, APeerKilledWhileAttachedLeavesNoNameBehind) {
    ASSERT_EQ(join(), status_ok);
    PeerProcess peer{};
    const char* const args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "60000"};
    ASSERT_TRUE(peer_start(args, 7, &peer));
    AdapterMessage got{};
    ASSERT_EQ(receive(&got), status_ok);
    ASSERT_EQ(got.id, hello_id);
    peer_kill(&peer);
    peer_wait(&peer, wait_bound_ms);

    sim::WireSegment* segment = segment_map(bus);
    ASSERT_NE(segment, nullptr);
    int live = 2;
    for (uint32_t waited = 0; waited < wait_bound_ms && live > 1; waited += 50) {
        live = 0;
        for (const sim::WirePeer& slot : segment->peers) live += slot.token != 0 ? 1 : 0;
        if (live > 1) plat_sleep_ms(50);
    }
    segment_unmap(segment);
    EXPECT_EQ(live, 1) << "the dead peer's slot was not given back";

    adapter_close();
    EXPECT_FALSE(wire_objects_exist(bus)) << object << " outlived its last process";
}

}  // namespace

// ---- The fault table.

// Each row writes one entry into the live segment's fault table by hand, as a broken process
// could: every one that a post could not have made is ignored (writes go on as if it were not
// there) and counted once, and the bus carries frames. The first row is a sound entry written
// the same way, so that ignoring the others is not just a table nobody reads.
TEST_F(SimBusUntrustedTest, AFaultEntryThatFailsItsCheckIsIgnoredAndCounted) {
    constexpr int64_t ms = 1000000;
    using Corrupt = void (*)(sim::WireFault&);
    struct Case {
        const char* what;
        Corrupt corrupt;
        bool sound;
    };
    const Case cases[] = {
        {"a sound entry written by hand", [](sim::WireFault&) {}, true},
        {"id 0", [](sim::WireFault& f) { f.id = 0; }, false},
        {"an unknown kind", [](sim::WireFault& f) { f.kind = 99; }, false},
        {"a message kind in the table", [](sim::WireFault& f) { f.kind = sim_fault_status; }, false},
        {"write-fail answering success", [](sim::WireFault& f) { f.value = 0; }, false},
        {"write-fail status beyond 16 bits", [](sim::WireFault& f) { f.value = 0x10040; }, false},
        {"an operation on write-fail", [](sim::WireFault& f) { f.op = 1; }, false},
        {"a count beyond its bound", [](sim::WireFault& f) { f.count = 0xFFFFFFFF; }, false},
        {"drop one in 0",
         [](sim::WireFault& f) {
             f.kind = sim_fault_drop;
             f.value = 0;
         },
         false},
        {"slow by a day",
         [](sim::WireFault& f) {
             f.kind = sim_fault_slow;
             f.op = sim_op_write;
             f.value = 86400000;
         },
         false},
        {"slow of an unknown operation",
         [](sim::WireFault& f) {
             f.kind = sim_fault_slow;
             f.op = 7;
             f.value = 10;
         },
         false},
        {"bus off with a count",
         [](sim::WireFault& f) {
             f.kind = sim_fault_bus_off;
             f.value = 0;
             f.count = 3;
         },
         false},
        {"starts an hour ahead", [](sim::WireFault& f) { f.start_ns += 3600000 * ms; }, false},
        {"ends before it starts", [](sim::WireFault& f) { f.end_ns = f.start_ns - 1; }, false},
        {"ends a century ahead", [](sim::WireFault& f) { f.end_ns = INT64_MAX; }, false},
        {"starts at -2^63", [](sim::WireFault& f) { f.start_ns = INT64_MIN; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_reset();
        ASSERT_EQ(join(), status_ok);
        // A sound post gives the entry's form and the bus's clock; it is then cleared.
        SimFault write_fail{sim_fault_write_fail, 0x0040, 0, 30000, 0, 0};
        ASSERT_EQ(sim_fault_post(bus, &write_fail), 0);
        SimFaultInForce listed[sim_fault_capacity];
        ASSERT_EQ(sim_fault_list(bus, listed, sim_fault_capacity), 1);
        ASSERT_EQ(sim_fault_clear(bus), 0);
        sim::WireFault entry{listed[0].id + 100,
                             listed[0].now_ns,
                             listed[0].now_ns + 30000 * ms,
                             sim_fault_write_fail,
                             0x0040,
                             0,
                             0};
        c.corrupt(entry);

        SimFaultCounters before{};
        sim_fault_counters(&before);
        sim::WireSegment* segment = segment_map(bus);
        ASSERT_NE(segment, nullptr);
        segment->faults[5] = entry;
        segment_unmap(segment);

        // Writes take the table in under the lock: twice, so an entry is seen to count once.
        const AdapterMessage message = sim_message(0x202);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(adapter_write(&message), c.sound ? 0x0040u : status_ok);
        SimFaultCounters after{};
        sim_fault_counters(&after);
        EXPECT_EQ(after.ignored - before.ignored, c.sound ? 0 : 1);
        EXPECT_EQ(after.applied - before.applied, c.sound ? 2 : 0);
        ASSERT_EQ(sim_fault_clear(bus), 0);
        EXPECT_EQ(adapter_write(&message), status_ok);
        EXPECT_TRUE(bus_carries_frames()) << "the bus carries frames after the entry";
        adapter_close();
    }
}

// --count counts the uses of each process, not of each attachment: a close and a new init (a
// host reopening its port) goes on where it was, so three failures are three, not three a time.
TEST_F(SimBusUntrustedTest, ACountedFaultCountsPerProcessAcrossAReopen) {
    sim_reset();
    ASSERT_EQ(join(), status_ok);
    // A second process keeps the bus, and so the fault, while this one is off it.
    PeerProcess bystander{};
    const char* const args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "3000"};
    ASSERT_TRUE(peer_start(args, 7, &bystander));
    AdapterMessage got{};
    ASSERT_EQ(receive(&got), status_ok);
    const SimFault write_fail{sim_fault_write_fail, 0x0040, 0, 0, 3, 0};
    ASSERT_EQ(sim_fault_post(bus, &write_fail), 0);
    const AdapterMessage message = sim_message(0x200);  // the frame the bystander waits for
    EXPECT_EQ(adapter_write(&message), 0x0040u);
    EXPECT_EQ(adapter_write(&message), 0x0040u);
    adapter_close();
    ASSERT_EQ(adapter_init(rate_1m, 0), status_ok);
    EXPECT_EQ(adapter_write(&message), 0x0040u);
    EXPECT_EQ(adapter_write(&message), status_ok);
    SimFaultCounters counters{};
    sim_fault_counters(&counters);
    EXPECT_EQ(counters.applied, 3);
    EXPECT_EQ(counters.started, 2);  // once per attachment that applied it
    EXPECT_EQ(counters.ended, 2);
    ASSERT_EQ(sim_fault_clear(bus), 0);
    adapter_close();
    EXPECT_EQ(peer_wait(&bystander, wait_bound_ms), 0);
}

// A fault call naming another bus never moves an adapter in service there, a private one
// included: the host's bus stays where it put it.
TEST_F(SimBusUntrustedTest, AFaultForAnotherBusLeavesAHostsBusAlone) {
    const SimFault bus_off{sim_fault_bus_off, 0, 0, 100, 0, 0};
    char name[64];
    sim_reset();
    ASSERT_EQ(sim_bus_select("private"), 0);
    ASSERT_EQ(adapter_init(rate_1m, 0), status_ok);
    EXPECT_EQ(sim_fault_post(bus, &bus_off), 4);
    ASSERT_EQ(sim_bus_name(name, sizeof name), 0);
    EXPECT_STREQ(name, "private");
    adapter_close();
    sim_reset();
    ASSERT_EQ(join(), status_ok);
    EXPECT_EQ(sim_fault_post("some-other-bus", &bus_off), 4);
    EXPECT_EQ(sim_fault_post("not/a/name", &bus_off), 5);
    ASSERT_EQ(sim_bus_name(name, sizeof name), 0);
    EXPECT_STREQ(name, bus);
    // Faults the control API refuses before they reach any bus.
    const SimFault bad[] = {
        {sim_fault_write_fail, 0, 0, 100, 0, 0},  // answering success
        {sim_fault_heavy, 0, 0, 0, 0, 0},         // neither time nor count
        {sim_fault_drop, 0, 0, 100, 0, 0},        // one in 0
        {sim_fault_slow, 10, 3, 100, 0, 0},       // no such operation
        {sim_fault_status, 0x40, 0, 100, 0, 0},   // a message takes no time
        {sim_fault_bus_off, 0, 0, 100, 0, 1},     // bus off as messages
        {sim_fault_silent, 0, 0, sim_fault_for_max_ms + 1, 0, 0},
        {99, 0, 0, 100, 0, 0},
    };
    for (const SimFault& fault : bad) EXPECT_EQ(sim_fault_post(bus, &fault), 1) << fault.kind;
    EXPECT_EQ(sim_fault_post(bus, nullptr), 1);
    adapter_close();
}
