/*
 * Turns the text of a release manifest into a ReleaseManifest and orders versions by the rules of
 * semantic versioning. parse_release_manifest reads the version through parse_semantic_version,
 * then picks the package of one target. The comparison relies on the parser having refused leading
 * zeros and empty identifiers, so a SemanticVersion filled in by other means must keep to the same
 * form.
 */
#include "update/release_manifest.h"

#include <algorithm>
#include <charconv>

#include "update/update_messages.h"
#include "util/fill_text.h"
#include "util/json.h"

namespace kavro {
namespace {

// False for empty text, so an empty part never passes as a number.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<unsigned long long> numeric_part(std::string_view s) {
    // Leading zeros are not allowed in a numeric part.
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Covers overflow: 18446744073709551615 is accepted and one more gives no value instead of
    // wrapping round.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Keeps empty parts, so that callers can refuse them: "1..2" gives "1", "" and "2", and empty text
// gives one empty part. The parts are views into the text passed in.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::string_view without_v(std::string_view s) {
    return !s.empty() && (s.front() == 'v' || s.front() == 'V') ? s.substr(1) : s;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
    // The numbers decide first; pre-release identifiers matter only when all three are equal.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // A pre-release ranks below its release.
    if (prerelease.empty() && o.prerelease.empty()) return std::strong_ordering::equal;
    if (prerelease.empty()) return std::strong_ordering::greater;
    if (o.prerelease.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < prerelease.size() && i < o.prerelease.size(); ++i) {
        const std::string& a = prerelease[i];
        const std::string& b = o.prerelease[i];
        const bool na = all_digits(a), nb = all_digits(b);
        if (na && nb) {
            // Without leading zeros the longer number is the larger, and equal lengths compare
            // digit by digit. So "rc.2" ranks below "rc.10", and numbers too long for an integer
            // type still compare correctly.
            if (auto c = a.size() <=> b.size(); c != 0) return c;
            if (auto c = a <=> b; c != 0) return c;
        } else if (na != nb) {
            // Numeric identifiers rank below alphanumeric ones.
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a <=> b; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: "rc" comes before "rc.1".
    return prerelease.size() <=> o.prerelease.size();
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    std::string_view s = without_v(text);
    // The build part is cut off before the search for a dash, since it may contain dashes itself.
    // "v1.2.3-rc.1+b-7" loses "b-7", then "rc.1" is split off and "1.2.3" remains. The build part
    // is checked but not stored, so it has no effect on the order.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        for (auto id : split(s.substr(plus + 1), '.'))
            if (!identifier_chars(id)) return std::nullopt;
        s = s.substr(0, plus);
    }
    std::string_view pre;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        // Refused here because an empty `pre` below means that there was no dash at all, and
        // "1.2.3-" would otherwise pass as a release.
        if (pre.empty()) return std::nullopt;
        s = s.substr(0, dash);
    }
    auto core = split(s, '.');
    if (core.size() != 3) return std::nullopt;
    SemanticVersion v;
    auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            // A numeric identifier may not start with a zero, as in "rc.01", but "0" alone and
            // mixed ones such as "0a" are fine.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id.front() == '0'))
                return std::nullopt;
            v.prerelease.emplace_back(id);
        }
    }
    return v;
}

// The key looked up under "platforms" in the manifest, so it must match the manifest's spelling
// exactly.
std::string_view update_target() {
    return "linux-x86_64";
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text, std::string_view target) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return fail(std::string(update_text::kManifestNotObject));
    const Json& doc = *parsed;
    ReleaseManifest out;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string())
        return fail(std::string(update_text::kManifestNoVersion));
    auto semantic = parse_semantic_version(version->get<std::string>());
    if (!semantic) return fail(std::string(update_text::kManifestBadVersion));
    out.version = std::string(without_v(version->get<std::string>()));
    out.parsed_version = std::move(*semantic);
    // Notes and date are optional: a missing one, or one that is not text, leaves the field empty
    // without failing the manifest.
    if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string())
        out.notes = notes->get<std::string>();
    if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string())
        out.pub_date = date->get<std::string>();
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return fail(std::string(update_text::kManifestNoPlatforms));
    auto entry = platforms->find(std::string(target));
    // A release without a package for this target is not an error: the version is still returned,
    // with `package` unset. An entry that exists but is incomplete does fail, below.
    if (entry == platforms->end()) return out;
    // An entry that is not an object is treated as one that lacks both fields, so a single test
    // below covers every malformed shape. The signature's content is not examined here, only that
    // it is text.
    auto url = entry->is_object() ? entry->find("url") : entry->end();
    auto signature = entry->is_object() ? entry->find("signature") : entry->end();
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return fail(fill_text(update_text::kManifestBadEntry, {target}));
    out.package = ReleaseManifest::Package{url->get<std::string>(), signature->get<std::string>()};
    return out;
}

}  // namespace kavro
