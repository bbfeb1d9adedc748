/*
 * Finds the files a board run uses and copies board files next to its first image. An image path
 * has $(CHIPNAME) replaced by the chip name, plus "_" and the CPU id when one is given, and is
 * used as-is if it exists. Otherwise its last component is matched as a wildcard inside its
 * directory, and exactly one match resolves it. Board-directory files are found by name prefix and
 * suffix, and more than one match fails. board_run_inputs resolves the same files without logging
 * or failing, marking those the run rewrites. Copies are written atomically beside the first image
 * with the source's permission bits.
 */
#include "libs/board/board_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/text.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChipPlaceholder = "$(CHIPNAME)";
#ifdef _WIN32
// On Windows both slash kinds separate path components.
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

// "dir/name", or "dir" + name when dir already ends in a separator.
std::string join_path(const std::string& dir, const std::string& name) {
    // For example "out" + "a.bin" gives "out/a.bin", "out/" + "a.bin" gives "out/a.bin", and an
    // empty dir gives just "a.bin".
    if (dir.empty() || std::string_view(kSeparators).find(dir.back()) != std::string_view::npos) return dir + name;
    return dir + "/" + name;
}

// Names of the entries of `dir` (any kind, no descent). Fills `error` with the
// system's text on failure.
bool list_dir(const std::string& dir, std::vector<std::string>& names, std::string& error) {
    // Errors are reported through the error code rather than thrown. A failure partway through the
    // listing still returns false, with the names read so far left in `names`.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    }
    if (ec) {
        error = ec.message() + ": '" + dir + "'";
        return false;
    }
    return true;
}

// For example "/a/./b/" becomes "/a/b". A lone "/" is kept, because only strings longer than one
// character lose a trailing separator.
std::string normalise_absolute(const std::string& path) {
    std::string n = fs::path(path).lexically_normal().string();
    while (n.size() > 1 && std::string_view(kSeparators).find(n.back()) != std::string_view::npos) n.pop_back();
    return n;
}

// A directory entry matches when its name starts with prefix and ends with suffix. An empty prefix
// matches every name.
struct BoardLookup {
    std::string_view prefix;  // empty: any
    std::string_view suffix;
    std::string_view what;    // as the messages name it
};

constexpr BoardLookup kPartitionLookup{"", ".toml", "partition"};
constexpr BoardLookup kDtsLookup{"", ".dts", "dts"};
constexpr BoardLookup kBoot2Lookup{"boot", ".bin", "boot2/bootloader"};
constexpr BoardLookup kMfgLookup{"mfg", ".bin", "mfg"};

// Quotes are stripped from the directory before listing, while messages show it as typed. A
// listing failure is fatal. No match logs a warning and yields nothing, and more than one match
// goes to fail_error_line.
std::optional<std::string> lookup_board_file(Context& ctx, const std::string& dir_text, const BoardLookup& l) {
    const std::string dir = remove_quotes(dir_text);
    std::vector<std::string> names;
    std::string error;
    if (!list_dir(dir, names, error)) fail("board config dir " + dir + ": cannot list: " + error);
    std::vector<std::string> found;
    for (const auto& n : names)
        if (n.starts_with(l.prefix) && n.ends_with(l.suffix)) found.push_back(n);
    if (found.empty()) {
        ctx.info("[Warning] No {} file found in {}, go on to the next step", l.what, dir_text);
        return std::nullopt;
    }
    if (found.size() > 1) {
        fail_error_line(fmt::format("More than one {} file found in {}, go on to the next step", l.what, dir_text));
    }
    return join_path(dir, found.front());
}

