// The script the window host puts into the page's top frame before any of the page's own
// scripts: the shell's script interface `__KAVRO_SHELL__` (commands, shell operations, events,
// platform) and the drag-region behaviour; and the texts that carry a call from the page and its
// answer back.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

// The name of the script-message handler that carries the page's calls.
inline constexpr std::string_view kBridgeHandlerName = "kavro";
inline constexpr std::string_view kDragRegionAttribute = "data-kavro-drag-region";

// `token` is a secret of this run: only the top frame's copy of the script knows it, so calls
// from any other frame are refused. `os` is the host's operating system as the page sees it.
std::string bridge_user_script(std::string_view token, std::string_view os);

// The host's answer to a message it cannot read as a call. Like every failure the page shows, a
// Chinese sentence, which the page shows in the user's language.
inline constexpr std::string_view kUnreadableMessage =
    "KAVRO 无法读取窗口发出的请求，操作未执行，请重启 KAVRO 后重试。";

// One call of the page: which script sent it (`token`), a command or a shell operation (`kind`),
// its `name` and its `args` (an empty object when the page sent none; any JSON value otherwise,
// for the command to judge).
struct PageMessage {
    std::string token;
    std::string kind;
    std::string name;
    Json args;
};

// The text the page posted, read as one call; kUnreadableMessage when it is not one. Every text in
// it, key or value, arrives as valid UTF-8: each lone surrogate half, which JSON.stringify writes
// as an escape, reads as U+FFFD, as the page's own texts are mended, so that one server name cut
// inside an emoji, or holding a half from a service's JSON, does not make the whole call
// unreadable.
Result<PageMessage> read_page_message(std::string text);

// The text that carries an answer to the page, which the script turns back into the call's result:
// a value (`text` is its JSON) or a failure (`text` is the command's own words). Every answer
// travels as the reply's text, so that the host makes no JavaScript value of its own. A value is
// marked by a leading control character that no failure's words begin with (one that would is
// marked as a failure), so a failure reads as it always has, to the bridge and to a direct post.
// The text is valid UTF-8 without a NUL, so that it reaches the page whole: each sequence of bytes
// that is not UTF-8, and each NUL, is U+FFFD in it.
std::string bridge_answer_text(bool ok, std::string_view text);

// A script that delivers one event to the page's listeners. `until_heard`: the host has just
// answered the page's registration of a listener for this event, which completes in the page a
// moment later, possibly after this script has run: with no listener there yet, the event (without
// its payload) goes to the first one that comes.
std::string event_delivery_script(std::string_view event_json, std::string_view payload_json,
                                  bool until_heard = false);

}  // namespace kavro
