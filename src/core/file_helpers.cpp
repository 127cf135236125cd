/*
 * Saves JSON, reads settings files and sets unusable ones aside, and turns times and errors into
 * text. Both JSON overloads run through one template that dumps the whole value before the file is
 * replaced, so a value that cannot be dumped leaves the old file as it was. Times become whole
 * Unix seconds or RFC 3339 text, and the second form falls back on the first. The functions keep
 * no state between calls.
 */
#include "core/file_helpers.h"

#include <cstdio>

#include "platform/files.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCauseSeparator = "：";
constexpr std::size_t kMaxCauses = 4;
constexpr std::size_t kChainTextCharacters = 320;

template <class J>
Result<void> write_json_file(const fs::path& path, const J& value) {
    // A bare file name has an empty parent path, and there is no directory to create for it.
    if (path.has_parent_path()) KAVRO_TRY_VOID(create_private_directories(path.parent_path()));
    auto text = try_dump(value, 2);
    if (!text) return std::move(text).error();
    return replace_file_atomically(path, *text);
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
    fs::path temp = path;
    // Only the last extension goes: "a.b.json" becomes "a.b.tmp", and "a.json" and "a.txt" share
    // "a.tmp".
    temp.replace_extension("tmp");
    return temp;
}

Result<void> write_json_atomically(const fs::path& path, const Json& value) {
    return write_json_file(path, value);
}

Result<void> write_json_atomically(const fs::path& path, const OrderedJson& value) {
    return write_json_file(path, value);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Without this clamp a time before 1970 would wrap to a huge unsigned number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now_seconds() {
    return unix_seconds(std::chrono::system_clock::now());
}

FileRead read_settings_file(const fs::path& file) {
    return read_regular_file(file, kMaxSettingsFileBytes);
}

bool keep_unreadable_file(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const std::string stamp = std::to_string(unix_now_seconds());
    fs::path backup = file;
    backup += ".unreadable-" + stamp;
    std::error_code ec;
    // The status of the link itself is asked, so a dangling link also counts as a taken name. This
    // matters because a POSIX rename replaces an existing file silently.
    for (int n = 1; fs::exists(fs::symlink_status(backup, ec)); ++n) {
        backup = file;
        backup += ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    // A successful rename clears `ec`, so the "not found" that ended the loop is not mistaken for
    // a failure.
    fs::rename(file, backup, ec);
    return !ec;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so the fraction is never negative: 0.25 s before 1970 gives
    // second -1 and 750000000 ns, written as 23:59:59.75.
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss hms(secs - day);
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return std::to_string(unix_seconds(t));

    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string digits = frac;
        // 5000000 ns is padded to "005000000" and trimmed to "005". The leading zeros must stay,
        // and a nonzero count always leaves a digit.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    out += "Z";
    return out;
}

std::string now_rfc3339() {
    return format_rfc3339(std::chrono::system_clock::now());
}

std::string cut_to_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_character) {
            // Cuts where the next character starts, so no UTF-8 sequence is split: "a：b" with a
            // count of 2 is cut at byte 4, after the three bytes of "：".
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::string error_chain_text(const Error& error) {
    return cut_to_characters(error.chain_text(kMaxCauses, std::string(kCauseSeparator)),
                             kChainTextCharacters);
}

std::string io_error_text(const std::error_code& ec) {
    return ec.message();
}

std::string checkout_open_error(std::string_view system_text) {
    return "无法打开支付页面：" + std::string(system_text);
}

std::string batch_core_start_error(std::string_view system_text) {
    return "无法启动批量测速核心：" + std::string(system_text);
}

}  // namespace kavro
