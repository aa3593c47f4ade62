// canhub.h: the host interface of canhub.dll (libcanhub.so on Linux). It compiles as C99 or
// later and as C++11 or later, and includes nothing but <stddef.h> and <stdint.h>.
//
// A host loads the library at run time by name (LoadLibraryA and GetProcAddress, or dlopen and
// dlsym), resolves the five entry points below by their names and calls them through the
// function types declared here. All five have plain C linkage. The two records are shared with
// every host as they are laid out here; the layout checks below fail the host's compile if its
// compiler lays them out otherwise.
//
// Calling order expected of the host:
//   1. canOpen_driver once per port, before any other call with its handle.
//   2. One host thread per open port calls canReceive_driver in a loop; the call blocks until
//      it has a result.
//   3. canSend_driver from any thread, at any time while the port is open.
//   4. canClose_driver from any thread; a canReceive_driver call blocked on the same handle
//      returns shortly afterwards.
// The library starts no thread of its own, logs nothing and throws nothing; its results are
// the small integers named below.
//
// Threads: every entry point may be called from any thread, several at once, two threads'
// canOpen_driver calls included: opens and closes take one process-wide lock of the library's
// (a static one, ready before the first call), so the first open initialises the adapter and
// a second one running at the same time waits for it and then only claims its port. The one
// rule is per port: one thread at a time calls canReceive_driver on a handle, and the
// descriptor outlives every call that uses it (see BoardDescriptor).
//
// Resolving the entry points without a warning. GetProcAddress returns FARPROC, a function
// type of its own: cast it to the entry point's type through canhub_function, since a cast
// between two other function types warns under -Wextra (-Wcast-function-type), in C and C++:
//     canOpen_driver_fn open_port =
//         (canOpen_driver_fn)(canhub_function)GetProcAddress(library, "canOpen_driver");
// dlsym returns an object pointer, which ISO C does not convert to a function pointer (gcc
// -pedantic says so); POSIX guarantees that it fits, so copy it over:
//     canOpen_driver_fn open_port;
//     void* address = dlsym(library, "canOpen_driver");
//     memcpy(&open_port, &address, sizeof open_port);
// tests/public_header compiles both forms, and examples/host.c uses them.
#ifndef CANHUB_H
#define CANHUB_H

#include <stddef.h>
#include <stdint.h>

// Checks that every host compiler runs on the records: C++ and C11 have a static assertion, and
// C99 gets an array type whose size is negative, which is an error, when the condition fails.
#if defined(__cplusplus)
#define CANHUB_LAYOUT_CHECK(name, condition, text) static_assert(condition, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define CANHUB_LAYOUT_CHECK(name, condition, text) _Static_assert(condition, text)
#else
#define CANHUB_LAYOUT_CHECK(name, condition, text) \
    typedef char canhub_layout_check_##name[(condition) ? 1 : -1]
#endif

// Ports 0 to 15 share the one adapter and form the local bus of the process.
#define CANHUB_PORT_COUNT 16
// A classic CAN frame carries at most 8 data bytes.
#define CANHUB_MAX_DATA_BYTES 8

// Results. 0 is the normal outcome of every entry point; canOpen_driver returns a handle
// instead. The other values are described with each entry point below.
#define CANHUB_OK 0
// canSend_driver: the adapter did not take the frame, or the library refused it first.
#define CANHUB_SEND_REFUSED 1
// canReceive_driver: no frame and no adapter status. It stands for several conditions (the
// port is closed or not held, the adapter failed, a wait failed); see canReceive_driver.
#define CANHUB_RECEIVE_FAILED 1
// canReceive_driver: the adapter delivered a message of a type the library does not know.
#define CANHUB_RECEIVE_UNKNOWN_TYPE 2
// canReceive_driver: the adapter was bus off (0x10, the adapter's own status byte for it).
#define CANHUB_RECEIVE_BUS_OFF 16

// canReceive_driver's other results are the status byte of a status message from the adapter,
// returned as it is; these are its bits (0x10 is CANHUB_RECEIVE_BUS_OFF). A byte may hold
// several, 0x0C for both kinds of bus errors; other bits have no meaning to the library.
// Light bus errors: the bus is in error warning.
#define CANHUB_RECEIVE_STATUS_LIGHT_ERRORS 0x04
// Heavy bus errors: the bus is error passive.
#define CANHUB_RECEIVE_STATUS_HEAVY_ERRORS 0x08
// The adapter's "receive queue empty" bit, which a status message may carry too.
#define CANHUB_RECEIVE_STATUS_RX_EMPTY 0x20

