// RF parameter blob: the board's radio settings, read from fixed nodes of its
// devicetree source, as an 8-byte marker followed by type-length-value records.
#include "libs/formats/rf_blob.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "libs/core/context.h"
#include "libs/formats/boot_header.h"
#include "libs/formats/devicetree.h"

namespace qm {

namespace {

using dts::Chunk;
using dts::Node;
using dts::Property;

// "k1bXkD6O" in reverse byte order.
constexpr uint8_t kMarker[8] = {0x4F, 0x36, 0x44, 0x6B, 0x58, 0x62, 0x31, 0x6B};

// Enc decides how a property's values become record bytes. The _each forms write every value and
// the first_ forms only the first. The _mod forms keep the low 8 bits without a range check.
// country accepts either a string or a 16-bit number.
enum class Enc { string, u8_each, u8_each_mod, u16_each, u32_each, first_u8, first_u8_mod, first_u16, first_u32, country };
// Where is used as the index into Encoder::nodes_, so its six values match that array's six slots.
enum class Where { wifi_brd_rf, wifi_rf_temp, bluetooth, info_brd, wifi_cap_temp, wifi };

struct Row {
    uint16_t type;
    uint16_t length;  // 0: taken from the data
    std::string property;
    Where node;
    Enc enc;
    // `values` is used only to warn when a property holds a different number of values.
    int values;  // number of values that fill `length`; 0 when the length follows the data
};

// The records in the order they are emitted.
const std::vector<Row>& record_table() {
    // Built once, on first use; C++ makes this initialisation of a function-local static
    // thread-safe.
    static const std::vector<Row> table = [] {
        std::vector<Row> t = {
            {0x0001, 0, "xtal_mode", Where::wifi_brd_rf, Enc::string, 0},
            {0x0002, 20, "xtal", Where::wifi_brd_rf, Enc::u32_each, 5},
            {0x0003, 0, "pwr_mode", Where::wifi_brd_rf, Enc::string, 0},
            {0x0005, 4, "pwr_table_11b", Where::wifi_brd_rf, Enc::u8_each, 4},
            {0x0006, 8, "pwr_table_11g", Where::wifi_brd_rf, Enc::u8_each, 8},
            {0x0007, 8, "pwr_table_11n", Where::wifi_brd_rf, Enc::u8_each, 8},
            {0x0008, 14, "pwr_offset", Where::wifi_brd_rf, Enc::u8_each, 14},
            {0x0011, 14, "pwr_offset_lp", Where::wifi_brd_rf, Enc::u8_each, 14},
            {0x0007, 8, "pwr_table_11n_ht20", Where::wifi_brd_rf, Enc::u8_each, 8},
            {0x0009, 8, "pwr_table_11n_ht40", Where::wifi_brd_rf, Enc::u8_each, 8},
            {0x000A, 10, "pwr_table_11ac_vht20", Where::wifi_brd_rf, Enc::u8_each, 10},
            {0x000B, 10, "pwr_table_11ac_vht40", Where::wifi_brd_rf, Enc::u8_each, 10},
            {0x000C, 10, "pwr_table_11ac_vht80", Where::wifi_brd_rf, Enc::u8_each, 10},
            {0x000D, 12, "pwr_table_11ax_he20", Where::wifi_brd_rf, Enc::u8_each, 12},
            {0x000E, 12, "pwr_table_11ax_he40", Where::wifi_brd_rf, Enc::u8_each, 12},
            {0x000F, 12, "pwr_table_11ax_he80", Where::wifi_brd_rf, Enc::u8_each, 12},
            {0x0010, 12, "pwr_table_11ax_he160", Where::wifi_brd_rf, Enc::u8_each, 12},
            {0x0020, 1, "en_tcal", Where::wifi_rf_temp, Enc::first_u8, 1},
            {0x0021, 1, "linear_or_follow", Where::wifi_rf_temp, Enc::first_u8, 1},
            {0x0022, 10, "Tchannels", Where::wifi_rf_temp, Enc::u16_each, 5},
            {0x0023, 10, "Tchannel_os", Where::wifi_rf_temp, Enc::u16_each, 5},
            {0x0024, 10, "Tchannel_os_low", Where::wifi_rf_temp, Enc::u16_each, 5},
            {0x0025, 2, "Troom_os", Where::wifi_rf_temp, Enc::first_u16, 1},
            {0x0030, 4, "pwr_table_ble", Where::bluetooth, Enc::first_u32, 1},
            {0x0031, 0, "pwr_offset", Where::bluetooth, Enc::u8_each, 0},
            {0x0032, 12, "pwr_table_bt", Where::bluetooth, Enc::u32_each, 3},
            {0x0033, 4, "pwr_table_zigbee", Where::bluetooth, Enc::first_u32, 1},
            {0x0050, 2, "country_code", Where::info_brd, Enc::country, 1},
            {0x0060, 1, "en_cap_temp", Where::wifi_cap_temp, Enc::first_u8_mod, 1},
            {0x0061, 10, "temp", Where::wifi_cap_temp, Enc::u8_each_mod, 10},
            {0x0062, 11, "capcode", Where::wifi_cap_temp, Enc::u8_each_mod, 11},
        };
        // Appends types 0x0040 to 0x004D, named pwr_limit_2g_ch1 to pwr_limit_2g_ch14, after all
        // the listed rows, so they are emitted after them.
        for (uint16_t k = 1; k <= 14; ++k)
            t.push_back({static_cast<uint16_t>(0x003F + k), 4, "pwr_limit_2g_ch" + std::to_string(k),
                         Where::wifi_brd_rf, Enc::u8_each, 4});
        // Appends types 0x0070 to 0x007D, taken from the wifi node itself, with 12 bytes each.
        for (uint16_t k = 1; k <= 14; ++k)
            t.push_back({static_cast<uint16_t>(0x006F + k), 12, "pwr_limit_2g_ext_ch" + std::to_string(k), Where::wifi,
                         Enc::u8_each, 12});
        return t;
    }();
    return table;
}

// A property's value as the encoder sees it: strings, or numbers (cells or bytes).
struct Values {
    bool strings = false;
    std::vector<std::string> texts;
    std::vector<uint32_t> numbers;
};

class Encoder {
public:
    // Each node is looked up once. A node that is missing stays null, and every row aimed at it is
    // then skipped in encode. The path is kept only for messages.
    Encoder(Context& ctx, const Node& root) : ctx_(ctx) {
        nodes_[static_cast<int>(Where::wifi_brd_rf)] = {dts::find_node(root, "wifi/brd_rf"), "wifi/brd_rf"};
        nodes_[static_cast<int>(Where::wifi_rf_temp)] = {dts::find_node(root, "wifi/rf_temp"), "wifi/rf_temp"};
        // The combined Bluetooth/Zigbee node, when present, replaces the Bluetooth node whole.
        if (const Node* bz = dts::find_node(root, "bluetooth_zigbee/brd_rf"))
            nodes_[static_cast<int>(Where::bluetooth)] = {bz, "bluetooth_zigbee/brd_rf"};
        else
            nodes_[static_cast<int>(Where::bluetooth)] = {dts::find_node(root, "bluetooth/brd_rf"), "bluetooth/brd_rf"};
        nodes_[static_cast<int>(Where::info_brd)] = {dts::find_node(root, "info/brd"), "info/brd"};
        nodes_[static_cast<int>(Where::wifi_cap_temp)] = {dts::find_node(root, "wifi/cap_temp"), "wifi/cap_temp"};
        nodes_[static_cast<int>(Where::wifi)] = {dts::find_node(root, "wifi"), "wifi"};
    }

