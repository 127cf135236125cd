/*
 * Puts together one list of servers from two sources, account first and subscription after.
 * fetch_server_list starts from the cached account list and turns to download_account_nodes just
 * when that is empty and a session token can be read. Each failure on the way shortens the list
 * instead of ending the call.
 */
#include "servers/server_list.h"

#include <memory>
#include <optional>
#include <string>

#include "core/api_base.h"
#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/storage.h"
#include "net/http_client.h"
#include "servers/server_node.h"
#include "servers/subscription_store.h"

namespace kavro {

namespace {

// The account's servers as the account service lists them for this token; none on any failure.
boost::asio::awaitable<std::optional<Json>> download_account_nodes(const AppContext& app,
                                                                   const std::string& token) {
    const std::string url = api_base_url(&app) + std::string(kAccountNodesPath);
    // The token travels only over https, or to this machine.
    if (!may_carry_session_token(url)) co_return std::nullopt;

    std::unique_ptr<HttpClient> client;
    // Creating the client can throw; that is turned into "no list" here, so the subscription's
    // servers are still returned.
    try {
        client = std::make_unique<HttpClient>();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    request.timeout = kAccountNodesTimeout;
    auto response = co_await client->send(std::move(request));
    // A success status is not enough: with a body error the text may be cut short, so it is not
    // parsed.
    if (!response || !response->is_success() || response->body_error) co_return std::nullopt;
    auto body = parse_json(response->body);
    if (!body || !body->is_object()) co_return std::nullopt;
    const auto nodes = body->find("nodes");
    if (nodes == body->end() || !nodes->is_array()) co_return std::nullopt;
    co_return *nodes;
}

}  // namespace

boost::asio::awaitable<std::vector<Json>> fetch_server_list(const AppContext& app,
                                                            const std::filesystem::path& data_dir,
                                                            DesktopState& state) {
    // A cache that cannot be copied is treated like an empty one and leads to the download.
    std::vector<Json> servers = state.last_nodes.copy().value_or(std::vector<Json>{});
    if (servers.empty()) {
        if (const auto token = read_session_token(app, data_dir)) {
            if (auto nodes = co_await download_account_nodes(app, *token)) {
                std::vector<Json> downloaded(nodes->begin(), nodes->end());
                // Stored before the subscription's servers are appended, so the cache holds
                // account servers alone. An empty download is stored too, and the next call asks
                // again.
                state.last_nodes.store(downloaded);
                servers = std::move(downloaded);
            }
        }
    }
    for (auto& node : listed_subscription_nodes(load_subscription_from_dir(app, data_dir))) {
        servers.push_back(std::move(node));
    }
    co_return servers;
}

}  // namespace kavro
