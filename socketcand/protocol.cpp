// The socketcand protocol's text: finding messages, reading and writing them (see protocol.h).
#include "socketcand/protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The 13 words are the command, two interval words, the identifier, the length and the 8 bytes.
// Free text may run longer: the cases for an error text and for an unknown command in sc_parse do
// not depend on every word having been split off.
constexpr int max_words = 16;  // the longest command read here, a filter with 8 mask bytes, has 13

// Inside a message only blanks and tabs part the words. Line ends are allowed just between
// messages (is_stream_space), and sc_scan refuses one inside a message as binary data.
bool is_space(char c) {
    return c == ' ' || c == '\t';
}

bool is_stream_space(char c) {
    return is_space(c) || c == '\r' || c == '\n';
}

// A view into the message given to split_words, with no end mark of its own: print it with "%.*s"
// and use it only while that message's memory lives.
struct Word {
    const char* text;
    size_t length;
};

struct Words {
    Word word[max_words];
    int count;
    bool more;  // words past max_words were left unread
};

// The words between "<" and ">".
Words split_words(const char* message, size_t length) {
    // The scan runs between the brackets, from 1 to length - 1, so the length must be at least 2,
    // which sc_parse checks first. "<>" gives an end of 1 and no words.
    Words words{};
    size_t i = 1;
    const size_t end = length - 1;
    while (i < end) {
        while (i < end && is_space(message[i])) ++i;
        if (i == end) break;
        const size_t start = i;
        while (i < end && !is_space(message[i])) ++i;
        // Tested only once another word has been found, so blanks after the 16th word do not set
        // `more`; a 17th word does.
        if (words.count == max_words) {
            words.more = true;
            break;
        }
        words.word[words.count++] = Word{message + start, i - start};
    }
    return words;
}