// The target keeps the source's file name in the absolute, normalised directory of first_image.
// For example, source "board/boot2.bin" with first image "out/fw.bin" goes to <cwd>/out/boot2.bin.
// The first problem found becomes the reason, which is logged before fail_error_line is called
// with `failure`.
BoardFileCopy copy_beside_first_image(Context& ctx, const std::string& source, const std::string& first_image,
                                    std::string_view failure) {
    ctx.info("Copy {}", source);
    std::string reason;
    std::error_code ec;
    const fs::path target_dir = fs::absolute(first_image, ec).lexically_normal().parent_path();
    const fs::path name = fs::path(source).filename();
    const fs::path target = target_dir / name;
    Bytes data;
    if (ec) {
        reason = first_image + ": " + ec.message();
    } else if (name.empty()) {
        reason = source + ": not a file name";
    } else if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) {
        reason = "'" + source + "' and '" + target.string() + "' are the same file";
    } else if (!try_read_file(ctx.outputs(), source, data, reason)) {
        reason = source + ": cannot read: " + reason;
    } else {
        try {
            // The copy takes the source's permission bits, as a copy command does.
            const fs::perms mode = fs::status(source, ec).permissions();
            if (ec) reason = source + ": " + ec.message();
            else write_file_atomic_with_mode(ctx.outputs(), target, data, mode);
        } catch (const OutputCollision&) {
            throw;  // a usage error, told as one
        } catch (const Error& e) {
            reason = e.message();
        }
    }
    if (!reason.empty()) {
        ctx.info("{}", reason);
        fail_error_line(failure);
    }
    // Returns the target path with the bytes that were read, so the caller does not need to read
    // the copy back.
    return {target.string(), std::move(data)};
}

}  // namespace

// '*' matches any run of characters, including none, and every other character matches only
// itself. For example "fw*.bin" against "fw_a.bin": the star is recorded at n=2. '.' fails against
// '_' and then 'a', so retry moves n to 3 and then 4. From there ".bin" matches. An empty pattern
// matches only an empty name.
bool match_wildcard(std::string_view pattern, std::string_view name) {
    // Greedy match with one back-track point at the last asterisk seen.
    size_t p = 0, n = 0, star = std::string_view::npos, retry = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            retry = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++retry;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars can match nothing, so "fw*" matches "fw".
    return p == pattern.size();
}

namespace {

// How one image path resolves: the file, or why it does not (in the words
// of the log lines that tell it).
struct ImagePath {
    // Set only when the path exists as written or exactly one directory entry matched.
    std::optional<std::string> file;
    std::string listing_error;  // the directory could not be listed
    bool several = false;       // the pattern matched more than one entry
    std::string tried;          // the path after $(CHIPNAME)
};

// An existing path is taken literally, even if it contains '*'. Only the last component is treated
// as a pattern; the directories before it must exist as written. Zero matches leave both file and
// several unset, which the caller reports as a missing file.
ImagePath resolve_image_path(const std::string& path, const std::string& chipname_as_typed, const std::optional<std::string>& cpuid) {
    std::string chip = chipname_as_typed;
    if (cpuid && !cpuid->empty()) chip += "_" + *cpuid;
    ImagePath r;
    std::string& p = r.tried;
    p = path;
    replace_all(p, kChipPlaceholder, chip);
    if (fs::path(p).is_absolute()) p = normalise_absolute(p);

    std::error_code ec;
    if (fs::exists(p, ec)) {
        r.file = p;
        return r;
    }

    const size_t slash = p.find_last_of(kSeparators);
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash);
    // A path such as "/fw*" has its separator at index 0, so the root directory is listed instead
    // of an empty path.
    if (dir.empty() && slash == 0) dir.assign(1, '/');
    const std::string pattern = slash == std::string::npos ? p : p.substr(slash + 1);

    std::vector<std::string> names;
    if (!list_dir(dir, names, r.listing_error)) return r;
    std::vector<std::string> matched;
    for (const auto& n : names)
        if (match_wildcard(pattern, n)) matched.push_back(n);
    r.several = matched.size() > 1;
    if (matched.size() == 1) r.file = join_path(dir, matched.front());
    return r;
}

}  // namespace

// A listing error is logged as info and the other two cases as errors. In every case the caller
// gets nullopt and decides whether the run fails.
std::optional<std::string> get_value_file(Context& ctx, const std::string& path, const std::string& chipname_as_typed,
                                          const std::optional<std::string>& cpuid) {
    const ImagePath r = resolve_image_path(path, chipname_as_typed, cpuid);
    if (r.file) return r.file;
    if (!r.listing_error.empty()) ctx.info("{}", r.listing_error);
    else if (r.several) ctx.error("[Error] Multiple files were matched!");
    else ctx.error("[Error] {} image file is non existent", r.tried);
    return std::nullopt;
}

