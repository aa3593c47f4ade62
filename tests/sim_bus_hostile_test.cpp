// The shared bus against what other processes of the same user can do to it, now that the bus
// lives in its server: hostile clients that break the protocol, the server itself killed or
// stopped under traffic, many short-lived and killed writers, a fault cleared while a reader's
// queue is full, and another user. In every case the bus goes on for the others, and a frame
// that was accepted is either received or counted lost, never repeated or reordered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/sim_control.h"
#include "tests/sim_messages.h"
#include "tests/sim_wire_fixture.h"
#include "tests/sim_wire_spawn.h"

#include "sim/bus_link.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr uint32_t wait_bound_ms = 30000;
constexpr uint16_t rate_1m = 0x0014;

// What a reader made of a writer's run of ids base, base+1, ...: how many arrived, and whether
// any came twice or out of order. Frames of other ids are counted apart.
struct RunSeen {
    int64_t received;
    int64_t repeated;
    int64_t reordered;
    int64_t others;
    int64_t next;  // the id after the newest one received, from base
};

// A whole file's text, empty when there is none. Through the C library: the win64-ucrt build's
// std::ifstream faults in its constructor under Wine.
std::string file_text(const char* path) {
    std::string text;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return text;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    std::fclose(file);
    return text;
}

class SimBusHostileTest : public SimBusFixture {
   protected:
    SimBusHostileTest() : SimBusFixture("simhostile") {}

    AdapterStatus join(uint16_t rate = rate_1m) {
        if (sim_bus_select(bus) != 0) return sim_status_bus_refused;
        adapter_set_receive_event(readable);
        return adapter_init(rate, 0);
    }

    SimCounters counters() {
        SimCounters now{};
        sim_get_counters(&now);
        return now;
    }

    // Reads until `total` frames of the run are received or counted lost (bus_lost counts every
    // writer's loss, so frames of others lost count too), or until nothing came for quiet_ms.
    void read_run(uint32_t base, int64_t total, RunSeen* run, uint32_t quiet_ms = 5000,
                  uint32_t for_ms = 600000) {
        const int64_t lost_before = counters().bus_lost;
        const int64_t start = steady_ms();
        for (uint32_t reads = 0;; ++reads) {
            // Bounded in time too: a steady stream is never quiet.
            if (reads % 64 == 63 && steady_ms() - start > for_ms) return;
            AdapterMessage got{};
            const AdapterStatus status = adapter_read(&got);
            if (status == status_ok) {
                if ((got.type & msg_status) != 0 || got.id < base || got.id >= base + total) {
                    ++run->others;
                    continue;
                }
                const int64_t index = got.id - base;
                if (index < run->next) {
                    ++(index == run->next - 1 ? run->repeated : run->reordered);
                } else {
                    run->next = index + 1;
                }
                ++run->received;
                continue;
            }
            if (status != status_rx_empty) continue;  // a fault's answer
            if (run->received + counters().bus_lost - lost_before >= total) return;
            if (plat_event_wait(readable, quiet_ms) == plat_wait_timeout) return;
        }
    }

    static int64_t steady_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::string server_log() {
        char path[512] = "";
#if defined(_WIN32)
        const char* base = std::getenv("TEMP");
        std::snprintf(path, sizeof path, "%s\\canhub-bus-%s.log", base != nullptr ? base : ".", bus);
#else
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && runtime[0] == '/') {
            std::snprintf(path, sizeof path, "%s/canhub-bus-%s.log", runtime, bus);
        } else {
            std::snprintf(path, sizeof path, "/tmp/canhub-%u/canhub-bus-%s.log",
                          static_cast<unsigned>(getuid()), bus);
        }
#endif
        return file_text(path);
    }
};