    // The warnings come first, then the marker, then one record per row in table order for each
    // property that is present.
    Bytes encode() {
        warn_unknown_properties();
        Bytes blob(std::begin(kMarker), std::end(kMarker));
        for (const Row& row : record_table()) {
            const auto& [node, path] = nodes_[static_cast<int>(row.node)];
            const Property* prop = node ? node->property(row.property) : nullptr;
            if (!prop) continue;
            // where_ and pos_ are set before any value is read, so every error and warning from
            // here on names this property and its source position.
            where_ = row.property + " in " + path;
            pos_ = prop->pos;
            Values v = read_values(*prop);
            // An empty value is skipped like an absent property. This also guarantees that the
            // n.front() calls in encode_value have a value to read.
            if (!v.strings && v.numbers.empty()) continue;  // <> and [] count as absent
            Bytes value = encode_value(row, v);
            // A row with a fixed length writes that length. A zero-length row writes the size of
            // its encoded value; for example, a xtal_mode of "XO" gets length 2.
            size_t length = row.length ? row.length : value.size();
            append(blob, pack_u16_le(row.type));
            // Zero-length rows stay within 255 bytes by the checks in check_strings and in the
            // u8_each case, so the length fits the 16-bit field.
            append(blob, pack_u16_le(static_cast<long long>(length)));
            append(blob, value);
        }
        return blob;
    }

private:
    // Throws, through fail_at, with the source position and the property's place in front of the
    // problem.
    [[noreturn]] void error(const std::string& problem) const { fail_at(pos_, where_ + ": " + problem); }

