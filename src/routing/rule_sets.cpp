/*
 * Reads, checks and repairs the domestic rule files, and reads and writes the manifest that
 * records when they were updated. A route list goes from file bytes through a UTF-8 check and a
 * line check to a vector of blocks, and one malformed line rejects the whole list.
 * load_chnroutes_cidrs prefers the list in the data directory, falls back to the installed
 * resource, and then tries to repair the damaged list under rule_files_install_mutex. The block
 * memo and the domestic suffix cache are function-local statics, so their contents are shared by
 * callers on every thread.
 */
#include "routing/rule_sets.h"

#include "routing/rule_set_files.h"

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/app_context.h"
#include "core/file_helpers.h"
#include "core/file_memo.h"
#include "core/paths.h"
#include "core/storage.h"
#include "net/public_address.h"
#include "platform/files.h"
#include "util/unicode_text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr std::string_view domestic_list_invalid = "内置国内域名规则格式无效。";
constexpr std::string_view chnroutes_invalid = "内置国内 IP 路由表缺失或格式无效。";
}  // namespace messages

// A list whose lines all parse but which holds fewer blocks is still rejected, so a file cut short
// at a line end does not pass for a complete one.
constexpr std::size_t kMinChnroutesBlocks = 1000;
// One second less than a day, compared inclusively: an age of 86399 is fresh and 86400 is stale.
constexpr std::int64_t kFreshSeconds = 86399;

}  // namespace

// Replaces `target` with `bytes` through a temporary file beside it, so that a reader never sees
// half a file.
Result<void> replace_rule_file(const fs::path& target, std::string_view bytes) {
    return replace_file_atomically(target, bytes);
}

// A manifest that is missing, unreadable or not JSON gives the same empty answer, so callers treat
// all three as "no manifest".
std::optional<Json> read_rules_manifest(const fs::path& data_dir) {
    auto text = read_whole_file(data_dir / kRulesManifestFile);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Hands back the member as it stands, whatever its JSON type. Null stands for no manifest, a
// manifest that is not an object, or an object without the member; the object check has to come
// before find.
Json rules_manifest_updated_at(const std::optional<Json>& manifest) {
    if (!manifest || !manifest->is_object()) return nullptr;
    auto it = manifest->find("updatedAt");
    return it == manifest->end() ? Json(nullptr) : *it;
}

Result<void> write_rules_manifest(const fs::path& data_dir, const Json& manifest) {
    return replace_rule_file(data_dir / kRulesManifestFile, dump_compact(manifest));
}

// Writes a complete new manifest, so whatever an earlier one recorded is dropped.
Result<void> write_seeded_manifest(const fs::path& data_dir) {
    return write_rules_manifest(data_dir, Json{{"source", "bundled"}, {"updatedAt", unix_now_seconds()}});
}

// The error_code overload turns a missing or unreadable file into an empty result instead of an
// exception.
std::optional<std::uint64_t> size_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return size;
}

