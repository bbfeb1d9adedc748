/*
 * Gives the pincode entry its terminal through one shared console object. Keys are read without
 * echo through the platform layer, text goes to standard error after standard output is flushed,
 * and pauses sleep the calling thread.
 */
#include "driver/terminal_console.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/platform.h"

namespace qm {

namespace {

class TerminalConsole : public PincodeConsole {
public:
    void hide_input(bool hidden) override {
        // The raw-input session is held only while input is hidden; reset destroys it, and a
        // second true replaces it with a new one.
        if (hidden) raw_.emplace();
        else raw_.reset();
    }
    int read_key() override { return platform::read_key_no_echo(); }
    void write(std::string_view text) override {
        // The log lines before the prompt come first.
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    bool interactive() const override { return platform::stdin_is_terminal(); }
    void pause_seconds(int seconds) override { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

private:
    std::optional<platform::RawInputSession> raw_;
};

}  // namespace

PincodeConsole& terminal_console() {
    // One console for the whole run, created on the first call.
    static TerminalConsole console;
    return console;
}

}  // namespace qm