// Image pieces that do not resolve are skipped without a message. In the board directory every
// name that matches a lookup is listed, even when a lookup matches several, and a listing failure
// leaves only the images.
std::vector<FileRole> board_run_inputs(const BoardRunSettings& board) {
    std::vector<FileRole> inputs;
    if (board.images) {
        size_t start = 0;
        for (;;) {
            const size_t comma = board.images->find(',', start);
            // For the last piece, substr with npos as the length takes the rest of the string.
            const std::string piece = board.images->substr(start, comma == std::string::npos ? comma : comma - start);
            // The run rewrites its images in place; no other output may land on them.
            if (auto file = resolve_image_path(piece, board.chipname_as_typed, board.cpu_id).file)
                inputs.push_back({"the image", *file, true});
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (!board.board_dir) return inputs;
    const std::string dir = remove_quotes(*board.board_dir);
    std::vector<std::string> names;
    std::string error;
    if (!list_dir(dir, names, error)) return inputs;  // the run tells it
    // Board files are compared only with the images found above, not with each other.
    const size_t images = inputs.size();
    for (const BoardLookup& l : {kPartitionLookup, kDtsLookup, kBoot2Lookup, kMfgLookup})
        for (const std::string& n : names)
            if (n.starts_with(l.prefix) && n.ends_with(l.suffix)) {
                const std::string path = join_path(dir, n);
                // A board file that is itself an image of the run is rewritten by it, as images are.
                const bool is_image = std::any_of(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(images),
                                                  [&](const FileRole& image) { return same_file(image.path, path); });
                inputs.push_back({fmt::format("the {} file of the board directory", l.what), path, is_image});
            }
    return inputs;
}

// Keeps the order of the comma-separated pieces. Any piece that does not resolve goes to
// fail_error_line with that piece named.
std::vector<std::string> get_img_file_list(Context& ctx, const std::string& imgfile, const std::string& chipname_as_typed,
                                           const std::optional<std::string>& cpuid) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = imgfile.find(',', start);
        const std::string piece = imgfile.substr(start, comma == std::string::npos ? comma : comma - start);
        auto resolved = get_value_file(ctx, piece, chipname_as_typed, cpuid);
        if (!resolved) {
            fail_error_line(fmt::format("Get {} failed", piece));
        }
        out.push_back(std::move(*resolved));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<std::string> get_partition_file(Context& ctx, const std::string& dir) {
    return lookup_board_file(ctx, dir, kPartitionLookup);
}

std::optional<std::string> get_dts_file(Context& ctx, const std::string& dir) {
    return lookup_board_file(ctx, dir, kDtsLookup);
}

std::optional<std::string> get_boot2_file(Context& ctx, const std::string& dir) {
    return lookup_board_file(ctx, dir, kBoot2Lookup);
}

std::optional<std::string> get_mfg_file(Context& ctx, const std::string& dir) {
    return lookup_board_file(ctx, dir, kMfgLookup);
}

// partition.bin is written in the first image's directory, or the current directory when the image
// path has no directory part.
std::unique_ptr<PartitionTableBuilder> create_partition_table(Context& ctx, const std::string& pt_file, const std::string& first_image) {
    ctx.info("Create partition using {}", pt_file);
    auto builder = std::make_unique<PartitionTableBuilder>(pt_file);
    const std::string dir = fs::path(first_image).parent_path().string();
    // A table that cannot be written (a name too long, said in the log) is a failed build step.
    builder->write_table(ctx, dir.empty() ? "partition.bin" : join_path(dir, "partition.bin"));
    return builder;
}

BoardFileCopy copy_boot2_file(Context& ctx, const std::string& boot2_file, const std::string& first_image) {
    return copy_beside_first_image(ctx, boot2_file, first_image, "Copy boot2/bootloader failed");
}

BoardFileCopy copy_mfg_file(Context& ctx, const std::string& mfg_file, const std::string& first_image) {
    return copy_beside_first_image(ctx, mfg_file, first_image, "Copy mfg failed");
}

// Removes every single and double quote anywhere in the text, not only at the ends. For example
// "'my dir'" gives my dir, and a'b gives ab.
std::string remove_quotes(std::string text) {
    std::erase_if(text, [](char c) { return c == '\'' || c == '"'; });
    return text;
}

}  // namespace qm
