// The binary partition table built from a TOML description, and the errors
// that end the run before any table is written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/test_log.h"
#include "libs/core/bytes.h"
#include "libs/board/partition_table_builder.h"
#include "support/run_step.h"
#include "support/test_support.h"

using namespace qmtest;

namespace {

// Builds partition tables with PartitionTableBuilder from TOML written into a temporary directory,
// then checks either the bytes written or how the run ended. Each test goes through build(), which
// writes pt.toml, runs the constructor and write_table inside run_step, and records whether
// write_table returned. run_step's status is 1 when the run was ended, and its diagnostic holds
// the message. The checks read a table as a 12-byte header, a CRC-32 of that header at offset 12,
// 36-byte entries from offset 16, and a CRC-32 over the entries at the end. Refused descriptions
// must create no file, or leave an earlier one as it was.
uint32_t zlib_crc(const qm::Bytes& b, size_t from, size_t len) {
    return static_cast<uint32_t>(crc32(0L, b.data() + from, static_cast<uInt>(len)));
}

// Reads four bytes at `at` as little-endian. The top byte is widened to uint32_t first, because a
// byte promoted to int and shifted by 24 overflows int when its high bit is set (e.g. 0xff).
uint32_t le32(const qm::Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Replaces only the first occurrence of `from`, which must be present: a failed find gives npos,
// and replace then throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Holds all eight keys the builder requires of an entry, the same ones the missing-key loop below
// removes one at a time. `extra` lines belong to the same entry because no new table header comes
// before them.
std::string entry_toml(const std::string& name, const std::string& extra = {}) {
    return "[[pt_entry]]\ntype = 3\nname = \"" + name +
           "\"\ndevice = 0\naddress0 = 0\naddress1 = 0\nsize0 = 16\nsize1 = 16\nlen = 0\n" + extra;
}

// `returned` stays false when the run is ended inside the constructor or write_table, so a test
// can tell a refused description from a table that was written.
struct Built {
    StepOutcome step;
    bool returned = false;
    fs::path out;
};

Built build(const TempDir& dir, const std::string& toml) {
    write_text(dir / "pt.toml", toml);
    Built b;
    b.out = dir / "partition.bin";
    // Everything is captured by reference. Reusing one TempDir across builds overwrites pt.toml
    // but leaves the previous partition.bin until a later successful write replaces it.
    b.step = run_step([&] {
        qm::PartitionTableBuilder pt((dir / "pt.toml").string());
        qmtest::TestContext ctx;
        pt.write_table(ctx, b.out.string());
        b.returned = true;
    });
    return b;
}

}  // namespace

TEST(PartitionTable, LaysOutHeaderEntriesAndCrcsByteForByte) {
    TempDir dir;
    Built b = build(dir, R"(
[pt_table]
address0 = 0xE000
address1 = 0xF000

[[pt_entry]]
type = 0
name = "FW"
device = 0
address0 = 0x10000
address1 = 0x110000
size0 = 0x100000
size1 = 0x80000
len = 0
activeindex = 1
age = 7
unknown_key = "ignored"

[[pt_entry]]
type = 0x1FF
name = "media77"
device = "flash"
address0 = -1
address1 = 0
size0 = 0x4000
size1 = 0
len = 0x1234
)");
    ASSERT_EQ(b.step.status, 0) << b.step.diagnostic;
    ASSERT_TRUE(b.returned);
    qm::Bytes got = read_bytes(b.out);

    // The entry count is the little-endian value in bytes 6-7 (here 2). The pt_table addresses
    // 0xE000 and 0xF000 do not appear in these 12 bytes.
    const qm::Bytes header12 = qm::bytes_from_hex("51585054 0000 0200 00000000");
    // The second entry shows the conversions: type 0x1FF keeps only its low byte ff, address0 = -1
    // becomes ffffffff, and len 0x1234 is stored as 34120000. The absent activeindex and age are
    // zero, device is not among the stored fields, and unknown_key leaves no trace.
    const qm::Bytes entries = qm::bytes_from_hex(
        // type, reserved, active index, name[9], addr0, addr1, size0, size1, len, age
        "00 00 01 465700000000000000 00000100 00001100 00001000 00000800 00000000 07000000"
        "ff 00 00 6d6564696137370000 ffffffff 00000000 00400000 00000000 34120000 00000000");
    // There are 20 bytes of fixed overhead (12-byte header plus two 4-byte CRCs) and 36 bytes per
    // entry: 3 leading bytes, 9 name bytes and six 32-bit fields.
    ASSERT_EQ(got.size(), 20u + 2 * 36);
    EXPECT_EQ(qm::Bytes(got.begin(), got.begin() + 12), header12);
    EXPECT_EQ(le32(got, 12), zlib_crc(got, 0, 12));
    EXPECT_EQ(qm::Bytes(got.begin() + 16, got.begin() + 16 + 72), entries);
    // The entry CRC follows the last entry, at 16 + 2 * 36 = 88, and covers only the 72 entry
    // bytes, not the header or its CRC.
    EXPECT_EQ(le32(got, 88), zlib_crc(got, 16, 72));
}

TEST(PartitionTable, EmptyEntryArrayGivesHeaderAndZeroCrc) {
    TempDir dir;
    // An empty entry array with no pt_table is accepted. The header has count 0, and the trailing
    // CRC is that of zero bytes, which CRC-32 gives as 0.
    Built b = build(dir, "pt_entry = []\n");
    ASSERT_EQ(b.step.status, 0) << b.step.diagnostic;
    qm::Bytes got = read_bytes(b.out);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(qm::Bytes(got.begin(), got.begin() + 12), qm::bytes_from_hex("515850540000000000000000"));
    EXPECT_EQ(le32(got, 12), zlib_crc(got, 0, 12));
    EXPECT_EQ(le32(got, 16), 0u);
}

TEST(PartitionTable, SixteenEntriesFitAndASeventeenthEndsTheRun) {
    TempDir dir;
    std::string toml;
    // Sixteen minimal entries named p0 to p15, the most a table takes.
    for (int i = 0; i < 16; ++i) toml += entry_toml("p" + std::to_string(i));
    Built ok = build(dir, toml);
    ASSERT_EQ(ok.step.status, 0) << ok.step.diagnostic;
    qm::Bytes table = read_bytes(ok.out);
    ASSERT_EQ(table.size(), 20u + 16 * 36);
    EXPECT_EQ(table[6], 16);
    // Entries keep the order of the file.
    EXPECT_EQ(table[16 + 15 * 36 + 3], 'p');
    EXPECT_EQ(table[16 + 15 * 36 + 4], '1');
    EXPECT_EQ(table[16 + 15 * 36 + 5], '5');

    // Entries are counted from 1, so the diagnostic names the seventeenth. The run ends before
    // partition.bin is written, so the 16-entry table from the build above is still there.
    Built bad = build(dir, toml + entry_toml("p16"));
    EXPECT_EQ(bad.step.status, 1);
    EXPECT_NE(bad.step.diagnostic.find("pt.toml"), std::string::npos);
    EXPECT_NE(bad.step.diagnostic.find("pt_entry 17"), std::string::npos) << bad.step.diagnostic;
    EXPECT_EQ(read_bytes(bad.out), table) << "the earlier table must stay untouched";
}

TEST(PartitionTable, NamesOfMoreThanSevenUtf8BytesAreRefused) {
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"abcdefg", true},
        {"abcdefgh", false},
        {"\xc3\xa4\xc3\xb6\xc3\xbc", true},               // 3 characters, 6 bytes
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", false},      // 4 characters, 8 bytes
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Known content in the output file shows that a refused name leaves partition.bin as it
        // was.
        write_text(dir / "partition.bin", "old");
        Built b = build(dir, entry_toml(c.name));
        // A refused name fails the step with its line said, nothing more.
        EXPECT_EQ(b.step.status, c.accepted ? 0 : 1) << c.name << ": " << b.step.diagnostic;
        EXPECT_EQ(b.step.diagnostic, "") << c.name;
        EXPECT_EQ(b.returned, c.accepted) << c.name;
        if (c.accepted) {
            qm::Bytes t = read_bytes(b.out);
            // The name field is bytes 3 to 11 of the first entry at offset 16. The name is copied
            // byte for byte and padded with zeros to nine bytes, so the six-byte UTF-8 name ends
            // in three zeros.
            qm::Bytes field(t.begin() + 16 + 3, t.begin() + 16 + 12);
            qm::Bytes expect(c.name.begin(), c.name.end());
            expect.resize(9, 0);
            EXPECT_EQ(field, expect) << c.name;
        } else {
            // The limit counts bytes: 'abcdefgh' is eight ASCII bytes, and the four two-byte
            // letters are eight bytes though only four characters. The message goes to the step's
            // output, quoting the name as given.
            EXPECT_TRUE(has_line(b.step.out, c.name + " entry name is too long!")) << b.step.out;
            EXPECT_EQ(read_text(b.out), "old") << c.name;
        }
    }
}

