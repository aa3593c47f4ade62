// Parsing a subcommand's options and printing its Options help from the one table; see
// tools/text/options.h.
#include "tools/text/options.h"

#include <cstdarg>
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/text/arg_syntax.h"
#include "tools/text/syntax_support.h"

using namespace syntax;

namespace {

bool is_help_text(const char* text) {
    return std::strcmp(text, "--help") == 0 || std::strcmp(text, "-h") == 0 || std::strcmp(text, "-?") == 0;
}

// The row named by `text` ("--rate", "--rate=5", "-r", "-r5"), with the value written into the
// same argument, if any, in *attached.
const OptionRow* find_row(const CommandOptions& table, const char* text, const char** attached) {
    *attached = nullptr;
    if (text[1] == '-') {
        const char* equals = std::strchr(text, '=');
        const size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text);
        for (int i = 0; i < table.count; ++i) {
            const char* name = table.rows[i].long_name;
            if (name != nullptr && std::strlen(name) == length && std::strncmp(name, text, length) == 0) {
                if (equals != nullptr) *attached = equals + 1;
                return &table.rows[i];
            }
        }
        return nullptr;
    }
    for (int i = 0; i < table.count; ++i) {
        if (table.rows[i].short_name == text[1]) {
            if (text[2] != '\0') *attached = text + 2;
            return &table.rows[i];
        }
    }
    return nullptr;
}

bool read_value(const OptionRow& row, const char* value, void* field, SyntaxError* error) {
    switch (row.kind) {
        case option_integer:
            return parse_number(value, row.what, row.min, row.max, static_cast<int64_t*>(field), error);
        case option_decimal:
            return parse_positive_decimal(value, row.what, static_cast<double>(row.max),
                                          static_cast<double*>(field), error);
        case option_text: *static_cast<const char**>(field) = value; return true;
        case option_custom: return row.read(value, row, field, error);
        case option_flag: break;
    }
    return false;
}

// The names as the help shows them: "-r, --rate HZ", "--timeout S", "-L MODE".
int format_names(const OptionRow& row, char* out, size_t size) {
    int used = 0;
    out[0] = '\0';
    if (row.short_name != 0)
        append(out, size, used, "-%c%s", row.short_name, row.long_name != nullptr ? ", " : "");
    if (row.long_name != nullptr) append(out, size, used, "%s", row.long_name);
    if (row.value_name != nullptr) append(out, size, used, " %s", row.value_name);
    return used;
}

// The help text with its placeholders filled in.
void expand_help(const OptionRow& row, char* out, size_t size) {
    int used = 0;
    out[0] = '\0';
    for (const char* p = row.help; *p != '\0'; ++p) {
        char bound[32];
        if (std::strncmp(p, "{min}", 5) == 0 || std::strncmp(p, "{max}", 5) == 0) {
            format_bound(static_cast<double>(p[2] == 'i' ? row.min : row.max), bound, sizeof bound);
            append(out, size, used, "%s", bound);
            p += 4;
        } else if (std::strncmp(p, "{bitrates}", 10) == 0) {
            append(out, size, used, "%s", bitrate_words);
            p += 9;
        } else if (std::strncmp(p, "{bitrate}", 9) == 0) {
            append(out, size, used, "%s", default_bit_rate.word);
            p += 8;
        } else {
            append(out, size, used, "%c", *p);
        }
    }
}

constexpr int help_column = 22;  // where the help texts start, as in can-utils' usage texts

void print_row(std::FILE* out, const char* names, const char* help) {
    const int width = static_cast<int>(std::strlen(names));
    if (width + 2 > help_column - 2) {
        // A name too long for the column has its text on the next line.
        std::fprintf(out, "  %s\n%*s", names, help_column, "");
    } else {
        std::fprintf(out, "  %-*s", help_column - 2, names);
    }
    for (const char* p = help; *p != '\0'; ++p) {
        std::fputc(*p, out);
        if (*p == '\n') std::fprintf(out, "%*s", help_column, "");
    }
    std::fputc('\n', out);
}

}  // namespace

OptionsResult parse_options(const CommandOptions& table, int argc, char** argv, void* record, int* words,
                            SyntaxError* error) {
    clear(error);
    *words = 0;
    bool seen[max_option_rows] = {};
    if (table.count > max_option_rows) {
        fail(error, "%d options are more than a table holds", table.count);
        return options_refused;
    }
    int kept = 1;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        char* text = argv[i];
        if (ended || text[0] != '-' || text[1] == '\0') {
            argv[kept++] = text;
            continue;
        }
        if (std::strcmp(text, "--") == 0) {
            ended = true;
            continue;
        }
        if (is_help_text(text)) return options_help;
        if (std::strcmp(text, "--version") == 0) return options_version;
        const char* attached = nullptr;
        const OptionRow* row = find_row(table, text, &attached);
        // A flag takes no value: "-Lx" is no option of ours, "--log=x" a misspelt one.
        if (row == nullptr || (row->kind == option_flag && attached != nullptr && text[1] != '-')) {
            fail(error, "unknown option '%.*s'", quote_limit, text);
            return options_refused;
        }
        const int index = static_cast<int>(row - table.rows);
        // The name as it was written, without an attached value.
        char name[48];
        const size_t name_length = attached != nullptr
                                       ? static_cast<size_t>(attached - text) - (text[1] == '-' ? 1 : 0)
                                       : std::strlen(text);
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(name_length < 40 ? name_length : 40), text);
        if (seen[index]) {
            // One option, one value: a second --for is more likely a slip than a wish, and
            // the last one silently winning would hide it.
            fail(error, "%s is given twice", name);
            return options_refused;
        }
        seen[index] = true;
        void* field = static_cast<char*>(record) + row->offset;
        if (row->kind == option_flag) {
            if (attached != nullptr) {
                fail(error, "option %s takes no value", name);
                return options_refused;
            }
            *static_cast<bool*>(field) = true;
            continue;
        }
        const char* value = attached;
        if (value == nullptr) {
            if (i + 1 >= argc) {
                fail(error, "option %s needs a value", name);
                return options_refused;
            }
            value = argv[++i];
        }
        if (!read_value(*row, value, field, error)) return options_refused;
    }
    *words = kept - 1;
    argv[kept] = nullptr;
    return options_parsed;
}

void print_option_rows(const CommandOptions& table, std::FILE* out) {
    for (int i = 0; i < table.count; ++i) {
        char names[64];
        format_names(table.rows[i], names, sizeof names);
        char help[512];
        expand_help(table.rows[i], help, sizeof help);
        print_row(out, names, help);
    }
    print_row(out, "--version", "the tool's version");
    print_row(out, "-h, --help", "this text");
}

bool refuse_option(SyntaxError* error, const char* format, ...) {
    char text[syntax_message_size];
    va_list list;
    va_start(list, format);
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    fail(error, "%s", text);
    return false;
}

void format_bound(double value, char* out, size_t size) {
    // Whole bounds as whole numbers (the options read at most 15 digits), the rest as decimals
    // without a trailing zero; neither ever in the exponent form no option takes.
    if (value == static_cast<double>(static_cast<int64_t>(value)) && value < 1e15 && value > -1e15) {
        std::snprintf(out, size, "%lld", static_cast<long long>(value));
        return;
    }
    std::snprintf(out, size, "%.6f", value);
    char* end = out + std::strlen(out);
    while (end > out && end[-1] == '0') *--end = '\0';
    if (end > out && end[-1] == '.') *--end = '\0';
}

bool read_bitrate_option(const char* text, const OptionRow&, void* field, SyntaxError* error) {
    return parse_bitrate(text, static_cast<const char**>(field), error);
}
