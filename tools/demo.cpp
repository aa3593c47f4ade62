// canhub-demo: a short demonstration host. It loads the driver by name, opens ports 0 and 1 on
// the virtual adapter, and shows a frame sent on one port reaching the other, a frame from the
// bus reaching both, and a bus-off with its recovery; then it closes the ports and exits.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/dynlib.h"
#include "host/host_api.h"
#include "sim/sim_control.h"

namespace {

using sim_inject_fn = int32_t (*)(const AdapterMessage*);
using sim_get_counters_fn = void (*)(SimCounters*);

// One write per line, so the lines of the receive threads never interleave.
void print_frame(const char* where, int port, const CanFrame& f) {
    char line[96];
    int n =
        std::snprintf(line, sizeof line, "  %-6s port%d  %03X  [%u] ", where, port, f.identifier, f.length);
    if (f.remote) {
        n += std::snprintf(line + n, sizeof line - n, " remote request");
    } else {
        for (int i = 0; i < f.length && i < 8; ++i)
            n += std::snprintf(line + n, sizeof line - n, " %02X", f.data[i]);
    }
    std::snprintf(line + n, sizeof line - n, "\n");
    std::fputs(line, stdout);
}

void print_usage() {
    std::printf(
        "Usage: canhub-demo [--help]\n"
        "Runs a short demonstration of canhub on the virtual adapter: ports 0 and 1 are opened,\n"
        "frames cross between them and arrive from the bus, a bus-off is injected and recovered,\n"
        "and the ports are closed again. It needs the virtual PCAN_USB library on the library\n"
        "path, and ends by itself.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            print_usage();
            return 0;
        }
        std::fprintf(stderr, "canhub-demo: unknown argument '%s' (try --help)\n", argv[1]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    HostApi api{};
    if (!host_api_load(api)) return 1;
    void* adapter = dynlib_open(dynlib_virtual_adapter_name);
    auto inject = adapter ? reinterpret_cast<sim_inject_fn>(dynlib_symbol(adapter, "sim_inject")) : nullptr;
    auto get_counters =
        adapter ? reinterpret_cast<sim_get_counters_fn>(dynlib_symbol(adapter, "sim_get_counters")) : nullptr;
    if (inject == nullptr || get_counters == nullptr) {
        std::fprintf(stderr, "canhub-demo: this demonstration needs the virtual adapter (%s)\n",
                     dynlib_virtual_adapter_name);
        return 1;
    }

    BoardDescriptor port0{"0", "500K"};
    BoardDescriptor port1{"1", "500K"};
    if (api.open(&port0) != &port0 || api.open(&port1) != &port1) {
        std::fprintf(stderr, "canhub-demo: cannot open ports 0 and 1\n");
        return 1;
    }
    std::printf("opened port0 and port1 at 500K\n");

    std::atomic<int> received{0};
    std::atomic<int> bus_offs{0};
    auto receive_frames = [&](BoardDescriptor* handle, int port) {
        for (;;) {
            CanFrame frame{};
            const uint8_t result = api.receive(handle, &frame);
            if (result == 0) {
                print_frame("recv", port, frame);
                ++received;
            } else if (result == 1) {
                std::printf("  port%d closed\n", port);
                return;
            } else {
                std::printf("  port%d reports %u%s\n", port, result,
                            result == 16 ? " (bus off; the adapter was re-initialised)" : "");
                if (result == 16) ++bus_offs;
            }
        }
    };
    std::thread rx0(receive_frames, &port0, 0);
    std::thread rx1(receive_frames, &port1, 1);

    auto wait_for = [&](int count) {
        for (int i = 0; i < 2000 && received.load() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    std::printf("port0 sends two frames; port1 sees them:\n");
    CanFrame data{0x123, 0, 4, {0x11, 0x22, 0x33, 0x44}};
    CanFrame remote{0x7FF, 1, 0, {}};
    print_frame("send", 0, data);
    api.send(&port0, &data);
    print_frame("send", 0, remote);
    api.send(&port0, &remote);
    wait_for(2);

    std::printf("a frame arrives from the bus; both ports see it:\n");
    AdapterMessage bus{0x2A0, 0x00, 3, {0xCA, 0xFE, 0x01}, {}};
    inject(&bus);
    wait_for(4);

    std::printf("the adapter reports bus off:\n");
    AdapterMessage bus_off{0, 0x80, 0, {0, 0, 0, 0x10}, {}};
    inject(&bus_off);
    // The port that read the status settles for up to a second after re-initialising.
    for (int i = 0; i < 3000 && bus_offs.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("after recovery a frame crosses again:\n");
    CanFrame again{0x321, 0, 1, {0x99}};
    print_frame("send", 1, again);
    api.send(&port1, &again);
    wait_for(5);

    api.close(&port0);
    api.close(&port1);
    rx0.join();
    rx1.join();
    SimCounters c{};
    get_counters(&c);
    std::printf("closed; the virtual adapter saw %lld writes, %lld inits, adapter %s\n",
                static_cast<long long>(c.write_calls), static_cast<long long>(c.init_calls),
                c.initialised ? "still open" : "closed");
    host_api_unload(api);
    return received.load() >= 5 ? 0 : 1;
}
