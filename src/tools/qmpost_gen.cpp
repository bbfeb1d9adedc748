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
#include <utility>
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
    // chipname takes its list from the chip catalogue; every other option is looked up by name in
    // option_choices.
    if (o.name == "chipname") return qm::accepted_chip_names();
    return qm::option_choices(o.name);
}

// Joins with single spaces and no space at either end, e.g. {"a","b"} gives "a b"; an empty list
// gives an empty string.
std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& w : list) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string bash_completion() {
    // all gathers every option name, for completing a word that starts with a dash. files gathers
    // the options that take a file, as a case pattern such as "--a|--b". choices gathers one case
    // branch per option that has a closed list.
    std::string all = "-h", files, choices;
    for (const OptionSummary& o : qm::option_summaries()) {
        all += fmt::format(" --{}", o.name);
        // An option without a metavar takes no value, so it appears only among the option names.
        if (o.metavar.empty()) continue;
        const std::vector<std::string> values = choices_of(o);
        if (values.empty()) {
            files += files.empty() ? "--" : "|--";
            files += o.name;
        } else {
            // For an option x with values a and b, this branch completes the word after --x from
            // "a b" and returns.
            choices += fmt::format("        --{}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", o.name,
                                    words(values));
        }
    }
    // Doubled braces are literal braces for fmt. The value branches come first in the case, then
    // the file pattern. When the current word starts with a dash, the option names are offered;
    // otherwise COMPREPLY stays empty and -o bashdefault falls back to bash's own completion.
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

// Each help text sits inside single quotes in an _arguments spec. A quote therefore becomes '\''
// (close, escaped quote, reopen), and [ ] : and backslash, which delimit a spec's parts, get a
// backslash, e.g. "a:b" becomes "a\:b".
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
        // '(- *)' tells zsh that once -h or --help is given, no other option or argument is
        // completed; the brace group offers both spellings.
        if (o.name == "help") {
            out += fmt::format("  '(- *)'{{-h,--help}}'[{}]' \\\n", help);
        } else if (o.metavar.empty()) {
            out += fmt::format("  '--{}[{}]' \\\n", o.name, help);
        } else {
            const std::vector<std::string> values = choices_of(o);
            // A closed list becomes a zsh value list such as (a b), and anything else completes
            // file names; the spec reads --name=[help]:metavar:action.
            const std::string action = values.empty() ? std::string("_files") : fmt::format("({})", words(values));
            out += fmt::format("  '--{}=[{}]:{}:{}' \\\n", o.name, help, o.metavar, action);
        }
    }
    // Every spec line ends in a continuation backslash, so this extra newline gives the last one
    // an empty line to join and ends the command.
    return out + "\n";
}

// roff reads a backslash as an escape, so it becomes \e, which prints a backslash. A hyphen
// becomes \- so it prints as a minus sign, e.g. "--key" gives "\-\-key".
std::string man_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // A line starting with a dot or a quote would be read as a roff request, so the zero-width \&
    // goes in front, e.g. ".x" gives "\&.x".
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// The flows on which the door does `use` with the option, as the man page names them.
std::string flows_where(const OptionSummary& o, qm::OptionUse use) {
    std::string out;
    // Walks the flows in kAllFlows order and joins their labels with ", "; the result is empty
    // when no flow treats the option that way.
    for (qm::Flow flow : qm::kAllFlows)
        if (qm::option_use(o, flow) == use) out += (out.empty() ? "" : ", ") + std::string(qm::flow_label(flow));
    return out;
}

// Where the option acts, is warned about and is refused, from the option table.
std::string option_use_text(const OptionSummary& o) {
    // The options that choose the flow.
    static const std::pair<std::string_view, std::string_view> kSelectors[] = {
        {"checkpartition", "Selects the whole-flash check (after --releasenote, before every other original flow)."},
        {"dump_data", "With true, selects the efuse file flow (after --releasenote and --checkpartition)."},
        {"add_pincode", "With true, selects the efuse file flow (after --releasenote and --checkpartition)."},
        {"datafile", "Selects the user data flow (after --releasenote, --checkpartition and the efuse file flow)."},
        {"verify", "Selects its flow, which runs alone: combined with another flow it is a usage error (status 2)."},
        {"info", "Selects its flow, which runs alone: combined with another flow it is a usage error (status 2)."},
        {"mkflash", "Adds the whole-flash image to the image flow, which then runs alone: combined with another "
                    "flow it is a usage error (status 2)."},
        {"digest_out", "Selects its flow, which runs alone: combined with another flow it is a usage error "
                       "(status 2)."},
    };
    // A flow-choosing option gets its fixed sentence, already escaped, instead of the per-flow
    // lists.
    for (const auto& [name, text] : kSelectors)
        if (name == o.name) return man_escaped(text);
    std::string out = "Used by: " + flows_where(o, qm::OptionUse::used) + ".";
    // The warned and refused sentences are added only when some flow falls under them; the
    // security flag adds why refusing is preferred to leaving the option out.
    if (std::string warned = flows_where(o, qm::OptionUse::warned); !warned.empty())
        out += " Left out with a \"[Warning] --" + std::string(o.name) + " is not used by ...\" line on: " + warned + ".";
    if (std::string refused = flows_where(o, qm::OptionUse::refused); !refused.empty())
        out += std::string(" Refused (status 2) on: ") + refused +
               (o.security ? " (leaving it out would ship or pass something other than asked)." : ".");
    return man_escaped(out);
}

