#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <functional>
#include <thread>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "support/test_support.h"

using namespace qm;

TEST(FileIo, WritesWholeFileAndLeavesNoTemporary) {
    qmtest::TempDir dir;
    write_file_atomic(nullptr, dir / "a.bin", Bytes{1, 2, 3});
    EXPECT_EQ(read_file(nullptr, dir / "a.bin"), (Bytes{1, 2, 3}));
    write_file_atomic(nullptr, dir / "a.bin", Bytes{});
    EXPECT_TRUE(read_file(nullptr, dir / "a.bin").empty());
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(FileIo, ReplacedFileKeepsItsPermissionBits) {
    qmtest::TempDir dir;
    auto p = dir / "img.bin";
    qmtest::write_bytes(p, Bytes{0});
    ASSERT_EQ(::chmod(p.c_str(), 0751), 0);
    write_file_atomic(nullptr, p, Bytes{9, 9});
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(FileIo, FailuresNameTheFile) {
    qmtest::TempDir dir;
    auto missing = dir / "missing.bin";
    try {
        read_file(nullptr, missing);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::diagnostic);
        EXPECT_NE(std::string(e.message()).find(missing.string()), std::string::npos);
    }
    EXPECT_THROW(read_file(nullptr, dir.path()), Error);
    EXPECT_THROW(write_file_atomic(nullptr, dir / "no_such_dir" / "x.bin", Bytes{1}), Error);
    EXPECT_THROW(write_file_atomic(nullptr, dir.path(), Bytes{1}), Error);
    // A pipe (like a device) is never replaced by a plain file.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_THROW(write_file_atomic(nullptr, dir / "pipe", Bytes{1}), Error);
    EXPECT_THROW(write_private_file_atomic(nullptr, dir / "pipe", Bytes{1}), Error);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    Bytes out;
    std::string err;
    EXPECT_FALSE(try_read_file(nullptr, missing, out, err));
    EXPECT_FALSE(err.empty());
}

TEST(FileIo, PrivateFilesAreOwnerOnlyAlsoWhenReplaced) {
    qmtest::TempDir dir;
    auto p = dir / "raw.bin";
    write_private_file_atomic(nullptr, p, Bytes{1});
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    write_private_file_atomic(nullptr, p, Bytes{2});
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(nullptr, p), Bytes{2});
}

TEST(FileIo, WritingThroughALinkUpdatesTheFileItPointsTo) {
    qmtest::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    qmtest::write_bytes(dir / "real" / "data.bin", Bytes{0});
    std::filesystem::create_symlink("real/data.bin", dir / "link.bin");
    write_file_atomic(nullptr, dir / "link.bin", Bytes{7, 7});
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(read_file(nullptr, dir / "real" / "data.bin"), (Bytes{7, 7}));
    // A dangling link creates the file it names.
    std::filesystem::create_symlink("real/new.bin", dir / "dangling.bin");
    write_file_atomic(nullptr, dir / "dangling.bin", Bytes{1});
    EXPECT_EQ(read_file(nullptr, dir / "real" / "new.bin"), Bytes{1});
}

// A file written from several views holds them one after the other, as one
// joined buffer would; an OutputFile written on another thread is staged
// like any output, and one never closed leaves nothing behind.
TEST(FileIo, WritesFromSeveralViewsAndInSteps) {
    qmtest::TempDir dir;
    const Bytes header{1, 2, 3}, body{4, 5, 6, 7}, tail{};
    const ByteView parts[] = {header, tail, body};
    write_file_atomic(nullptr, dir / "joined.bin", parts);
    EXPECT_EQ(read_file(nullptr, dir / "joined.bin"), (Bytes{1, 2, 3, 4, 5, 6, 7}));

    {
        OutputBatch batch;
        OutputFile out(&batch, dir / "steps.bin");
        std::thread([&] { out.write(parts); }).join();
        out.close();
        EXPECT_EQ(read_file(&batch, dir / "steps.bin"), (Bytes{1, 2, 3, 4, 5, 6, 7}));  // staged
        EXPECT_FALSE(std::filesystem::exists(dir / "steps.bin"));
        batch.commit();
    }
    EXPECT_EQ(read_file(nullptr, dir / "steps.bin"), (Bytes{1, 2, 3, 4, 5, 6, 7}));

    { OutputFile abandoned(nullptr, dir / "abandoned.bin"); }
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2);
    EXPECT_THROW(OutputFile(nullptr, dir / "no_such_dir" / "x.bin"), Error);
}

#ifdef __linux__
namespace {

// The dirty pages of a file in the page cache; nullopt where the kernel
// cannot tell (cachestat came with Linux 6.5).
std::optional<uint64_t> dirty_pages(const std::filesystem::path& path) {
    struct {
        uint64_t offset, length;
    } range{0, 0};
    struct {
        uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } stat{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr long kCachestat = 451;
    const long r = ::syscall(kCachestat, fd, &range, &stat, 0);
    ::close(fd);
    if (r != 0) return std::nullopt;
    return stat.dirty;
}

std::filesystem::path temporary_of(const std::filesystem::path& dir, const std::string& name) {
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("." + name + ".tmp")) return e.path();
    return {};
}

}  // namespace

