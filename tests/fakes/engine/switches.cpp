/*
 * Turns environment variables into one Switches value that the caller then owns. Text goes through
 * env, on/off settings through flag and integers through number, so an unset variable leaves a
 * setting at its default. Malformed input is never reported: a bad number gives its fallback and
 * an unusable list item is dropped.
 */
#include "switches.h"

#include <cstdlib>
#include <string_view>

namespace standin {

namespace {

// A variable set to nothing gives an empty string, not nullopt, so callers that treat both alike
// test for empty themselves.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Matching is exact: unset, empty, "0" and "false" are off, while "no" or "False" is on.
bool flag(const char* name) {
    auto v = env(name);
    return v && !v->empty() && *v != "0" && *v != "false";
}

std::int64_t number(const char* name, std::int64_t fallback) {
    auto v = env(name);
    if (!v || v->empty()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    // The whole text must be a number: "abc" stops at its start and "12ms" stops at "m", so both
    // give the fallback.
    if (end == v->c_str() || *end != '\0') return fallback;
    return n;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Switches Switches::from_environment() {
    Switches s;
    s.check_fail = flag("KAVRO_FAKE_ENGINE_CHECK_FAIL");
    s.check_stderr = env("KAVRO_FAKE_ENGINE_CHECK_STDERR");
    s.check_stdout = env("KAVRO_FAKE_ENGINE_CHECK_STDOUT");
    s.check_exit = static_cast<int>(number("KAVRO_FAKE_ENGINE_CHECK_EXIT", 1));
    s.check_hang = flag("KAVRO_FAKE_ENGINE_CHECK_HANG");
    s.check_delay_ms = number("KAVRO_FAKE_ENGINE_CHECK_DELAY_MS", 0);
    s.check_hold_dir = env("KAVRO_FAKE_ENGINE_CHECK_HOLD");
    s.run_log = env("KAVRO_FAKE_ENGINE_RUN_LOG");
    // run_exit stays empty when the variable is unset or blank; text that is no number still sets
    // it, to 1.
    if (auto v = env("KAVRO_FAKE_ENGINE_RUN_EXIT"); v && !v->empty()) {
        s.run_exit = static_cast<int>(number("KAVRO_FAKE_ENGINE_RUN_EXIT", 1));
    }
    s.listen_delay_ms = number("KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", 0);
    s.listen_hold_dir = env("KAVRO_FAKE_ENGINE_LISTEN_HOLD");
    s.never_listen = flag("KAVRO_FAKE_ENGINE_NEVER_LISTEN");
    s.die_after_ms = number("KAVRO_FAKE_ENGINE_DIE_AFTER_MS", -1);
    s.die_exit = static_cast<int>(number("KAVRO_FAKE_ENGINE_DIE_EXIT", 1));
    if (auto v = env("KAVRO_FAKE_ENGINE_TUN")) {
        // Any other word leaves Tun::Capability.
        if (*v == "deny") s.tun = Tun::Deny;
        if (*v == "allow") s.tun = Tun::Allow;
    }
    if (auto v = env("KAVRO_FAKE_ENGINE_HOSTS")) {
        std::string_view rest = *v;
        while (!rest.empty()) {
            auto cut = rest.find_first_of(",;");
            std::string_view item = rest.substr(0, cut);
            // rest moves on before the item is checked, so the continue below cannot loop forever
            // on an item without "=".
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
            auto eq = item.find('=');
            if (eq == std::string_view::npos) continue;
            std::string pattern = trim(item.substr(0, eq));
            std::string address = trim(item.substr(eq + 1));
            for (auto& c : pattern) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (!pattern.empty() && !address.empty()) s.hosts.emplace_back(pattern, address);
        }
    }
    s.loopback_only = flag("KAVRO_FAKE_ENGINE_LOOPBACK_ONLY");
    if (auto v = env("KAVRO_FAKE_ENGINE_PUBLIC")) {
        std::string_view rest = *v;
        while (!rest.empty()) {
            auto cut = rest.find_first_of(",;");
            std::string item = trim(rest.substr(0, cut));
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
            if (!item.empty()) s.public_ranges.push_back(std::move(item));
        }
    }
    s.log_level = env("KAVRO_FAKE_ENGINE_LOG_LEVEL");
    s.color = flag("KAVRO_FAKE_ENGINE_COLOR");
    s.record_dir = env("KAVRO_FAKE_ENGINE_RECORD");
    return s;
}

}  // namespace standin
