// The control API of the bus's servers: serving a bus in this process (the program
// canhub-bus-server, `canhub bus serve`), listing the servers of this user and stopping one.
// Listing and stopping speak to a server as an observer: a client that is no node of the bus.
#include <cstdio>
#include <cstring>

#include "sim/bus_link.h"
#include "sim/bus_protocol.h"
#include "sim/bus_server.h"
#include "sim/sim_state.h"

namespace {

constexpr uint32_t observer_bound_ms = 2000;
constexpr int64_t stop_bound_ns = 5000000000;

// Connects to the bus's server as an observer and takes its welcome: true with *conn open.
bool observe(const char* bus, sim::BusConn* conn, sim::BusMessage* welcome) {
    char why[300];
    if (sim::link_connect(bus, conn, why, sizeof why) != sim::LinkResult::ok) return false;
    sim::BusMessage hello{};
    hello.type = sim::bus_hello;
    hello.version = sim::bus_protocol_version;
    hello.pid = sim::link_pid();
    hello.flags = sim::bus_hello_observer;
    std::snprintf(hello.name, sizeof hello.name, "%s", bus);
    uint8_t packet[sim::bus_packet_max];
    const size_t size = sim::bus_encode(hello, packet, sizeof packet);
    if (size == 0 || sim::link_send(conn, packet, size, observer_bound_ms) != 0) {
        sim::link_close(conn);
        return false;
    }
    const int got = sim::link_receive(conn, packet, sizeof packet, observer_bound_ms);
    size_t used = 0;
    const char* reason = "";
    if (got <= 0 ||
        sim::bus_parse(packet, static_cast<size_t>(got), welcome, &used, &reason) !=
            sim::BusParse::complete ||
        welcome->type != sim::bus_welcome) {
        sim::link_close(conn);
        return false;
    }
    return true;
}

void send_only(sim::BusConn* conn, uint16_t type) {
    sim::BusMessage message{};
    message.type = type;
    uint8_t packet[64];
    const size_t size = sim::bus_encode(message, packet, sizeof packet);
    if (size != 0) sim::link_send(conn, packet, size, observer_bound_ms);
}

// What the bus's server says of itself, asked as an observer: false when none answers.
bool ask(const char* bus, SimBusInfo* out) {
    sim::BusConn conn{};
    sim::BusMessage welcome{};
    if (!observe(bus, &conn, &welcome)) return false;
    send_only(&conn, sim::bus_bye);
    sim::link_close(&conn);
    SimBusInfo info{};
    std::snprintf(info.name, sizeof info.name, "%s", bus);
    info.pid = welcome.pid;
    info.clients = welcome.clients;
    *out = info;
    return true;
}

}  // namespace

extern "C" {

int32_t sim_bus_serve(const char* bus, int32_t spawned, int32_t (*keep_running)(void)) {
    if (bus == nullptr || !sim::bus_name_valid(bus)) return 1;
    if (spawned == 0) return sim::bus_serve(bus, true, stderr, keep_running);
    if (!sim::link_detach_spawned()) return 3;
    char why[400] = "";
    std::FILE* log = sim::link_open_log(bus, why, sizeof why);
    // The bus is served all the same; only the reasons for cutting clients off go unwritten.
    if (log == nullptr) std::fprintf(stderr, "canhub-bus-server %s: no log: %s\n", bus, why);
    const int32_t result = sim::bus_serve(bus, false, log, keep_running);
    if (log != nullptr) std::fclose(log);
    if (result == 0) sim::link_log_closed(bus);
    return result;
}

int32_t sim_bus_list(SimBusInfo* out, int32_t capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    // Endpoints of servers that were killed stay until a server of their name starts again, so
    // far more names than servers may be found. Under no lock: one thread lists at a time.
    static char names[sim_bus_list_max][sim::bus_name_max + 1];
    const int found = sim::link_list(names, sim_bus_list_max);
    int32_t count = 0;
    for (int i = 0; i < found && count < capacity; ++i) {
        // An endpoint nobody answers on is a server that ended; it is not listed.
        if (ask(names[i], &out[count])) ++count;
    }
    return count;
}

int32_t sim_bus_info(const char* bus, SimBusInfo* out) {
    if (bus == nullptr || out == nullptr || !sim::bus_name_valid(bus)) return 1;
    return ask(bus, out) ? 0 : 2;
}

int32_t sim_bus_stop(const char* bus) {
    if (bus == nullptr || !sim::bus_name_valid(bus)) return 1;
    sim::BusConn conn{};
    sim::BusMessage welcome{};
    if (!observe(bus, &conn, &welcome)) return 2;
    send_only(&conn, sim::bus_stop);
    // The server closes every connection as it ends.
    const int64_t end = sim::link_now_ns() + stop_bound_ns;
    int32_t result = 3;
    uint8_t packet[sim::bus_packet_max];
    while (sim::link_now_ns() < end) {
        const int got = sim::link_receive(&conn, packet, sizeof packet, 200);
        if (got == 0 || got == -1) {
            result = 0;
            break;
        }
    }
    sim::link_close(&conn);
    return result;
}

}  // extern "C"