TEST(PartitionTable, FaultyDescriptionsEndTheRunNamingFileEntryAndKey) {
    const std::string full = entry_toml("fw");
    struct Case {
        std::string what;
        std::string toml;
        std::vector<std::string> mentions;
    } cases[] = {
        {"malformed", "[[pt_entry]\ntype = 0\n", {"pt.toml:1"}},
        {"no pt_entry", "[pt_table]\naddress0 = 0\n", {"pt_entry"}},
        {"pt_entry a table", "[pt_entry]\ntype = 0\n", {"pt_entry", "array"}},
        {"string for integer", replaced(full, "size0 = 16", "size0 = \"16\""),
         {"pt_entry 1", "\"fw\"", "'size0'", "integer"}},
        {"float for integer", replaced(full, "len = 0", "len = 1.5"), {"'len'"}},
        {"integer for name", "[[pt_entry]]\ntype = 0\nname = 5\n", {"pt_entry 1", "'name'", "string"}},
        {"type negative", replaced(full, "type = 3", "type = -1"), {"'type'", "65535"}},
        {"type too big", replaced(full, "type = 3", "type = 65536"), {"'type'"}},
        {"activeindex too big", entry_toml("fw", "activeindex = 70000\n"), {"'activeindex'"}},
        {"age a string", entry_toml("fw", "age = \"old\"\n"), {"'age'"}},
    };
    // Each required key in turn is removed from the second of two otherwise valid entries, so the
    // diagnostic must number the entry (pt_entry 2) as well as name the key.
    for (const char* key : {"type", "name", "device", "address0", "address1", "size0", "size1", "len"}) {
        std::string toml = entry_toml("ok") + entry_toml("fw");
        // Starting the search at 1 skips the first entry's header at offset 0.
        size_t second = toml.find("[[pt_entry]]", 1);
        // Matching from the preceding newline ties the key to a line start. Erasing up to the next
        // newline drops just that key line, e.g. removing '\nsize1 = 16' leaves 'size0 = 16\nlen =
        // 0'.
        size_t at = toml.find(std::string("\n") + key + " = ", second);
        size_t end = toml.find('\n', at + 1);
        toml.erase(at, end - at);
        TempDir dir;
        Built b = build(dir, toml);
        EXPECT_EQ(b.step.status, 1) << key;
        for (const std::string& m : {std::string("pt.toml"), std::string("pt_entry 2"), "'" + std::string(key) + "'"})
            EXPECT_NE(b.step.diagnostic.find(m), std::string::npos) << key << ": " << b.step.diagnostic;
        EXPECT_FALSE(fs::exists(b.out)) << key;
    }
    // Every failure must name pt.toml, and each case adds what it must also mention. For example,
    // the broken header is located as pt.toml:1, and a negative type names the bound 65535.
    for (const auto& c : cases) {
        TempDir dir;
        Built b = build(dir, c.toml);
        EXPECT_EQ(b.step.status, 1) << c.what;
        EXPECT_NE(b.step.diagnostic.find("pt.toml"), std::string::npos) << c.what << ": " << b.step.diagnostic;
        for (const auto& m : c.mentions)
            EXPECT_NE(b.step.diagnostic.find(m), std::string::npos) << c.what << ": " << b.step.diagnostic;
        EXPECT_FALSE(fs::exists(b.out)) << c.what;
    }
}