// The adapter statuses that canSend_driver leaves in errno when it returns CANHUB_SEND_REFUSED:
// bits of the adapter's last answer, several of which may be set. The library itself treats
// them all alike, as a refusal to retry.
// The adapter's transmit queue is full (on the virtual adapter: the queue of a paced shared
// bus); a later send may succeed once the bus has carried some.
#define CANHUB_STATUS_TX_FULL 0x0001
// Light bus errors (error warning).
#define CANHUB_STATUS_LIGHT_ERRORS 0x0004
// Heavy bus errors (error passive).
#define CANHUB_STATUS_HEAVY_ERRORS 0x0008
// Bus off; the library re-initialises the adapter.
#define CANHUB_STATUS_BUS_OFF 0x0010
// The virtual adapter: its shared bus stayed locked by another process for a whole bounded
// wait (one stopped in a debugger, say); a later send may succeed.
#define CANHUB_STATUS_BUS_BUSY 0x0040
// The virtual adapter: the selected shared bus cannot be used (not this user's own, failed a
// check, or its lock is broken); nothing will be carried until that is mended.
#define CANHUB_STATUS_BUS_REFUSED 0x0800

// The port descriptor, owned by the host. Its address is the handle: canOpen_driver returns it,
// and the library compares handles by address only, never by content. It must stay valid and
// unchanged from canOpen_driver until canClose_driver has returned and no call with the handle
// is running: the library reads port_text again on every receive call, and baud_text whenever
// it re-initialises the adapter.
typedef struct BoardDescriptor {
    // The port number as text, read like strtol in base 0: "0" to "15"; "0x0F" and "017" also
    // name port 15, " 3" and "3x" port 3, "08" and "abc" port 0.
    const char* port_text;
    // The bit rate: "1M", "500K", "250K", "125K", "100K", "50K", "20K", "10K" or "5K", compared
    // exactly; "none", or any other text, opens the port without initialising the adapter.
    const char* baud_text;
} BoardDescriptor;

// One CAN frame, 12 bytes, always copied as a whole.
typedef struct CanFrame {
    uint16_t identifier;  // host byte order; above 0x7FF goes out as an extended frame
    uint8_t remote;       // sending: non-zero asks for a remote request; received: 0 or 1
    uint8_t length;       // valid data bytes, 0 to 8; of a remote request, the length it asks for
    uint8_t data[CANHUB_MAX_DATA_BYTES];  // only the first length bytes are meaningful
} CanFrame;

CANHUB_LAYOUT_CHECK(descriptor_size, sizeof(BoardDescriptor) == 2 * sizeof(void*),
                    "a descriptor is two text addresses");
CANHUB_LAYOUT_CHECK(descriptor_port_text, offsetof(BoardDescriptor, port_text) == 0,
                    "the port text comes first");
CANHUB_LAYOUT_CHECK(descriptor_baud_text, offsetof(BoardDescriptor, baud_text) == sizeof(void*),
                    "the bit-rate text follows the port text");
CANHUB_LAYOUT_CHECK(frame_size, sizeof(CanFrame) == 12, "a frame is copied as one 12-byte record");
CANHUB_LAYOUT_CHECK(frame_identifier, offsetof(CanFrame, identifier) == 0, "the identifier is at offset 0");
CANHUB_LAYOUT_CHECK(frame_remote, offsetof(CanFrame, remote) == 2, "the remote flag is at offset 2");
CANHUB_LAYOUT_CHECK(frame_length, offsetof(CanFrame, length) == 3, "the length is at offset 3");
CANHUB_LAYOUT_CHECK(frame_data, offsetof(CanFrame, data) == 4, "the data bytes start at offset 4");

// CANHUB_LAYOUT_CHECK stays defined: the virtual adapter's control header (sim_control.h)
// checks its records with it too.

// Any function's address as the loader hands it out; cast it on to the entry point's type.
typedef void (*canhub_function)(void);

// The entry points' types, for the addresses that GetProcAddress or dlsym return.
typedef BoardDescriptor* (*canOpen_driver_fn)(BoardDescriptor* descriptor);
typedef int32_t (*canClose_driver_fn)(BoardDescriptor* handle);
typedef uint8_t (*canSend_driver_fn)(BoardDescriptor* handle, const CanFrame* frame);
typedef uint8_t (*canReceive_driver_fn)(BoardDescriptor* handle, CanFrame* frame);
typedef uint8_t (*canChangeBaudRate_driver_fn)(BoardDescriptor* handle, void* rate);

