/*
 * Implements the shared test helpers: temporary directories, whole-file reads and writes, and
 * running the built binary as a child process. run_qmpost_within and run_qmpost_on_terminal follow
 * one path. They build the child's environment and note the report files' times, then fork; the
 * child rewires its descriptors and starts the program through exec_in. The parent reads every
 * stream with collect_until_exit and hands standard output and any report the run wrote to
 * keep_json_documents. strip_stamps and has_line let tests compare log output without its time
 * stamps.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// execve needs an explicit environment, so environment_with copies the parent's from here.
extern char** environ;

namespace qmtest {

#ifndef QMPOST_BINARY
// A bare name; run_qmpost_within makes it absolute against the test's working directory, not the
// child's.
#define QMPOST_BINARY "qmpost"
#endif
#ifndef QMPOST_SOURCE_DIR
#define QMPOST_SOURCE_DIR "."
#endif

fs::path qmpost_binary() { return QMPOST_BINARY; }
fs::path source_dir() { return QMPOST_SOURCE_DIR; }

TempDir::TempDir() {
    // Shared by every TempDir in the process, so together with the pid two directories made in one
    // run never get the same name.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = fs::temp_directory_path() /
                 ("qmpost-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(rd() % 100000));
        std::error_code ec;
        // create_directory returns false when the name already exists, and sets ec on other
        // failures; both lead to the next of the 100 attempts.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

void write_bytes(const fs::path& p, qm::ByteView data) {
    // trunc makes shorter content replace longer content completely.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_text(const fs::path& p, const std::string& text) {
    write_bytes(p, qm::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

qm::Bytes read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    // The extra parentheses keep this from parsing as a function declaration.
    return qm::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& p) {
    auto b = read_bytes(p);
    return std::string(b.begin(), b.end());
}

namespace {

// This process's environment with `extra` (NAME=value) added.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), extra.begin(), extra.end());
    return envs;
}

// In the child after fork(): runs `bin` with `args` and `envs` in `cwd`;
// never returns (127 when it cannot start).
// `time_limit` seconds (0: none) later the program is killed by SIGALRM,
// which it keeps across exec.
[[noreturn]] void exec_in(const fs::path& cwd, const std::string& bin, const std::vector<std::string>& args,
                          std::vector<std::string>& envs, unsigned time_limit = 0) {
    // Only _exit is used after fork, so the child never runs the parent's exit handlers or flushes
    // stdio buffers it copied from the parent.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // A pending alarm survives execve, and exec resets caught signals to their default action, so
    // SIGALRM ends the program unless the program handles it itself.
    if (time_limit > 0) alarm(time_limit);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Reads each of `fds` into its string in `into` until all have ended (end of
// file, or EIO of a terminal whose last holder has gone), closing them, then
// waits for `pid`; returns its exit status (128 + signal when killed).
int collect_until_exit(pid_t pid, std::vector<int> fds, std::vector<std::string*> into) {
    std::vector<pollfd> polled;
    // Entry i of polled matches entry i of into, so results land in the string given in the same
    // position.
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    size_t open_fds = polled.size();
    char buf[65536];
    while (open_fds > 0) {
        if (poll(polled.data(), polled.size(), -1) < 0) break;
        for (size_t i = 0; i < polled.size(); ++i) {
            // POLLHUP is checked as well because a closed pipe with no data left may report only
            // HUP; the read then returns 0 and the descriptor is closed. poll ignores entries
            // whose fd is -1.
            if (polled[i].fd >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(polled[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(polled[i].fd);
                    polled[i].fd = -1;
                    --open_fds;
                } else {
                    into[i]->append(buf, static_cast<size_t>(n));
                }
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A program killed by SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Keeps each JSON document a run made (standard output of --format json, the
// --report file) for the schema check that runs after the suite
// (tests/schema/validate_documents.py). Only where the build asks for it.
// The --report files a run names, each with its modification time before the
// run (none when it did not exist), so that only a report the run wrote is
// kept: a run refused because its report would replace an input leaves that
// input, which is no report.
using ReportsBefore = std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>>;
ReportsBefore reports_before(const std::vector<std::string>& args, const fs::path& cwd) {
    ReportsBefore out;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string report;
        // "--report=" is 9 characters, so "--report=r.json" yields "r.json".
        if (args[i].starts_with("--report=")) report = args[i].substr(9);
        else if (args[i] == "--report" && i + 1 < args.size()) report = args[i + 1];
        if (report.empty()) continue;
        // Relative report paths are resolved against the child's working directory, where the
        // program itself will look for them.
        const fs::path file = fs::path(report).is_absolute() ? fs::path(report) : cwd / report;
        std::error_code ec;
        const fs::file_time_type t = fs::last_write_time(file, ec);
        // A report that does not exist yet is stored as nullopt, so any file found there after the
        // run counts as written by it.
        out.emplace_back(file, ec ? std::nullopt : std::optional<fs::file_time_type>(t));
    }
    return out;
}

void keep_json_documents(const std::vector<std::string>& args, const ReportsBefore& reports, const std::string& out) {
#ifdef QMPOST_JSON_DOCUMENTS_DIR
    static std::atomic<unsigned> counter{0};
    const fs::path dir = QMPOST_JSON_DOCUMENTS_DIR;
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto keep = [&](const std::string& text, const char* what) {
        const fs::path file = dir / (std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + what + ".json");
        std::ofstream(file, std::ios::binary) << text;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const bool next = i + 1 < args.size();
        if (args[i] == "--format=json" || (args[i] == "--format" && next && args[i + 1] == "json")) keep(out, "stdout");
    }
    for (const auto& [file, before] : reports) {
        const fs::file_time_type now = fs::last_write_time(file, ec);
        // A report whose time is unchanged is an input the run left in place, so it is not kept.
        if (!ec && fs::is_regular_file(file, ec) && (!before || now != *before)) keep(read_text(file), "report");
    }
#else
    (void)args, (void)reports, (void)out;
#endif
}

}  // namespace

RunResult run_qmpost(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input,
                     const std::vector<std::string>& env) {
    return run_qmpost_within(0, args, cwd, input, env);
}

RunResult run_qmpost_within(unsigned time_limit, const std::vector<std::string>& args, const fs::path& cwd,
                            const std::string& input, const std::vector<std::string>& env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    // The path and environment are built before fork, so the child only rewires descriptors and
    // calls exec.
    const std::string bin = fs::absolute(qmpost_binary()).string();
    std::vector<std::string> envs = environment_with(env);
    const ReportsBefore reports = reports_before(args, cwd);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the write end, or its standard input would never reach
        // end of file.
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_in(cwd, bin, args, envs, time_limit);
    }
    // The parent drops the child's ends so that its reads see end of file once the program has
    // exited.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!input.empty()) {
        ssize_t ignored = write(in_pipe[1], input.data(), input.size());
        (void)ignored;
    }
    // Closing the pipe gives the program end of file on standard input; empty input sends nothing
    // before this.
    close(in_pipe[1]);
    RunResult r;
    r.status = collect_until_exit(pid, {out_pipe[0], err_pipe[0]}, {&r.out, &r.err});
    keep_json_documents(args, reports, r.out);
    return r;
}

TerminalRun run_qmpost_on_terminal(const std::vector<std::string>& args, const fs::path& cwd, bool stdout_on_terminal,
                                   bool stderr_on_terminal, const std::vector<std::string>& env) {
    // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    // ptsname returns a static buffer, so the name is copied before fork.
    const std::string slave_name = ptsname(master);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    const std::string bin = fs::absolute(qmpost_binary()).string();
    std::vector<std::string> envs = environment_with(env);
    const ReportsBefore reports = reports_before(args, cwd);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // In a new session with no controlling terminal, opening the terminal's other end makes it
        // the child's controlling terminal.
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        // Standard input comes from /dev/null, so the program never waits for terminal input.
        const int null_in = open("/dev/null", O_RDONLY);
        if (slave < 0 || null_in < 0) _exit(127);
        dup2(null_in, 0);
        dup2(stdout_on_terminal ? slave : out_pipe[1], 1);
        dup2(stderr_on_terminal ? slave : err_pipe[1], 2);
        // Only the parent keeps the master, so its reads end with EIO once the program and any
        // child processes holding the terminal are gone.
        close(master);
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_in(cwd, bin, args, envs);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    TerminalRun r;
    // The terminal ends (EIO) when the last program holding it has gone.
    r.status = collect_until_exit(pid, {out_pipe[0], err_pipe[0], master}, {&r.out, &r.err, &r.terminal});
    // The terminal writes "\r\n" for each "\n"; only a '\r' directly before '\n' is dropped, so
    // "a\r\nb\r" becomes "a\nb\r".
    std::string text;
    for (size_t i = 0; i < r.terminal.size(); ++i)
        if (!(r.terminal[i] == '\r' && i + 1 < r.terminal.size() && r.terminal[i + 1] == '\n')) text += r.terminal[i];
    r.terminal = std::move(text);
    keep_json_documents(args, reports, r.out);
    return r;
}

std::vector<std::string> strip_stamps(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream s(out);
    std::string line;
    // getline drops the '\n' and still returns a last line that has none. For example,
    // "[12:00:00.000] - done" becomes "done", while a line of 16 or 17 characters that is only a
    // stamp becomes empty.
    while (std::getline(s, line)) {
        // "[hh:mm:ss.mmm] - " is 17 characters; a stamp alone ends in the dash.
        if (line.size() >= 16 && line[0] == '[' && line[13] == ']' && line.compare(14, 2, " -") == 0)
            line = line.size() > 17 ? line.substr(17) : std::string();
        lines.push_back(line);
    }
    return lines;
}

// Lines must match exactly after the stamp is removed; a line that only contains the text does not
// count.
bool has_line(const std::string& out, const std::string& line) {
    for (const auto& l : strip_stamps(out))
        if (l == line) return true;
    return false;
}

}  // namespace qmtest
