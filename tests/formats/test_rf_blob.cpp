// The RF parameter blob: marker, record order, every value encoding, node
// selection, the value errors and the count warnings.
#include <gtest/gtest.h>

#include "support/test_log.h"
#include "libs/core/bytes.h"
#include "libs/formats/devicetree.h"
#include "libs/core/log.h"
#include "libs/formats/rf_blob.h"
#include "support/test_support.h"

namespace {

using qmtest::TempDir;

// Hex text that every encoded blob starts with, 16 hex characters long; tests compare it and strip
// it as text.
const std::string kMarker = "4f36446b5862316b";

// Result of one encode call: exactly one of hex and error is filled, and log holds the captured
// output either way.
struct Outcome {
    std::string hex;    // the blob without its marker, when encoding succeeded
    std::string error;  // the error text otherwise
    std::string log;    // what was printed
};

// Encodes with a fresh TestContext and returns the whole blob as hex text, marker included.
std::string encode_hex(const std::filesystem::path& file) {
    qmtest::TestContext ctx;
    return qm::bytes_to_hex(qm::encode_rf_blob(ctx, file.string()));
}

// Writes the source to board.dts in a temporary directory and encodes it. On success the marker is
// checked and removed; a qm::Error leaves hex empty and keeps its message instead. The log is read
// after the try block, so warnings printed before an error are kept as well.
Outcome encode(const std::string& source) {
    TempDir dir;
    qmtest::write_text(dir / "board.dts", source);
    Outcome o;
    qmtest::CapturedLog log;
    try {
        std::string hex = encode_hex(dir / "board.dts");
        EXPECT_EQ(hex.substr(0, kMarker.size()), kMarker);
        o.hex = hex.substr(kMarker.size());
    } catch (const qm::Error& e) {
        o.error = e.what();
    }
    o.log = log.text();
    return o;
}

// A source with `body` inside the root node.
std::string source(const std::string& body) { return "/dts-v1/;\n/ {\n" + body + "\n};\n"; }

// Turns spaced test hex into the form bytes_to_hex produces by a round trip, so a table entry such
// as "4D 4D" compares equal to the encoder's output whatever its spacing or case.
std::string hex(const std::string& spaced) { return qm::bytes_to_hex(qm::bytes_from_hex(spaced)); }

// Empty nodes produce no records at all, not records of zero length.
TEST(RfBlob, NodesWithoutPropertiesGiveTheMarkerOnly) {
    TempDir dir;
    qmtest::write_text(dir / "board.dts", source("wifi { brd_rf { }; rf_temp { }; }; info { brd { }; };"));
    EXPECT_EQ(encode_hex(dir / "board.dts"), "4f36446b5862316b");
}

TEST(RfBlob, EncodingsOfSingleProperties) {
    struct Case {
        std::string body;
        std::string record;  // spaced hex
    };
    // Each record is a 2-byte little-endian type, a 2-byte little-endian length and the value. How
    // wide each value is depends on the property: xtal, pwr_table_ble, pwr_table_bt and
    // pwr_table_zigbee take four bytes per cell, most power tables take one byte, and Tchannels
    // takes two, so 2412 = 0x096C is written 6C 09. A string list contributes only its first
    // string, and byte strings split into groups are joined. In cap_temp only the low byte of each
    // cell is kept, so 0xFFFFFFF6 gives F6 and 257 gives 01.
    const Case cases[] = {
        {"wifi { brd_rf { xtal_mode = \"MM\"; }; };", "01 00 02 00 4D 4D"},
        {"wifi { brd_rf { xtal_mode = \"MF\", \"ignored\"; }; };", "01 00 02 00 4D 46"},
        {"wifi { brd_rf { xtal = <1 2 3 4 5>; }; };",
         "02 00 14 00 01000000 02000000 03000000 04000000 05000000"},
        {"wifi { brd_rf { xtal = <0xFFFFFFFF 0 0 0 0x12345678>; }; };",
         "02 00 14 00 FFFFFFFF 00000000 00000000 00000000 78563412"},
        {"wifi { brd_rf { pwr_mode = \"bf\"; }; };", "03 00 02 00 62 66"},
        {"wifi { brd_rf { pwr_table_11b = [10 20 30 40]; }; };", "05 00 04 00 10 20 30 40"},
        {"wifi { brd_rf { pwr_table_11b = <0x10 0x20 0x30 0x40>; }; };", "05 00 04 00 10 20 30 40"},
        {"wifi { brd_rf { pwr_table_11b = [10 20], [30 40]; }; };", "05 00 04 00 10 20 30 40"},
        {"wifi { brd_rf { pwr_table_11ax_he160 = <1 2 3 4 5 6 7 8 9 10 11 255>; }; };",
         "10 00 0C 00 01 02 03 04 05 06 07 08 09 0A 0B FF"},
        {"wifi { brd_rf { pwr_limit_2g_ch14 = <1 2 3 4>; }; };", "4D 00 04 00 01 02 03 04"},
        {"wifi { pwr_limit_2g_ext_ch1 = <1 2 3 4 5 6 7 8 9 10 11 12>; };",
         "70 00 0C 00 01 02 03 04 05 06 07 08 09 0A 0B 0C"},
        {"wifi { rf_temp { en_tcal = <0>; }; };", "20 00 01 00 00"},
        {"wifi { rf_temp { linear_or_follow = <1>; }; };", "21 00 01 00 01"},
        {"wifi { rf_temp { Tchannels = <2412 2427 2442 2457 65535>; }; };",
         "22 00 0A 00 6C09 7B09 8A09 9909 FFFF"},
        {"wifi { rf_temp { Tchannel_os_low = <1 2 3 4 5>; }; };", "24 00 0A 00 0100 0200 0300 0400 0500"},
        {"wifi { rf_temp { Troom_os = <0x1234>; }; };", "25 00 02 00 34 12"},
        {"bluetooth { brd_rf { pwr_table_ble = <13>; }; };", "30 00 04 00 0D000000"},
        {"bluetooth { brd_rf { pwr_offset = <1 2 3>; }; };", "31 00 03 00 01 02 03"},
        {"bluetooth { brd_rf { pwr_table_bt = <10 8 0xFFFFFFFF>; }; };", "32 00 0C 00 0A000000 08000000 FFFFFFFF"},
        {"bluetooth { brd_rf { pwr_table_zigbee = <0x01020304>; }; };", "33 00 04 00 04030201"},
        {"info { brd { country_code = <86>; }; };", "50 00 02 00 56 00"},
        {"info { brd { country_code = \"CN\"; }; };", "50 00 02 00 43 4E"},
        {"wifi { cap_temp { en_cap_temp = <0xFFFFFFFF>; }; };", "60 00 01 00 FF"},
        {"wifi { cap_temp { temp = <0xFFFFFFF6 256 257 3 4 5 6 7 8 9>; }; };",
         "61 00 0A 00 F6 00 01 03 04 05 06 07 08 09"},
        {"wifi { cap_temp { capcode = [01 02 03 04 05 06 07 08 09 0a 0b]; }; };",
         "62 00 0B 00 01 02 03 04 05 06 07 08 09 0A 0B"},
        // Empty cells or bytes count as absent; a zero does not.
        {"wifi { brd_rf { xtal = <>; pwr_table_11b = [ ]; }; };", ""},
        // Properties outside the read nodes, and read names in other nodes, add nothing.
        {"wifi { xtal = <1 2 3 4 5>; brd_rf { pwr_limit_2g_ext_ch1 = <1>; other = \"\"; }; };", ""},
    };
    // Every body must encode without error to exactly its one record, or to nothing for the last
    // two cases.
    for (const Case& c : cases) {
        Outcome o = encode(source(c.body));
        EXPECT_EQ(o.error, "") << c.body;
        EXPECT_EQ(o.hex, hex(c.record)) << c.body;
    }
}

// Each property is given once, with the count its record expects, so no warning interferes. The
// first value of each record tells apart records that share a type.
TEST(RfBlob, RecordsFollowTheTableOrder) {
    // Written in a shuffled order; the blob follows the fixed record order.
    Outcome o = encode(source(R"(
    info { brd { country_code = "US"; }; };
    bluetooth { brd_rf { pwr_table_zigbee = <4>; pwr_offset = <9>; pwr_table_bt = <1 2 3>; pwr_table_ble = <5>; }; };
    wifi {
        pwr_limit_2g_ext_ch2 = <0 0 0 0 0 0 0 0 0 0 0 2>;
        pwr_limit_2g_ext_ch1 = <0 0 0 0 0 0 0 0 0 0 0 1>;
        cap_temp { capcode = <1 1 1 1 1 1 1 1 1 1 1>; temp = <2 2 2 2 2 2 2 2 2 2>; en_cap_temp = <3>; };
        rf_temp { Troom_os = <1>; Tchannel_os_low = <1 1 1 1 1>; Tchannel_os = <1 1 1 1 1>;
                  Tchannels = <1 1 1 1 1>; linear_or_follow = <1>; en_tcal = <1>; };
        brd_rf {
            pwr_limit_2g_ch2 = <2 2 2 2>;
            pwr_limit_2g_ch1 = <1 1 1 1>;
            pwr_table_11ax_he160 = <1 1 1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11ax_he80 = <1 1 1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11ax_he40 = <1 1 1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11ax_he20 = <1 1 1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11ac_vht80 = <1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11ac_vht40 = <1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11ac_vht20 = <1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11n_ht40 = <1 1 1 1 1 1 1 1>;
            pwr_table_11n_ht20 = <2 2 2 2 2 2 2 2>;
            pwr_offset_lp = <1 1 1 1 1 1 1 1 1 1 1 1 1 1>;
            pwr_offset = <1 1 1 1 1 1 1 1 1 1 1 1 1 1>;
            pwr_table_11n = <1 1 1 1 1 1 1 1>;
            pwr_table_11g = <1 1 1 1 1 1 1 1>;
            pwr_table_11b = <1 1 1 1>;
            pwr_mode = "B";
            xtal = <1 1 1 1 1>;
            xtal_mode = "MM";
        };
    };)"));
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.log, "");  // every count is right: no warning
    // Walk the records by their length fields.
    qm::Bytes blob = qm::bytes_from_hex(o.hex);
    std::vector<int> types;
    qm::Bytes first_bytes;
    // Walks the blob record by record: at always points at a header, the type and length are read
    // little-endian, the first value byte is kept and at moves past the value. The assertions stop
    // the walk before it reads past the end; every record here has at least one value byte, so
    // blob[at + 4] exists.
    for (size_t at = 0; at < blob.size();) {
        ASSERT_LE(at + 4, blob.size());
        types.push_back(qm::read_u16_le(blob, at));
        size_t len = qm::read_u16_le(blob, at + 2);
        ASSERT_LE(at + 4 + len, blob.size());
        first_bytes.push_back(blob[at + 4]);
        at += 4 + len;
    }
    // The encoder fixes this order, not the source: 0x40 and 0x41 come after the cap_temp records
    // 0x60 to 0x62, and the extended limits 0x70 and 0x71 come last.
    const std::vector<int> expected = {0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x11, 0x07, 0x09, 0x0A,
                                       0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x20, 0x21, 0x22, 0x23, 0x24,
                                       0x25, 0x30, 0x31, 0x32, 0x33, 0x50, 0x60, 0x61, 0x62, 0x40, 0x41,
                                       0x70, 0x71};
    EXPECT_EQ(types, expected);
    // The second 0x0007 record is pwr_table_11n_ht20; ch1 comes before ch2.
    EXPECT_EQ(first_bytes[8], 2);
    EXPECT_EQ(first_bytes[31], 1);
    EXPECT_EQ(first_bytes[32], 2);
    EXPECT_EQ(first_bytes[33], 0);
}

// When bluetooth_zigbee has a brd_rf node, that node is read instead of bluetooth's, so
// bluetooth's pwr_table_bt is dropped rather than merged.
TEST(RfBlob, CombinedBluetoothNodeReplacesTheBluetoothNodeWhole) {
    Outcome o = encode(source(R"(
    bluetooth_zigbee { brd_rf { pwr_table_ble = <7>; }; };
    bluetooth { brd_rf { pwr_table_ble = <1>; pwr_table_bt = <1 2 3>; }; };)"));
    EXPECT_EQ(o.hex, hex("30 00 04 00 07000000"));
    // A bluetooth_zigbee node without brd_rf does not take over, so bluetooth's own record is
    // written.
    o = encode(source("bluetooth_zigbee { }; bluetooth { brd_rf { pwr_table_ble = <1>; }; };"));
    EXPECT_EQ(o.hex, hex("30 00 04 00 01000000")) << "only the brd_rf node counts";
}

// The &rf reference replaces the labelled node's values, giving a single record with 5 6 7 8, and
// the second root block adds info/brd.
TEST(RfBlob, LabelledNodesAndLaterBlocksAreRead) {
    Outcome o = encode("/dts-v1/;\n/ { wifi { rf: brd_rf { pwr_table_11b = <1 2 3 4>; }; }; };\n"
                       "&rf { pwr_table_11b = <5 6 7 8>; };\n/ { info { brd { country_code = <1>; }; }; };\n");
    EXPECT_EQ(o.hex, hex("05 00 04 00 05 06 07 08  50 00 02 00 01 00"));
}

// Each case gives the expected bytes and a warning line that must appear in the log; a count
// mismatch does not stop encoding.
TEST(RfBlob, CountMismatchesWarnAndAreWrittenAsGiven) {
    struct Case {
        std::string body;
        std::string record;
        std::string warning;
    };
    const Case cases[] = {
        {"wifi { brd_rf { pwr_table_11b = <1 2 3>; }; };", "05 00 04 00 01 02 03",
         "[Warning] pwr_table_11b in wifi/brd_rf holds 3 values where 4 fill its record, written as given"},
        {"wifi { brd_rf { pwr_limit_2g_ch3 = <1 2 3 4 5>; }; };", "42 00 04 00 01 02 03 04 05",
         "[Warning] pwr_limit_2g_ch3 in wifi/brd_rf holds 5 values where 4 fill its record, written as given"},
        {"bluetooth { brd_rf { pwr_table_ble = <1 2 3>; }; };", "30 00 04 00 01000000",
         "[Warning] pwr_table_ble in bluetooth/brd_rf holds 3 values where 1 fill its record, written as given"},
        {"info { brd { country_code = \"CHN\"; }; };", "50 00 02 00 43 48 4E",
         "[Warning] country_code in info/brd holds a string of 3 characters where 2 fill its record, written as "
         "given"},
    };
    for (const Case& c : cases) {
        Outcome o = encode(source(c.body));
        EXPECT_EQ(o.hex, hex(c.record)) << c.body;
        EXPECT_TRUE(qmtest::has_line(o.log, c.warning)) << o.log;
    }
}

TEST(RfBlob, ValueErrorsNameThePropertyAndItsPlace) {
    struct Case {
        std::string body;
        std::string error;  // after "<file>:"
    };
    // Each is one longer than the limit of 255 that the error messages give.
    const std::string long_string(256, 'A');
    std::string many_values;
    for (int i = 0; i < 256; ++i) many_values += " 1";
    const Case cases[] = {
        {"wifi { brd_rf { xtal = \"abc\"; }; };", "3:17: xtal in wifi/brd_rf: expects numbers, not a string"},
        {"wifi { brd_rf { xtal_mode = <1>; }; };", "3:17: xtal_mode in wifi/brd_rf: expects a string, not numbers"},
        {"wifi { brd_rf { pwr_mode = [01]; }; };", "3:17: pwr_mode in wifi/brd_rf: expects a string, not numbers"},
        {"wifi { brd_rf { xtal; }; };", "3:17: xtal in wifi/brd_rf: property has no value"},
        {"wifi { brd_rf { xtal_mode = \"\"; }; };", "3:17: xtal_mode in wifi/brd_rf: string value is empty"},
        {"wifi { brd_rf { xtal_mode = \"M\\tM\"; }; };",
         "3:17: xtal_mode in wifi/brd_rf: string \"M\tM\" holds a character outside printable ASCII"},
        {"wifi { brd_rf { xtal_mode = \"MM\", \"caf\xC3\xA9\"; }; };",
         "3:17: xtal_mode in wifi/brd_rf: string \"caf\xC3\xA9\" holds a character outside printable ASCII"},
        {"wifi { brd_rf { xtal_mode = \"" + long_string + "\"; }; };",
         "3:17: xtal_mode in wifi/brd_rf: string of 256 bytes is longer than a record allows (255)"},
        {"wifi { brd_rf { pwr_table_11b = \"x\", <1>; }; };",
         "3:17: pwr_table_11b in wifi/brd_rf: value mixes strings, cells and byte strings"},
        {"wifi { brd_rf { pwr_table_11b = <1 2 256 4>; }; };",
         "3:17: pwr_table_11b in wifi/brd_rf: value 256 does not fit in one byte"},
        {"wifi { rf_temp { en_tcal = <256>; }; };", "3:18: en_tcal in wifi/rf_temp: value 256 does not fit in one byte"},
        {"wifi { rf_temp { Tchannels = <1 65536 1 1 1>; }; };",
         "3:18: Tchannels in wifi/rf_temp: value 65536 does not fit in 16 bits"},
        {"wifi { rf_temp { Troom_os = <65536>; }; };", "3:18: Troom_os in wifi/rf_temp: value 65536 does not fit in 16 bits"},
        {"info { brd { country_code = <65536>; }; };",
         "3:14: country_code in info/brd: value 65536 does not fit in 16 bits"},
        {"bluetooth { brd_rf { pwr_offset = <1 300>; }; };",
         "3:22: pwr_offset in bluetooth/brd_rf: value 300 does not fit in one byte"},
        {"bluetooth { brd_rf { pwr_offset = <" + many_values + ">; }; };",
         "3:22: pwr_offset in bluetooth/brd_rf: 256 values are more than a record allows (255)"},
        // The source rules apply everywhere, read or not.
        {"unrelated { p = <1>, <2>; };", "3:22: property \"p\" holds more than one group of cells"},
        {"unrelated { p = <(1)>; };", "3:18: a 32-bit cell must be a plain number from 0 to 4294967295, not '('"},
        {"unrelated { p = [123]; };", "3:18: byte string token '123' is not a hex number from 00 to FF"},
    };
    // Errors begin with the file path, which lies in a temporary directory, so only the text after
    // ".dts:" is compared; hex must stay empty because encoding stopped.
    for (const Case& c : cases) {
        Outcome o = encode(source(c.body));
        EXPECT_EQ(o.hex, "") << c.body;
        size_t colon = o.error.find(".dts:");
        ASSERT_NE(colon, std::string::npos) << o.error;
        EXPECT_EQ(o.error.substr(colon + 5), c.error) << c.body;
    }
}

TEST(RfBlob, BundledExampleEncodesWithoutWarnings) {
    const auto file = qmtest::source_dir() / "examples/board/rf_params.dts";
    // The bundled example must produce no log line at all, warnings included.
    qmtest::CapturedLog log;
    std::string hex = encode_hex(file);
    EXPECT_TRUE(log.lines().empty());
    // Marker, then the xtal_mode record "MF".
    EXPECT_EQ(hex.substr(0, 28), kMarker + "010002004d46");
}

// A missing file, and a source whose root node is never closed, must both throw qm::Error rather
// than give a blob.
TEST(RfBlob, UnreadableOrInvalidFilesFail) {
    TempDir dir;
    qmtest::TestContext ctx;
    EXPECT_THROW(qm::encode_rf_blob(ctx, (dir / "missing.dts").string()), qm::Error);
    qmtest::write_text(dir / "bad.dts", "/dts-v1/;\n/ { wifi { brd_rf { xtal = <1>; }; };\n");
    EXPECT_THROW(qm::encode_rf_blob(ctx, (dir / "bad.dts").string()), qm::Error);
}

}  // namespace

TEST(RfBlob, PropertiesNoRecordTakesAreWarnedWithTheirPlace) {
    Outcome o = encode(source("wifi {\n  pwr_limit = <1>;\n  brd_rf {\n    xtal_mode = \"MF\";\n    xtall = <1>;\n"
                              "    compatible = \"x\";\n  };\n};"));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.hex, "010002004d46");  // the known property is placed as always
    const auto lines = qmtest::strip_stamps(o.log);
    ASSERT_EQ(lines.size(), 2u) << o.log;
    EXPECT_NE(lines[0].find(":7: property \"xtall\" in wifi/brd_rf is not an RF parameter"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(":4: property \"pwr_limit\" in wifi is not an RF parameter"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[0].rfind("[Warning] ", 0), 0u);
}
