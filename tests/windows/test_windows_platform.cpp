// The Windows side of src/platform and of the atomic writes, run under Wine:
// replacement in one step, paths with backslashes and drive letters, UTF-8
// names, owner-only files, and the error texts.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <random>
#include <set>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "platform/files.h"
#include "platform/windows_text.h"

namespace fs = std::filesystem;
using qm::Bytes;

namespace {

// A fresh folder under the Windows temporary folder, removed at the end.
class Folder {
public:
    Folder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("qmpost-win-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::set<std::wstring> names() const {
        std::set<std::wstring> out;
        for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().wstring());
        return out;
    }

private:
    fs::path path_;
};

Bytes read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(WindowsAtomicWrite, ReplacesAnExistingFileWholeAndLeavesNoTemporary) {
    Folder dir;
    const fs::path p = dir.path() / "app.bin";
    qm::write_file_atomic(nullptr, p, Bytes(100000, 0x11));
    qm::write_file_atomic(nullptr, p, Bytes{1, 2, 3});
    EXPECT_EQ(read_all(p), (Bytes{1, 2, 3}));
    EXPECT_EQ(dir.names(), (std::set<std::wstring>{L"app.bin"}));
}

TEST(WindowsAtomicWrite, BatchKeepsTargetsUntilCommitAndCleansUpWithout) {
    Folder dir;
    const fs::path a = dir.path() / "a.bin", b = dir.path() / "b.bin";
    qm::write_file_atomic(nullptr, a, Bytes{0xAA});
    {
        qm::OutputBatch batch;
        qm::write_file_atomic(&batch, a, Bytes{1});
        qm::write_file_atomic(&batch, b, Bytes{2});
        EXPECT_EQ(read_all(a), Bytes{0xAA});  // on disk: still the old file
        EXPECT_EQ(qm::read_file(&batch, a), Bytes{1});  // to the run: the staged one
    }  // not committed
    EXPECT_EQ(read_all(a), Bytes{0xAA});
    EXPECT_EQ(dir.names(), (std::set<std::wstring>{L"a.bin"}));
    {
        qm::OutputBatch batch;
        qm::write_file_atomic(&batch, a, Bytes{1});
        qm::write_file_atomic(&batch, b, Bytes{2});
        batch.commit();
    }
    EXPECT_EQ(read_all(a), Bytes{1});
    EXPECT_EQ(read_all(b), Bytes{2});
    EXPECT_EQ(dir.names(), (std::set<std::wstring>{L"a.bin", L"b.bin"}));
}

// A target held open by another program without delete sharing (an editor, a
// flashing tool) cannot be replaced on Windows: the write fails with the
// file's name, the old content stays whole and no temporary file is left.
TEST(WindowsAtomicWrite, TargetLockedByAnotherProgramFailsCleanly) {
    Folder dir;
    const fs::path p = dir.path() / "locked.bin";
    qm::write_file_atomic(nullptr, p, Bytes{7, 7});
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    try {
        qm::write_file_atomic(nullptr, p, Bytes{8});
        ADD_FAILURE() << "replaced a file held open without delete sharing";
    } catch (const qm::Error& e) {
        EXPECT_NE(std::string(e.message()).find(p.string() + ": cannot write: "), std::string::npos) << e.message();
    }
    CloseHandle(h);
    EXPECT_EQ(read_all(p), (Bytes{7, 7}));
    EXPECT_EQ(dir.names(), (std::set<std::wstring>{L"locked.bin"}));
}

TEST(WindowsAtomicWrite, FailuresNameTheFile) {
    Folder dir;
    for (const fs::path& bad : {dir.path() / "no_such_folder" / "x.bin", dir.path()}) {
        try {
            qm::write_file_atomic(nullptr, bad, Bytes{1});
            ADD_FAILURE() << bad.string();
        } catch (const qm::Error& e) {
            EXPECT_NE(std::string(e.message()).find(bad.string()), std::string::npos) << e.message();
        }
    }
    EXPECT_TRUE(dir.names().empty());
}

