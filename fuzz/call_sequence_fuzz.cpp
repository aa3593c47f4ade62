// Fuzz target: sequences of driver calls decoded from the input (opens of several descriptors,
// closes, sends, receives) mixed with what the virtual adapter is made to do (received frames
// and status messages, scripted answers of reads, writes and initialisations). A model of the
// driver, kept beside the calls, predicts every result, frame, queue and the adapter's state;
// after each call the driver's own tables must agree with it, and after the last one every port
// is closed and nothing may be left alive or in service.
//
// A receive call blocks until something arrives, so the model decides before each one how it
// ends. Calls that end promptly are made directly; a call that would wait for ever runs on a
// helper thread, and once it has read everything there is, a close of its port must wake it;
// calls that would spend long in the adapter's idle waits are skipped. So no input can hang, and
// every input runs the same way each time.
#include <cerrno>
#include <chrono>
#include <semaphore>
#include <thread>

#include "adapter/init.h"
#include "fuzz_support.h"

namespace {

constexpr int descriptor_count = 8;
constexpr int max_operations = 48;

// Port texts a descriptor can carry, with the port each names: several spellings of one port
// let descriptors take a slot over from each other, and some name no port at all.
constexpr const char* port_texts[] = {"0", "1", "0x1", "2", "15", "017", "16", "-1", " 00", "0x0F"};
constexpr int32_t port_of_text[] = {0, 1, 1, 2, 15, 15, 16, -1, 0, 15};
constexpr int port_text_count = 10;

constexpr const char* baud_texts[] = {"500K", "1M", "none", "bogus", "5K", ""};
constexpr uint16_t code_of_baud[] = {0x001C, 0x0014, 0, 0, 0x7F7F, 0};
constexpr int baud_text_count = 6;

constexpr AdapterStatus read_statuses[] = {
    0x0000, 0x0020, 0x0004, 0x0008, 0x0008, 0x0010, 0x0018, 0x0030,
    0x0400, 0x0800, 0x1000, 0x0001, 0x0040, 0x0024, 0x0028, 0x0408,
};
constexpr AdapterStatus write_statuses[] = {0x0000, 0x0001, 0x0004, 0x0008, 0x0010, 0x0020, 0x0400, 0x0018};
constexpr AdapterStatus init_statuses[] = {0x0000, 0x0001, 0x0010, 0x0400};

// Bounds per input that keep every input quick: scripted answers in all, failed writes (1 ms
// each), and reads that find nothing (up to 15 ms each) among the receive calls made.
constexpr int read_script_budget = 24;
constexpr int write_failure_budget = 12;
constexpr int init_script_budget = 8;
constexpr int idle_read_budget = 4;

constexpr int fifo_model_capacity = 64;
constexpr int script_model_capacity = 32;
constexpr int queue_model_capacity = queue_entries - 1;

struct Reader {
    const uint8_t* data;
    size_t left;
    bool empty() const {
        return left == 0;
    }
    uint8_t next() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
};

struct ScriptModel {
    AdapterStatus status[script_model_capacity];
    int32_t uses[script_model_capacity];
    int head;
    int count;
};

void script_add(ScriptModel& s, AdapterStatus status, int32_t times) {
    if (s.count == script_model_capacity) return;
    const int at = (s.head + s.count) % script_model_capacity;
    s.status[at] = status;
    s.uses[at] = times;
    ++s.count;
}

// As the adapter consumes its script: one use of the head entry; false when there is none.
bool script_take(ScriptModel& s, AdapterStatus* status) {
    if (s.count == 0) return false;
    *status = s.status[s.head];
    if (--s.uses[s.head] == 0) {
        s.head = (s.head + 1) % script_model_capacity;
        --s.count;
    }
    return true;
}

struct QueueModel {
    CanFrame frames[queue_model_capacity];
    int head;  // oldest
    int count;
};

void queue_model_push(QueueModel& q, const CanFrame& frame) {
    if (q.count == queue_model_capacity) {
        q.head = (q.head + 1) % queue_model_capacity;
        --q.count;
    }
    q.frames[(q.head + q.count) % queue_model_capacity] = frame;
    ++q.count;
}

CanFrame queue_model_pop(QueueModel& q) {
    const CanFrame frame = q.frames[q.head];
    q.head = (q.head + 1) % queue_model_capacity;
    --q.count;
    return frame;
}

struct FifoModel {
    AdapterMessage messages[fifo_model_capacity];
    int head;
    int count;
};

struct Model {
    int owner[max_ports];  // descriptor index holding the slot, -1 when free
    QueueModel queue[max_ports];
    FifoModel fifo;
    ScriptModel read_script;
    ScriptModel write_script;
    ScriptModel init_script;
    int32_t heavy;  // mirror of bus_heavy_count
    int64_t written;
    // The adapter calls the driver must have made.
    int64_t init_calls;
    int64_t write_calls;
    int64_t close_calls;
    int64_t set_event_calls;
    uint16_t last_init_code;
    int read_scripted;
    int write_failures;
    int init_scripted;
    int idle_reads;
};

struct Session {
    Model model;
    BoardDescriptor desc[descriptor_count];
    int text_choice[descriptor_count];
    int baud_choice[descriptor_count];
};

int held_port(const Model& m, int d) {
    for (int p = 0; p < max_ports; ++p) {
        if (m.owner[p] == d) return p;
    }
    return -1;
}

bool any_held(const Model& m) {
    for (int p = 0; p < max_ports; ++p) {
        if (m.owner[p] >= 0) return true;
    }
    return false;
}

// The adapter's initialisation as the model sees it: true when it succeeds or is not asked for.
// Success registers the receive event once more.
bool model_init(Model& m, uint16_t code) {
    bool ok = true;
    if (code != 0) {
        ++m.init_calls;
        m.last_init_code = code;
        AdapterStatus status = status_ok;
        ok = !script_take(m.init_script, &status) || status == status_ok;
    }
    if (ok) ++m.set_event_calls;
    return ok;
}

void model_fan_out(Model& m, int from, const CanFrame& frame) {
    for (int p = 0; p < max_ports; ++p) {
        if (m.owner[p] >= 0 && m.owner[p] != from) queue_model_push(m.queue[p], frame);
    }
}

int queue_depth(int port) {
    const PortSlot& slot = port_table[port];
    return static_cast<int>((slot.head + queue_entries - slot.tail) % queue_entries);
}

// The driver's tables and the adapter's counters against the model.
void check_against_model(const Session& s) {
    const Model& m = s.model;
    for (int p = 0; p < max_ports; ++p) {
        const BoardDescriptor* expected = m.owner[p] >= 0 ? &s.desc[m.owner[p]] : nullptr;
        plat_lock(port_table[p].lock);
        FUZZ_CHECK(port_table[p].owner == expected);
        FUZZ_CHECK(queue_depth(p) == m.queue[p].count);
        plat_unlock(port_table[p].lock);
    }
    plat_lock(rx_event_lock);
    const bool in_service = adapter_in_service_locked();
    const PlatEvent receive_event = rx_event.handle;
    plat_unlock(rx_event_lock);

    FUZZ_CHECK(in_service == any_held(m));
    FUZZ_CHECK(bus_heavy_count.load() == m.heavy);
    const SimCounters c = fuzz_counters();
    FUZZ_CHECK(c.rx_pending == m.fifo.count);
    FUZZ_CHECK(c.written == m.written);
    FUZZ_CHECK(c.init_calls == m.init_calls);
    FUZZ_CHECK(c.write_calls == m.write_calls);
    FUZZ_CHECK(c.close_calls == m.close_calls);
    FUZZ_CHECK(c.set_event_calls == m.set_event_calls);
    if (m.init_calls > 0) FUZZ_CHECK(c.last_init_code == m.last_init_code);
    if (in_service) {
        FUZZ_CHECK(c.registered == receive_event);
    } else {
        FUZZ_CHECK(c.registered == plat_no_event);
        FUZZ_CHECK(c.initialised == 0);
    }
}

CanFrame pattern_frame(uint8_t seed) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.identifier = static_cast<uint16_t>(0xA500 + seed);
    frame.remote = static_cast<uint8_t>(seed & 3);
    frame.length = static_cast<uint8_t>(seed % 13);
    for (int i = 0; i < max_data_bytes; ++i) frame.data[i] = static_cast<uint8_t>(seed * 7 + i);
    return frame;
}

