#include "libs/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "libs/core/errors.h"

namespace qm {

namespace fs = std::filesystem;

bool try_read_file(const fs::path& path, Bytes& out, std::string& error) {
    out.clear();
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        error = std::strerror(EISDIR);
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = std::strerror(errno ? errno : ENOENT);
        return false;
    }
    f.seekg(0, std::ios::end);
    auto size = f.tellg();
    if (size < 0) {
        error = "cannot determine the file size";
        return false;
    }
    f.seekg(0, std::ios::beg);
    out.resize(static_cast<size_t>(size));
    if (size > 0 && !f.read(reinterpret_cast<char*>(out.data()), size)) {
        error = "read error";
        out.clear();
        return false;
    }
    return true;
}

Bytes read_file(const fs::path& path) {
    Bytes out;
    std::string error;
    if (!try_read_file(path, out, error)) fail(path.string() + ": cannot read: " + error);
    return out;
}

std::string read_text_file(const fs::path& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

namespace {

void write_atomic(const fs::path& path, ByteView data, bool owner_only) {
    fs::path target = path.empty() ? fs::path("unnamed") : path;
    // Writing through a symbolic link updates the file it points to; renaming
    // over the link itself would leave that file as it was.
    // A dangling link creates the file it names.
    std::error_code link_ec;
    for (int hops = 0; fs::is_symlink(target, link_ec); ++hops) {
        fs::path next = fs::read_symlink(target, link_ec);
        if (link_ec || hops == 40)
            fail(path.string() + ": cannot write: cannot resolve the link" +
                 (link_ec ? ": " + link_ec.message() : std::string(" (too many levels)")));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // Permission bits of a file being replaced are kept; a new file gets the
    // usual 0666 & ~umask.
    mode_t mode = 0;
    struct stat st {};
    bool replacing = ::stat(target.c_str(), &st) == 0;
    if (replacing) {
        if (S_ISDIR(st.st_mode)) fail(target.string() + ": cannot write: is a directory");
        // Renaming over a device, pipe or socket would replace it with a plain file.
        if (!S_ISREG(st.st_mode)) fail(target.string() + ": cannot write: not a regular file");
        mode = st.st_mode & 07777;
    } else if (owner_only) {
        mode = 0600;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::random_device rd;
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        tmp = dir / ("." + target.filename().string() + ".tmp" + std::to_string(rd() % 1000000));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail(target.string() + ": cannot write: " + std::strerror(errno));
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail(target.string() + ": cannot write: " + std::strerror(e));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (owner_only) mode = 0600;
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        fail(target.string() + ": cannot write: " + std::strerror(e));
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        fail(target.string() + ": cannot write: " + std::strerror(e));
    }
}

}  // namespace

void write_file_atomic(const fs::path& path, ByteView data) { write_atomic(path, data, false); }

void write_private_file_atomic(const fs::path& path, ByteView data) { write_atomic(path, data, true); }

void write_text_file_atomic(const fs::path& path, std::string_view text) {
    write_file_atomic(path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qm