namespace {

// The digits of a decimal number of at most 64 bits, with one optional "+".
std::optional<std::uint64_t> parse_unix_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161 the digit
        // 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160
        // and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Consumes exactly count digits from the front of text. On failure text is not advanced but out
// may hold a partial number, so callers must not use out after a false result.
bool read_digits(std::string_view& text, std::size_t count, int& out) {
    if (text.size() < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    text.remove_prefix(count);
    return true;
}

// Consumes one character if it is any of chars; chars is a set of alternatives, not a sequence.
bool take(std::string_view& text, std::string_view chars) {
    if (text.empty() || chars.find(text.front()) == std::string_view::npos) return false;
    text.remove_prefix(1);
    return true;
}

// Days from 1970-01-01 in the Gregorian calendar, counted in 400-year eras of 146097 days. For
// 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
// 135080 - 719468 is 0.
std::int64_t days_from_civil(int y, int m, int d) {
    // The year is taken to start in March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must already be known to lie in 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// RFC 3339 date-time ("2026-01-02T03:04:05.678+08:00") as Unix seconds, offset applied.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The || chain runs left to right and each step shortens text, so the order here is the format
    // itself. Lower-case "t" or a space may also separate date and time.
    if (!read_digits(text, 4, year) || !take(text, "-") || !read_digits(text, 2, month) || !take(text, "-") ||
        !read_digits(text, 2, day) || !take(text, "Tt ") || !read_digits(text, 2, hour) || !take(text, ":") ||
        !read_digits(text, 2, minute) || !take(text, ":") || !read_digits(text, 2, second))
        return std::nullopt;
    // The month range is tested first because days_in_month indexes its table with it.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (take(text, ".")) {
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // A point must be followed by at least one digit. The fraction is then dropped, so times
        // are cut to whole seconds.
        if (digits == 0) return std::nullopt;
        text.remove_prefix(digits);
    }
    int offset = 0;
    if (!take(text, "Zz")) {
        if (text.empty()) return std::nullopt;
        // The sign is read before take consumes it; any character other than "+" or "-" is turned
        // away by the take call below.
        const int sign = text.front() == '-' ? -1 : 1;
        int off_h = 0, off_m = 0;
        if (!take(text, "+-") || !read_digits(text, 2, off_h) || !take(text, ":") ||
            !read_digits(text, 2, off_m))
            return std::nullopt;
        if (off_h > 23 || off_m > 59) return std::nullopt;
        offset = sign * (off_h * 3600 + off_m * 60);
    }
    // Anything left after the zone makes the text invalid.
    if (!text.empty()) return std::nullopt;
    // A leap second counts as the last second of its minute.
    const int seconds_of_day = hour * 3600 + minute * 60 + std::min(second, 59);
    // Local time minus offset gives UTC: 03:04:05 at +08:00 is 11045 - 28800 = -17755 seconds,
    // which is 19:04:05 on the day before.
    return days_from_civil(year, month, day) * 86400 + seconds_of_day - offset;
}

// Decimal 0 to 32; leading zeros and one leading "+" allowed.
bool is_ipv4_prefix_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leaving at the first value above 32 also keeps a long run of digits from overflowing.
        if (value > 32) return false;
    }
    return true;
}

// The text of a route list when it can be used: readable, UTF-8 and valid.
std::optional<std::string> usable_chnroutes(const fs::path& file) {
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text) || !validate_chnroutes_text(*text)) return std::nullopt;
    return std::move(*text);
}

// rule_text_lines returns views into text; copying them lets the blocks outlive the buffer they
// were read from.
std::vector<std::string> owned_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : rule_text_lines(text)) out.emplace_back(line);
    return out;
}

// The blocks of a route list that can be used (as `usable_chnroutes`); none otherwise.
std::shared_ptr<const std::vector<std::string>> usable_chnroutes_blocks(const fs::path& file) {
    using Blocks = std::vector<std::string>;
    // A single memo serves both the list in the data directory and the installed resource, keyed
    // by the path passed to get.
    static FileMemo<Blocks> memo;
    return memo.get(file, [](const fs::path& f) -> std::shared_ptr<const Blocks> {
        auto text = usable_chnroutes(f);
        if (!text) return nullptr;
        return std::make_shared<const Blocks>(owned_lines(*text));
    });
}

}  // namespace

// Because the folder is created as a side effect, even a status query can fail here when the data
// directory is not writable.
Result<fs::path> rules_dir() {
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    fs::path folder = *data / kRulesFolder;
    // A link in the folder's place would take every download somewhere else: refused.
    if (auto made = create_private_directory(folder); !made) return std::move(made).error();
    return folder;
}

// Held while rule files and their manifest are replaced. It is not recursive, so a thread that
// holds it must not call load_chnroutes_cidrs, which may lock it for a repair.
std::mutex& rule_files_install_mutex() {
    static std::mutex m;
    return m;
}

// Looks at sizes alone and opens no file; whether the route list parses is decided by
// validate_chnroutes_text.
bool rule_sets_present(const fs::path& rules_folder) {
    for (const RuleSetFile& row : kRuleSetFiles) {
        const auto size = size_of(rules_folder / row.name);
        if (!size || *size < row.min_size) return false;
    }
    return true;
}

// With now at 1000000, a time of 913601 has age 86399 and is fresh, while 913600 is stale.
bool manifest_time_is_fresh(std::string_view updated_at, std::int64_t now) {
    std::optional<std::int64_t> t = parse_rfc3339(updated_at);
    if (!t) {
        // Plain digits cannot pass as RFC 3339, which needs a "-" after four of them, so the two
        // formats do not collide.
        const auto seconds = parse_unix_seconds(updated_at);
        if (!seconds) return false;
        // Clamped because a larger unsigned value would turn negative in the conversion and look
        // like a time before 1970.
        t = *seconds > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<std::int64_t>(*seconds);
    }
    if (*t <= 0) return false;
    // t is positive here, so a negative now means the time lies in the future. Returning early
    // also keeps the subtraction below from overflowing when t is near INT64_MAX.
    if (now < 0) return true;
    return now - *t <= kFreshSeconds;  // a time in the future has age 0
}

