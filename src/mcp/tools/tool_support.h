// What the agents' tool bodies share: the shape of a successful answer (with the audit record the
// executor writes for it), the readers of the call's arguments, and the few services that differ
// between the program and a context without an application (tests, the harness).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agents/mcp_store.h"
#include "core/app_context.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

// GCC 12 inlines the coroutine frame's own operator delete into some coroutines and then wrongly
// reports it as mismatched with the frame's operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {

class HttpClient;

// The audit entry of a successful call; the actor is always the calling agent's name.
struct ToolAudit {
    std::string status;
    std::string summary;
    std::optional<std::uint64_t> policy_version;
};

// A tool's successful answer. `audit` is written by the executor after the body (absent when the
// body wrote its own, or when the answer is recorded nowhere); `announce` sends "mcp-state-changed"
// after it.
struct ToolAnswer {
    Json value;
    std::optional<ToolAudit> audit;
    bool announce = false;
};

// ---- arguments ----
// A tool reads its arguments only from a JSON object; any other value counts as an object without
// members, and a member of another JSON type than the one asked for counts as absent.

const Json* argument(const Json& arguments, std::string_view key);
std::optional<std::string> text_argument(const Json& arguments, std::string_view key);
std::optional<bool> bool_argument(const Json& arguments, std::string_view key);
// A JSON integer of at least 0 (no fraction, no negative number).
std::optional<std::uint64_t> unsigned_argument(const Json& arguments, std::string_view key);

// A member's value as a non-negative integer, for the audit's policy version.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key);

// ---- services ----

// The servers the user may connect through: `fetch_server_list` in the program; without an
// application, the cached list of the state.
awaitable<std::vector<Json>> tool_server_list(const McpContext& context);

// Runs blocking work on the run time's blocking pool when there is an application, else here.
template <class F>
awaitable<std::invoke_result_t<F>> tool_blocking(const McpContext& context, F fn) {
    if (context.app == nullptr) co_return fn();
    // The pool hands results over through a default value: they travel in an optional.
    auto done = co_await context.app->runtime().offload(
        [&fn] { return std::optional<std::invoke_result_t<F>>(fn()); });
    co_return std::move(*done);
}

// The program's HTTP client, or one of the caller's own (kept in `own`) without an application.
HttpClient& tool_http_client(const McpContext& context, std::unique_ptr<HttpClient>& own);

// A number in decimal, for messages.
std::string decimal_text(std::uint64_t n);

}  // namespace kavro
