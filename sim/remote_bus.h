// The virtual adapter on a remote bus: with CANHUB_VIRTUAL_BUS=socketcand://HOST:PORT/CHANNEL
// the adapter is a socketcand client, and the driver's ports in this process are on that
// channel of a socketcand server (`canhub serve`, or socketcand itself over SocketCAN). Writes
// go out as "< send ... >", and the server's frames and error frames come into the receive FIFO,
// where the driver reads them as the bus's frames and statuses.
//
// The bus code calls these few functions from its own (see the hooks marked "remote bus" in
// wire.cpp): the selection where the environment is read, and the operations' attach, write,
// read status, close, counters and exit. Everything else of the client is in remote_bus.cpp,
// and its sockets in remote_net_posix.cpp / remote_net_win32.cpp.
#pragma once

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

inline constexpr char remote_scheme[] = "socketcand://";
// How long one connection attempt may take, to the server's "< ok >" of raw mode.
inline constexpr uint32_t remote_connect_ms = 2000;
inline constexpr uint32_t remote_handshake_ms = 3000;
// The pause between attempts while the server is gone: no busy loop, and a server that comes
// back is joined within about this long.
inline constexpr uint32_t remote_retry_ms = 500;
// The longest a write waits for the server to take its bytes; longer, and the connection is
// taken for lost.
inline constexpr uint32_t remote_send_ms = 2000;
// A server quiet this long in raw mode is asked "< echo >"; one that then sends nothing for
// remote_answer_ms is taken for lost. A connection can stay open with nobody at its other end
// (a machine gone without a word, or under Wine a server process killed while its socket's
// end stayed open), and then neither a read nor a write would ever fail. The answer's bound is
// generous: a loaded server is slow, not gone.
inline constexpr uint32_t remote_quiet_ms = 2000;
inline constexpr uint32_t remote_answer_ms = 10000;
// The longest message taken from the server: far above any socketcand message (a frame is
// some 40 bytes); a longer one, whole or still open, cuts the connection off.
inline constexpr size_t remote_max_message = 1024;

// Called with g_state.lock held.
// Whether the value of CANHUB_VIRTUAL_BUS names a remote bus (starts with "socketcand://"); it
// is then this process's selection, valid or not (a bad one makes the operations fail).
bool remote_select(const char* value);
// Forgets the selection and closes (a reset, or another bus selected).
void remote_forget();
bool remote_selected();
// Starts the client if it does not run yet and waits, bounded, for its first connection:
// status_ok once on the channel, else sim_status_bus_refused (the client goes on trying).
AdapterStatus remote_attach();
// Writes one message to the channel: status_ok, or sim_status_bus_refused while the server
// is not there.
AdapterStatus remote_transmit(const AdapterMessage& message);
// What a read answers when the FIFO is empty: status_rx_empty while connected, else
// sim_status_bus_refused.
AdapterStatus remote_read_status();
// Stops the client and closes its connection; nothing of it runs afterwards.
void remote_close();
// The bus fields of the counters: frames received, frames lost for want of FIFO room,
// connected, thread running.
void remote_counters(SimCounters* out);
// At the library's exit, with no lock held.
void remote_exit();

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