// Each row is a client that speaks to the server directly and breaks the protocol, while a
// writer and this reader use the bus beside it. The server and the pair live, the pair loses
// nothing it was not told of, and a client that broke the protocol is cut off with a reason in
// the server's log.
TEST_F(SimBusHostileTest, AHostileClientIsCutOffAloneAndThePairBesideItLosesNothingUntold) {
    struct Case {
        const char* kind;
        const char* for_ms;
        const char* logged;  // what the server's log says of it; nullptr: nothing needed
    };
    const Case cases[] = {
        {"random", "0", "cut off: a malformed message"},         // random bytes
        {"hello-garbage", "0", "cut off: a malformed message"},  // a hello, then garbage
        {"huge", "0", "longer than any of the protocol's"},      // a body of 4 GiB announced
        {"half", "0", "cut off"},                                // half a message, held open
        {"connections", "3000", "no hello within 2 s"},          // 1,000 connections held
        {"no-read", "3000", nullptr},                            // on the bus, never reading
        {"flood", "3000", nullptr},                              // a million frames at once
    };
    constexpr int64_t frames = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        sim_reset();
        ASSERT_EQ(join(), status_ok);
        uint32_t pid_before = 0;
        ASSERT_TRUE(server_info(&pid_before, nullptr));
        PeerProcess writer{};
        // The writer's count of accepted writes tells a writer that never ended at its exit
        // from one stuck in its writes.
        char report[256];
        std::snprintf(report, sizeof report, "%s.accepted", bus);
        std::remove(report);
        // A write the server did not take in time (a flood keeps it busy) is retried: it was
        // refused with a status, never lost.
        const char* const writer_args[] = {"--bus",   bus,        "--rate", "0x031C",
                                           "--paced", "--write",  "3000",   "--base",
                                           "0x10000", "--report", report,   "--retry-refused"};
        ASSERT_TRUE(peer_start(writer_args, 12, &writer));
        // The pair is on the bus before the hostile client comes (1,000 connections fill every
        // client slot of the server until it cuts them off).
        RunSeen run{};
        read_run(0x10000, frames, &run, 5000, 200);
        PeerProcess hostile{};
        const char* const hostile_args[] = {"--bus",    bus,      "--hostile",    c.kind,
                                            "--for-ms", c.for_ms, "--timeout-ms", "10000"};
        ASSERT_TRUE(peer_start(hostile_args, 8, &hostile));
        read_run(0x10000, frames, &run);
        EXPECT_EQ(peer_wait(&writer, wait_bound_ms), 0)
            << "the writer did not end; it had " << file_text(report) << " writes of 3000 accepted";
        std::remove(report);
        EXPECT_EQ(peer_wait(&hostile, wait_bound_ms), 0) << "the hostile client was not cut off";
        const SimCounters now = counters();
        EXPECT_EQ(run.repeated, 0);
        EXPECT_EQ(run.reordered, 0);
        EXPECT_GE(run.received + now.bus_lost, frames)
            << run.received << " received, " << now.bus_lost << " lost";
        if (std::strcmp(c.kind, "flood") != 0) {
            EXPECT_EQ(run.received, frames) << "no loss beside a client that only breaks the protocol";
        }
        uint32_t pid_after = 0;
        EXPECT_TRUE(server_info(&pid_after, nullptr));
        EXPECT_EQ(pid_after, pid_before) << "the server did not live through it";
        if (c.logged != nullptr) {
            const std::string log = server_log();
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// A writer that left the bus with frames still waiting their time in the bus's queue, and more
// of them lost at the full queue, holds its writer slot until those frames left: a writer that
// comes after it is never told that frames it did not write have left the wire (it once was, as
// the old frames went out under the slot the new one had taken, and its transmit queue then
// refused every write as full for good).
TEST_F(SimBusHostileTest, AWriterWhoseFramesStillWaitHoldsItsSlotUntilTheyLeft) {
    ASSERT_EQ(join(), status_ok);
    PeerProcess burst{};
    const char* const burst_args[] = {"--bus", bus, "--hostile", "burst"};
    ASSERT_TRUE(peer_start(burst_args, 4, &burst));
    ASSERT_EQ(peer_wait(&burst, wait_bound_ms), 0);
    PeerProcess writer{};
    const char* const writer_args[] = {"--bus", bus,      "--rate",  "0x0014",       "--paced", "--write",
                                       "200",   "--base", "0x10000", "--timeout-ms", "5000"};
    ASSERT_TRUE(peer_start(writer_args, 11, &writer));
    RunSeen run{};
    read_run(0x10000, 200, &run, 5000, 20000);
    EXPECT_EQ(peer_wait(&writer, wait_bound_ms), 0) << "the writer's queue stayed full";
    EXPECT_EQ(run.repeated + run.reordered, 0);
    // Its frames may meet the full queue and be lost, each counted: what the writer must never
    // be told is that frames it did not write left the wire.
    EXPECT_GE(run.received + counters().bus_lost, 200);
}

// The server killed 20 times under a writer and this reader: every frame the writer was told
// was accepted is received or counted lost, none twice or out of order, and the bus runs again
// after each kill with a new server.
TEST_F(SimBusHostileTest, AServerKilledUnderTrafficLosesNothingWithoutAWord) {
    ASSERT_EQ(join(), status_ok);
    char report[256];
    std::snprintf(report, sizeof report, "%s.accepted", bus);
    std::remove(report);
    PeerProcess writer{};
    const char* const args[] = {"--bus",    bus,     "--rate",       "0x031C",  "--paced",
                                "--write",  "20000", "--base",       "0x10000", "--retry-refused",
                                "--report", report,  "--timeout-ms", "20000"};
    ASSERT_TRUE(peer_start(args, 14, &writer));
    testing::internal::CaptureStderr();
    RunSeen run{};
    uint32_t last_pid = 0;
    int kills = 0;
    for (; kills < 20; ++kills) {
        // A new server each time, found within the bound.
        uint32_t pid = 0;
        for (uint32_t waited = 0; waited < wait_bound_ms && (!server_info(&pid, nullptr) || pid == last_pid);
             waited += 10) {
            read_run(0x10000, 20000, &run, 10, 10);
        }
        if (pid == last_pid || pid == 0) {
            const std::string said = testing::internal::GetCapturedStderr();
            peer_kill(&writer);
            peer_wait(&writer, wait_bound_ms);
            FAIL() << "no new server after kill " << kills << ": " << said;
        }
        read_run(0x10000, 20000, &run, 50, 200);
        if (!signal_process(pid, Signal::kill)) {
            testing::internal::GetCapturedStderr();
            GTEST_SKIP() << "this system cannot kill the server (pid " << pid << ") from here, kill "
                         << kills;
        }
        last_pid = pid;
    }
    const int writer_exit = peer_wait(&writer, 120000);
    read_run(0x10000, 20000, &run, 2000);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(writer_exit, 0);
    const int64_t accepted = std::atoll(file_text(report).c_str());
    std::remove(report);
    const SimCounters now = counters();
    EXPECT_EQ(run.repeated, 0);
    EXPECT_EQ(run.reordered, 0);
    EXPECT_GE(run.received + now.bus_lost, accepted)
        << run.received << " received, " << now.bus_lost << " lost";
    EXPECT_GT(now.bus_lost_server, 0)
        << run.received << " received of " << accepted << "; lost " << now.bus_lost << "; " << said;
    EXPECT_LE(now.bus_lost_server + now.bus_dropped_by_fault, now.bus_lost);
    EXPECT_NE(said.find("ended under this process"), std::string::npos) << said;
}

// Short writers that exit without closing the adapter, their last frames still waiting on a
// slow bus, and the server killed once the writer ended or as its last write was taken: every
// frame a writer was told was accepted is received or counted lost. The writer's process is
// the only one that knows how far it wrote, so it must say so to a server that lives on (under
// Wine its exit once said nothing: each killed server took up to a queue of frames untold).
TEST_F(SimBusHostileTest, WritersThatExitWithoutCloseLoseNothingUntoldWhenTheServerDies) {
    enum class Kill { none, after_exit, at_last_write };
    struct Case {
        const char* name;
        Kill kill;
        const char* rate;  // 50 kbit/s: a full transmit queue is about 150 ms of the bus
        int64_t frames;
    };
    const Case cases[] = {
        {"no kill", Kill::none, "0x472F", 200},
        {"server killed once the writer ended", Kill::after_exit, "0x472F", 200},
        // A full queue of extended frames takes about 1.7 s here, longer than the exit's bound.
        {"server killed once the writer ended, 5 kbit/s", Kill::after_exit, "0x7F7F", 80},
    // Not under Wine yet: there the writer's receiving thread starts the next server as its
    // process exits, the exit ends that thread inside CreateProcess, and the new server's process
    // can stay stuck before its main for good, holding the test's output open (2 of 3 loaded
    // rounds).
#if !defined(_WIN32)
        {"server killed as the writer's last write is taken", Kill::at_last_write, "0x472F", 200},
#endif
    };
    constexpr int rounds = 5;
    ASSERT_EQ(join(), status_ok);
    char report[256];
    std::snprintf(report, sizeof report, "%s.accepted", bus);
    testing::internal::CaptureStderr();
    uint32_t base = 0x10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t frames = c.frames;
        const std::string count = std::to_string(frames);
        for (int round = 0; round < rounds; ++round, base += 0x1000) {
            SCOPED_TRACE(round);
            uint32_t pid = 0;
            RunSeen run{};
            for (uint32_t waited = 0; waited < wait_bound_ms && !server_info(&pid, nullptr); waited += 10) {
                read_run(base, frames, &run, 10, 10);
            }
            if (pid == 0) {
                FAIL() << "no server for the round; this process said: "
                       << testing::internal::GetCapturedStderr();
            }
            const int64_t lost_before = counters().bus_lost;
            std::remove(report);
            char base_text[16];
            std::snprintf(base_text, sizeof base_text, "0x%X", base);
            const char* const args[] = {
                "--bus",  bus,       "--rate",   c.rate, "--paced",         "--write",      count.c_str(),
                "--base", base_text, "--report", report, "--retry-refused", "--timeout-ms", "20000"};
            PeerProcess writer{};
            ASSERT_TRUE(peer_start(args, 14, &writer));
            int writer_exit = -1;
            if (c.kill == Kill::at_last_write) {
                for (uint32_t waited = 0;
                     waited < wait_bound_ms && std::atoll(file_text(report).c_str()) < frames; waited += 2) {
                    read_run(base, frames, &run, 2, 2);
                }
                ASSERT_TRUE(signal_process(pid, Signal::kill));
                writer_exit = peer_wait(&writer, wait_bound_ms);
            } else {
                writer_exit = peer_wait(&writer, wait_bound_ms);
                if (c.kill == Kill::after_exit) {
                    ASSERT_TRUE(signal_process(pid, Signal::kill));
                }
            }
            EXPECT_EQ(writer_exit, 0);
            const int64_t accepted = std::atoll(file_text(report).c_str());
            std::remove(report);
            read_run(base, frames, &run, 3000);
            const int64_t lost = counters().bus_lost - lost_before;
            EXPECT_EQ(run.repeated + run.reordered, 0);
            EXPECT_GE(run.received + lost, accepted)
                << run.received << " received and " << lost << " counted lost of " << accepted << " accepted";
            if (c.kill == Kill::none) {
                EXPECT_EQ(run.received, accepted) << "nothing lost without a kill";
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

// A stopped server: writes fail with a status after the bound instead of hanging, and go on
// once it continues.
TEST_F(SimBusHostileTest, AStoppedServerFailsWritesWithinTheBoundAndGoesOnAfter) {
    if (!signal_process(this_process_id(), Signal::go_on))
        GTEST_SKIP() << "processes are not stopped from outside here";
    ASSERT_EQ(join(), status_ok);
    sim_set_paced(0);
    uint32_t pid = 0;
    ASSERT_TRUE(server_info(&pid, nullptr));
    if (!signal_process(pid, Signal::stop)) GTEST_SKIP() << "processes are not stopped from outside here";
    AdapterStatus status = status_ok;
    int writes = 0;
    for (; writes < 1000000 && status == status_ok; ++writes) {
        const AdapterMessage message = sim_message(static_cast<uint32_t>(writes));
        status = adapter_write(&message);
    }
    EXPECT_EQ(status, sim_status_bus_busy) << "after " << writes << " writes";
    plat_sleep_ms(3000);
    signal_process(pid, Signal::go_on);
    const AdapterMessage message = sim_message(1);
    AdapterStatus after = sim_status_bus_busy;
    for (int tries = 0; tries < 100 && after != status_ok; ++tries) after = adapter_write(&message);
    EXPECT_EQ(after, status_ok);
    ASSERT_EQ(sim_bus_send(&message), 0);
    uint32_t still = 0;
    EXPECT_TRUE(server_info(&still, nullptr));
    EXPECT_EQ(still, pid);
}

// 130 processes that each send one frame and exit: every frame arrives once, in their order.
TEST_F(SimBusHostileTest, ManyOneFrameSendersArriveOnceEachInOrder) {
    ASSERT_EQ(join(), status_ok);
    constexpr int senders = 130;
    for (int i = 0; i < senders; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "0x%X", 0x400 + i);
        const char* const args[] = {"--bus", bus, "--write", "1", "--base", base};
        PeerProcess sender{};
        ASSERT_TRUE(peer_start(args, 6, &sender));
        ASSERT_EQ(peer_wait(&sender, wait_bound_ms), 0) << "sender " << i;
    }
    RunSeen run{};
    read_run(0x400, senders, &run, 2000);
    EXPECT_EQ(run.received, senders);
    EXPECT_EQ(run.repeated, 0);
    EXPECT_EQ(run.reordered, 0);
    EXPECT_EQ(counters().bus_lost, 0);
}

// Writers killed in the middle of their writes, again and again: nothing is repeated or
// reordered, and the bus goes on.
TEST_F(SimBusHostileTest, WritersKilledMidWriteNeverRepeatOrReorder) {
    ASSERT_EQ(join(), status_ok);
    for (int round = 0; round < 40; ++round) {
        char base[16];
        std::snprintf(base, sizeof base, "0x%X", (round + 1) << 16);
        const char* const args[] = {"--bus", bus, "--unpaced", "--write", "1000000", "--base", base};
        PeerProcess writer{};
        ASSERT_TRUE(peer_start(args, 7, &writer));
        RunSeen run{};
        read_run(static_cast<uint32_t>((round + 1) << 16), 1000000, &run, 20, 20 + round % 7);
        peer_kill(&writer);
        peer_wait(&writer, wait_bound_ms);
        read_run(static_cast<uint32_t>((round + 1) << 16), 1000000, &run, 200, 3000);
        ASSERT_EQ(run.repeated, 0) << "round " << round;
        ASSERT_EQ(run.reordered, 0) << "round " << round;
    }
    const AdapterMessage message = sim_message(0x55);
    ASSERT_EQ(sim_bus_send(&message), 0);
    RunSeen run{};
    read_run(0x55, 1, &run, 2000);
    EXPECT_EQ(run.received, 1) << "the bus goes on";
}

// A fault that keeps a reader from reading, with its queue full behind it: the clear reaches it
// at once all the same, and nothing the writer sent is lost without a word.
TEST_F(SimBusHostileTest, AClearReachesAReaderWhoseQueueIsFull) {
    ASSERT_EQ(join(), status_ok);
    const SimFault heavy{sim_fault_heavy, 0, 0, 3600000, 0, 0};
    ASSERT_EQ(sim_fault_post(bus, &heavy), 0);
    const char* const args[] = {"--bus", bus, "--unpaced", "--write", "8000", "--base", "0x10000"};
    PeerProcess writer{};
    ASSERT_TRUE(peer_start(args, 7, &writer));
    ASSERT_EQ(peer_wait(&writer, wait_bound_ms), 0);
    AdapterMessage got{};
    EXPECT_EQ(adapter_read(&got), status_heavy_errors);
    ASSERT_EQ(sim_fault_clear(bus), 0);
    EXPECT_EQ(adapter_read(&got), status_ok) << "the clear did not reach this reader";
    SimFaultInForce rows[4];
    EXPECT_EQ(sim_fault_list(bus, rows, 4), 0);
    RunSeen run{};
    run.received = 1;
    run.next = got.id - 0x10000 + 1;
    read_run(0x10000, 8000, &run, 2000);
    const SimCounters now = counters();
    EXPECT_EQ(run.repeated + run.reordered, 0);
    EXPECT_EQ(run.received + now.bus_lost, 8000);
    EXPECT_EQ(now.bus_lost_server, 0) << "every loss is the reader's, behind";
    EXPECT_EQ(now.bus_dropped_by_fault, 0);
}

// `fault list` names every process that applied a fault, those already gone included, with its
// uses; a process that only looked is not among them.
TEST_F(SimBusHostileTest, AFaultListNamesEveryProcessThatAppliedIt) {
    ASSERT_EQ(join(), status_ok);
    const SimFault write_fail{sim_fault_write_fail, 0x0040, 0, 0, 3, 0};
    ASSERT_EQ(sim_fault_post(bus, &write_fail), 0);
    const char* const args[] = {"--bus", bus, "--write", "1", "--retry-refused"};
    PeerProcess sender{};
    ASSERT_TRUE(peer_start(args, 5, &sender));
    ASSERT_EQ(peer_wait(&sender, wait_bound_ms), 0);
    SimFaultInForce rows[4];
    const int32_t count = sim_fault_list(bus, rows, 4);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(rows[0].users, 1) << "the sender alone applied it";
    EXPECT_EQ(rows[0].user_uses[0], 3u);
    EXPECT_NE(rows[0].user_pid[0], this_process_id());
}

TEST_F(SimBusHostileTest, ACountedFaultCountsPerProcessAcrossAReopen) {
    ASSERT_EQ(join(), status_ok);
    // A second process keeps the bus, and so the fault, while this one is off it.
    PeerProcess bystander{};
    const char* const args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "3000"};
    ASSERT_TRUE(peer_start(args, 7, &bystander));
    RunSeen hello{};
    read_run(0x7F0, 1, &hello, wait_bound_ms);
    ASSERT_EQ(hello.received, 1);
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
TEST_F(SimBusHostileTest, AFaultForAnotherBusLeavesAHostsBusAlone) {
    const SimFault bus_off{sim_fault_bus_off, 0, 0, 100, 0, 0};
    char name[64];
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

// A bad bus name from the environment is refused, as a refused bus is: no silent private bus.
TEST_F(SimBusHostileTest, ABadBusNameInTheEnvironmentIsRefused) {
    set_environment("CANHUB_VIRTUAL_BUS", "a.b");
    sim_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(adapter_init(rate_1m, 0), sim_status_bus_refused);
    const AdapterMessage message = sim_message(1);
    EXPECT_EQ(adapter_write(&message), sim_status_bus_refused);
    AdapterMessage got{};
    EXPECT_EQ(adapter_read(&got), sim_status_bus_refused);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("\"a.b\" is not a bus name"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    set_environment("CANHUB_VIRTUAL_BUS", "private");
    sim_reset();
}

#if !defined(_WIN32)
// With XDG_RUNTIME_DIR set the server listens there; a runtime directory open to others, or
// another user's, is refused with a line naming the fix rather than used; and another user
// cannot connect to ours.
TEST_F(SimBusHostileTest, TheEndpointIsInTheUsersOwnDirectoryAndNoOtherUserReachesIt) {
    char dir[] = "/tmp/canhub-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0700), 0);
    set_environment("XDG_RUNTIME_DIR", dir);
    sim_reset();
    EXPECT_EQ(join(), status_ok);
    const std::string socket = std::string(dir) + "/canhub-bus-" + bus + ".sock";
    struct stat info {};
    EXPECT_EQ(stat(socket.c_str(), &info), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    PeerProcess intruder{};
    const char* const args[] = {"--bus", bus, "--connect-only"};
    if (peer_start_as_other_user(args, 3, &intruder)) {
        EXPECT_EQ(peer_wait(&intruder, wait_bound_ms), 0) << "uid 65534 reached the bus's server";
    }
    sim_reset();

    // Open to others: refused, said once, naming the fix.
    ASSERT_EQ(chmod(dir, 0755), 0);
    sim_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(join(), sim_status_bus_refused);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("XDG_RUNTIME_DIR"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    set_environment("XDG_RUNTIME_DIR", nullptr);
    sim_reset();
    const std::string path(dir);
    for (const char* suffix : {".sock", ".lock", ".log"})
        std::remove((path + "/canhub-bus-" + bus + suffix).c_str());
    rmdir(dir);
}
#endif

#if !defined(_WIN32)
// What lies at the path of a spawned server's log is not trusted: a link is not followed and
// only a regular file of the user's own with one name is written to, so neither a file the link
// names nor a FIFO there takes the server's appends (or holds the server at its open); the bus is
// served all the same. A hostile client gives the server a line to write in each row.
TEST_F(SimBusHostileTest, TheServersLogFollowsNoLinkAndWritesOnlyIntoItsOwnFile) {
    enum class Planted { nothing, link_to_none, link_to_file, hard_link, fifo };
    struct Case {
        const char* what;
        Planted planted;
    };
    const Case cases[] = {
        {"nothing planted: the log is written", Planted::nothing},
        {"a symbolic link to no file", Planted::link_to_none},
        {"a symbolic link to a file", Planted::link_to_file},
        {"a second name of a file", Planted::hard_link},
        {"a FIFO", Planted::fifo},
    };
    const std::string kept = "the target's own text\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char dir[] = "/tmp/canhub-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chmod(dir, 0700), 0);
        const std::string log = std::string(dir) + "/canhub-bus-" + bus + ".log";
        const std::string target = std::string(dir) + "/target";
        if (c.planted == Planted::link_to_file || c.planted == Planted::hard_link) {
            std::FILE* file = std::fopen(target.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs(kept.c_str(), file);
            std::fclose(file);
        }
        if (c.planted == Planted::link_to_none || c.planted == Planted::link_to_file) {
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        } else if (c.planted == Planted::hard_link) {
            ASSERT_EQ(link(target.c_str(), log.c_str()), 0);
        } else if (c.planted == Planted::fifo) {
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        }
        set_environment("XDG_RUNTIME_DIR", dir);
        sim_reset();
        EXPECT_EQ(join(), status_ok) << "the bus is served whatever lies at its log's path";
        PeerProcess hostile{};
        const char* const hostile_args[] = {"--bus", bus, "--hostile", "random", "--timeout-ms", "10000"};
        ASSERT_TRUE(peer_start(hostile_args, 6, &hostile));
        EXPECT_EQ(peer_wait(&hostile, wait_bound_ms), 0) << "the hostile client was not cut off";
        if (c.planted == Planted::nothing) {
            EXPECT_NE(file_text(log.c_str()).find("cut off"), std::string::npos) << file_text(log.c_str());
            struct stat info {};
            ASSERT_EQ(lstat(log.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u) << "for the user alone";
        } else if (c.planted == Planted::link_to_none) {
            struct stat info {};
            EXPECT_NE(lstat(target.c_str(), &info), 0)
                << "the link was followed: " << file_text(target.c_str());
        } else if (c.planted != Planted::fifo) {
            EXPECT_EQ(file_text(target.c_str()), kept) << "the server wrote through the planted name";
        }
        sim_reset();
        EXPECT_EQ(sim_bus_stop(bus), 0);
        set_environment("XDG_RUNTIME_DIR", nullptr);
        for (const char* name : {".sock", ".lock", ".log"}) {
            const std::string path = std::string(dir) + "/canhub-bus-" + bus + name;
            struct stat info {};
            for (uint32_t waited = 0; waited < wait_bound_ms && lstat(path.c_str(), &info) == 0; waited += 10)
                plat_sleep_ms(10);
            std::remove(path.c_str());
        }
        std::remove(target.c_str());
        EXPECT_EQ(rmdir(dir), 0) << dir << " is not empty";
    }
}
#endif

// A server leaves nothing in the user's directory (on Windows the temporary folder) when it
// ends, and the first server to start removes what killed ones left (their files piled up, one
// set per bus name, for good: natively the socket, log and lock file; on Windows the marker that
// names a listening server and the log).
TEST_F(SimBusHostileTest, AServerLeavesNoFilesAndRemovesThoseOfKilledOnes) {
    char dir[300];
#if defined(_WIN32)
    const char* temp = std::getenv("TEMP");
    ASSERT_NE(temp, nullptr);
    std::snprintf(dir, sizeof dir, "%s", temp);
    constexpr char separator = '\\';
    const char* const suffixes[] = {".server", ".log"};
    const char* const live = ".server";
#else
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        std::snprintf(dir, sizeof dir, "%s", runtime);
    } else {
        std::snprintf(dir, sizeof dir, "/tmp/canhub-%u", static_cast<unsigned>(getuid()));
    }
    mkdir(dir, 0700);
    constexpr char separator = '/';
    const char* const suffixes[] = {".sock", ".log", ".lock"};
    const char* const live = ".sock";
#endif
    const auto file_of = [&dir](const std::string& name, const char* suffix) {
        std::string path(dir);
        if (!path.empty() && path.back() != separator) path += separator;
        return path + "canhub-bus-" + name + suffix;
    };
    const auto exists = [](const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0;
    };
    const std::string stale = std::string(bus) + "-killed";
    for (const char* suffix : suffixes) {
        std::FILE* file = std::fopen(file_of(stale, suffix).c_str(), "w");
        ASSERT_NE(file, nullptr) << file_of(stale, suffix);
        std::fclose(file);
    }
    ASSERT_EQ(join(), status_ok);
    for (const char* suffix : suffixes) {
        EXPECT_FALSE(exists(file_of(stale, suffix))) << file_of(stale, suffix) << " is left";
    }
    EXPECT_TRUE(exists(file_of(bus, live))) << "the live server's own stay";
    sim_reset();
    ASSERT_EQ(sim_bus_stop(bus), 0);
    for (const char* suffix : suffixes) {
        bool gone = false;
        for (uint32_t waited = 0; waited < wait_bound_ms && !gone; waited += 10) {
            gone = !exists(file_of(bus, suffix));
            if (!gone) plat_sleep_ms(10);
        }
        EXPECT_TRUE(gone) << file_of(bus, suffix) << " is left after the server ended";
    }
}

#if !defined(_WIN32)
// A fake server's half of the protocol, for a server that breaks it: one message sent, and the
// next message of a type awaited (1), the connection's end (0), or nothing in time (-2).
bool fake_send(sim::BusConn* conn, const sim::BusMessage& message) {
    uint8_t bytes[sim::bus_message_max];
    const size_t size = sim::bus_encode(message, bytes, sizeof bytes);
    return size != 0 && sim::link_send(conn, bytes, size, 1000) == 0;
}

int fake_await(sim::BusConn* conn, uint16_t type, sim::BusMessage* out) {
    uint8_t packet[sim::bus_packet_max];
    for (;;) {
        const int got = sim::link_receive(conn, packet, sizeof packet, wait_bound_ms);
        if (got == -2) return -2;
        if (got <= 0) return 0;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            size_t used = 0;
            const char* why = "";
            if (sim::bus_parse(packet + at, static_cast<size_t>(got) - at, out, &used, &why) !=
                sim::BusParse::complete)
                return 0;
            at += used;
            if (out->type == type) return 1;
        }
    }
}

bool fake_welcome(sim::BusConn* conn, uint32_t clients = 1) {
    sim::BusMessage welcome{};
    welcome.type = sim::bus_welcome;
    welcome.version = sim::bus_protocol_version;
    welcome.pid = this_process_id();
    welcome.clients = clients;
    return fake_send(conn, welcome);
}

// A writer this process never heard of, told of by the next server after one ended under it:
// when this process was alone as it joined the server that ended, the writer came to that server
// later and each frame it numbered there was this process's, lost with the server together with
// the notice of the writer's coming, so counted lost. When others were there before it, the
// frames may have been sent before this process came, and are not counted. (A writer whose
// first frames went with the first server was once taken up at its new number with no word of
// them: 1 to 19 frames untold in about one run in eight of the killed-server test under Wine.)
TEST_F(SimBusHostileTest, AWriterFirstToldOfByTheNextServerHasWhatItNumberedCounted) {
    struct Case {
        const char* what;
        uint32_t clients_at_join;  // the first server's welcome
        int64_t counted;
    };
    const Case cases[] = {
        {"this process alone on the first server", 1, 19},
        {"others on the first server before it", 2, 0},
    };
    constexpr uint64_t writer = 0x5EED;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::BusListener listener{};
        char why[300] = "";
        ASSERT_EQ(sim::link_listen(bus, &listener, why, sizeof why), sim::LinkResult::ok) << why;
        std::atomic<bool> done{false};
        std::thread fake([&] {
            sim::BusConn conn{};
            sim::BusMessage message{};
            // The first server welcomes this process and ends, having said nothing more.
            if (sim::link_accept(&listener, &conn, wait_bound_ms) != sim::LinkResult::ok) return;
            const bool welcomed =
                fake_await(&conn, sim::bus_hello, &message) == 1 && fake_welcome(&conn, c.clients_at_join);
            sim::link_close(&conn);
            if (!welcomed || sim::link_accept(&listener, &conn, wait_bound_ms) != sim::LinkResult::ok) return;
            // The next one: the writer is back at 19 after the server that ended, then writes 20.
            if (fake_await(&conn, sim::bus_hello, &message) == 1 && fake_welcome(&conn, 2)) {
                sim::BusMessage notice{};
                notice.type = sim::bus_writer_at;
                notice.cause = sim::bus_cause_server;
                notice.writer = writer;
                notice.seq = 19;
                sim::BusMessage frame{};
                frame.type = sim::bus_frame;
                frame.writer = writer;
                frame.seq = 20;
                frame.frame = sim_message(20);
                if (fake_send(&conn, notice) && fake_send(&conn, frame)) {
                    while (!done.load()) plat_sleep_ms(5);
                }
            }
            sim::link_close(&conn);
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(join(), status_ok);
        AdapterMessage got{};
        AdapterStatus status = status_rx_empty;
        // The event may have been signalled before (a row before, the server's end): waited on
        // until the frame came, within the bound.
        const int64_t until = steady_ms() + wait_bound_ms;
        while ((status = adapter_read(&got)) != status_ok && steady_ms() < until) {
            plat_event_wait(readable, 100);
        }
        const SimCounters now = counters();
        done.store(true);
        sim_reset();
        fake.join();
        sim::link_listener_close(&listener);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, status_ok) << "the writer's frame 20 never came: " << said;
        EXPECT_EQ(got.id, sim_message(20).id);
        EXPECT_EQ(now.bus_lost_server, c.counted) << said;
        EXPECT_EQ(now.bus_lost, c.counted);
    }
}

// A server that says frames left which this process never wrote breaks the protocol: it is cut
// off with one line, and joined again with the number truly written, and the transmit queue keeps
// its count (the mark was once taken as truth: the queue then counted 999 frames more gone than
// were ever written, and refused every write as full for good).
TEST_F(SimBusHostileTest, AServerThatMarksFramesNeverWrittenIsCutOffAndTheQueueKeepsItsCount) {
    sim::BusListener listener{};
    char why[300] = "";
    ASSERT_EQ(sim::link_listen(bus, &listener, why, sizeof why), sim::LinkResult::ok) << why;
    struct Seen {
        int cut = -1;  // what the first connection came to after the false mark
        uint32_t rejoin_flags = 0;
        uint64_t rejoin_seq = 0;
        int64_t writes_after = 0;
        uint64_t first_seq_after = 0;
    };
    Seen seen;
    std::atomic<bool> rejoined{false};
    std::thread fake([&] {
        sim::BusConn conn{};
        sim::BusMessage message{};
        if (sim::link_accept(&listener, &conn, wait_bound_ms) != sim::LinkResult::ok) return;
        if (fake_await(&conn, sim::bus_hello, &message) == 1 && fake_welcome(&conn) &&
            fake_await(&conn, sim::bus_write, &message) == 1) {
            sim::BusMessage sent{};
            sent.type = sim::bus_sent;
            sent.seq = message.seq + 999;
            fake_send(&conn, sent);
            seen.cut = fake_await(&conn, sim::bus_type_last + 1, &message);
        }
        sim::link_close(&conn);
        if (seen.cut != 0 || sim::link_accept(&listener, &conn, wait_bound_ms) != sim::LinkResult::ok) return;
        if (fake_await(&conn, sim::bus_hello, &message) == 1 && fake_welcome(&conn)) {
            seen.rejoin_flags = message.flags;
            seen.rejoin_seq = message.seq;
            rejoined.store(true);
            // Honest from here, and slow: none of the writes has left yet.
            while (fake_await(&conn, sim::bus_write, &message) == 1) {
                if (seen.writes_after++ == 0) seen.first_seq_after = message.seq;
            }
        }
        sim::link_close(&conn);
    });
    testing::internal::CaptureStderr();
    sim_set_paced(1);
    EXPECT_EQ(join(), status_ok);
    const AdapterMessage message = sim_message(1);
    EXPECT_EQ(adapter_write(&message), status_ok);
    for (uint32_t waited = 0; waited < wait_bound_ms && !rejoined.load(); waited += 5) plat_sleep_ms(5);
    int accepted = 0;
    AdapterStatus status = status_ok;
    // Busy until the client has taken the welcome of its rejoin, just after the fake's.
    for (uint32_t busy = 0; rejoined.load() && accepted <= 2 * sim_tx_queue_depth;) {
        status = adapter_write(&message);
        if (status == sim_status_bus_busy && accepted == 0 && ++busy < wait_bound_ms) {
            plat_sleep_ms(1);
            continue;
        }
        if (status != status_ok) break;
        ++accepted;
    }
    const SimCounters now = counters();
    sim_reset();
    fake.join();
    sim::link_listener_close(&listener);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.cut, 0) << "the connection of the server that lied was not cut";
    ASSERT_TRUE(rejoined.load()) << said;
    EXPECT_EQ(seen.rejoin_flags & sim::bus_hello_rejoin, sim::bus_hello_rejoin);
    EXPECT_EQ(seen.rejoin_seq, 1u) << "the rejoin carries the number truly written";
    EXPECT_EQ(status, sim_status_tx_full);
    EXPECT_EQ(accepted, sim_tx_queue_depth) << "the queue counts what was written and not marked gone";
    EXPECT_EQ(now.bus_tx_full, 1);
    EXPECT_EQ(seen.writes_after, accepted);
    EXPECT_EQ(seen.first_seq_after, 2u);
    EXPECT_NE(said.find("broke the protocol"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
}

// Unpaced frames go out from their writer's reading thread in the server when the reader's
// connection takes them at once, and to the reader's own writing thread when it does not: a
// reader that reads nothing for a while and then everything gets each frame of the run once, in
// order, and a notice for each it lost, whichever thread sent what.
TEST_F(SimBusHostileTest, AReaderWhoseConnectionFillsGetsTheRunInOrderWithItsLossTold) {
    ASSERT_EQ(join(), status_ok);  // the server, started
    sim::BusConn conn{};
    char why[300] = "";
    ASSERT_EQ(sim::link_connect(bus, &conn, why, sizeof why), sim::LinkResult::ok) << why;
    sim::BusMessage hello{};
    hello.type = sim::bus_hello;
    hello.version = sim::bus_protocol_version;
    hello.pid = this_process_id();
    hello.writer = sim::link_fresh_writer_id();
    std::snprintf(hello.name, sizeof hello.name, "%.*s", sim::bus_name_max, bus);
    ASSERT_TRUE(fake_send(&conn, hello));
    sim::BusMessage message{};
    ASSERT_EQ(fake_await(&conn, sim::bus_welcome, &message), 1);
    constexpr uint64_t total = 6000;
    PeerProcess writer{};
    const char* const args[] = {"--bus", bus, "--unpaced", "--write", "6000", "--base", "0"};
    ASSERT_TRUE(peer_start(args, 7, &writer));
    ASSERT_EQ(peer_wait(&writer, wait_bound_ms), 0);
    // Now everything, until the server has nothing more for a while.
    uint64_t run_writer = 0;
    uint64_t at = 0;  // the run's latest number had, as a frame or told lost
    int64_t frames = 0;
    int64_t told_lost = 0;
    int64_t repeated_or_reordered = 0;
    uint8_t packet[sim::bus_packet_max];
    for (int got; (got = sim::link_receive(&conn, packet, sizeof packet, 2000)) > 0;) {
        for (size_t used = 0, offset = 0; offset < static_cast<size_t>(got); offset += used) {
            const char* reason = "";
            ASSERT_EQ(
                sim::bus_parse(packet + offset, static_cast<size_t>(got) - offset, &message, &used, &reason),
                sim::BusParse::complete)
                << reason;
            const bool of_run =
                message.writer != sim::bus_node_writer && (run_writer == 0 || message.writer == run_writer);
            if (message.type == sim::bus_frame && of_run) {
                run_writer = message.writer;
                if (message.seq <= at) ++repeated_or_reordered;
                told_lost += static_cast<int64_t>(message.seq > at + 1 ? message.seq - at - 1 : 0);
                at = message.seq > at ? message.seq : at;
                ++frames;
                EXPECT_EQ(message.frame.id, message.seq - 1) << "the frame of its number";
            } else if (message.type == sim::bus_writer_at && message.cause == sim::bus_cause_behind &&
                       of_run) {
                run_writer = message.writer;
                if (message.seq > at) {
                    told_lost += static_cast<int64_t>(message.seq - at);
                    at = message.seq;
                }
            }
        }
    }
    sim::link_close(&conn);
    EXPECT_EQ(repeated_or_reordered, 0);
    EXPECT_EQ(at, total) << frames << " frames, " << told_lost << " told lost";
    EXPECT_EQ(frames + told_lost, static_cast<int64_t>(total));
    EXPECT_GT(told_lost, 0) << "the connection and the server's queue for it held the whole run";
}

// A writer that exits right after its last write, with packets of the server's still unread,
// makes the kernel report a reset to the server ahead of the writes it sent before it went: the
// server must still read them all, then the end (it once cut the connection at the reset and
// lost the last writes that their writer had been told were taken, without a word to anyone).
TEST(SimBusLinkTest, WritesSentBeforeAResetAreStillReadThenTheEnd) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    sim::BusConn server{};
    server.handle = pair[0];
    server.open = true;
    const uint8_t unread[4] = {9, 9, 9, 9};
    ASSERT_EQ(sim::link_send(&server, unread, sizeof unread, 1000), 0);  // the writer never reads it
    for (uint8_t i = 1; i <= 3; ++i) {
        const uint8_t write[2] = {i, i};
        ASSERT_EQ(send(pair[1], write, sizeof write, 0), 2);
    }
    close(pair[1]);
    uint8_t packet[16];
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(sim::link_receive(&server, packet, sizeof packet, 1000), 2) << "write " << int{i};
        EXPECT_EQ(packet[0], i);
    }
    EXPECT_EQ(sim::link_receive(&server, packet, sizeof packet, 1000), 0) << "the end, after the writes";
    sim::link_close(&server);
}
#endif

// A server that starts while the bus's lock is held for a moment, as a server sweeping what
// killed ones left holds each of their locks, is no second server: it takes the bus once the
// lock is free. Only a lock held past the wait is another server's. (A starting server once
// gave up at once, so one of many started together was now and then refused the bus nobody
// served: "another server holds the bus".)
TEST(SimBusLinkTest, AServerStartingWhileTheBusIsHeldForAMomentTakesIt) {
    char bus[64];
    std::snprintf(bus, sizeof bus, "simlink-held-%u", this_process_id());
    // The holder is a thread of its own: on Windows the bus's mutex belongs to the thread that
    // took it. 1: it serves the bus; 2: it is to end 50 ms later; -1: it could not serve.
    std::atomic<int> state{0};
    std::thread holder([&bus, &state] {
        sim::BusListener held{};
        char why[300] = "";
        if (sim::link_listen(bus, &held, why, sizeof why) != sim::LinkResult::ok) {
            state.store(-1);
            return;
        }
        state.store(1);
        while (state.load() != 2) plat_sleep_ms(1);
        plat_sleep_ms(50);
        sim::link_listener_close(&held);
    });
    for (uint32_t waited = 0; waited < wait_bound_ms && state.load() == 0; waited += 1) plat_sleep_ms(1);
    const bool serving = state.load() == 1;
    EXPECT_TRUE(serving) << "the holder could not serve the bus";
    sim::BusListener second{};
    char why[300] = "";
    if (serving) {
        EXPECT_EQ(sim::link_listen(bus, &second, why, sizeof why), sim::LinkResult::taken)
            << "a bus held past the wait is another server's";
    }
    state.store(2);
    const sim::LinkResult taken =
        serving ? sim::link_listen(bus, &second, why, sizeof why) : sim::LinkResult::none;
    holder.join();
    EXPECT_EQ(taken, sim::LinkResult::ok) << "a bus held for a moment was refused: " << why;
    if (taken == sim::LinkResult::ok) sim::link_listener_close(&second);
}

// The transport's own bounds, on a real connection of this process: a receive that runs out of
// its time, again and again while packets come, loses none and cuts none (on Windows every
// timed-out read is cancelled and its record used again); a cancel ends a pending receive (as
// the end, or broken); a
// packet too long for the room, or for the protocol, is refused, not cut or sent.
TEST(SimBusLinkTest, TimedOutAndCancelledReceivesLoseNothingAndEndInTime) {
    char bus[64];
    std::snprintf(bus, sizeof bus, "simlink-%u", this_process_id());
    sim::BusListener listener{};
    char why[300] = "";
    ASSERT_EQ(sim::link_listen(bus, &listener, why, sizeof why), sim::LinkResult::ok) << why;
    sim::BusConn client{};
    ASSERT_EQ(sim::link_connect(bus, &client, why, sizeof why), sim::LinkResult::ok) << why;
    sim::BusConn server{};
    for (int tries = 0; tries < 100 && sim::link_accept(&listener, &server, 100) != sim::LinkResult::ok;
         ++tries) {
    }
    ASSERT_TRUE(server.open);

    constexpr int packets = 2000;
    std::thread sender([&client] {
        for (int i = 0; i < packets; ++i) {
            uint8_t packet[64];
            std::memset(packet, i & 0xFF, sizeof packet);
            const size_t size = 1 + static_cast<size_t>(i) % sizeof packet;
            if (sim::link_send(&client, packet, size, 5000) != 0) return;
            if (i % 7 == 0) plat_sleep_ms(1);
        }
    });
    int next = 0;
    int timeouts = 0;
    for (int reads = 0; next < packets && reads < 1000000; ++reads) {
        uint8_t packet[64];
        const int got = sim::link_receive(&server, packet, sizeof packet, reads % 3 == 0 ? 0 : 1);
        if (got == -2) {
            ++timeouts;
            continue;
        }
        ASSERT_EQ(got, 1 + next % 64) << "packet " << next;
        for (int b = 0; b < got; ++b) ASSERT_EQ(packet[b], next & 0xFF) << "packet " << next;
        ++next;
    }
    sender.join();
    EXPECT_EQ(next, packets) << timeouts << " receives ran out of time";

    // Too long for the room: refused. Longer than any packet of the protocol: not sent.
    const uint8_t big[sim::bus_packet_max + 1] = {};
    EXPECT_EQ(sim::link_send(&client, big, sizeof big, 1000), -1);
    ASSERT_EQ(sim::link_send(&client, big, 32, 1000), 0);
    uint8_t small[16];
    EXPECT_EQ(sim::link_receive(&server, small, sizeof small, 1000), -1);

    // A cancel from another thread ends a receive that waits for nothing.
    std::thread canceller([&client] {
        plat_sleep_ms(50);
        sim::link_cancel(&client);
    });
    uint8_t packet[64];
    const int ended = sim::link_receive(&client, packet, sizeof packet, 30000);
    EXPECT_TRUE(ended == 0 || ended == -1) << ended;
    canceller.join();
    sim::link_close(&server);
    sim::link_close(&client);
    sim::link_listener_close(&listener);
}

}  // namespace