// An output that will replace a file is sent on to the disk as it is
// written, whole or in steps, so the commit's rename finds nothing left to
// write; a new output is left to the kernel's own timing.
TEST(FileIo, AnOutputThatReplacesAFileIsOnItsWayToDiskBeforeTheCommit) {
    qmtest::TempDir dir;
    const Bytes data(1 << 20, 0x5A);
    const Bytes header(512, 0xA5);
    {
        // Only a file system that counts dirty pages and writes them on
        // request can show the difference.
        const auto scratch = dir / "scratch.bin";
        qmtest::write_bytes(scratch, data);
        const std::optional<uint64_t> before = dirty_pages(scratch);
        if (!before) GTEST_SKIP() << "the kernel does not report a file's dirty pages (cachestat)";
        if (*before == 0) GTEST_SKIP() << "the kernel wrote the scratch file back on its own";
        const int fd = ::open(scratch.c_str(), O_WRONLY | O_CLOEXEC);
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
        if (dirty_pages(scratch) != 0u) GTEST_SKIP() << "this file system does not write back on request";
    }
    write_file_atomic(nullptr, dir / "whole.bin", Bytes{1});
    write_file_atomic(nullptr, dir / "steps.bin", Bytes{1});

    OutputBatch batch;
    write_file_atomic(&batch, dir / "whole.bin", data);
    write_file_atomic(&batch, dir / "new.bin", data);
    OutputFile steps(&batch, dir / "steps.bin");
    // A header, then the rest: the first step's page is not sent half written.
    const ByteView first[] = {ByteView(header)}, second[] = {ByteView(data).subspan(header.size())};
    steps.write(first);
    steps.write(second);
    steps.close();

    const std::optional<uint64_t> fresh = dirty_pages(temporary_of(dir.path(), "new.bin"));
    ASSERT_TRUE(fresh.has_value());
    if (*fresh == 0) GTEST_SKIP() << "the kernel wrote the new file back on its own: nothing to compare with";
    EXPECT_EQ(dirty_pages(temporary_of(dir.path(), "whole.bin")), 0u);
    EXPECT_EQ(dirty_pages(temporary_of(dir.path(), "steps.bin")), 0u);

    batch.commit();
    EXPECT_EQ(read_file(&batch, dir / "whole.bin"), data);
    EXPECT_EQ(read_file(&batch, dir / "steps.bin").size(), data.size());
}
#endif

// A mark of a file stays equal only while no output of the run lands on that
// file, by whatever name; bytes kept from it are then still its bytes.
TEST(FileIo, OutputMarkChangesWithEveryOutputOnTheFile) {
    struct Case {
        std::string what;
        std::function<void(OutputBatch&, const qmtest::TempDir&)> between;
        bool unchanged;
    } cases[] = {
        {"nothing", [](OutputBatch&, const qmtest::TempDir&) {}, true},
        {"another file written", [](OutputBatch& b, const qmtest::TempDir& d) { write_file_atomic(&b, d / "b.bin", Bytes{2}); }, true},
        {"the file written again", [](OutputBatch& b, const qmtest::TempDir& d) { write_file_atomic(&b, d / "a.bin", Bytes{1}); }, false},
        {"written by another spelling",
         [](OutputBatch& b, const qmtest::TempDir& d) { write_file_atomic(&b, d / "sub/../a.bin", Bytes{1}); }, false},
        {"written through a link to it",
         [](OutputBatch& b, const qmtest::TempDir& d) { write_file_atomic(&b, d / "link.bin", Bytes{1}); }, false},
        {"the link replaced by a no-follow write",
         [](OutputBatch& b, const qmtest::TempDir& d) { write_file_atomic_no_follow(&b, d / "link.bin", Bytes{1}); }, false},
        {"removed", [](OutputBatch& b, const qmtest::TempDir& d) {
             std::string error;
             remove_output(&b, d / "a.bin", error);
         }, false},
    };
    for (const Case& c : cases) {
        qmtest::TempDir dir;
        std::filesystem::create_directories(dir / "sub");
        qmtest::write_bytes(dir / "a.bin", Bytes{0});
        std::filesystem::create_symlink(dir / "a.bin", dir / "link.bin");
        OutputBatch batch;
        // Marked as it stands on disk, then once written by the run.
        for (bool staged : {false, true}) {
            if (staged) write_file_atomic(&batch, dir / "a.bin", Bytes{3});
            // The no-follow write changes the link, not the file it points to: marked by the link's name.
            const std::filesystem::path marked = c.what.find("no-follow") != std::string::npos ? dir / "link.bin" : dir / "a.bin";
            const OutputMark before = output_mark(&batch, marked);
            c.between(batch, dir);
            EXPECT_EQ(output_mark(&batch, marked) == before, c.unchanged) << c.what << (staged ? " (staged)" : "");
        }
    }
    // Without a batch nothing is known.
    qmtest::TempDir dir;
    EXPECT_FALSE(output_mark(nullptr, dir / "a.bin") == output_mark(nullptr, dir / "a.bin"));
}
