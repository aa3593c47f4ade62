// The bus protocol's one encoder and one parser (see bus_protocol.h). Both walk the same field
// lists, type by type, so a field added to one is added to the other; the fuzz target checks that
// every message the parser accepts encodes back to the very same bytes.
#include "sim/bus_protocol.h"

#include <cstring>

namespace sim {
namespace {

// The body's length of each type; the fault table's grows with its entries.
constexpr size_t fault_size = 24;
// One table entry is 48 bytes: the id, the 24 bytes of put_fault, since_ns and left_ns. It must
// match what encode_body writes and parse_body reads for each entry.
constexpr size_t table_entry_size = 8 + fault_size + 8 + 8;
// 200 bytes: request and a zero field, id and three times, the fault, users and a zero field, then
// 16 pids and 16 use counts. The last two are sent in full however many users there are, so a row
// has one fixed length.
constexpr size_t row_size = 4 + 4 + 8 + 8 + 8 + 8 + fault_size + 4 + 4 + 16 * 4 + 16 * 4;
// An id (4), type (1), length (1), eight data bytes and two bytes of zero padding, as put_frame
// writes them.
constexpr size_t frame_size = 16;

// The arguments a lasting fault of this kind may have; shared by the check of a post and the
// check of a table entry, so a table never holds what a post could not have made.
bool lasting_args_ok(uint32_t kind, uint32_t value, uint32_t op, uint32_t count) {
    // The bound on count holds for every kind; the cases below then judge value and op, and a
    // bus-off must leave count at zero too.
    if (count > sim_fault_count_max) return false;
    switch (kind) {
        case sim_fault_bus_off: return value == 0 && op == 0 && count == 0;
        case sim_fault_heavy:
        case sim_fault_light:
        case sim_fault_silent: return value == 0 && op == 0;
        case sim_fault_write_fail: return value != 0 && value <= 0xFFFF && op == 0;
        case sim_fault_slow: return op <= sim_op_init && value != 0 && value <= sim_fault_slow_max_ms;
        case sim_fault_drop: return value != 0 && value <= sim_fault_drop_max && op == 0;
        // A status fault lands here as well: it never lasts, so fault_postable handles it before
        // it calls this, and a table entry of that kind is refused.
        default: return false;
    }
}

// The exact body length of a type, which bus_parse demands and bus_encode checks its own output
// against. faults matters for a table alone and must already be within 0 to sim_fault_capacity: a
// negative count would turn into a huge size_t in the cast.
size_t body_size(uint16_t type, int32_t faults) {
    switch (type) {
        case bus_hello: return 4 + 4 + 8 + 8 + 4 + 4 + bus_name_max;
        case bus_welcome: return 16;
        case bus_write: return 8 + 8 + 4 + 4 + frame_size;
        case bus_frame: return 8 + 8 + frame_size;
        case bus_sent: return 8;
        case bus_writer_at: return 8 + 8 + 4 + 4;
        case bus_fault_post: return 4 + fault_size;
        case bus_fault_clear: return 4;
        case bus_fault_list: return 4;
        case bus_reply: return 4 + 4 + 8;
        case bus_fault_row: return row_size;
        // The count and the generation take 8 bytes, then 48 for each entry: a table of two faults
        // has a body of 104 bytes, an empty one 8.
        case bus_fault_table: return 8 + static_cast<size_t>(faults) * table_entry_size;
        case bus_fault_use: return 8 + 4 + 4;
        case bus_stop: return 0;
        case bus_bye: return 4;
        // The same 0 as an empty bus_stop, so it does not mark an unknown type; both callers
        // refuse those before they ask.
        default: return 0;
    }
}
// With 48 bytes an entry and 16 for the header and the two leading fields, 1024 bytes hold at most
// 21 entries. Raising sim_fault_capacity past that stops the build here until bus_message_max
// grows too.
static_assert(8 + table_entry_size * sim_fault_capacity + bus_header_size <= bus_message_max);
static_assert(row_size + bus_header_size <= bus_message_max);

// Writes little-endian fields one after the other; `ok` turns false once room ran out.
struct Writer {
    uint8_t* at;
    size_t left;
    bool ok;
    void bytes(const void* data, size_t size) {
        // A field goes in whole or not at all, and after the first that did not fit nothing more
        // is written, even a smaller one that would. Callers can thus write a whole message and
        // look at ok once.
        if (!ok || size > left) {
            ok = false;
            return;
        }
        std::memcpy(at, data, size);
        at += size;
        left -= size;
    }
    void u8(uint8_t v) {
        bytes(&v, 1);
    }
    void u16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        // Shifts fix the byte order whatever the host's is: 0x12345678 goes out as 78 56 34 12.
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void i32(int32_t v) {
        u32(static_cast<uint32_t>(v));
    }
    void i64(int64_t v) {
        u64(static_cast<uint64_t>(v));
    }
};

// Reads them back; a reserved field that is not zero turns `ok` false.
struct Reader {
    const uint8_t* at;
    size_t left;
    bool ok;
    const char* why;
    void fail(const char* reason) {
        // The first reason is kept; later failures are often only consequences of it, such as
        // checks on fields that were zeroed.
        if (ok) why = reason;
        ok = false;
    }
    void bytes(void* out, size_t size) {
        if (!ok || size > left) {
            fail("a field runs past the message's end");
            // The output is zeroed on failure because the callers go on reading and using their
            // fields without looking at ok; without it they would work on uninitialized bytes.
            std::memset(out, 0, size);
            return;
        }
        std::memcpy(out, at, size);
        at += size;
        left -= size;
    }
    uint8_t u8() {
        uint8_t v = 0;
        bytes(&v, 1);
        return v;
    }
    uint16_t u16() {
        uint8_t b[2];
        bytes(b, 2);
        return static_cast<uint16_t>(b[0] | (b[1] << 8));
    }
    uint32_t u32() {
        uint8_t b[4];
        bytes(b, 4);
        return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    }
    uint64_t u64() {
        // The low half is read in a statement of its own: the operands of | have no fixed order of
        // evaluation, so two u32() calls in one expression could swap the halves.
        const uint64_t low = u32();
        return low | (uint64_t{u32()} << 32);
    }
    int32_t i32() {
        return static_cast<int32_t>(u32());
    }
    int64_t i64() {
        return static_cast<int64_t>(u64());
    }
    void zero32() {
        // Reserved fields are refused rather than skipped: BusMessage has no place for them, so a
        // nonzero one could not be encoded back to the same bytes.
        if (u32() != 0) fail("a reserved field is not zero");
    }
};

// All eight data bytes are sent whatever m.length says, so the size stays 16. The length is not
// checked here; one above 8 would be encoded, and then refused by the receiver's get_frame.
void put_frame(Writer& w, const AdapterMessage& m) {
    w.u32(m.id);
    w.u8(m.type);
    w.u8(m.length);
    w.bytes(m.data, 8);
    w.u16(0);
}

AdapterMessage get_frame(Reader& r) {
    AdapterMessage m{};
    m.id = r.u32();
    m.type = r.u8();
    m.length = r.u8();
    r.bytes(m.data, 8);
    if (r.u16() != 0) r.fail("a frame's padding is not zero");
    if (m.length > 8) r.fail("a frame longer than 8 bytes");
    return m;
}

void put_fault(Writer& w, const SimFault& f) {
    w.i32(f.kind);
    w.u32(f.value);
    w.i32(f.op);
    w.u32(f.for_ms);
    w.u32(f.count);
    w.i32(f.as_message);
}

// Reads without judging: table entries are checked in parse_body, while a post is left to
// fault_postable, so that a bad one gets an error reply instead of ending the connection.
SimFault get_fault(Reader& r) {
    SimFault f{};
    f.kind = r.i32();
    f.value = r.u32();
    f.op = r.i32();
    f.for_ms = r.u32();
    f.count = r.u32();
    f.as_message = r.i32();
    return f;
}

void put_name(Writer& w, const char* name) {
    char field[bus_name_max] = {};
    // A name that fills the field goes out without a terminator, and a longer one is cut. The rest
    // of the field stays zero, which parse_body insists on.
    const size_t length = strnlen(name, bus_name_max);
    std::memcpy(field, name, length);
    w.bytes(field, sizeof field);
}

// Fields must come in the order parse_body reads them and add up to body_size; bus_encode refuses
// the message if the total differs.
void encode_body(Writer& w, const BusMessage& m) {
    switch (m.type) {
        case bus_hello:
            w.u32(m.version);
            w.u32(m.pid);
            w.u64(m.writer);
            w.u64(m.seq);
            w.u32(m.flags);
            w.u32(0);
            put_name(w, m.name);
            break;
        case bus_welcome:
            w.u32(m.version);
            w.u32(m.pid);
            w.u32(m.clients);
            w.u32(0);
            break;
        case bus_write:
            w.u64(m.seq);
            w.i64(m.bit_ns);
            w.u32(m.flags);
            w.u32(0);
            put_frame(w, m.frame);
            break;
        case bus_frame:
            w.u64(m.writer);
            w.u64(m.seq);
            put_frame(w, m.frame);
            break;
        case bus_sent: w.u64(m.seq); break;
        case bus_writer_at:
            w.u64(m.writer);
            w.u64(m.seq);
            w.u32(m.cause);
            w.u32(0);
            break;
        case bus_fault_post:
            w.u32(m.request);
            put_fault(w, m.fault);
            break;
        case bus_fault_clear:
        case bus_fault_list: w.u32(m.request); break;
        case bus_reply:
            w.u32(m.request);
            w.i32(m.result);
            w.u64(m.id);
            break;
        case bus_fault_row: {
            const SimFaultInForce& row = m.row;
            w.u32(m.request);
            w.u32(0);
            w.u64(row.id);
            w.i64(row.start_ns);
            w.i64(row.end_ns);
            w.i64(row.now_ns);
            put_fault(w, row.fault);
            w.i32(row.users);
            w.u32(0);
            // All 16 slots are written, not just the first row.users, to fill the fixed row_size.
            for (uint32_t pid : row.user_pid) w.u32(pid);
            for (uint32_t uses : row.user_uses) w.u32(uses);
            break;
        }
        case bus_fault_table:
            w.i32(m.faults);
            w.u32(m.uses);
            // bus_encode has already refused a count out of range; the second condition keeps the
            // loop inside the table in its own right.
            for (int32_t i = 0; i < m.faults && i < sim_fault_capacity; ++i) {
                w.u64(m.table[i].id);
                put_fault(w, m.table[i].fault);
                w.i64(m.table[i].since_ns);
                w.i64(m.table[i].left_ns);
            }
            break;
        case bus_fault_use:
            w.u64(m.id);
            w.u32(m.uses);
            w.u32(0);
            break;
        case bus_stop: break;
        case bus_bye: w.u32(m.cause); break;
        default: w.ok = false; break;
    }
}

// Failures do not stop the reading: the rest of the fields are still filled, with zeros once the
// bytes ran out. m means nothing until the caller has looked at r.ok.
void parse_body(Reader& r, BusMessage& m) {
    switch (m.type) {
        case bus_hello: {
            m.version = r.u32();
            m.pid = r.u32();
            m.writer = r.u64();
            m.seq = r.u64();
            m.flags = r.u32();
            r.zero32();
            char field[bus_name_max];
            r.bytes(field, sizeof field);
            // The field may be full and have no terminator, hence the bounded search; m.name is
            // one byte longer than the field, so the terminator below fits even then.
            const size_t length = strnlen(field, sizeof field);
            std::memcpy(m.name, field, length);
            m.name[length] = '\0';
            for (size_t i = length; i < sizeof field; ++i) {
                // "can0", a zero and then an "x" is refused: the name would read as "can0", and
                // the stray byte would be lost when encoded again.
                if (field[i] != '\0') r.fail("a bus name with bytes after its end");
            }
            if ((m.flags & ~(bus_hello_rejoin | bus_hello_observer | bus_hello_farewell)) != 0)
                r.fail("unknown hello flags");
            // A farewell stands alone: the server handles it apart from a join, and gives its
            // connection no writer slot.
            if ((m.flags & bus_hello_farewell) != 0 && m.flags != bus_hello_farewell)
                r.fail("a farewell with other hello flags");
            if (!bus_name_valid(m.name)) r.fail("not a bus name");
            break;
        }
        case bus_welcome:
            m.version = r.u32();
            m.pid = r.u32();
            m.clients = r.u32();
            r.zero32();
            break;
        case bus_write:
            m.seq = r.u64();
            m.bit_ns = r.i64();
            m.flags = r.u32();
            r.zero32();
            m.frame = get_frame(r);
            if ((m.flags & ~(bus_write_paced | bus_write_foreign)) != 0) r.fail("unknown write flags");
            // The slowest bit rate's bit time (5 kbit/s) is 200 us; anything beyond is no bit rate.
            if (m.bit_ns < 0 || m.bit_ns > 200000) r.fail("a bit time out of range");
            break;
        case bus_frame:
            m.writer = r.u64();
            m.seq = r.u64();
            m.frame = get_frame(r);
            break;
        case bus_sent: m.seq = r.u64(); break;
        case bus_writer_at:
            m.writer = r.u64();
            m.seq = r.u64();
            m.cause = r.u32();
            r.zero32();
            if (m.cause > bus_cause_last) r.fail("an unknown cause");
            break;
        case bus_fault_post:
            m.request = r.u32();
            // Values out of bounds pass here; the server's post_fault answers them with result 1.
            m.fault = get_fault(r);
            break;
        case bus_fault_clear:
        case bus_fault_list: m.request = r.u32(); break;
        case bus_reply:
            m.request = r.u32();
            m.result = r.i32();
            m.id = r.u64();
            break;
        case bus_fault_row: {
            SimFaultInForce& row = m.row;
            m.request = r.u32();
            r.zero32();
            row.id = r.u64();
            row.start_ns = r.i64();
            row.end_ns = r.i64();
            row.now_ns = r.i64();
            row.fault = get_fault(r);
            row.users = r.i32();
            r.zero32();
            for (uint32_t& pid : row.user_pid) pid = r.u32();
            for (uint32_t& uses : row.user_uses) uses = r.u32();
            // The 16 slots were read in full above; this bound lets a receiver use users as the
            // count of valid ones.
            if (row.users < 0 || row.users > 16) r.fail("a fault row with more users than it holds");
            break;
        }
        case bus_fault_table:
            r.i32();           // checked against the length before the body is read
            m.uses = r.u32();  // the table's generation, which the client acknowledges
            // m.faults was set by bus_parse from these same four bytes and checked against both
            // the table's capacity and the body's length, so neither the table nor the body is
            // overrun.
            for (int32_t i = 0; i < m.faults; ++i) {
                m.table[i].id = r.u64();
                m.table[i].fault = get_fault(r);
                m.table[i].since_ns = r.i64();
                m.table[i].left_ns = r.i64();
                const SimFault& f = m.table[i].fault;
                // kind and op are tested for negatives before the casts to unsigned. An id of 0 is
                // refused because it marks a free slot on the server and, in a fault_use, the
                // acknowledgement of a table.
                if (m.table[i].since_ns < 0 || m.table[i].left_ns < 0 ||
                    m.table[i].left_ns > int64_t{sim_fault_for_max_ms} * 1000000 || m.table[i].id == 0 ||
                    f.kind < 0 || f.op < 0 || f.as_message != 0 || f.for_ms > sim_fault_for_max_ms ||
                    !lasting_args_ok(static_cast<uint32_t>(f.kind), f.value, static_cast<uint32_t>(f.op),
                                     f.count)) {
                    r.fail("a fault entry no post could have made");
                }
            }
            break;
        case bus_fault_use:
            m.id = r.u64();
            m.uses = r.u32();
            r.zero32();
            break;
        case bus_stop: break;
        case bus_bye: m.cause = r.u32(); break;
        default: r.fail("an unknown message type"); break;
    }
}

// Reads a field before the body's length is settled, so there is no Reader to watch the bounds:
// the caller must have made sure of four bytes.
uint32_t peek_u32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Three forms are told apart in turn: heavy or light sent as messages, a raw status byte, and a
// lasting fault. In the first two count is a number of status messages, where 0 passes and
// post_fault sends one, and neither takes a time window.
bool fault_postable(const SimFault& fault) {
    if (fault.for_ms > sim_fault_for_max_ms || fault.count > sim_fault_count_max) return false;
    if (fault.as_message != 0 && fault.as_message != 1) return false;
    const bool messages = fault.as_message == 1;
    if (messages && fault.kind != sim_fault_heavy && fault.kind != sim_fault_light) return false;
    if (messages)
        return fault.value == 0 && fault.op == 0 && fault.for_ms == 0 &&
               fault.count <= sim_fault_messages_max;
    // This has to come before lasting_args_ok, which knows no status kind and would refuse it.
    if (fault.kind == sim_fault_status) {
        return fault.value != 0 && fault.value <= 0xFF && fault.op == 0 && fault.for_ms == 0 &&
               fault.count <= sim_fault_messages_max;
    }
    if (fault.op < 0 || fault.kind < 0) return false;
    if (!lasting_args_ok(static_cast<uint32_t>(fault.kind), fault.value, static_cast<uint32_t>(fault.op),
                         fault.count)) {
        return false;
    }
    // A bus-off without a time is its status message alone; the others last a while.
    return fault.kind == sim_fault_bus_off || fault.for_ms != 0 || fault.count != 0;
}

// name must not be null. The explicit ranges do not depend on the locale, and they keep out
// slashes and dots, which matters as the name is also part of the log's file name.
bool bus_name_valid(const char* name) {
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        // Reaching this index with a character still there means the name is too long; the loop
        // ends then, so at most bus_name_max + 1 characters are looked at.
        if (!allowed || length == bus_name_max) return false;
    }
    return length > 0;
}

// The header is judged as soon as its 8 bytes are there, so a bad one is reported at once rather
// than after a wait for its body. *out is written only on complete; on the other results *used
// stays 0. The server, whose packets hold whole messages, takes need_more as a breach too.
BusParse bus_parse(const uint8_t* data, size_t size, BusMessage* out, size_t* used, const char** why) {
    *used = 0;
    *why = "";
    if (size < bus_header_size) return BusParse::need_more;
    const uint32_t length = peek_u32(data);
    const uint16_t type = static_cast<uint16_t>(data[4] | (data[5] << 8));
    if (data[6] != 0 || data[7] != 0) {
        *why = "a header's reserved field is not zero";
        return BusParse::bad;
    }
    if (type == 0 || type > bus_type_last) {
        *why = "an unknown message type";
        return BusParse::bad;
    }
    // length counts the body alone, so the limit is 1024 - 8 = 1016.
    if (length > bus_message_max - bus_header_size) {
        *why = "a message longer than any of the protocol's";
        return BusParse::bad;
    }
    int32_t faults = 0;
    if (type == bus_fault_table) {
        // Without these 8 bytes in the body, the count read below could come from the next message
        // in the buffer.
        if (length < 8) {
            *why = "a message of the wrong length for its type";
            return BusParse::bad;
        }
        // The count alone is needed to know the right length, so a table can be refused before the
        // rest of it has come.
        if (size < bus_header_size + 4) return BusParse::need_more;
        const int32_t count = static_cast<int32_t>(peek_u32(data + bus_header_size));
        if (count < 0 || count > sim_fault_capacity) {
            *why = "a fault table with more entries than the bus holds";
            return BusParse::bad;
        }
        faults = count;
    }
    // Exact equality, not a minimum: a table that claims two entries must have a body of 104
    // bytes, and spare bytes at a message's end are refused.
    if (length != body_size(type, faults)) {
        *why = "a message of the wrong length for its type";
        return BusParse::bad;
    }
    if (size < bus_header_size + length) return BusParse::need_more;
    // Zeroed first, so the fields that the type does not use read as 0 and nothing of an earlier
    // message remains in them.
    BusMessage message{};
    message.type = type;
    message.faults = faults;
    // The reader gets length, not all that is left of data, so a field can never run into the
    // message that follows.
    Reader reader{data + bus_header_size, length, true, ""};
    parse_body(reader, message);
    if (!reader.ok) {
        *why = reader.why;
        return BusParse::bad;
    }
    *out = message;
    *used = bus_header_size + length;
    return BusParse::complete;
}

// Returns 0 for anything it cannot encode. build_packet relies on that: it leaves what did not fit
// queued for the next packet.
size_t bus_encode(const BusMessage& message, uint8_t* out, size_t room) {
    if (message.type == 0 || message.type > bus_type_last) return 0;
    if (message.type == bus_fault_table && (message.faults < 0 || message.faults > sim_fault_capacity))
        return 0;
    const size_t length = body_size(message.type, message.faults);
    // Checked before the first byte is written, so a message that does not fit leaves out
    // untouched. A bus_frame needs 8 + 32 = 40 bytes, so a packet of 4096 takes 102 of them.
    if (room < bus_header_size + length) return 0;
    Writer w{out, room, true};
    w.u32(static_cast<uint32_t>(length));
    w.u16(message.type);
    w.u16(0);
    encode_body(w, message);
    // The length in the header was written before the body. Should encode_body and body_size ever
    // disagree, the message is dropped here instead of going out with a wrong length.
    if (!w.ok || w.at != out + bus_header_size + length) return 0;
    return bus_header_size + length;
}

}  // namespace sim