    // A property of a node read here that no record takes is not placed; it
    // may be meant for another chip or be misspelt, so it is said with its place.
    void warn_unknown_properties() const {
        // These are standard devicetree properties and are never reported.
        static constexpr std::string_view kStandard[] = {"compatible", "status", "phandle", "linux,phandle",
                                                          "#address-cells", "#size-cells", "reg", "name"};
        for (int where = 0; where < static_cast<int>(std::size(nodes_)); ++where) {
            const auto& [node, path] = nodes_[where];
            if (!node) continue;
            for (const Property& p : node->properties) {
                if (std::find(std::begin(kStandard), std::end(kStandard), p.name) != std::end(kStandard)) continue;
                bool known = false;
                // A property counts as known only through a row on the same node slot. For
                // example, pwr_offset is known in the Bluetooth node but would be reported in
                // wifi/rf_temp if it appeared there.
                for (const Row& row : record_table())
                    known = known || (static_cast<int>(row.node) == where && row.property == p.name);
                if (!known)
                    ctx_.info("[Warning] {}:{}: property \"{}\" in {} is not an RF parameter, not placed (it may be "
                              "meant for another chip)",
                              p.pos.file, p.pos.line, p.name, path);
            }
        }
    }

    // A count mismatch only warns; the values are still written in full.
    void warn_count(size_t have, int expected) const {
        if (have != static_cast<size_t>(expected))
            ctx_.info("[Warning] {} holds {} {} where {} fill its record, written as given", where_, have,
                      have == 1 ? "value" : "values", expected);
    }

    Values read_values(const Property& p) const {
        // A property written without a value is an error, whereas a property that is absent is
        // just skipped.
        if (!p.has_value) error("property has no value");
        Values v;
        bool cells = false, bytes = false;
        for (const Chunk& c : p.value) {
            switch (c.kind) {
            case Chunk::Kind::string:
            case Chunk::Kind::path_ref:
                v.strings = true;
                v.texts.push_back(c.text);
                break;
            case Chunk::Kind::cells:
                cells = true;
                v.numbers.insert(v.numbers.end(), c.cells.begin(), c.cells.end());
                break;
            case Chunk::Kind::bytes:
                bytes = true;
                v.numbers.insert(v.numbers.end(), c.bytes.begin(), c.bytes.end());
                break;
            }
        }
        // A value may hold only one of the three kinds: strings (including path references),
        // cells, or byte strings. Mixing them is an error.
        if (int(v.strings) + int(cells) + int(bytes) > 1) error("value mixes strings, cells and byte strings");
        return v;
    }

    // Every string is checked for printable ASCII, but only the first one's length is limited,
    // because only the first string is written.
    void check_strings(const Values& v) const {
        for (const std::string& s : v.texts) {
            if (s.empty()) error("string value is empty");
            for (char c : s)
                if (c < 0x20 || c > 0x7E) error("string \"" + s + "\" holds a character outside printable ASCII");
        }
        if (v.texts.front().size() > 255) error("string of " + std::to_string(v.texts.front().size()) +
                                                " bytes is longer than a record allows (255)");
    }

    void check_max(uint32_t value, uint32_t max, const char* field) const {
        if (value > max) error("value " + std::to_string(value) + " does not fit in " + field);
    }

