// The words of a fault and of a scenario line; see fault_syntax.h.
#include "tools/text/fault_syntax.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/pcan_usb.h"
#include "tools/text/arg_syntax.h"
#include "tools/text/syntax_support.h"

namespace {

// One table serves both directions: parse_fault_words looks a row up by its word and format_fault
// by its kind, so a fault is written back with the word that is read.
struct KindWord {
    const char* word;
    SimFaultKind kind;
};
// "clear" has no row because parse_fault_words handles it before the lookup. A new kind needs a
// row here, its argument count in `wanted`, and its word in the refusal that lists the kinds;
// without a row format_fault writes "?".
constexpr KindWord kind_words[] = {
    {"busoff", sim_fault_bus_off},
    {"heavy", sim_fault_heavy},
    {"light", sim_fault_light},
    {"status", sim_fault_status},
    {"write-fail", sim_fault_write_fail},
    {"silent", sim_fault_silent},
    {"slow", sim_fault_slow},
    {"drop", sim_fault_drop},
};
// The position is the operation's number: parse_fault_words stores the index it finds in
// fault->op, and format_fault indexes with it again.
constexpr const char* op_words[] = {"read", "write", "init"};  // by SimOp
// Renumbering SimOp would otherwise make "read" slow down another operation without any message.
static_assert(sim_op_read == 0 && sim_op_write == 1 && sim_op_init == 2);

// A number written in decimal or, after 0x, in hex, within [min, max].
bool parse_value(const char* text, const char* what, uint32_t min, uint32_t max, uint32_t* out,
                 SyntaxError* error) {
    // A bare "0x" counts as hex with no digits, which the length test after the loop refuses.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    uint64_t value = 0;
    int length = 0;
    for (; digits[length] != '\0'; ++length) {
        const int digit = hex ? syntax::hex_value(digits[length])
                              : (syntax::is_digit(digits[length]) ? digits[length] - '0' : -1);
        // Ten digits are at most 16^10 = 2^40, so the 64-bit value cannot wrap and the range test
        // sees the number as written. Leading zeros count towards the ten.
        if (digit < 0 || length >= 10) {
            syntax::fail(error, "%s '%.*s' is not a number (decimal, or hex after 0x)", what,
                         syntax::quote_limit, text);
            return false;
        }
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    }
    if (length == 0) {
        syntax::fail(error, "%s '%.*s' is not a number (decimal, or hex after 0x)", what, syntax::quote_limit,
                     text);
        return false;
    }
    // Compared in 64 bits before narrowing: 4294967296 is refused here, where a 32-bit value would
    // have wrapped to 0. *out is left alone on every refusal.
    if (value < min || value > max) {
        syntax::fail(error, "%s %.*s is out of range (%u..%u)", what, syntax::quote_limit, text, min, max);
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool read_fault_number(const char* text, const OptionRow& row, void* field, SyntaxError* error) {
    // The bounds come from the option's row, and `field` must point at a uint32_t member, as the
    // offsets in fault_for_option and fault_count_option do.
    return parse_value(text, row.what, static_cast<uint32_t>(row.min), static_cast<uint32_t>(row.max),
                       static_cast<uint32_t*>(field), error);
}

bool fault_needs_force(const SimFault& fault) {
    // With the limit at 60, status 0x10 --count 60 goes through and --count 61 needs --force. The
    // status byte must equal 0x10 exactly; 0x14, which has the bus-off bit among others, does not
    // count.
    return fault.kind == sim_fault_status && fault.value == status_byte_bus_off &&
           fault.count > fault_bus_off_count_max;
}

// Works in a fixed order: the kind, its own arguments, leftover words, then the options against
// the kind. *fault is filled along the way, so after a refusal it may hold half a fault and must
// not be used.
bool parse_fault_words(int count, const char* const* words, const FaultOptions& options, SimFault* fault,
                       bool* clear, SyntaxError* error) {
    syntax::clear(error);
    *fault = SimFault{};
    *clear = false;
    if (count < 1) {
        syntax::fail(error, "no fault given");
        return false;
    }
    const char* kind_word = words[0];
    // 0 can stand for "not given" because the rows of --for and --count start at 1.
    const bool any_option = options.for_ms != 0 || options.count != 0 || options.as_message || options.force;
    if (std::strcmp(kind_word, "clear") == 0) {
        if (count > 1 || any_option) {
            syntax::fail(error, "clear takes no arguments");
            return false;
        }
        *clear = true;
        return true;
    }
    const KindWord* kind = nullptr;
    for (const KindWord& k : kind_words) {
        if (std::strcmp(k.word, kind_word) == 0) kind = &k;
    }
    if (kind == nullptr) {
        syntax::fail(
            error,
            "unknown fault '%.*s' (busoff, heavy, light, status, write-fail, silent, slow, drop, clear)",
            syntax::quote_limit, kind_word);
        return false;
    }
    fault->kind = kind->kind;
    // Index of the first word not yet used; words[0] was the kind.
    int next = 1;
    // The kind's own arguments.
    const int wanted = kind->kind == sim_fault_slow ? 2
                       : (kind->kind == sim_fault_status || kind->kind == sim_fault_write_fail ||
                          kind->kind == sim_fault_drop)
                           ? 1
                           : 0;
    // Checks that the arguments exist before one is read. "slow write" has count 2, so i = 0
    // passes (1 < 2) and i = 1 is refused (2 >= 2).
    for (int i = 0; i < wanted; ++i) {
        if (next + i >= count) {
            syntax::fail(error, "%s needs %s", kind->word,
                         kind->kind == sim_fault_slow ? "an operation (init, read, write) and a pause in ms"
                         : kind->kind == sim_fault_status     ? "a status byte"
                         : kind->kind == sim_fault_write_fail ? "a status for the writes to answer"
                                                              : "N (one frame in N is lost)");
            return false;
        }
    }
    if (kind->kind == sim_fault_slow) {
        int op = -1;
        for (int i = 0; i < 3; ++i) {
            if (std::strcmp(words[next], op_words[i]) == 0) op = i;
        }
        if (op < 0) {
            syntax::fail(error, "slow: unknown operation '%.*s' (init, read, write)", syntax::quote_limit,
                         words[next]);
            return false;
        }
        // The index in op_words is the SimOp value, as the static_assert beside that table
        // ensures.
        fault->op = op;
        if (!parse_value(words[next + 1], "slow: pause", 1, sim_fault_slow_max_ms, &fault->value, error))
            return false;
    } else if (kind->kind == sim_fault_status) {
        // A status message carries one byte, hence 0xFF, while the status of a failed write below
        // may take 16 bits. 0 is refused for both.
        if (!parse_value(words[next], "status byte", 1, 0xFF, &fault->value, error)) return false;
    } else if (kind->kind == sim_fault_write_fail) {
        if (!parse_value(words[next], "write-fail status", 1, 0xFFFF, &fault->value, error)) return false;
    } else if (kind->kind == sim_fault_drop) {
        if (!parse_value(words[next], "drop N", 1, sim_fault_drop_max, &fault->value, error)) return false;
    }
    next += wanted;
    // Kinds without arguments have wanted = 0, so "heavy 3" stops here with next = 1 and count =
    // 2.
    if (next < count) {
        syntax::fail(error, "%s: unexpected '%.*s'", kind->word, syntax::quote_limit, words[next]);
        return false;
    }
    fault->for_ms = options.for_ms;
    fault->count = options.count;
    fault->as_message = options.as_message ? 1 : 0;
    // What the kinds take, said before the adapter would refuse it.
    const bool message_kind = kind->kind == sim_fault_status || fault->as_message != 0;
    // Tested before the message rules, because as_message makes message_kind true for whatever
    // kind it came with: "drop 5 --as-message" should hear about the option, not about status
    // messages.
    if (fault->as_message != 0 && kind->kind != sim_fault_heavy && kind->kind != sim_fault_light) {
        syntax::fail(error, "--as-message is for heavy and light");
        return false;
    }
    if (message_kind && fault->for_ms != 0) {
        syntax::fail(error, "%s sends status messages: it takes --count, not --for", kind->word);
        return false;
    }
    if (message_kind && fault->count > sim_fault_messages_max) {
        syntax::fail(error, "%s: at most %u status messages", kind->word, sim_fault_messages_max);
        return false;
    }
    // busoff without --for is accepted; the rule below that asks for a limit leaves this kind out.
    if (kind->kind == sim_fault_bus_off && fault->count != 0) {
        syntax::fail(error, "busoff takes --for, not --count");
        return false;
    }
    // Status messages may also come without --count. The remaining kinds need at least one limit
    // and may have both.
    if (!message_kind && kind->kind != sim_fault_bus_off && fault->for_ms == 0 && fault->count == 0) {
        syntax::fail(error, "%s needs --for MS or --count N", kind->word);
        return false;
    }
    // Comes last, so --force overrides this refusal alone and none of the rules above.
    if (fault_needs_force(*fault) && !options.force) {
        syntax::fail(error,
                     "status 0x10 --count %u keeps the bus off for about %u s (a second of recovery "
                     "each); give --force to post it anyway",
                     fault->count, fault->count);
        return false;
    }
    return true;
}

// is_fault is set only once everything has been accepted, so a true result with is_fault false
// means a blank or comment line. out->fault may already be written when the result is false.
bool parse_scenario_line(const char* line, ScenarioLine* out, SyntaxError* error) {
    syntax::clear(error);
    *out = ScenarioLine{};
    constexpr int max_words = 16;
    char copy[scenario_line_max + 1];
    const size_t length = std::strlen(line);
    // The buffer has 512 bytes: 511 characters and the terminator fit, 512 characters do not.
    if (length >= sizeof copy) {
        syntax::fail(error, "line longer than %d characters", static_cast<int>(scenario_line_max));
        return false;
    }
    // Splitting writes terminators into the text, so it works on a copy. The words point into that
    // copy and end with this call; the fault keeps numbers, not pointers.
    std::memcpy(copy, line, length + 1);
    // words[0] is the AT_MS, in the place of a command's name, so the options' parser can read
    // the rest as a command line.
    char* words[max_words + 1];
    int count = 0;
    char* cursor = copy;
    for (;;) {
        while (*cursor != '\0' && syntax::is_space(*cursor)) ++cursor;
        if (*cursor == '\0') break;
        // Reached only when another word begins, so 16 words followed by spaces still pass. The
        // array's seventeenth place is kept for the closing null.
        if (count == max_words) {
            syntax::fail(error, "more than %d words", max_words);
            return false;
        }
        words[count++] = cursor;
        while (*cursor != '\0' && !syntax::is_space(*cursor)) {
            if (syntax::is_control(*cursor)) {
                syntax::fail(error, "a control character in the line");
                return false;
            }
            ++cursor;
        }
        // Ends the word and steps past the separator. At the end of the line the cursor stays on
        // the terminator, which stops the outer loop.
        if (*cursor != '\0') *cursor++ = '\0';
    }
    // The count comes first because words[0] is not set for a blank line.
    if (count == 0 || words[0][0] == '#') return true;
    uint32_t at = 0;
    if (!parse_value(words[0], "AT_MS", 0, sim_fault_for_max_ms, &at, error)) return false;
    if (count < 2) {
        syntax::fail(error, "no fault after AT_MS");
        return false;
    }
    // Base 0, since the record being filled is a FaultOptions itself and not a larger one that
    // contains it.
    static constexpr OptionRow rows[] = {fault_for_option(0), fault_count_option(0), fault_message_option(0),
                                         fault_force_option(0)};
    static constexpr CommandOptions table{"fault", rows, sizeof rows / sizeof rows[0], sizeof(FaultOptions),
                                          nullptr};
    FaultOptions options{};
    int fault_words = 0;
    words[count] = nullptr;
    // The code below relies on the fault's own words standing from words[1] on, with fault_words
    // giving their number.
    switch (parse_options(table, count, words, &options, &fault_words, error)) {
        case options_parsed: break;
        case options_refused: return false;
        case options_help:
        case options_version: syntax::fail(error, "--help and --version are no fault options"); return false;
    }
    // "100 --count 3" passes the earlier count test with its three words but names no fault.
    if (fault_words == 0) {
        syntax::fail(error, "no fault after AT_MS");
        return false;
    }
    if (!parse_fault_words(fault_words, words + 1, options, &out->fault, &out->clear, error)) return false;
    out->is_fault = true;
    out->at_ms = at;
    return true;
}

// Writes the words in the order a scenario line takes them after AT_MS. `size` must be at least 1,
// as the terminator is written at once.
void format_fault(const SimFault& fault, char* out, size_t size) {
    int used = 0;
    out[0] = '\0';
    const char* word = "?";
    for (const KindWord& k : kind_words) {
        if (k.kind == fault.kind) word = k.word;
    }
    syntax::append(out, size, used, "%s", word);
    switch (fault.kind) {
        case sim_fault_status: syntax::append(out, size, used, " 0x%02X", fault.value); break;
        case sim_fault_write_fail: syntax::append(out, size, used, " 0x%04X", fault.value); break;
        case sim_fault_slow:
            // The operation is checked before it is used as an index, since the fault may not have
            // come from parse_fault_words.
            syntax::append(out, size, used, " %s %u",
                           fault.op >= 0 && fault.op < 3 ? op_words[fault.op] : "?", fault.value);
            break;
        case sim_fault_drop: syntax::append(out, size, used, " %u", fault.value); break;
        default: break;
    }
    if (fault.for_ms != 0) syntax::append(out, size, used, " --for %u", fault.for_ms);
    if (fault.count != 0) syntax::append(out, size, used, " --count %u", fault.count);
    if (fault.as_message != 0) syntax::append(out, size, used, " --as-message");
    // The fault does not record --force, so the need for it is worked out again from kind, value
    // and count; without it the written words would be refused when read back.
    if (fault_needs_force(fault)) syntax::append(out, size, used, " --force");
}
