// The help: the usage lines, then every option under the heading of its
// task with its own text, then the chips, the exit statuses and where the
// documentation is. Built from the option table's rows (driver/options.cpp).
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"
#include "libs/chips/catalogue.h"

namespace qm {

namespace {

// `text` wrapped at 80 columns, every line but the first indented by `indent`.
std::string wrapped(std::string_view text, size_t first_column, size_t indent) {
    // Words are split at single spaces, so two spaces in a row yield an empty word.
    std::string out;
    size_t column = first_column;
    while (!text.empty()) {
        const size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // A word starts a new line only when something already sits past the indent: at column 70,
        // a 10-letter word needs 70 + 1 + 10 = 81 > 80, so it moves to column 24. A word over 56
        // characters long, starting at column 24, is left running past column 80.
        if (column > indent && column + 1 + word.size() > 80) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent || (column == indent && !out.empty() && out.back() != ' ')) {
            // The first word of the text gets no leading space; every later word on the same line
            // gets one.
            if (column != first_column || !out.empty()) {
                out += ' ';
                ++column;
            }
        }
        out += word;
        column += word.size();
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return out;
}

constexpr std::string_view kDescription = "chip image create command";

// "--name VALUE", or "-h, --help" and "--releasenote" for the options without value.
std::string synopsis(const OptionSummary& o) {
    // help is the only option shown with a short form.
    if (o.name == "help") return "-h, --help";
    std::string s = fmt::format("--{}", o.name);
    // An empty metavar marks an option that takes no value, e.g. --releasenote.
    if (!o.metavar.empty()) fmt::format_to(std::back_inserter(s), " {}", o.metavar);
    return s;
}

}  // namespace

std::string exit_status_text() {
    return "  0  the run did what was asked (--verify: every check passed and the image is\n"
           "     trusted)\n"
           "  1  the run failed: the last log lines name the file, the problem and the step\n"
           "     (--verify, --checkpartition: a check failed or the image is not trusted)\n"
           "  2  usage error, found before anything is written: an unknown option or\n"
           "     value, a missing companion option, flows that do not combine, an option the\n"
           "     flow or the chip does not use, an option given twice where only one value\n"
           "     can act, an output that would land on an input or another output\n";
}

std::string help_text(std::string_view program) {
    std::string out = usage_text(program);
    out += "\n";
    out += kDescription;
    out += "\n\noptions, by task:\n";
    constexpr size_t kHelpColumn = 24;
    const std::vector<OptionSummary> options = option_summaries();
    // Options follow the order of help_headings(), and an option whose heading is not in that list
    // is never printed.
    for (std::string_view heading : help_headings()) {
        fmt::format_to(std::back_inserter(out), "\n{}:\n", heading);
        for (const OptionSummary& o : options) {
            if (o.heading != heading) continue;
            std::string line = "  " + synopsis(o);
            // A synopsis of 23 or more characters puts its text on the next line at column 24; a
            // shorter one is padded to column 24, leaving at least two spaces.
            if (line.size() + 2 > kHelpColumn) line += "\n" + std::string(kHelpColumn, ' ');
            else line += std::string(kHelpColumn - line.size(), ' ');
            std::string text(o.help);
            if (!o.more.empty()) {
                text += ' ';
                text += o.more;
            }
            out += line + wrapped(text, kHelpColumn, kHelpColumn) + "\n";
        }
    }
    out += "\nChips (--chipname; an alias is the same chip):\n";
    for (const Chip& chip : chips()) {
        std::string aliases;
        for (std::string_view a : chip.aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
        // {:<8} pads the chip name to 8 columns so the aliases line up; a chip without aliases
        // shows only its name.
        out += aliases.empty() ? fmt::format("  {}\n", chip.name)
                               : fmt::format("  {:<8}aliases: {}\n", chip.name, aliases);
    }
    out += "\nExit status:\n" + exit_status_text();
    out += "\nDocumentation: man qmpost; README.md and docs/ (a page per flow) in the qmpost\n"
           "source tree.\n";
    return out;
}

}  // namespace qm