// The lengths must agree before the bytes are compared, so a prefix such as "sen" does not pass
// for "send". Case matters.
bool word_is(const Word& w, const char* text) {
    return w.length == std::strlen(text) && std::memcmp(w.text, text, w.length) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "1F" as 1 * 16 + 15 = 31. Callers pass at most 8 for max_digits, which is what keeps the
// sum within 32 bits. `value` is written only on success.
bool read_hex(const char* text, size_t length, size_t max_digits, uint32_t* value) {
    if (length == 0 || length > max_digits) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Digits alone are accepted, so a sign is refused and the result cannot be negative. The callers'
// limit of at most 12 digits keeps it far inside 64 bits.
bool read_decimal(const Word& w, size_t max_digits, int64_t* value) {
    if (w.length == 0 || w.length > max_digits) return false;
    int64_t v = 0;
    for (size_t i = 0; i < w.length; ++i) {
        if (w.text[i] < '0' || w.text[i] > '9') return false;
        v = v * 10 + (w.text[i] - '0');
    }
    *value = v;
    return true;
}

// Returns false every time, so a reader can end with "return fail(...)". With a word, the format
// must hold one "%.*s", and the word is cut to 24 characters. Without one, the text is copied
// through "%s", so a percent sign in an already composed text is not taken as a conversion.
bool fail(ScParseError* error, const char* format, const Word* w = nullptr) {
    if (w != nullptr) {
        std::snprintf(error->text, sizeof error->text, format,
                      static_cast<int>(w->length < 24 ? w->length : 24), w->text);
    } else {
        std::snprintf(error->text, sizeof error->text, "%s", format);
    }
    return false;
}

// An identifier: 1 to 8 hex digits; 8 digits or a value above 7FF make it extended.
bool read_identifier(const Word& w, ScFrame* frame, ScParseError* error) {
    // Eight hex digits can reach FFFFFFFF, beyond what an extended identifier holds, so the value
    // is checked as well as the digit count.
    uint32_t id = 0;
    if (!read_hex(w.text, w.length, 8, &id) || id > sc_extended_max) {
        return fail(error, "'%.*s' is not an identifier (hex, at most 1FFFFFFF)", &w);
    }
    frame->id = id;
    // The digit count carries meaning: "123" is standard, "00000123" is the extended frame with
    // the same number, and "800" is extended because of its value.
    frame->extended = w.length == 8 || id > sc_standard_max;
    return true;
}

bool read_length(const Word& w, ScFrame* frame, ScParseError* error) {
    uint32_t length = 0;
    // One digit only, so "08" is refused. It is read as hex, and the range check then turns away 9
    // to F.
    if (!read_hex(w.text, w.length, 1, &length) || length > sc_max_data) {
        return fail(error, "'%.*s' is not a length 0..8", &w);
    }
    frame->length = static_cast<uint8_t>(length);
    return true;
}

// Data bytes as separate words of one or two hex digits, exactly frame->length of them.
bool read_byte_words(const Words& words, int first, ScFrame* frame, ScParseError* error) {
    // Needs frame->length set beforehand. "< send 123 2 11 >" has 4 words with the data starting
    // at word 3, so 1 byte is given for a length of 2 and the message is refused.
    if (words.count - first != frame->length) {
        char text[80];
        std::snprintf(text, sizeof text, "%d data bytes given for a length of %d", words.count - first,
                      frame->length);
        return fail(error, text);
    }
    for (int i = 0; i < frame->length; ++i) {
        uint32_t byte = 0;
        if (!read_hex(words.word[first + i].text, words.word[first + i].length, 2, &byte)) {
            return fail(error, "'%.*s' is not a data byte (1 or 2 hex digits)", &words.word[first + i]);
        }
        frame->data[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// A received frame's data: one run of hex pairs, or bytes as separate words.
bool read_frame_data(const Words& words, int first, ScFrame* frame, ScParseError* error) {
    // The message carries no length word, so the length comes from the data itself; no data words
    // means an empty frame.
    const int given = words.count - first;
    if (given == 0) {
        frame->length = 0;
        return true;
    }
    // "1122" is a run of two bytes, while a lone "A" can only be a byte written with one digit and
    // goes the way of separate words. A lone "1A" gives the same byte either way.
    if (given == 1 && words.word[first].length != 1) {
        const Word& w = words.word[first];
        // Checked before any byte is stored: an odd count would split a pair, and more than 16
        // digits would run past the data array.
        if (w.length % 2 != 0 || w.length > 2 * sc_max_data)
            return fail(error, "'%.*s' is not 0..8 data bytes", &w);
        for (size_t i = 0; i < w.length; i += 2) {
            uint32_t byte = 0;
            if (!read_hex(w.text + i, 2, 2, &byte)) return fail(error, "'%.*s' is not 0..8 data bytes", &w);
            frame->data[i / 2] = static_cast<uint8_t>(byte);
        }
        frame->length = static_cast<uint8_t>(w.length / 2);
        return true;
    }
    // Must come before the length is set, as read_byte_words stores as many bytes as the length
    // says.
    if (given > sc_max_data) return fail(error, "more than 8 data bytes");
    frame->length = static_cast<uint8_t>(given);
    return read_byte_words(words, first, frame, error);
}

// An interval: whole seconds and microseconds, as two decimal words.
bool read_interval(const Words& words, int first, ScMessage* out, ScParseError* error) {
    // The caller has made sure that both words exist. Nine digits of microseconds may exceed a
    // second: "1 1500000" is kept as 1 and 1500000, with no carry into the seconds.
    if (!read_decimal(words.word[first], 12, &out->seconds)) {
        return fail(error, "'%.*s' is not a number of seconds", &words.word[first]);
    }
    if (!read_decimal(words.word[first + 1], 9, &out->microseconds)) {
        return fail(error, "'%.*s' is not a number of microseconds", &words.word[first + 1]);
    }
    return true;
}

// A time: SECS.USECS, with 1 to 6 digits after the point.
bool read_time(const Word& w, ScMessage* out, ScParseError* error) {
    // The word has no end mark, so the search is bounded by its length. A second point lands in
    // the fraction and is refused there as a non-digit.
    const char* point = static_cast<const char*>(std::memchr(w.text, '.', w.length));
    if (point == nullptr) return fail(error, "'%.*s' is not a time (SECONDS.MICROSECONDS)", &w);
    const Word whole{w.text, static_cast<size_t>(point - w.text)};
    const Word fraction{point + 1, w.length - whole.length - 1};
    int64_t micro = 0;
    // An empty part is refused by read_decimal, so neither ".5" nor "5." is a time.
    if (!read_decimal(whole, 12, &out->seconds) || !read_decimal(fraction, 6, &micro)) {
        return fail(error, "'%.*s' is not a time (SECONDS.MICROSECONDS)", &w);
    }
    // Scales the fraction to millionths by the digits left out: "1.5" gives 5, multiplied by ten
    // five times, so 500000 microseconds; "1.000005" has all six digits and stays 5.
    for (size_t i = fraction.length; i < 6; ++i) micro *= 10;
    out->microseconds = micro;
    return true;
}

// `least` and `most` count the command word too, while the text tells the number of words after
// it, hence the - 1. At least one word must exist, since the text quotes the first.
bool want_words(const Words& words, int least, int most, ScParseError* error) {
    if (words.more || words.count < least || words.count > most) {
        char text[96];
        std::snprintf(text, sizeof text, "'%.*s' takes %d to %d words",
                      static_cast<int>(words.word[0].length), words.word[0].text, least - 1, most - 1);
        if (least == most) {
            std::snprintf(text, sizeof text, "'%.*s' takes %d words", static_cast<int>(words.word[0].length),
                          words.word[0].text, least - 1);
        }
        return fail(error, text);
    }
    return true;
}

struct KindWord {
    ScKind kind;
    const char* word;
};

// "error" stands here twice on purpose of the two lookups: sc_parse searches by word and stops at
// sc_error, then tells the two forms apart by their shape, while sc_kind_word searches by kind and
// needs the last entry for sc_error_frame. Keep sc_error first, and give each word that sc_parse
// should know an entry.
constexpr KindWord kind_words[] = {
    {sc_hi, "hi"},
    {sc_ok, "ok"},
    {sc_error, "error"},
    {sc_echo, "echo"},
    {sc_open, "open"},
    {sc_rawmode, "rawmode"},
    {sc_bcmmode, "bcmmode"},
    {sc_controlmode, "controlmode"},
    {sc_isotpmode, "isotpmode"},
    {sc_send, "send"},
    {sc_sendrtr, "sendrtr"},
    {sc_add, "add"},
    {sc_update, "update"},
    {sc_delete, "delete"},
    {sc_filter, "filter"},
    {sc_subscribe, "subscribe"},
    {sc_unsubscribe, "unsubscribe"},
    {sc_frame, "frame"},
    {sc_rtr, "rtr"},
    {sc_error_frame, "error"},
};

// Printable ASCII without the brackets, as a bracket inside a text would end or break the message
// for sc_scan. The blank passes, so places that need a single word test for it separately.
bool is_text_char(char c) {
    return c >= 0x20 && c <= 0x7E && c != '<' && c != '>';
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the fifth on against the format in the fourth.
size_t put(char* out, size_t size, size_t used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Appends at `used` and returns the new length, or `size` once the text did not fit. That value
// sticks, because later calls then write nothing, so a chain of calls needs just one check at its
// end. The end mark needs room too: 2 characters at 8 of 10 already count as too long.
size_t put(char* out, size_t size, size_t used, const char* format, ...) {
    if (used >= size) return size;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out + used, size - used, format, args);
    va_end(args);
    if (n < 0) return size;
    return used + static_cast<size_t>(n) >= size ? size : used + static_cast<size_t>(n);
}

// The width tells the reader the frame's type: extended 123 is written "00000123", which
// read_identifier takes as extended by its 8 digits. With fewer digits it would come back as a
// standard frame.
size_t put_identifier(char* out, size_t size, size_t used, const ScFrame& f) {
    return f.extended ? put(out, size, used, " %08X", static_cast<unsigned>(f.id))
                      : put(out, size, used, " %03X", static_cast<unsigned>(f.id));
}

size_t put_bytes(char* out, size_t size, size_t used, const ScFrame& f) {
    for (int i = 0; i < f.length; ++i) used = put(out, size, used, " %02X", f.data[i]);
    return used;
}

// A frame marked standard with an identifier above the standard range is refused, since its digits
// would read back as extended. The length check also guards put_bytes, which indexes the data by
// it.
bool frame_sayable(const ScFrame& f) {
    return f.id <= sc_extended_max && (f.extended || f.id <= sc_standard_max) && f.length <= sc_max_data;
}

// Microseconds may have up to nine digits here, matching what read_interval accepts.
bool interval_sayable(const ScMessage& m) {
    return m.seconds >= 0 && m.seconds <= sc_max_seconds && m.microseconds >= 0 &&
           m.microseconds <= 999999999;
}

// Tighter than an interval: the microseconds are printed after a point, where a seventh digit
// would be refused by read_time.
bool time_sayable(const ScMessage& m) {
    return m.seconds >= 0 && m.seconds <= sc_max_seconds && m.microseconds >= 0 && m.microseconds <= 999999;
}

}  // namespace

// Judges the first message in the data and keeps no state between calls. `begin` and `length`
// delimit the message with its brackets, and `consumed` is the count of bytes done with. For a
// partial or refused result that covers only the leading white space, so an unfinished message
// must be presented again from its '<' with more data behind it.
ScScan sc_scan(const char* data, size_t size, size_t max_message) {
    ScScan scan{};
    size_t i = 0;
    while (i < size && is_stream_space(data[i])) ++i;
    scan.begin = i;
    scan.consumed = i;
    // Empty input and white space alone both end here, the latter with all of it consumed.
    if (i == size) {
        scan.kind = sc_scan_partial;
        return scan;
    }
    if (data[i] != '<') {
        scan.kind = sc_scan_refused;
        scan.reason = "text outside a message";
        return scan;
    }
    for (size_t j = i + 1; j < size; ++j) {
        const char c = data[j];
        // The length so far counts both brackets and is tested before the character, so a '>' one
        // place too late does not help. With a limit of 5, "<abc>" passes and "<abcd>" is refused
        // below.
        if (j - i + 1 > max_message) break;
        if (c == '>') {
            scan.kind = sc_scan_message;
            scan.length = j - i + 1;
            scan.consumed = j + 1;
            return scan;
        }
        if (c == '<') {
            scan.kind = sc_scan_refused;
            scan.reason = "a '<' inside a message";
            return scan;
        }
        // Line ends inside a message fall here too, as does every byte outside ASCII.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
            scan.kind = sc_scan_refused;
            scan.reason = "binary data";
            scan.byte = static_cast<uint8_t>(c);
            return scan;
        }
    }
    // No '>' was found within the limit. Once max_message bytes are there, the closing bracket
    // could only come too late, so waiting for more is pointless: with a limit of 5, "<abcd" is
    // refused at once, while "<abc" is still partial.
    if (size - i >= max_message) {
        scan.kind = sc_scan_refused;
        scan.reason = "a message longer than the line limit";
        return scan;
    }
    scan.kind = sc_scan_partial;
    return scan;
}

const char* sc_kind_word(ScKind kind) {
    for (const KindWord& k : kind_words) {
        if (k.kind == kind) return k.word;
    }
    // Reached for a kind without an entry, such as sc_other; sc_format writes that message's own
    // word in place of this.
    return "?";
}

// Takes one whole message with its brackets, as sc_scan delimits it. On success the error text is
// empty; on failure `out` may already hold some of the fields, so use it only after true.
bool sc_parse(const char* message, size_t length, ScMessage* out, ScParseError* error) {
    *out = ScMessage{};
    error->text[0] = '\0';
    // The length test comes first: it keeps the bracket tests inside the message and split_words
    // from wrapping around on length - 1.
    if (length < 2 || message[0] != '<' || message[length - 1] != '>') return fail(error, "not a message");
    const Words words = split_words(message, length);
    if (words.count == 0) return fail(error, "an empty message");
    const Word& first = words.word[0];
    // Stays so when no table entry matches: an unknown command is a successful parse, left to the
    // caller to judge.
    out->kind = sc_other;
    for (const KindWord& k : kind_words) {
        if (word_is(first, k.word)) {
            out->kind = k.kind;
            break;
        }
    }
    ScFrame& f = out->frame;
    switch (out->kind) {
        case sc_hi:
        case sc_ok:
        case sc_echo:
        case sc_rawmode:
        case sc_bcmmode:
        case sc_controlmode:
        case sc_isotpmode: return want_words(words, 1, 1, error);
        case sc_open: {
            if (!want_words(words, 2, 2, error)) return false;
            const Word& name = words.word[1];
            // Refused rather than cut, since a shortened name could be that of another channel.
            // The copy below relies on this limit.
            if (name.length > sc_max_channel) return fail(error, "a channel name longer than 16 characters");
            std::memcpy(out->word, name.text, name.length);
            out->word[name.length] = '\0';
            return true;
        }
        case sc_send:
            // The count is checked before words 1 and 2 are touched. The order of the readers
            // matters as well: read_byte_words compares the data words with the length that
            // read_length has just stored.
            if (words.more || words.count < 3) return fail(error, "'send' takes ID LEN and the data bytes");
            return read_identifier(words.word[1], &f, error) && read_length(words.word[2], &f, error) &&
                   read_byte_words(words, 3, &f, error);
        case sc_sendrtr:
            // A remote request has a length but no data bytes, so exactly three words are taken.
            f.remote = true;
            return want_words(words, 3, 3, error) && read_identifier(words.word[1], &f, error) &&
                   read_length(words.word[2], &f, error);
        case sc_add:
        case sc_filter:
            // Word 0 is the command, 1 and 2 the interval, 3 the identifier, 4 the length, and the
            // bytes start at 5.
            if (words.more || words.count < 5) {
                return fail(error, out->kind == sc_add
                                       ? "'add' takes SECS USECS ID LEN and the data bytes"
                                       : "'filter' takes SECS USECS ID LEN and the mask bytes");
            }
            return read_interval(words, 1, out, error) && read_identifier(words.word[3], &f, error) &&
                   read_length(words.word[4], &f, error) && read_byte_words(words, 5, &f, error);
        case sc_update:
            if (words.more || words.count < 3) return fail(error, "'update' takes ID LEN and the data bytes");
            return read_identifier(words.word[1], &f, error) && read_length(words.word[2], &f, error) &&
                   read_byte_words(words, 3, &f, error);
        case sc_delete:
        case sc_unsubscribe:
            return want_words(words, 2, 2, error) && read_identifier(words.word[1], &f, error);
        case sc_subscribe:
            return want_words(words, 4, 4, error) && read_interval(words, 1, out, error) &&
                   read_identifier(words.word[3], &f, error);
        case sc_frame:
            // No length word here: word 1 is the identifier, word 2 the time, and read_frame_data
            // finds the length from whatever follows.
            if (words.more || words.count < 3) return fail(error, "'frame' takes ID SECS.USECS and the data");
            return read_identifier(words.word[1], &f, error) && read_time(words.word[2], out, error) &&
                   read_frame_data(words, 3, &f, error);
        case sc_rtr:
            f.remote = true;
            return want_words(words, 4, 4, error) && read_identifier(words.word[1], &f, error) &&
                   read_time(words.word[2], out, error) && read_length(words.word[3], &f, error);
        case sc_error:
        case sc_error_frame: {
            // An error frame is exactly a class and a time; anything else is a refusal's text.
            if (words.count == 3 && !words.more) {
                // The attempt works on a copy with an error record of its own, because read_time
                // may store the seconds before it fails on the fraction. "< error 20 1.5 >"
                // becomes an error frame of class 20 hex at 1 s and 500000 us; "< error unknown
                // command >" also has three words but fails the hex test and stays a text.
                ScMessage frame_form = *out;
                ScParseError ignored{};
                uint32_t error_class = 0;
                if (read_hex(words.word[1].text, words.word[1].length, 8, &error_class) &&
                    error_class <= sc_extended_max && read_time(words.word[2], &frame_form, &ignored)) {
                    *out = frame_form;
                    out->kind = sc_error_frame;
                    out->error_class = error_class;
                    return true;
                }
            }
            out->kind = sc_error;
            // A bare "< error >" is valid and leaves the text empty.
            if (words.count < 2) return true;
            // The text is taken from the message itself rather than from the split words, so its
            // inner spacing is kept and the limit of 16 words does not shorten it.
            const char* start = words.word[1].text;
            const char* end = message + length - 1;
            while (end > start && is_space(end[-1])) --end;
            const size_t text_length = static_cast<size_t>(end - start);
            if (text_length > sc_max_error_text)
                return fail(error, "an error text longer than 200 characters");
            // Replaces what is_text_char turns down, a tab for one, so that the stored text can be
            // formatted again as it stands.
            for (size_t i = 0; i < text_length; ++i) out->text[i] = is_text_char(start[i]) ? start[i] : '?';
            out->text[text_length] = '\0';
            return true;
        }
        case sc_other: {
            // Unlike a channel name, an unknown command is cut to fit, and the words after it are
            // ignored.
            const size_t n = first.length < sc_max_channel ? first.length : sc_max_channel;
            std::memcpy(out->word, first.text, n);
            out->word[n] = '\0';
            return true;
        }
    }
    // Each case above returns, so this is met only if a kind is added to the table without a case
    // here.
    return fail(error, "not a message");
}

// The reverse of sc_parse. Returns the length without the end mark, or 0 when a field cannot be
// expressed or the text does not fit; `out` may then hold the beginning of a message, so go by the
// return value.
size_t sc_format(const ScMessage& m, char* out, size_t size) {
    if (size == 0) return 0;
    const ScFrame& f = m.frame;
    size_t used = put(out, size, 0, "< %s", sc_kind_word(m.kind));
    switch (m.kind) {
        case sc_hi:
        case sc_ok:
        case sc_echo:
        case sc_rawmode:
        case sc_bcmmode:
        case sc_controlmode:
        case sc_isotpmode: break;
        case sc_open: {
            // Bounded by the array in case the word has no end mark.
            const size_t n = strnlen(m.word, sizeof m.word);
            if (n == 0 || n > sc_max_channel) return 0;
            for (size_t i = 0; i < n; ++i) {
                // A blank would split the name in two and a bracket would break the framing, so
                // such a name is refused, not altered.
                if (!is_text_char(m.word[i]) || m.word[i] == ' ') return 0;
            }
            used = put(out, size, used, " %.*s", static_cast<int>(n), m.word);
            break;
        }
        case sc_send:
        case sc_update:
            if (!frame_sayable(f)) return 0;
            used = put_identifier(out, size, used, f);
            used = put(out, size, used, " %d", f.length);
            used = put_bytes(out, size, used, f);
            break;
        case sc_sendrtr:
            if (!frame_sayable(f)) return 0;
            used = put_identifier(out, size, used, f);
            used = put(out, size, used, " %d", f.length);
            break;
        case sc_add:
        case sc_filter:
            if (!frame_sayable(f) || !interval_sayable(m)) return 0;
            used = put(out, size, used, " %lld %lld", static_cast<long long>(m.seconds),
                       static_cast<long long>(m.microseconds));
            used = put_identifier(out, size, used, f);
            used = put(out, size, used, " %d", f.length);
            used = put_bytes(out, size, used, f);
            break;
        case sc_delete:
        case sc_unsubscribe:
            if (!frame_sayable(f)) return 0;
            used = put_identifier(out, size, used, f);
            break;
        case sc_subscribe:
            if (!frame_sayable(f) || !interval_sayable(m)) return 0;
            used = put(out, size, used, " %lld %lld", static_cast<long long>(m.seconds),
                       static_cast<long long>(m.microseconds));
            used = put_identifier(out, size, used, f);
            break;
        case sc_frame:
            // socketcand's own form: the data as one run of hex pairs, an empty word when none.
            if (!frame_sayable(f) || !time_sayable(m)) return 0;
            used = put_identifier(out, size, used, f);
            // The zero padding keeps the value: 5 microseconds must be ".000005", as ".5" would
            // read back as half a second. The closing blank starts the data word; when no data
            // follows, split_words skips the doubled blank and the frame reads back empty.
            used = put(out, size, used, " %lld.%06lld ", static_cast<long long>(m.seconds),
                       static_cast<long long>(m.microseconds));
            for (int i = 0; i < f.length; ++i) used = put(out, size, used, "%02X", f.data[i]);
            break;
        case sc_rtr:
            if (!frame_sayable(f) || !time_sayable(m)) return 0;
            used = put_identifier(out, size, used, f);
            used = put(out, size, used, " %lld.%06lld %d", static_cast<long long>(m.seconds),
                       static_cast<long long>(m.microseconds), f.length);
            break;
        case sc_error_frame:
            if (m.error_class > sc_extended_max || !time_sayable(m)) return 0;
            used = put(out, size, used, " %03X %lld.%06lld", static_cast<unsigned>(m.error_class),
                       static_cast<long long>(m.seconds), static_cast<long long>(m.microseconds));
            break;
        case sc_error: {
            const size_t n = strnlen(m.text, sizeof m.text);
            if (n > sc_max_error_text) return 0;
            if (n > 0) used = put(out, size, used, " ");
            // Writes past `put`, so it leaves no end mark and needs its own bound. If the text
            // fills the buffer, `used` equals `size`, and the last `put` reports that as not
            // fitting; otherwise that call adds the end mark.
            for (size_t i = 0; i < n && used < size; ++i)
                out[used++] = is_text_char(m.text[i]) ? m.text[i] : '?';
            break;
        }
        case sc_other: {
            const size_t n = strnlen(m.word, sizeof m.word);
            if (n == 0) return 0;
            for (size_t i = 0; i < n; ++i) {
                if (!is_text_char(m.word[i]) || m.word[i] == ' ') return 0;
            }
            // Starts over at the front, replacing the "< ?" written above for a kind without a
            // table word.
            used = 0;
            used = put(out, size, used, "< %.*s", static_cast<int>(n), m.word);
            break;
        }
    }
    used = put(out, size, used, " >");
    // The single check for the whole chain of `put` calls, as an overflow anywhere leaves `used`
    // at `size`.
    if (used >= size) return 0;
    return used;
}
