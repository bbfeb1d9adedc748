// The run record: facts the libraries tell, the step an error leaves, and
// paths named one way however a library wrote them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/run_record.h"
#include "support/test_support.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {

// Runs with the current directory set to `dir`.
struct InDirectory {
    // saved is set before the constructor body runs, so the old directory is captured before it
    // changes.
    fs::path saved = fs::current_path();
    explicit InDirectory(const fs::path& dir) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(saved); }
};

}  // namespace

// A step that ends normally, such as "partition table", is no failure; when an exception leaves
// nested steps, failed_step names the innermost one, not "image flow" around it. Without an
// exception it stays unset.
TEST(RunRecord, TheInnermostStepAnErrorLeavesIsTheFailedOne) {
    RunRecord record;
    try {
        RunStep outer(record, "image flow");
        { RunStep done(record, "partition table"); }  // ended normally: not a failure
        RunStep inner(record, "signing of app.bin");
        throw std::runtime_error("bad key");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(record.failed_step, "signing of app.bin");

    RunRecord clean;
    { RunStep step(clean, "efuse update"); }
    EXPECT_FALSE(clean.failed_step.has_value());
}

// A step made and ended inside a catch block does not count as failing, even while an exception is
// being handled.
TEST(RunRecord, StepsUnwoundWhileAnotherErrorIsHandledDoNotCount) {
    RunRecord record;
    try {
        throw std::runtime_error("first");
    } catch (const std::runtime_error&) {
        // A step made and ended inside a handler is not failing.
        RunStep step(record, "cleaning up");
    }
    EXPECT_FALSE(record.failed_step.has_value());
}

TEST(RunRecord, FilesAreNamedOnceWithTheirLastSizeAndDroppedWhenRemoved) {
    qmtest::TempDir dir;
    // Relative names now resolve inside dir, so "app.bin" and dir.path() / "app.bin" are the same
    // file.
    InDirectory here(dir.path());
    RunRecord record;
    OutputBatch batch(record);
    fs::create_directory("sub");
    write_file_atomic(&batch, "app.bin", Bytes(10));
    write_file_atomic(&batch, "sub/../sub/x.bin", Bytes(3));
    write_file_atomic(&batch, dir.path() / "app.bin", Bytes(20));  // the same file by another name
    write_file_atomic(&batch, "gone.bin", Bytes(1));
    std::string error;
    ASSERT_TRUE(remove_output(&batch, "gone.bin", error)) << error;
    // One entry per file: app.bin, written twice, keeps its first name and its last size, 20;
    // "sub/../sub/x.bin" is shown as "sub/x.bin"; gone.bin is dropped once remove_output removes
    // it.
    ASSERT_EQ(record.files.size(), 2u);
    EXPECT_EQ(record.files[0].path, "app.bin");
    EXPECT_EQ(record.files[0].size, 20u);
    EXPECT_EQ(record.files[1].path, "sub/x.bin");
    EXPECT_EQ(record.files[1].size, 3u);
    // shown_path normalises lexically, without the file system: "/elsewhere/../x.bin" becomes
    // "/x.bin".
    EXPECT_EQ(shown_path("/elsewhere/../x.bin"), "/x.bin");
}

// outputs_kept stays false while the write is only staged and becomes true once commit() is
// called.
TEST(RunRecord, OutputsKeptOnlyOnceABatchIsCommitted) {
    qmtest::TempDir dir;
    RunRecord record;
    {
        OutputBatch batch(record);
        write_file_atomic(&batch, dir / "a.bin", Bytes(4));
        EXPECT_FALSE(record.outputs_kept);
        batch.commit();
    }
    EXPECT_TRUE(record.outputs_kept);
}

// Updates of one file merge under its first name: "./efusedata.bin" joins "efusedata.bin", adding
// only the set not already listed; "out/efusedata.bin" is another file and keeps its own entry,
// even with no sets.
TEST(RunRecord, UpdatesOfOneEfuseFileAreMerged) {
    RunRecord record;
    record.efuse({"efusedata.bin", {"signature type 1", "public key hash (32 bytes)"}});
    record.efuse({"./efusedata.bin", {"signature type 1", "flash AES key (16 bytes)"}});
    record.efuse({"out/efusedata.bin", {}});
    ASSERT_EQ(record.efuse_updates.size(), 2u);
    EXPECT_EQ(record.efuse_updates[0].path, "efusedata.bin");
    EXPECT_EQ(record.efuse_updates[0].sets, (std::vector<std::string>{"signature type 1", "public key hash (32 bytes)",
                                                                      "flash AES key (16 bytes)"}));
    EXPECT_EQ(record.efuse_updates[1].path, "out/efusedata.bin");
}

// Facts go to the recorder handed in, and nowhere without one: a recorder
// that merely exists hears nothing.
TEST(RunRecord, OnlyTheRecorderHandedInIsTold) {
    qmtest::TempDir dir;
    RunRecord bystander;
    {
        OutputBatch batch;
        write_file_atomic(&batch, dir / "x.bin", Bytes(1));
        batch.commit();
    }
    MemoryLog log;
    LogContext ctx(log);
    try {
        RunStep step(ctx.recorder(), "quiet step");
        throw std::runtime_error("fails");
    } catch (const std::runtime_error&) {
    }
    // The batch had no record and the failing step reported to ctx.recorder(), so the record that
    // was never handed in stays empty.
    EXPECT_TRUE(bystander.files.empty());
    EXPECT_FALSE(bystander.outputs_kept);
    EXPECT_FALSE(bystander.failed_step.has_value());
}
