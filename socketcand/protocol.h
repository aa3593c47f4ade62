// The socketcand protocol's messages as text: finding one "< ... >" in a byte stream, reading it
// into a record, and writing a record back as text. Pure functions on caller storage, with no
// heap and nothing else of canhub, so that the server (`canhub serve`) and a client of a remote
// bus read and write the protocol through the same code.
//
// The forms are those socketcand itself speaks: identifiers in hex, 8 digits marking an extended
// one; a received frame's data as one run of hex pairs ("< frame 123 23.424242 11223344 >",
// two spaces before the ">" when there is no data); an error frame as its class and time
// ("< error 0C0 23.424242 >"). Data bytes of the commands may be written with one or two hex
// digits each, as python-can's client writes them.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t sc_default_port = 29536;  // socketcand's own
inline constexpr size_t sc_max_channel = 16;        // a bus name, as socketcand limits it
inline constexpr size_t sc_max_error_text = 200;    // the text of an "< error ... >" reply
inline constexpr uint32_t sc_standard_max = 0x7FF;
inline constexpr uint32_t sc_extended_max = 0x1FFFFFFF;
inline constexpr int sc_max_data = 8;
// The longest message sc_format writes: an error reply with the longest text.
inline constexpr size_t sc_max_formatted = sc_max_error_text + 16;
// How far a number of seconds may go (interval or timestamp): 10^12 s, past any clock.
inline constexpr int64_t sc_max_seconds = 999999999999;

// ---- Finding a message in a stream -------------------------------------------------------------

enum ScScanKind : uint8_t {
    sc_scan_message,  // a whole message at [begin, begin + length)
    sc_scan_partial,  // no whole message yet: keep the bytes from `consumed` on and read more
    sc_scan_refused,  // the stream breaks the protocol; `reason` says how
};

struct ScScan {
    ScScanKind kind;
    size_t begin;        // the message's "<"
    size_t length;       // up to and with its ">"
    size_t consumed;     // bytes the caller may drop: white space before a partial message, or the message
    const char* reason;  // sc_scan_refused: a fixed text, e.g. "binary data"
    uint8_t byte;        // sc_scan_refused for binary data: the byte
};

// Looks at the stream's next bytes. White space may come between messages; anything else
// outside "<" ... ">" is refused, and so are bytes other than printable ASCII and tabs, a "<"
// inside a message, and a message (whole or not yet) longer than max_message bytes.
ScScan sc_scan(const char* data, size_t size, size_t max_message);

// ---- Reading and writing one message ------------------------------------------------------------

enum ScKind : uint8_t {
    sc_hi,           // < hi >: the server's greeting
    sc_ok,           // < ok >
    sc_error,        // < error TEXT >: a refusal, text in `text`
    sc_echo,         // < echo >, and the server's same answer
    sc_open,         // < open CHANNEL >, channel in `word`
    sc_rawmode,      // < rawmode >
    sc_bcmmode,      // < bcmmode >
    sc_controlmode,  // < controlmode >
    sc_isotpmode,    // < isotpmode >
    sc_send,         // < send ID LEN DATA... >
    sc_sendrtr,      // < sendrtr ID LEN >
    sc_add,          // < add SECS USECS ID LEN DATA... >: a cyclic send every SECS s + USECS us
    sc_update,       // < update ID LEN DATA... >: new content for the cyclic send of ID
    sc_delete,       // < delete ID >: ends the cyclic send of ID
    sc_filter,       // < filter SECS USECS ID LEN MASK... >: frames of ID when masked data change
    sc_subscribe,    // < subscribe SECS USECS ID >: every frame of ID
    sc_unsubscribe,  // < unsubscribe ID >: ends the filter or subscription of ID
    sc_frame,        // < frame ID SECS.USECS DATA >: a frame from the bus
    sc_rtr,          // < rtr ID SECS.USECS LEN >: a remote request from the bus
    sc_error_frame,  // < error CLASS SECS.USECS >: an error frame from the bus, class in error_class
    sc_other,        // a word this module reads no further (fdsend, muxfilter, isotpconf, ...), in `word`
};

// A frame as the protocol carries it: a 29-bit identifier space.
struct ScFrame {
    uint32_t id;
    bool extended;  // written with 8 digits, or above 7FF
    bool remote;
    uint8_t length;             // 0..8
    uint8_t data[sc_max_data];  // the data; for a filter, the mask
};

struct ScMessage {
    ScKind kind;
    char word[sc_max_channel + 1];  // sc_open: the channel; sc_other: the first word (cut at 16)
    ScFrame frame;                  // the commands and events that name an identifier
    int64_t seconds;       // an interval (add, filter, subscribe) or a time (frame, rtr, error frame)
    int64_t microseconds;  // 0..999999 for a time; an interval's as written, up to 999999999
    uint32_t error_class;  // sc_error_frame
    char text[sc_max_error_text + 1];  // sc_error
};

struct ScParseError {
    char text[96];
};

// Reads one message as sc_scan found it (from "<" to ">"). False with a one-line reason when
// its words do not fit its command (a bad identifier, a length above 8, too few data bytes).
bool sc_parse(const char* message, size_t length, ScMessage* out, ScParseError* error);

// Writes the message as text, without anything after its ">"; returns its length, or 0 when it
// does not fit in `size` or holds what the protocol cannot say. Error texts are written with
// "<", ">" and control characters replaced by "?".
size_t sc_format(const ScMessage& message, char* out, size_t size);

// The command's word as written ("send", "rawmode", ...).
const char* sc_kind_word(ScKind kind);