TEST(WindowsPaths, BackslashesDriveLettersAndForwardSlashesNameTheSameFile) {
    Folder dir;
    // The folder as Windows writes it: drive letter and backslashes.
    std::string native = dir.path().string();
    for (char& c : native)
        if (c == '/') c = '\\';
    ASSERT_GE(native.size(), 3u);
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(native[0])) && native[1] == ':' && native[2] == '\\') << native;
    std::string forward = native;
    for (char& c : forward)
        if (c == '\\') c = '/';
    fs::create_directories(native + "\\fw");
    qm::write_file_atomic(nullptr, fs::path(native + "\\fw\\app.bin"), Bytes{4, 5, 6});
    EXPECT_EQ(qm::read_file(nullptr, fs::path(forward + "/fw/app.bin")), (Bytes{4, 5, 6}));
    EXPECT_EQ(fs::path(native + "\\fw\\app.bin").filename().string(), "app.bin");
    EXPECT_EQ(fs::path(native + "\\fw\\app.bin").parent_path().filename().string(), "fw");
    // A staged output is found under either spelling.
    qm::OutputBatch batch;
    qm::write_file_atomic(nullptr, fs::path(native + "\\fw\\app.bin"), Bytes{9});
    EXPECT_EQ(qm::read_file(nullptr, fs::path(forward + "/FW/../fw/app.bin")), Bytes{9});
}

TEST(WindowsUtf8, NarrowNamesAreUtf8BothWays) {
    Folder dir;
    const std::string name = "caf\xC3\xA9-\xCE\xA9-\xE2\x82\xAC.bin";  // café-Ω-€.bin
    const fs::path p = dir.path() / name;
    EXPECT_EQ(p.filename().wstring(), L"caf\u00e9-\u03a9-\u20ac.bin");
    EXPECT_EQ(p.filename().string(), name);
    qm::write_file_atomic(nullptr, p, Bytes{1});
    EXPECT_EQ(dir.names(), (std::set<std::wstring>{L"caf\u00e9-\u03a9-\u20ac.bin"}));
    EXPECT_EQ(qm::read_file(nullptr, dir.path() / name), Bytes{1});
    EXPECT_EQ(qm::platform::utf8_of(L"\u00fc\u00df\u4e2d"), "\xC3\xBC\xC3\x9F\xE4\xB8\xAD");
    EXPECT_EQ(qm::platform::wide_of("\xC3\xBC\xC3\x9F\xE4\xB8\xAD"), L"\u00fc\u00df\u4e2d");
}

// What a narrow name cannot carry on Windows is refused with an error, never
// turned into another file name.
TEST(WindowsUtf8, InvalidAndBeyondTheBasicPlaneAreRefused) {
    for (const std::string& bad : {std::string("a\xC3(.bin"), std::string("\xF0\x9F\x98\x80.bin"),
                                  std::string("\xE0\x80\xAF.bin"), std::string("\xED\xA0\x80.bin")})
        EXPECT_THROW((void)fs::path(bad), std::exception) << bad;
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsPrivateFile, IsReadableByItsOwnerAloneAlsoWhenReplaced) {
    Folder dir;
    const fs::path p = dir.path() / "efusedata_raw.bin";
    qm::write_file_atomic(nullptr, p, Bytes{0});
    qm::write_private_file_atomic(nullptr, p, Bytes{0x5E, 0xC2});
    EXPECT_EQ(read_all(p), (Bytes{0x5E, 0xC2}));
    EXPECT_EQ(dir.names(), (std::set<std::wstring>{L"efusedata_raw.bin"}));
    // Wine keeps no access list on files of the host's file system (it shows
    // one made from the Unix mode), so the list can be checked on Windows only.
    if (under_wine()) GTEST_SKIP() << "access lists of files are checked on Windows only (Wine keeps none)";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buf[256];
    DWORD size = sizeof buf;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, size, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(buf)->User.Sid));
    LocalFree(sd);
}

TEST(WindowsText, ErrorTextsAreTheSystemsWithoutTrailingNoise) {
    const std::string text = qm::platform::windows_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(qm::platform::windows_error_text(0xDEAD0001u).rfind("Windows error", 0), 0u);
}