TEST(PartitionTable, AbsurdlyDeepDottedKeysEndTheRunInsteadOfTheStack) {
    std::string parts = "a";
    // Builds 200001 dot-separated parts, enough that descending one call per level would exhaust
    // the stack. The builder must refuse this with a 'nested' message located in pt.toml.
    for (int i = 0; i < 200000; ++i) parts += ".a";
    // The same key path is tried once as a table header and once as a dotted key inside an
    // otherwise valid entry.
    for (const std::string& toml : {"[" + parts + "]\n", entry_toml("fw") + parts + " = 1\n"}) {
        TempDir dir;
        Built b = build(dir, toml);
        EXPECT_EQ(b.step.status, 1);
        EXPECT_NE(b.step.diagnostic.find("pt.toml:"), std::string::npos) << b.step.diagnostic;
        EXPECT_NE(b.step.diagnostic.find("nested"), std::string::npos) << b.step.diagnostic;
        EXPECT_FALSE(fs::exists(b.out));
    }
    // Dots inside quoted keys and values, and a few key levels, are fine.
    TempDir dir;
    // This case uses a three-level table x.y.z, plus a quoted key and a value of 100 dots each.
    // Unknown tables are only warned about, so the table is still written.
    Built b = build(dir, "[pt_table]\naddress0 = 0\naddress1 = 0\n[x.y.z]\n\"" + std::string(100, '.') +
                             "\" = \"" + std::string(100, '.') + "\"\n" + entry_toml("fw"));
    EXPECT_EQ(b.step.status, 0) << b.step.diagnostic;
    EXPECT_TRUE(fs::exists(b.out));
}