#ifdef __cplusplus
extern "C" {
#endif

// Opens the port named by descriptor->port_text at descriptor->baud_text. The first open of
// the process initialises the adapter at its bit rate; later opens only claim their ports, and
// run at the rate the adapter already has. Does not block beyond the adapter's initialisation.
//   the descriptor  the port is open; this address is the handle.
//   NULL            the port text names no port from 0 to 15 (nothing was initialised), or the
//                   adapter could not be initialised.
// A second descriptor with the port text of an open port takes that port over: the first
// handle's running receive call ends, and its later calls find no port.
BoardDescriptor* canOpen_driver(BoardDescriptor* descriptor);

// Closes every port the handle holds; when no port remains open, shuts the adapter down (also
// when the handle held none). Any thread may call it.
//   0  always. canClose_driver(NULL) returns 0 and does nothing.
// A receive call blocked on the handle returns CANHUB_RECEIVE_FAILED shortly afterwards, or
// CANHUB_RECEIVE_BUS_OFF when it was in the wait that follows a bus-off. Frames left in the
// port's queue stay there and are the first that the port's next owner receives, except one
// that the running receive call takes before it sees the close.
int32_t canClose_driver(BoardDescriptor* handle);

// Sends one frame on the handle's port: at once into the queue of every other open port, then
// to the bus. Any thread may call it, several at once. While the adapter refuses the frame it
// makes up to 101 attempts with a 1 ms pause between them: about 110 ms where Sleep(1) lasts
// 1 ms, up to about 1.6 s at Windows' default timer tick of 15.625 ms.
//   CANHUB_OK (0)            the adapter accepted the frame; errno is 0.
//   CANHUB_SEND_REFUSED (1)  the adapter refused every attempt: the other ports got the frame
//                            all the same, and errno holds the adapter's last status; or the
//                            frame was refused before anything was queued or written, errno
//                            untouched: the handle holds no port (never opened, refused,
//                            closed, taken over, or NULL), or frame->length is above 8.
// errno belongs to the C runtime that canhub.dll imports; a host linked with another C runtime
// reads a different errno, which the library never sets.
uint8_t canSend_driver(BoardDescriptor* handle, const CanFrame* frame);

// Blocks until the handle's port has a frame or a condition to report; called in a loop by one
// host thread per port. Frames come from the other ports' sends and from the bus, each once;
// a port never receives its own frames. *frame is written only for CANHUB_OK.
//   CANHUB_OK (0)                    a frame was stored in *frame.
//   CANHUB_RECEIVE_FAILED (1)        the port text is out of range, the handle does not hold
//                                    its port, the port was closed or changed hands during the
//                                    call, the adapter reported a fatal status or one that is
//                                    not waited out (for example 0x0002 or 0x0040), or a wait
//                                    failed. Returned at once while the handle holds no port.
//   CANHUB_RECEIVE_UNKNOWN_TYPE (2)  the adapter delivered a message of an unknown type.
//   CANHUB_RECEIVE_BUS_OFF (16)      the adapter was bus off; it is re-initialised at
//                                    descriptor->baud_text when that text is a word of the
//                                    bit-rate table and the handle still holds its port.
//   any other value                  the status byte of a status message from the adapter.
// An adapter status byte of 0x01 or 0x02 returns the same values as CANHUB_RECEIVE_FAILED and
// CANHUB_RECEIVE_UNKNOWN_TYPE; the result alone does not tell them apart.
// Order: every port receives the frames the adapter delivers in the order the adapter
// delivered them, and each sending port's frames in the order they were sent. A port whose
// queue is full (99 frames) loses its oldest frame; what it keeps stays in order.
// Conditions are not copied to other ports. The one receive call that reads a bus-off, or a
// status message, from the adapter returns it, whichever port it is on; the calls of the other
// ports do not, and go on receiving. The re-initialisation after a bus-off serves every port,
// since they share the adapter. A host that acts on conditions looks at the results of all
// its ports' receive calls (or shares what any of them returns).
uint8_t canReceive_driver(BoardDescriptor* handle, CanFrame* frame);

// Prints "canChangeBaudRate not yet supported by this driver" on standard output; the bit rate
// does not change. Neither argument is read.
//   0  always.
uint8_t canChangeBaudRate_driver(BoardDescriptor* handle, void* rate);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // CANHUB_H
