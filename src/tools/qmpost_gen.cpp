// Build-time generator of the files installed beside qmpost: the bash and zsh
// completion and the man page, all made from the option table and the help
// text, so they never drift from the program.
//
//   qmpost_gen OUTPUT_DIR   writes OUTPUT_DIR/qmpost.bash, _qmpost, qmpost.1
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/settings.h"
#include "driver/run.h"
#include "libs/chips/catalogue.h"

namespace {

using qm::OptionSummary;

// The values an option takes, where they are a closed list: the chip names
// from the catalogue, the rest from the decoder's own lists; an empty list
// means free text or a file name.
std::vector<std::string> choices_of(const OptionSummary& o) {
    if (o.name == "chipname") return qm::accepted_chip_names();
    return qm::option_choices(o.name);
}

std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& w : list) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string bash_completion() {
    std::string all = "-h", files, choices;
    for (const OptionSummary& o : qm::option_summaries()) {
        all += fmt::format(" --{}", o.name);
        if (o.metavar.empty()) continue;
        const std::vector<std::string> values = choices_of(o);
        if (values.empty()) {
            files += files.empty() ? "--" : "|--";
            files += o.name;
        } else {
            choices += fmt::format("        --{}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", o.name,
                                    words(values));
        }
    }
    return fmt::format(R"(# bash completion for qmpost, generated from its option table.
_qmpost() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    case "$prev" in
{}        {}) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "{}" -- "$cur"))
    fi
}}
complete -o filenames -o bashdefault -F _qmpost qmpost
)",
                       choices, files, all);
}

std::string zsh_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else if (c == '[' || c == ']' || c == ':' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string zsh_completion() {
    std::string out = "#compdef qmpost\n# zsh completion for qmpost, generated from its option table.\n_arguments \\\n";
    for (const OptionSummary& o : qm::option_summaries()) {
        const std::string help = zsh_escaped(o.help);
        if (o.name == "help") {
            out += fmt::format("  '(- *)'{{-h,--help}}'[{}]' \\\n", help);
        } else if (o.metavar.empty()) {
            out += fmt::format("  '--{}[{}]' \\\n", o.name, help);
        } else {
            const std::vector<std::string> values = choices_of(o);
            const std::string action = values.empty() ? std::string("_files") : fmt::format("({})", words(values));
            out += fmt::format("  '--{}=[{}]:{}:{}' \\\n", o.name, help, o.metavar, action);
        }
    }
    return out + "\n";
}

std::string man_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string man_page() {
    std::string out = fmt::format(R"(.TH QMPOST 1 "" "qmpost {0}" "User Commands"
.SH NAME
qmpost \- chip image create command: post-processes firmware images after linking
.SH SYNOPSIS
.B qmpost
[\fIOPTION\fR]...
.SH DESCRIPTION
qmpost turns raw images into images the boot ROM accepts (boot header CRCs,
image hash, ECDSA signature, AES encryption), writes efuse configuration files,
builds the partition table, places RF parameters, writes OTA and hash files,
protects efuse files with a pincode, encrypts user data and checks whole-flash
images. A successful run ends with a summary of what it did.
.SH OPTIONS
)",
                                  man_escaped(qm::kVersion));
    for (const OptionSummary& o : qm::option_summaries()) {
        out += ".TP\n";
        if (o.name == "help") out += "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n";
        else if (o.metavar.empty()) out += fmt::format("\\fB\\-\\-{}\\fR\n", man_escaped(o.name));
        else out += fmt::format("\\fB\\-\\-{}\\fR \\fI{}\\fR\n", man_escaped(o.name), man_escaped(o.metavar));
        out += man_escaped(o.help) + "\n";
    }
    out += R"(.SH EXIT STATUS
0 when the run succeeded, 1 when it failed (the last log line names the step
that failed), 2 for a usage error.
.SH ENVIRONMENT
.TP
.B NO_COLOR
When set and not empty, the log has no colour (unless \fB\-\-color always\fR).
.SH FILES
.TP
.I changeconf.toml
Configuration read from beside the program.
)";
    return out;
}

bool write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qmpost_gen OUTPUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!write(dir / "qmpost.bash", bash_completion()) || !write(dir / "_qmpost", zsh_completion()) ||
        !write(dir / "qmpost.1", man_page())) {
        std::fprintf(stderr, "qmpost_gen: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
