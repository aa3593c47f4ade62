// Pieces shared by the runs of `canhub bench`: the clock, the virtual adapter's control API as
// the bench loads it by name, the run lengths, the records each run fills in, and the few system
// services (process CPU time, the environment) that differ between Windows and POSIX.
#pragma once

#include <cstdint>

#include "adapter/bit_rates.h"
#include "adapter/pcan_usb.h"
#include "host/host_api.h"
#include "sim/sim_control.h"

// The bit rate the bench opens its ports at. The private virtual bus is not paced, so it only
// matters to the adapter's initialisation.
inline constexpr const BitRate& bench_rate = *bit_rate_of_word("1M");
inline constexpr const char* bench_baud = bench_rate.word;
// A 1 Mbit/s bus carries at most this many frames per second: the shortest frame, a standard
// one without data, is 47 bits long, and 1,000,000 / 47 = 21,277 to the nearest frame, as the
// bench's texts give it.
inline constexpr double bus_ceiling_frames_per_s =
    static_cast<double>((bench_rate.bits_per_s + frame_bits(false, 0) / 2) / frame_bits(false, 0));
static_assert(bench_rate.bits_per_s == 1000000 && bus_ceiling_frames_per_s == 21277.0);
// Ports that receive in the fan-out runs (port 0 sends), and ports that idle in the idle run.
inline constexpr int fan_out_ports = CANHUB_PORT_COUNT - 1;
inline constexpr int idle_ports = CANHUB_PORT_COUNT;
// The driver's idle cycle: two adapter reads every 15 + 1 ms.
inline constexpr double idle_cycle_ms = 16.0;

// Monotonic time in nanoseconds.
int64_t now_ns();

// A frame's 8 data bytes carry one 64-bit number: a timestamp from now_ns or a sequence number.
void put_stamp(uint8_t* data, int64_t value);
int64_t get_stamp(const uint8_t* data);

// The named control functions of the virtual adapter that the bench needs.
struct SimApi {
    void* library;
    int32_t (*inject)(const AdapterMessage*);
    void (*get_counters)(SimCounters*);
};

// Loads the virtual adapter by name and resolves its control API; false, with a line on stderr,
// when the library found is not the virtual adapter.
bool sim_api_load(SimApi& sim);
void sim_api_unload(SimApi& sim);

// How long each run goes on. --quick shortens every one of them.
struct BenchLengths {
    int latency_round_trips;  // measured round trips of each ping-pong
    int bus_samples;          // frames injected for the bus-to-port latency, 1 ms apart
    int64_t fan_out_ns;       // the saturated fan-out and its raw baseline
    int64_t paced_ns;         // each paced fan-out: at the bus ceiling, 4x and 8x the 15 events
    int64_t idle_ns;          // the idle measurement and its raw baseline
    int pause_samples;        // timed 1 ms sleeps and 1 ms waits each; a fifth as many 15 ms waits
};

// Latencies in microseconds.
struct LatencyFigures {
    bool ok;
    int64_t samples;
    double p50_us;
    double p99_us;
};

struct FanOutFigures {
    bool ok;
    int64_t frames_sent;
    int64_t frames_delivered;  // over all receiving ports
    int64_t drops;             // sequence numbers a receiving port never saw
    double seconds;            // from the first send until every port had every frame
    double frames_per_s;       // frames sent per second, each one reaching every port
    int64_t wake_signals;      // event signals during the run; -1 where they cannot be counted
    int64_t disorder;          // frames that reached a port after a newer one
};

struct IdleFigures {
    bool ok;
    double wakes_per_s;  // adapter reads per second (raw: event waits that returned)
    double cpu_s_per_s;  // process CPU seconds per wall-clock second; -1 when unknown
};

// Runs through the driver. Each opens its own ports and closes them all before returning.
LatencyFigures run_loopback_latency(const HostApi& api, const BenchLengths& lengths);
// saturated gets the run where the sender stays a window ahead of the slowest port; paced[i]
// the run paced at paced_rates[i] frames per second, where the sender sleeps between batches
// and nothing holds it back. False when a run did not complete (a rate of 0 does not).
bool run_fan_out(const HostApi& api, const BenchLengths& lengths, FanOutFigures& saturated,
                 const double* paced_rates, FanOutFigures* paced, int paced_count);
// Frames from the virtual adapter, numbered and injected as fast as the slowest of 15 receiving
// ports takes them: each is read by one port and handed on to the other 14.
bool run_adapter_fan_out(const HostApi& api, const SimApi& sim, const BenchLengths& lengths,
                         FanOutFigures& out);
LatencyFigures run_bus_latency(const HostApi& api, const SimApi& sim, const BenchLengths& lengths);
IdleFigures run_idle(const HostApi& api, const SimApi& sim, const BenchLengths& lengths);

// Baselines on the platform layer alone. The ping-pong goes back and forth at once, or paused,
// with 1 ms before each ping like the frames of the bus-to-port run, so that each sample is the
// wake-up of a thread that has been waiting a while.
LatencyFigures run_raw_ping_pong(const BenchLengths& lengths, bool paused);
FanOutFigures run_raw_fan_out(const BenchLengths& lengths);
IdleFigures run_raw_idle(const BenchLengths& lengths);

// The pauses the driver makes, timed on the system's own primitives: how long its 1 ms sleep
// (after a failed write, in close and in receive) and its 1 ms and 15 ms waits on an event that
// stays unsignalled (the receive loop's) really last. The timer tick of the system shows here:
// on Windows, at the default 15.625 ms, each of them can last a whole tick.
enum class PauseKind { sleep_1ms, wait_1ms, wait_15ms };
// The requested length of a pause, in milliseconds.
double pause_requested_ms(PauseKind kind);
// count pauses of the kind one after another, each sample the pause's length in nanoseconds;
// ok is false when the system refused one.
LatencyFigures run_pause_accuracy(PauseKind kind, int count);

// Percentiles of samples in nanoseconds, in microseconds; sorts the array.
void latency_percentiles(int64_t* samples, int64_t count, LatencyFigures& out);

// System services (bench_os_win32.cpp or bench_os_posix.cpp).
// CPU time of the whole process in seconds, user and system; -1 when the system cannot say.
double process_cpu_seconds();
// Puts CANHUB_VIRTUAL_BUS=private into the environment when it is unset. False, with a line on
// stderr, when it names another bus: the bench must not disturb other processes.
bool ensure_private_virtual_bus();
// Sets an environment variable of this process; false when the system refuses.
bool bench_setenv(const char* name, const char* value);
// "Linux", "Windows" or "Windows (Wine x.y)".
const char* bench_platform_name();
// Times count pauses of the kind into samples_ns, with the primitives the platform layer uses:
// Sleep and WaitForSingleObject on an unnamed auto-reset event on Windows, nanosleep and
// pthread_cond_timedwait on CLOCK_MONOTONIC natively. False, with a line on stderr, when the
// system refuses one.
bool time_pauses(PauseKind kind, int64_t* samples_ns, int count);
// True where plat_event_signal_count sees the driver's signals: natively the platform layer is
// one shared library for the driver and this program; on Windows each module has its own copy.
bool driver_signals_counted();