void op_open(Session& s, Reader& in) {
    Model& m = s.model;
    const int d = in.next() % descriptor_count;
    const int text = in.next() % port_text_count;
    const int baud = in.next() % baud_text_count;
    // A descriptor must not change while its port is open; one that holds nothing may.
    if (held_port(m, d) < 0) {
        s.text_choice[d] = text;
        s.baud_choice[d] = baud;
        s.desc[d] = BoardDescriptor{port_texts[text], baud_texts[baud]};
    }
    const int32_t port = port_of_text[s.text_choice[d]];

    BoardDescriptor* expected = &s.desc[d];
    if (port < 0 || port >= max_ports) {
        expected = nullptr;
    } else if (any_held(m) || model_init(m, code_of_baud[s.baud_choice[d]])) {
        m.owner[port] = d;
    } else {
        expected = nullptr;
    }
    FUZZ_CHECK(canOpen_driver(&s.desc[d]) == expected);
}

void close_descriptor(Session& s, int d) {
    FUZZ_CHECK(canClose_driver(&s.desc[d]) == 0);
    for (int p = 0; p < max_ports; ++p) {
        if (s.model.owner[p] == d) s.model.owner[p] = -1;
    }
    // With no port left open the adapter is detached from the event and closed.
    if (!any_held(s.model)) {
        ++s.model.close_calls;
        ++s.model.set_event_calls;
    }
}

