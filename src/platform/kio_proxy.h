// KDE Plasma's proxy setting: the group "Proxy Settings" of kioslaverc in the user's configuration
// directory, which KIO, and so every KDE program, reads. Running programs read it again when the
// change is announced on the session bus.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kKioProxyGroup = "Proxy Settings";

// A key's value, or no value when the key is absent from the group.
using KioProxyKeys = std::map<std::string, std::optional<std::string>>;

// True when the session's desktop is KDE Plasma (XDG_CURRENT_DESKTOP names KDE).
bool desktop_is_plasma();

// <XDG_CONFIG_HOME>/kioslaverc.
Result<std::filesystem::path> kioslaverc_path();

// The group's values of `keys` in the text of a kioslaverc file.
KioProxyKeys read_kio_proxy(std::string_view text, const std::vector<std::string>& keys);
// The text with the group's keys set (or removed, for no value). Every other line is kept as it
// is; a group that was not there is added at the end. `drop_empty_group` removes the group's
// header (and the blank line before it) when no key is left in it.
std::string write_kio_proxy(std::string_view text, const KioProxyKeys& values, bool drop_empty_group);
// True when the text has the group.
bool has_kio_proxy_group(std::string_view text);

// Tells KIO's running programs to read their proxy setting again; without a session bus nothing
// happens.
void announce_kio_proxy_change();

}  // namespace kavro