// {0}, the version in the .TH header, is the only placeholder. The hyphens of the fixed text are
// written as \- by hand, because that text does not pass through man_escaped. The text ends with
// the OPTIONS heading that man_options fills.
std::string man_head() {
    return fmt::format(R"(.TH QMPOST 1 "" "qmpost {0}" "User Commands"
.SH NAME
qmpost \- chip image create command: post-processes firmware images after linking
.SH SYNOPSIS
.B qmpost
\-\-chipname \fICHIP\fR \-\-imgfile \fIIMAGE\fR [\fIOPTION\fR]...
.br
.B qmpost
\-\-verify \fIIMAGE\fR | \-\-info \fIFILE\fR | \-\-checkpartition \fIFLASH\fR [\fIOPTION\fR]...
.SH DESCRIPTION
qmpost turns raw images into images the boot ROM accepts (boot header CRCs,
image hash, ECDSA signature, AES encryption), writes efuse configuration files,
builds the partition table, places RF parameters, writes OTA and hash files,
protects efuse files with a pincode, encrypts user data, assembles and checks
whole-flash images, and verifies and inspects what it made. A successful run
ends with a summary of what it did.
.PP
Each run makes one request: exactly one flow, chosen by the options given
(\-\-releasenote, \-\-checkpartition, \-\-dump_data or \-\-add_pincode,
\-\-datafile, else the image flow, in that order of precedence; \-\-verify,
\-\-info, \-\-mkflash and \-\-digest_out run alone). Every option given acts,
is warned about or is refused, as its paragraph below says. Every output is
written to a temporary file and put in place only when the whole run
succeeded; an output that would land on an input or on another output is
refused before anything is written.
.SH OPTIONS
)",
                                  man_escaped(qm::kVersion));
}

// A paragraph per option under its heading: what it does, its values, where
// it is used, warned about or refused.
std::string man_options() {
    std::string out;
    // For each heading in help_headings order, the whole option table is scanned. Options
    // therefore keep their table order within a heading, and an option whose heading is not in
    // that list is left out.
    for (std::string_view heading : qm::help_headings()) {
        out += ".SS " + man_escaped(heading) + "\n";
        for (const OptionSummary& o : qm::option_summaries()) {
            if (o.heading != heading) continue;
            out += ".TP\n";
            if (o.name == "help") out += "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n";
            else if (o.metavar.empty()) out += fmt::format("\\fB\\-\\-{}\\fR\n", man_escaped(o.name));
            else out += fmt::format("\\fB\\-\\-{}\\fR \\fI{}\\fR\n", man_escaped(o.name), man_escaped(o.metavar));
            std::string text = man_escaped(o.help);
            if (!o.more.empty()) {
                text += ' ';
                text += man_escaped(o.more);
            }
            out += text + "\n";
            const std::vector<std::string> values = choices_of(o);
            // chipname's values are not listed here; the CHIPS section gives them with their
            // families and aliases.
            if (!values.empty() && o.name != "chipname") out += ".br\nValues: " + man_escaped(words(values)) + ".\n";
            if (o.name == "help" || o.name == "version" || o.name == "releasenote") continue;
            out += ".br\n" + option_use_text(o) + "\n";
            if (o.secret) out += ".br\nIts value is a secret: never shown in the log, the summary or the report.\n";
        }
    }
    return out;
}

