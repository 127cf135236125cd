// The script the window host puts into the page's top frame before any of the page's own
// scripts: the shell's script interface `__KAVRO_SHELL__` (commands, shell operations, events,
// platform) and the drag-region behaviour.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// The name of the script-message handler that carries the page's calls.
inline constexpr std::string_view kBridgeHandlerName = "kavro";
inline constexpr std::string_view kDragRegionAttribute = "data-kavro-drag-region";

// `token` is a secret of this run: only the top frame's copy of the script knows it, so calls
// from any other frame are refused. `os` is the host's operating system as the page sees it.
std::string bridge_user_script(std::string_view token, std::string_view os);

// The text that carries an answer to the page, which the script turns back into the call's result:
// a value (`text` is its JSON) or a failure (`text` is the command's own words). Every answer
// travels as the reply's text, so that the host makes no JavaScript value of its own. A value is
// marked by a leading control character that no failure's words begin with (one that would is
// marked as a failure), so a failure reads as it always has, to the bridge and to a direct post.
// The text is valid UTF-8 without a NUL, so that it reaches the page whole: each sequence of bytes
// that is not UTF-8, and each NUL, is U+FFFD in it.
std::string bridge_answer_text(bool ok, std::string_view text);

// A script that delivers one event to the page's listeners.
std::string event_delivery_script(std::string_view event_json, std::string_view payload_json);

}  // namespace kavro