void op_close(Session& s, Reader& in) {
    const int d = in.next() % (descriptor_count + 1);
    if (d == descriptor_count) {
        FUZZ_CHECK(canClose_driver(nullptr) == 0);
        return;
    }
    close_descriptor(s, d);
}

void send_one(Session& s, int d, const CanFrame& frame) {
    Model& m = s.model;
    constexpr int untouched = 9876;
    errno = untouched;
    const uint8_t result = canSend_driver(&s.desc[d], &frame);
    if (frame.length > max_data_bytes || held_port(m, d) < 0) {
        FUZZ_CHECK(result == 1);
        FUZZ_CHECK(errno == untouched);
        return;
    }
    model_fan_out(m, d, frame);
    // The write budget keeps the failures far below the 101 attempts, so the frame goes out.
    AdapterStatus status = status_ok;
    ++m.write_calls;
    while (script_take(m.write_script, &status) && status != status_ok) ++m.write_calls;
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(errno == 0);
    ++m.written;

    // The adapter's log keeps only the newest messages; this one is the last of them.
    const int64_t kept = m.written < sim_log_capacity ? m.written : sim_log_capacity;
    AdapterMessage out{};
    FUZZ_CHECK(sim_get_written(kept - 1, &out) == 0);
    FUZZ_CHECK(out.id == frame.identifier);
    const uint8_t type =
        frame.remote != 0 ? msg_remote : (frame.identifier > 0x7FF ? msg_extended : msg_standard);
    FUZZ_CHECK(out.type == type);
    FUZZ_CHECK(out.length == frame.length);
    FUZZ_CHECK(std::memcmp(out.data, frame.data, frame.length) == 0);
    for (int i = frame.length; i < max_data_bytes; ++i) FUZZ_CHECK(out.data[i] == 0);
}

CanFrame decode_frame(Reader& in) {
    CanFrame frame{};
    frame.identifier = static_cast<uint16_t>(in.next() | (in.next() << 8));
    const uint8_t flags = in.next();
    frame.remote = static_cast<uint8_t>(flags & 0x81);
    frame.length = static_cast<uint8_t>((flags >> 1) & 0x0F);
    const uint8_t seed = in.next();
    for (int i = 0; i < max_data_bytes; ++i) frame.data[i] = static_cast<uint8_t>(seed + 37 * i);
    return frame;
}

void op_send(Session& s, Reader& in) {
    const int d = in.next() % descriptor_count;
    send_one(s, d, decode_frame(in));
}

// Many frames at once from one port, enough to fill the other ports' queues and make them drop
// their oldest frames.
void op_burst(Session& s, Reader& in) {
    const int d = in.next() % descriptor_count;
    const int count = in.next() % 128;
    CanFrame frame = decode_frame(in);
    for (int i = 0; i < count; ++i) {
        send_one(s, d, frame);
        ++frame.identifier;
        frame.data[0] = static_cast<uint8_t>(i);
    }
}

enum class Ending { result, bus_off, blocks };

struct Prediction {
    Ending ending;
    uint8_t result;
    bool has_message;  // the result is 0 with a frame converted from message
    AdapterMessage message;
    int idle_reads;  // reads that found nothing before the ending
    int consumed;    // scripted answers and messages used up before the ending
};

