// Every subcommand's option table against the subcommand's own --help: each option parses in
// each of its spellings, is refused when given twice, and has its row in the help text, so an
// option can be neither hidden nor documented without being taken. Linked against the
// subcommands themselves; nothing here loads the driver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace {

std::string help_of(const CommandOptions& table) {
    std::FILE* out = std::tmpfile();
    if (out == nullptr) return "";
    table.print_usage(out);
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
    std::fclose(out);
    return text;
}

// The names of a row as its help line starts: "  -r, --rate HZ", "  --timeout S", "  -t".
std::string row_start(const OptionRow& row) {
    std::string names = "  ";
    if (row.short_name != 0)
        names += std::string("-") + row.short_name + (row.long_name != nullptr ? ", " : "");
    if (row.long_name != nullptr) names += row.long_name;
    if (row.value_name != nullptr) names += std::string(" ") + row.value_name;
    return names;
}

struct Parsed {
    OptionsResult result;
    std::string error;
};

// Parses "NAME WORDS..." by the table into scratch storage of the record's size.
Parsed parse(const CommandOptions& table, std::vector<std::string> line) {
    alignas(std::max_align_t) static unsigned char record[1 << 16];
    std::memset(record, 0, sizeof record);
    EXPECT_LE(table.record_size, sizeof record);
    line.insert(line.begin(), table.command);
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    int words = 0;
    SyntaxError error{};
    const OptionsResult result =
        parse_options(table, static_cast<int>(line.size()), argv.data(), record, &words, &error);
    return Parsed{result, error.text};
}

std::vector<std::vector<std::string>> spellings(const OptionRow& row) {
    std::vector<std::vector<std::string>> forms;
    const bool flag = row.kind == option_flag;
    if (row.long_name != nullptr) {
        forms.push_back(flag ? std::vector<std::string>{row.long_name}
                             : std::vector<std::string>{row.long_name, row.example});
        if (!flag) forms.push_back({std::string(row.long_name) + "=" + row.example});
    }
    if (row.short_name != 0) {
        const std::string name = std::string("-") + row.short_name;
        forms.push_back(flag ? std::vector<std::string>{name} : std::vector<std::string>{name, row.example});
        if (!flag) forms.push_back({name + row.example});
    }
    return forms;
}

TEST(ToolOptionTables, EverySubcommandParsesByATable) {
    for (int i = 0; i < subcommand_count; ++i) {
        const Subcommand& s = subcommands[i];
        ASSERT_NE(s.options, nullptr) << s.name;
        EXPECT_STREQ(s.options->command, s.name);
        EXPECT_NE(s.options->print_usage, nullptr) << s.name;
        EXPECT_LE(s.options->count, max_option_rows) << s.name;
    }
}

TEST(ToolOptionTables, EveryOptionParsesInEachSpellingAndAppearsInTheHelp) {
    for (int i = 0; i < subcommand_count; ++i) {
        const CommandOptions& table = *subcommands[i].options;
        const std::string help = help_of(table);
        EXPECT_EQ(help.rfind(std::string("Usage: canhub ") + table.command, 0), 0u) << table.command;
        // --version and --help are every subcommand's, and so in every help.
        EXPECT_NE(help.find("\n  --version "), std::string::npos) << table.command << ":\n" << help;
        EXPECT_NE(help.find("\n  -h, --help "), std::string::npos) << table.command << ":\n" << help;
        // Bounds are said as the options take them.
        EXPECT_EQ(help.find("e+0"), std::string::npos) << table.command << ":\n" << help;
        EXPECT_EQ(help.find('{'), std::string::npos) << table.command << ": a placeholder left in\n" << help;
        for (int r = 0; r < table.count; ++r) {
            const OptionRow& row = table.rows[r];
            const std::string names = row_start(row);
            SCOPED_TRACE(std::string(table.command) + names);
            ASSERT_TRUE(row.long_name != nullptr || row.short_name != 0);
            ASSERT_NE(row.help, nullptr);
            ASSERT_EQ(row.kind == option_flag, row.value_name == nullptr);
            ASSERT_EQ(row.kind == option_flag, row.example == nullptr);
            ASSERT_EQ(row.kind == option_custom, row.read != nullptr);
            // Its text beside the names, or on the next line when the names are long.
            EXPECT_TRUE(help.find("\n" + names + " ") != std::string::npos ||
                        help.find("\n" + names + "\n") != std::string::npos)
                << help;
            for (const std::vector<std::string>& form : spellings(row)) {
                const Parsed once = parse(*subcommands[i].options, form);
                EXPECT_EQ(once.result, options_parsed) << form[0] << ": " << once.error;
                std::vector<std::string> twice = form;
                twice.insert(twice.end(), form.begin(), form.end());
                const Parsed repeated = parse(table, twice);
                EXPECT_EQ(repeated.result, options_refused) << form[0];
                EXPECT_NE(repeated.error.find("is given twice"), std::string::npos) << repeated.error;
            }
        }
    }
}

TEST(ToolOptionTables, NoTwoOptionsShareAName) {
    for (int i = 0; i < subcommand_count; ++i) {
        const CommandOptions& table = *subcommands[i].options;
        for (int a = 0; a < table.count; ++a) {
            const OptionRow& row = table.rows[a];
            // -h, -? and --help, and --version, are the parser's own.
            EXPECT_NE(row.short_name, 'h') << table.command;
            EXPECT_NE(row.short_name, '?') << table.command;
            if (row.long_name != nullptr) {
                EXPECT_STRNE(row.long_name, "--help") << table.command;
                EXPECT_STRNE(row.long_name, "--version") << table.command;
                EXPECT_EQ(std::strncmp(row.long_name, "--", 2), 0) << row.long_name;
            }
            for (int b = a + 1; b < table.count; ++b) {
                const OptionRow& other = table.rows[b];
                if (row.short_name != 0) {
                    EXPECT_NE(row.short_name, other.short_name) << table.command;
                }
                if (row.long_name != nullptr && other.long_name != nullptr) {
                    EXPECT_STRNE(row.long_name, other.long_name) << table.command;
                }
            }
        }
    }
}

}  // namespace