TEST(PartitionTable, UnreadableDescriptionEndsTheRunNamingTheFile) {
    TempDir dir;
    // The constructor alone ends the run when the file cannot be read; write_table is not reached.
    StepOutcome r = run_step([&] { qm::PartitionTableBuilder pt((dir / "missing.toml").string()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.diagnostic.find("missing.toml"), std::string::npos) << r.diagnostic;
}

TEST(PartitionTable, ValuesOf32BitsOrMoreEndTheRunNamingFileEntryAndKey) {
    struct Case {
        std::string value;
        std::string key;
        int status;
    };
    // Values above 32 bits (0x100001000, 0x100000000) are refused. 0xFFFFFFFF and -1 both pass, -1
    // being stored as ffffffff, as address0 showed in the layout test.
    const std::vector<Case> cases = {
        {"size0 = 0x100001000", "size0", 1},
        {"address1 = 0x100000000", "address1", 1},
        {"size0 = 0xFFFFFFFF", "", 0},
        {"size0 = -1", "", 0},  // two's complement, as before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir dir;
        std::string toml = entry_toml("FW");
        // The key is the text before the first space, e.g. 'address1' from 'address1 =
        // 0x100000000'.
        const std::string key = c.value.substr(0, c.value.find(' '));
        // The line replaced is the default from entry_toml: 'size0 = 16' for size0 and 'address1 =
        // 0' for address1.
        toml = replaced(toml, key + " = " + (key == "size0" ? "16" : "0"), c.value);
        Built b = build(dir, toml);
        EXPECT_EQ(b.step.status, c.status);
        EXPECT_EQ(fs::exists(b.out), c.status == 0);
        if (c.status) {
            // The diagnostic must read file, entry number, entry name in quotes, then the key in
            // single quotes, in exactly that form.
            EXPECT_NE(b.step.diagnostic.find("pt.toml: pt_entry 1 (\"FW\"): key '" + c.key + "'"), std::string::npos)
                << b.step.diagnostic;
        }
    }
}

TEST(PartitionTable, UnknownKeysAndOverlapsAreWarnedWithTheirPlace) {
    TempDir dir;
    const std::string second = "[[pt_entry]]\ntype = 2\nname = \"mfg\"\ndevice = 0\naddress0 = 0x1800\naddress1 = 0\n"
                               "size0 = 0x1000\nsize1 = 0\nlen = 0\nszie0 = 4\n";
    const std::string other_device = "[[pt_entry]]\ntype = 2\nname = \"media\"\ndevice = 1\naddress0 = 0x1000\n"
                                     "address1 = 0\nsize0 = 0x1000\nsize1 = 0\nlen = 0\n";
    std::string first = replaced(replaced(entry_toml("FW"), "address0 = 0", "address0 = 0x1000"), "size0 = 16",
                                 "size0 = 0x1000");
    first = replaced(replaced(first, "address1 = 0", "address1 = 0x1000"), "size1 = 16", "size1 = 0x1000");
    Built b = build(dir, "[[pt_entyr]]\nname = \"x\"\n" + first + second + other_device);
    // Unknown keys and overlaps only warn: the run goes on and write_table returns.
    EXPECT_EQ(b.step.status, 0);
    EXPECT_TRUE(b.returned);
    const std::string file = (dir / "pt.toml").string();
    std::vector<std::string> warnings;
    for (const std::string& line : strip_stamps(b.step.log))
        if (line.starts_with("[Warning]")) warnings.push_back(line);
    // mfg's second copy has size 0, so it takes no range. Only 0x1800..0x2000, where FW's
    // 0x1000..0x2000 meets mfg's 0x1800..0x2800 on device 0, is reported.
    const std::vector<std::string> expected = {
        "[Warning] " + file + ":1: unknown table or key 'pt_entyr', not read",
        "[Warning] " + file + ":21: unknown key 'szie0' in pt_entry 2, not read",
        // FW's two copies at one address are one range; "media" is on another device.
        "[Warning] " + file + ": partitions \"FW\" (0x1000..0x2000) and \"mfg\" (0x1800..0x2800) overlap at 0x1800..0x2000",
    };
    EXPECT_EQ(warnings, expected);
}