// Walks the reads a receive call makes on a copy of the model until one ends the call, the
// way the receive loop treats each answer.
Prediction predict_reads(Model& m) {
    Prediction r{};
    for (;;) {
        AdapterStatus status = status_ok;
        const bool scripted = script_take(m.read_script, &status);
        if (!scripted || status == status_ok) {
            if (m.fifo.count == 0) {
                if (m.read_script.count == 0) {
                    r.ending = Ending::blocks;
                    return r;
                }
                ++r.idle_reads;
                ++r.consumed;
                continue;
            }
            const AdapterMessage message = m.fifo.messages[m.fifo.head];
            m.fifo.head = (m.fifo.head + 1) % fifo_model_capacity;
            --m.fifo.count;
            ++r.consumed;
            if (message.type == msg_status) {
                if (message.data[3] == 0) continue;
                r.ending = message.data[3] == status_byte_bus_off ? Ending::bus_off : Ending::result;
                r.result = message.data[3];
                return r;
            }
            r.ending = Ending::result;
            if (message.type == msg_standard || message.type == msg_remote || message.type == msg_extended) {
                r.result = 0;
                r.has_message = true;
                r.message = message;
            } else {
                r.result = 2;
            }
            return r;
        }
        ++r.consumed;
        if (status == status_rx_empty) {
            ++r.idle_reads;
            continue;
        }
        if ((status & status_fatal_mask) != 0) {
            r.ending = Ending::result;
            r.result = 1;
            return r;
        }
        if (status == status_heavy_errors) {
            if (m.heavy > 10) {
                m.heavy = 0;
                status = status_bus_off;
            } else {
                ++m.heavy;
                continue;
            }
        }
        if ((status & status_bus_off) != 0) {
            r.ending = Ending::bus_off;
            r.result = status_byte_bus_off;
            return r;
        }
        if ((status & (status_rx_empty | status_light_errors | status_heavy_errors)) != 0) continue;
        r.ending = Ending::result;
        r.result = 1;
        return r;
    }
}

// A receive that the model says would wait for ever: made on a helper thread and ended by
// closing the port, which must make it return 1. The close waits until the call has read all
// that the model says it reads first (`reads` answers) and found nothing once more, so what it
// consumed is known and the close finds it idle, usually inside its wait.
void receive_until_closed(Session& s, int d, int reads) {
    std::binary_semaphore started{0};
    std::binary_semaphore finished{0};
    CanFrame out = pattern_frame(0x5C);
    const CanFrame before = out;
    uint8_t result = 0xEE;
    const int64_t reads_before = fuzz_counters().read_calls;
    std::thread receiver([&] {
        started.release();
        result = canReceive_driver(&s.desc[d], &out);
        finished.release();
    });
    started.acquire();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fuzz_counters().read_calls < reads_before + reads + 1) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "a receive call stopped reading the adapter before it was closed\n");
            std::abort();
        }
        plat_sleep_ms(1);
    }
    close_descriptor(s, d);
    const bool returned = finished.try_acquire_for(std::chrono::seconds(5));
    if (!returned) {
        std::fprintf(stderr, "a receive call was still blocked 5 s after its port was closed\n");
        std::abort();
    }
    receiver.join();
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(std::memcmp(&out, &before, sizeof out) == 0);
}

void op_receive(Session& s, Reader& in) {
    Model& m = s.model;
    const int d = in.next() % descriptor_count;
    CanFrame out = pattern_frame(in.next());
    const CanFrame before = out;
    const int32_t port = port_of_text[s.text_choice[d]];

    if (port < 0 || port >= max_ports || m.owner[port] != d) {
        FUZZ_CHECK(canReceive_driver(&s.desc[d], &out) == 1);
        FUZZ_CHECK(std::memcmp(&out, &before, sizeof out) == 0);
        return;
    }
    if (m.queue[port].count > 0) {
        const CanFrame expected = queue_model_pop(m.queue[port]);
        FUZZ_CHECK(canReceive_driver(&s.desc[d], &out) == 0);
        FUZZ_CHECK(std::memcmp(&out, &expected, sizeof out) == 0);
        return;
    }

    Model after = m;
    const Prediction r = predict_reads(after);
    if (m.idle_reads + r.idle_reads > idle_read_budget) return;
    if (r.ending == Ending::blocks) {
        after.idle_reads += r.idle_reads;
        m = after;
        receive_until_closed(s, d, r.consumed);
        return;
    }
    if (r.ending == Ending::bus_off) {
        // After a bus-off the call waits up to a second on the port's wake event. Set it
        // beforehand, so the wait ends at once; only an idle read could consume it earlier.
        if (r.idle_reads > 0) return;
        signal_wake(port);
        model_init(after, code_of_baud[s.baud_choice[d]]);
    }
    after.idle_reads += r.idle_reads;
    m = after;

    const uint8_t result = canReceive_driver(&s.desc[d], &out);
    FUZZ_CHECK(result == r.result);
    if (!r.has_message) {
        FUZZ_CHECK(std::memcmp(&out, &before, sizeof out) == 0);
        return;
    }
    CanFrame expected = before;
    expected.identifier = static_cast<uint16_t>(r.message.id & 0xFFFF);
    expected.remote = r.message.type == msg_remote ? 1 : 0;
    expected.length = r.message.length < max_data_bytes ? r.message.length : max_data_bytes;
    std::memcpy(expected.data, r.message.data, expected.length);
    FUZZ_CHECK(std::memcmp(&out, &expected, sizeof out) == 0);
    model_fan_out(m, d, expected);
}

