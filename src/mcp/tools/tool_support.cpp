/*
 * Reads call arguments leniently, with wrong types treated as absent, and chooses between the
 * application's services and local ones by whether `context.app` is set. The typed readers all go
 * through `argument`, so the rule for values that are not objects is kept in one place.
 */
#include "mcp/tools/tool_support.h"

#include "core/desktop_state.h"
#include "net/http_client.h"
#include "servers/server_list.h"

namespace kavro {

// The pointer refers into `arguments` and is good only while that value lives unchanged.
const Json* argument(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

std::optional<std::string> text_argument(const Json& arguments, std::string_view key) {
    const Json* v = argument(arguments, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> bool_argument(const Json& arguments, std::string_view key) {
    const Json* v = argument(arguments, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::uint64_t> unsigned_argument(const Json& arguments, std::string_view key) {
    return unsigned_member(arguments, key);
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
    const Json* v = argument(object, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A non-negative integer may be stored as signed, so it is accepted here too: 5 passes either
    // way, while -1 and the fraction type 5.0 give nothing.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

awaitable<std::vector<Json>> tool_server_list(const McpContext& context) {
    if (context.app != nullptr)
        co_return co_await fetch_server_list(*context.app, context.data_dir, *context.state);
    co_return context.state->last_nodes.copy().value_or(std::vector<Json>{});
}

HttpClient& tool_http_client(const McpContext& context, std::unique_ptr<HttpClient>& own) {
    if (context.app != nullptr) return context.app->http();
    // Created on the first call and reused after that; `own` must outlive the returned reference.
    if (!own) own = std::make_unique<HttpClient>();
    return *own;
}

std::string decimal_text(std::uint64_t n) {
    return std::to_string(n);
}

}  // namespace kavro