Result<Json> get_rule_status() {
    auto folder = rules_dir();
    if (!folder) return std::move(folder).error();
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    return Json{{"ready", rule_sets_present(*folder)},
                {"updatedAt", rules_manifest_updated_at(read_rules_manifest(*data))}};
}

std::vector<std::string_view> rule_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // Without a further newline end becomes text.size(), and pos then moves one past it and
        // ends the loop, so a last line without a newline is still read.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = trim_unicode_whitespace(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

bool validate_chnroutes_text(std::string_view text) {
    std::size_t blocks = 0;
    for (std::string_view line : rule_text_lines(text)) {
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) return false;
        // The strict dotted-decimal reader admits exactly the texts that print back unchanged.
        if (!parse_ipv4_dotted(line.substr(0, slash))) return false;
        if (!is_ipv4_prefix_length(line.substr(slash + 1))) return false;
        ++blocks;
    }
    return blocks >= kMinChnroutesBlocks;
}

Result<std::vector<std::string>> domestic_domain_suffixes(const AppContext* app) {
    static std::mutex cache_mutex;
    static std::optional<std::vector<std::string>> cache;
    {
        // The lock covers only the look at the cache and is released before the file is read, so
        // slow file access does not hold up other threads.
        std::lock_guard lock(cache_mutex);
        if (cache) return *cache;
    }
    auto file = find_config_file(app, kDomesticDomainsResource);
    if (!file) return std::move(file).error();
    auto text = read_whole_file(*file);
    if (!text) return std::move(text).error();
    auto doc = parse_json(*text);
    if (!doc) return std::move(doc).error();
    if (!doc->is_object()) return fail(std::string(messages::domestic_list_invalid));
    auto it = doc->find("domainSuffix");
    if (it == doc->end() || !it->is_array()) return fail(std::string(messages::domestic_list_invalid));
    std::vector<std::string> suffixes;
    // Entries that are not strings are skipped rather than failing the list.
    for (const auto& entry : *it)
        if (entry.is_string()) suffixes.push_back(entry.get<std::string>());
    std::lock_guard lock(cache_mutex);
    // Two threads may both have read the file; the first to arrive fills the cache and the other
    // returns its own copy without replacing it.
    if (!cache) cache = suffixes;
    return suffixes;
}

Result<std::vector<std::string>> load_chnroutes_cidrs(const AppContext* app, const fs::path& dir) {
    const fs::path folder = dir / kRulesFolder;
    std::error_code ec;
    // A folder that is a link (or cannot be made) holds no installed list of ours: the installed
    // copy serves, and nothing is repaired through the link.
    const bool own_folder = create_private_directories(dir) && create_private_directory(folder);
    const fs::path installed = folder / kChnroutesFile;

    // symlink_status does not follow a link, so a dangling link counts as present and goes on to
    // the repair below. A file that is simply absent is not created here; the resource is used for
    // this call.
    const bool have_installed = own_folder && fs::exists(fs::symlink_status(installed, ec));
    if (have_installed) {
        if (auto blocks = usable_chnroutes_blocks(installed)) return *blocks;
    }
    auto resource = find_config_file(app, kChnroutesResource);
    if (!resource) return std::move(resource).error();
    auto blocks = usable_chnroutes_blocks(*resource);
    if (!blocks) return fail(std::string(messages::chnroutes_invalid));
    if (have_installed) {
        // A damaged installed list would fail every smart-split connect until the next download:
        // put the installed copy in its place, and mark the pair as seeded so that the next update
        // downloads again.
        std::lock_guard lock(rule_files_install_mutex());
        // Another thread may have installed a good list while this one waited for the lock, so the
        // file is read afresh, without the memo, before it is overwritten.
        if (!usable_chnroutes(installed)) {
            // The resource is read again as text because only its parsed blocks are at hand. A
            // failed write is ignored: the caller still gets valid blocks, and a later call tries
            // the repair again.
            if (auto text = usable_chnroutes(*resource); text && replace_rule_file(installed, *text))
                (void)write_seeded_manifest(dir);
        }
    }
    return *blocks;
}

}  // namespace kavro