void inject(Model& m, const AdapterMessage& message) {
    if (m.fifo.count == fifo_model_capacity) return;
    FUZZ_CHECK(sim_inject(&message) == 0);
    m.fifo.messages[(m.fifo.head + m.fifo.count) % fifo_model_capacity] = message;
    ++m.fifo.count;
}

void op_inject_data(Session& s, Reader& in) {
    AdapterMessage message{};
    message.id = static_cast<uint32_t>(in.next() | (in.next() << 8) | (in.next() << 16));
    const uint8_t kind = in.next();
    message.type = (kind & 3) == 3 ? kind : static_cast<uint8_t>(kind & 3);
    message.length = static_cast<uint8_t>(in.next() % 16);
    const uint8_t seed = in.next();
    for (int i = 0; i < 8; ++i) message.data[i] = static_cast<uint8_t>(seed ^ (i * 29));
    inject(s.model, message);
}

void op_inject_status(Session& s, Reader& in) {
    AdapterMessage message{};
    message.type = msg_status;
    message.length = 4;
    message.data[3] = in.next();
    message.data[0] = in.next();
    inject(s.model, message);
}

void op_script(Session& s, Reader& in, SimOp op) {
    Model& m = s.model;
    const uint8_t pick = in.next();
    const int32_t times = 1 + in.next() % 3;
    AdapterStatus status = status_ok;
    ScriptModel* script = nullptr;
    switch (op) {
        case sim_op_read:
            status = read_statuses[pick % 16];
            if (m.read_scripted + times > read_script_budget) return;
            m.read_scripted += times;
            script = &m.read_script;
            break;
        case sim_op_write:
            status = write_statuses[pick % 8];
            if (status != status_ok) {
                if (m.write_failures + times > write_failure_budget) return;
                m.write_failures += times;
            }
            script = &m.write_script;
            break;
        case sim_op_init:
            status = init_statuses[pick % 4];
            if (m.init_scripted + times > init_script_budget) return;
            m.init_scripted += times;
            script = &m.init_script;
            break;
    }
    if (script->count == script_model_capacity) return;
    script_add(*script, status, times);
    sim_script(op, status, times);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session s;
    s = Session{};
    for (int p = 0; p < max_ports; ++p) s.model.owner[p] = -1;
    for (int d = 0; d < descriptor_count; ++d) {
        s.text_choice[d] = d % port_text_count;
        s.baud_choice[d] = d % baud_text_count;
        s.desc[d] = BoardDescriptor{port_texts[s.text_choice[d]], baud_texts[s.baud_choice[d]]};
    }
    fuzz_reset_driver();

    Reader in{data, size};
    for (int n = 0; n < max_operations && !in.empty(); ++n) {
        switch (in.next() % 10) {
            case 0: op_open(s, in); break;
            case 1: op_close(s, in); break;
            case 2: op_send(s, in); break;
            case 3: op_receive(s, in); break;
            case 4: op_inject_data(s, in); break;
            case 5: op_inject_status(s, in); break;
            case 6: op_script(s, in, sim_op_read); break;
            case 7: op_script(s, in, sim_op_write); break;
            case 8: op_script(s, in, sim_op_init); break;
            default: op_burst(s, in); break;
        }
        check_against_model(s);
    }

    for (int d = 0; d < descriptor_count; ++d) close_descriptor(s, d);
    check_against_model(s);
    fuzz_check_all_closed();
    fuzz_reset_driver();
    return 0;
}
