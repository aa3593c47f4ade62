// Microbenchmarks of the port table's queue routines, the work behind every frame that crosses
// from one port to another: one push, one pop, and the fan-out of one frame to 1..15 ports.
// Ports are opened through canOpen_driver on the virtual adapter, on a private virtual bus.
// Besides, the virtual adapter's write onto a shared bus of this process's own (its lock and
// append), unpaced and with nobody else attached, so the figure is the wire's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "adapter/pcan_usb.h"
#include "bus/port_table.h"
#include "include/canhub.h"
#include "sim/sim_control.h"

namespace {

struct Port {
    BoardDescriptor descriptor;
    char text[12];  // room for any int, so the format can never be cut short
};

constinit Port g_ports[max_ports]{};

bool open_ports(int count) {
    for (int i = 0; i < count; ++i) {
        std::snprintf(g_ports[i].text, sizeof g_ports[i].text, "%d", i);
        g_ports[i].descriptor = BoardDescriptor{g_ports[i].text, "1M"};
        if (canOpen_driver(&g_ports[i].descriptor) != &g_ports[i].descriptor) {
            for (int k = 0; k < i; ++k) canClose_driver(&g_ports[k].descriptor);
            return false;
        }
    }
    return true;
}

void close_ports(int count) {
    for (int i = 0; i < count; ++i) canClose_driver(&g_ports[i].descriptor);
}

constexpr CanFrame sample_frame{0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
// A queue holds at most this many frames.
constexpr int queue_capacity = queue_entries - 1;

// After the first 99 pushes the queue is full and every push drops the oldest frame: the steady
// state of a port nobody reads, and the cost of the lock and one copy.
void BM_queue_push(benchmark::State& state) {
    if (!open_ports(2)) {
        state.SkipWithError("cannot open ports 0 and 1 on the virtual adapter");
        return;
    }
    PortSlot* slot = &port_table[1];
    for (auto _ : state) queue_push(slot, &sample_frame);
    state.SetItemsProcessed(state.iterations());
    close_ports(2);
}
BENCHMARK(BM_queue_push);

// Each iteration fills the queue (not timed) and times the 99 pops that empty it again.
void BM_queue_pop(benchmark::State& state) {
    if (!open_ports(2)) {
        state.SkipWithError("cannot open ports 0 and 1 on the virtual adapter");
        return;
    }
    PortSlot* slot = &port_table[1];
    CanFrame out{};
    for (auto _ : state) {
        for (int i = 0; i < queue_capacity; ++i) queue_push(slot, &sample_frame);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < queue_capacity; ++i) benchmark::DoNotOptimize(queue_pop(slot, &out));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
    }
    state.SetItemsProcessed(state.iterations() * queue_capacity);
    state.SetLabel("99 pops per iteration");
    close_ports(2);
}
BENCHMARK(BM_queue_pop)->UseManualTime();

// One frame from port 0 to the queues of ports 1..n; nobody reads them, so after the first 99
// frames each push drops the oldest frame of its queue.
void BM_fan_out(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    if (!open_ports(receivers + 1)) {
        state.SkipWithError("cannot open the ports on the virtual adapter");
        return;
    }
    for (auto _ : state) fan_out(&g_ports[0].descriptor, &sample_frame);
    state.SetItemsProcessed(state.iterations() * receivers);
    close_ports(receivers + 1);
}
BENCHMARK(BM_fan_out)->DenseRange(1, 15);

// One adapter write onto a shared virtual bus: the wire lock taken and released, the frame
// appended to the ring. The bus is this process's own and nobody else is on it.
void BM_wire_write(benchmark::State& state) {
    char name[40];
    std::snprintf(name, sizeof name, "microbench-%ld", static_cast<long>(getpid()));
    if (sim_bus_select(name) != 0 || adapter_init(0x0014, 0) != status_ok) {
        state.SkipWithError("cannot attach to a shared virtual bus");
        sim_bus_select("private");
        return;
    }
    sim_set_paced(0);
    const AdapterMessage message{0x123, msg_standard, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0}};
    for (auto _ : state) benchmark::DoNotOptimize(adapter_write(&message));
    state.SetItemsProcessed(state.iterations());
    adapter_close();
    sim_bus_select("private");
}
BENCHMARK(BM_wire_write);

}  // namespace

int main(int argc, char** argv) {
    // A private virtual bus, so that the run neither disturbs nor is disturbed by other processes.
    const char* bus = std::getenv("CANHUB_VIRTUAL_BUS");
    if (bus != nullptr && std::strcmp(bus, "private") != 0) {
        std::fprintf(
            stderr, "canhub_micro_bench: CANHUB_VIRTUAL_BUS is '%s'; unset it or set it to 'private'\n", bus);
        return 1;
    }
    setenv("CANHUB_VIRTUAL_BUS", "private", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