// The chips with their family and aliases, and the exit statuses.
std::string man_chips_and_statuses() {
    std::string out;
    out += ".SH CHIPS\n";
    // Each catalogue chip gets one tagged paragraph: its name in bold, then its family from
    // later() and any aliases joined with ", ".
    for (const qm::Chip& chip : qm::chips()) {
        out += ".TP\n.B " + std::string(chip.name) + "\n";
        std::string aliases;
        for (std::string_view a : chip.aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
        out += (chip.later() ? "later family" : "earlier family") +
               (aliases.empty() ? std::string() : "; aliases: " + aliases) + "\n";
    }
    // .nf and .fi turn filling off and back on, so the exit status lines keep their breaks.
    out += ".SH EXIT STATUS\n.nf\n" + man_escaped(qm::exit_status_text()) + ".fi\n";
    return out;
}

// The environment, the files, the examples and where to read more.
std::string man_tail() {
    std::string out;
    // This text is written as roff already (\- and \e by hand), so it skips man_escaped, which
    // would escape the escapes again.
    out += R"(.SH ENVIRONMENT
.TP
.B QMPOST_CONF
The configuration file to read (TOML: the log's replacement table
\fBreplace_name_list\fR, and \fB[security]\fR \fBkey\fR and \fBiv\fR, the
protection key and IV of efuse data files). Without it, \fIchangeconf.toml\fR
beside the program is read when it exists. No output may replace it.
.TP
.B NO_COLOR
When set and not empty, the log has no colour (unless \fB\-\-color always\fR).
.TP
\fBenv:\fR\fINAME\fR, \fBfile:\fR\fIPATH\fR
The secret options (\-\-key, \-\-pincode, \-\-privatekey_str and
\-\-passphrase) take their value from the environment variable
\fINAME\fR or from the file \fIPATH\fR (a regular file of at most 16 KiB)
instead of the command line, where other users could read it.
.SH FILES
.TP
.I changeconf.toml
The configuration read from beside the program when \fBQMPOST_CONF\fR is not set.
.TP
\fIpartition.bin\fR, \fIefusedata.bin\fR, \fIefusedata_raw.bin\fR, \fIefusedata_mask.bin\fR
Written beside the (first) image: the partition table, the efuse data file
(protected with the security key), the efuse map in the clear (mode 0600:
it holds keys) and the mask of the bits to program.
.TP
\fIIMAGE\fR.ota, \fIIMAGE\fR.hash, \fINAME\fR.xz, \fINAME\fR.xz.ota, \fINAME\fR.xz.hash
The OTA package, hash file and xz files of the application image.
.SH EXAMPLES
Sign and encrypt an image with a board directory:
.PP
.nf
.RS
qmpost \-\-chipname qm510 \-\-imgfile app.bin \-\-brdcfgdir board \e
    \-\-privatekey keys/app.pem \-\-key env:AES_KEY \-\-iv f0f1f2f3f4f5f6f7f8f9fafb00000000
.RE
.fi
.PP
Verify the image against the efuse file that run wrote:
.PP
.nf
.RS
qmpost \-\-chipname qm510 \-\-verify app.bin \-\-trust_efuse efusedata.bin
.RE
.fi
.PP
Show what an efuse data file holds, as JSON:
.PP
.nf
.RS
qmpost \-\-chipname qm510 \-\-info efusedata.bin \-\-format json
.RE
.fi
.PP
Assemble the whole-flash image of the run and check it into a folder:
.PP
.nf
.RS
qmpost \-\-chipname qm510 \-\-imgfile app.bin \-\-brdcfgdir board \-\-mkflash whole_flash_data.bin
qmpost \-\-chipname qm510 \-\-checkpartition whole_flash_data.bin \-\-outdir parts
.RE
.fi
.SH SEE ALSO
README.md and docs/ (a page per flow) in the qmpost source tree.
)";
    return out;
}

// The parts must join in this order: man_head opens the OPTIONS section that man_options fills,
// and the rest add the later sections.
std::string man_page() { return man_head() + man_options() + man_chips_and_statuses() + man_tail(); }

bool write(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps each "\n" a single line feed on Windows too, as the shell scripts and the
    // roff file need.
    std::ofstream f(path, std::ios::binary);
    f << text;
    // True only when the file opened and the text was written without a stream error.
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the output directory, is accepted; anything else is a usage error with
    // status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: qmpost_gen OUTPUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    // The error is ignored: a directory that cannot be made shows up as a failed write below.
    std::filesystem::create_directories(dir, ec);
    // Stops at the first file that cannot be written, with status 1.
    if (!write(dir / "qmpost.bash", bash_completion()) || !write(dir / "_qmpost", zsh_completion()) ||
        !write(dir / "qmpost.1", man_page())) {
        std::fprintf(stderr, "qmpost_gen: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