    Bytes encode_value(const Row& row, const Values& v) const {
        Bytes out;
        // Country takes a string; a length other than 2 only warns and is then written as it is.
        if (row.enc == Enc::string || (row.enc == Enc::country && v.strings)) {
            if (!v.strings) error("expects a string, not numbers");
            check_strings(v);
            if (row.enc == Enc::country && v.texts.front().size() != 2)
                ctx_.info("[Warning] {} holds a string of {} characters where 2 fill its record, written as given",
                          where_, v.texts.front().size());
            return bytes_from_string(v.texts.front());
        }
        if (v.strings) error("expects numbers, not a string");
        const std::vector<uint32_t>& n = v.numbers;
        // Rows with `values` 0 take any number of values and get no count warning.
        if (row.values) warn_count(n.size(), row.values);
        switch (row.enc) {
        case Enc::u8_each:
            // The 255 cap applies only to zero-length rows, whose record length comes from the
            // data.
            if (row.length == 0 && n.size() > 255)
                error(std::to_string(n.size()) + " values are more than a record allows (255)");
            for (uint32_t x : n) {
                check_max(x, 0xFF, "one byte");
                out.push_back(static_cast<uint8_t>(x));
            }
            break;
        case Enc::u8_each_mod:
            // Values are truncated rather than checked, so 300 is written as 44.
            for (uint32_t x : n) out.push_back(static_cast<uint8_t>(x & 0xFF));
            break;
        case Enc::u16_each:
            for (uint32_t x : n) {
                check_max(x, 0xFFFF, "16 bits");
                append(out, pack_u16_le(x));
            }
            break;
        case Enc::u32_each:
            // Cells are already 32-bit, so no range check is needed here.
            for (uint32_t x : n) append(out, pack_u32_le(x));
            break;
        // The first_ forms write the first value only; any extra values only trigger the
        // warn_count warning.
        case Enc::first_u8:
            check_max(n.front(), 0xFF, "one byte");
            out.push_back(static_cast<uint8_t>(n.front()));
            break;
        case Enc::first_u8_mod:
            out.push_back(static_cast<uint8_t>(n.front() & 0xFF));
            break;
        case Enc::first_u16:
        case Enc::country:
            // A numeric country code has to fit in 16 bits and is written like a first_u16 value.
            check_max(n.front(), 0xFFFF, "16 bits");
            append(out, pack_u16_le(n.front()));
            break;
        case Enc::first_u32:
            append(out, pack_u32_le(n.front()));
            break;
        case Enc::string:
            break;  // handled above
        }
        return out;
    }

    struct NodeRef {
        const Node* node = nullptr;
        std::string path;
    };
    Context& ctx_;
    // Indexed by Where; each slot holds the resolved node (or null) and the path used in messages.
    NodeRef nodes_[6];
    std::string where_;
    dts::SourcePos pos_;
};

}  // namespace

Bytes encode_rf_blob(Context& ctx, const std::string& dts_path) {
    // The parsed tree is owned by `root` and outlives the Encoder, whose node pointers point into
    // it.
    std::unique_ptr<Node> root = dts::parse_file(dts_path);
    return Encoder(ctx, *root).encode();
}

namespace {

// The size test comes before the comparison, so the comparison never reads past the end of the
// image.
bool holds(ByteView image, size_t at, std::string_view text) {
    return image.size() >= at + text.size() && std::equal(text.begin(), text.end(), image.begin() + at);
}

// A form with one header requires "QXNP" at byte 0; a form with two also requires "QXAP" or "QXNP"
// at byte 4096. Every form then needs the RF area magic at its own magic_at.
bool is_form_of(ByteView image, const RfArea& form) {
    // Only a first header "QXNP" qualifies an image for the header forms.
    if (form.headers >= 1 && !holds(image, 0, kBootMagicQxnp)) return false;
    if (form.headers == 2 && !holds(image, 4096, kBootMagicQxap) && !holds(image, 4096, kBootMagicQxnp)) return false;
    return holds(image, form.magic_at, kRfAreaMagic);
}

}  // namespace

// Forms are tried in kRfAreaForms order and the first one that matches wins, so that order decides
// between forms that overlap.
std::optional<RfArea> find_rf_area(ByteView image) {
    for (const RfArea& form : kRfAreaForms)
        if (is_form_of(image, form)) return form;
    return std::nullopt;
}

}  // namespace qm
