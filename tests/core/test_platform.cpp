// Platform layer: the supported systems and raw key input, from a pipe and
// from a pseudo-terminal whose settings must come back unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

using namespace qm;

namespace {

// Puts `fd` in place of standard input for the lifetime of the object.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinFrom() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// A pseudo-terminal pair; the slave side plays the console.
bool open_pty(int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    return slave >= 0;
}

// True when the terminal sent anything back (an echoed key).
bool anything_echoed(int master) {
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char buf[16];
    return read(master, buf, sizeof buf) > 0;
}

}  // namespace

TEST(Platform, SupportedSystems) {
    for (const char* name : {"Linux", "Darwin", "Windows"}) EXPECT_TRUE(platform::is_supported_name(name)) << name;
    for (const char* name : {"FreeBSD", "linux", "", "SunOS"}) EXPECT_FALSE(platform::is_supported_name(name)) << name;
    EXPECT_TRUE(platform::is_supported());
    EXPECT_TRUE(std::filesystem::exists(platform::executable_path("nowhere")));
}

TEST(Platform, KeysFromAPipeOneByteAtATimeThenEnd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "a\x08\r", 3), 3);
    close(p[1]);
    StdinFrom in(p[0]);
    EXPECT_EQ(platform::read_key_no_echo(), 'a');
    EXPECT_EQ(platform::read_key_no_echo(), 0x08);
    EXPECT_EQ(platform::read_key_no_echo(), '\r');
    EXPECT_EQ(platform::read_key_no_echo(), -1);
    close(p[0]);
}

TEST(Platform, TerminalKeysAreRawUnechoedAndSettingsRestored) {
    int master = -1, slave = -1;
    ASSERT_TRUE(open_pty(master, slave));

    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        StdinFrom in(slave);
        // Each key is sent only once the terminal is in raw mode: a canonical
        // terminal would hold it until a line end, and would turn Ctrl-C into
        // a signal instead of a character.
        auto key_through_raw_terminal = [&](char key) {
            int got = -2;
            std::thread reader([&] { got = platform::read_key_no_echo(); });
            termios now{};
            for (int i = 0; i < 100000; ++i) {
                if (tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON)) break;
                std::this_thread::yield();
            }
            EXPECT_FALSE(now.c_lflag & (ICANON | ECHO | ISIG));
            EXPECT_EQ(write(master, &key, 1), 1);
            // Never raw: a line end lets the reader finish instead of hanging.
            if (now.c_lflag & ICANON) {
                EXPECT_EQ(write(master, "\n", 1), 1);
            }
            reader.join();
            return got;
        };
        EXPECT_EQ(key_through_raw_terminal('7'), '7');
        EXPECT_EQ(key_through_raw_terminal('\x03'), 0x03);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);

    EXPECT_FALSE(anything_echoed(master));
    close(slave);
    close(master);
}

TEST(Platform, RawInputSessionHoldsRawModeBetweenReadsAndRestoresIt) {
    int master = -1, slave = -1;
    ASSERT_TRUE(open_pty(master, slave));
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    {
        StdinFrom in(slave);
        platform::RawInputSession outer;
        termios now{};
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_FALSE(now.c_lflag & (ICANON | ECHO));
        // Keys typed ahead, between reads, are neither echoed nor held for a line end.
        ASSERT_EQ(write(master, "12", 2), 2);
        {
            platform::RawInputSession inner;
            EXPECT_EQ(platform::read_key_no_echo(), '1');
        }
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_FALSE(now.c_lflag & (ICANON | ECHO)) << "an inner session must not end raw mode";
        EXPECT_EQ(platform::read_key_no_echo(), '2');
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_FALSE(now.c_lflag & (ICANON | ECHO)) << "a read inside a session must not end raw mode";
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_FALSE(anything_echoed(master));
    close(slave);
    close(master);
}

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

TEST(Platform, NoCoreDumpWhileSecretsAreHeld) {
    // In a child, so that this test process keeps its own limits.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = qm::platform::disable_core_dumps();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
#ifdef __SANITIZE_ADDRESS__
        const bool dumpable_off = true;  // left on for the leak check
#else
        const bool dumpable_off = prctl(PR_GET_DUMPABLE) == 0;
#endif
        _exit(ok && core.rlim_cur == 0 && core.rlim_max == 0 && dumpable_off ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif
