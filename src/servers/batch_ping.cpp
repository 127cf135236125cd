#include "servers/batch_ping.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "core/shell_host.h"
#include "engine/engine_file.h"
#include "engine/node_config.h"
#include "engine/outbound_sanitizer.h"
#include "net/endpoints.h"
#include "platform/engine_firewall.h"
#include "platform/files.h"
#include "platform/process.h"
#include "servers/chain_proxy.h"
#include "servers/latency_probe.h"
#include "servers/probe_engine.h"
#include "servers/server_node.h"
#include "util/async.h"

namespace kavro {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kChainEntryTag = "chain-entry";

constexpr int kReadinessAttempts = 25;
// How long the search for servers the engine refuses may go on; a check may take up to
// `kEngineCheckTimeLimit` of its own.
constexpr auto kRefusalSearchLimit = 30s;
constexpr auto kReadinessConnectLimit = 20ms;
constexpr auto kReadinessPause = 35ms;

// The process-wide batch file number: the first batch that writes its files uses 1.
std::atomic<std::uint64_t> g_batch_number{1};

// A server ready for the document: its outbounds under its prefix, its inbound and its route rule.
struct PreparedServer {
    std::string id;
    std::uint16_t port = 0;
    Json outbounds;
    Json inbound;
    Json rule;
};

// The bookkeeping of one batch while its servers are prepared.
struct Batch {
    std::map<std::string, Json> results;
    std::vector<tcp::acceptor> reserved;
    std::vector<PreparedServer> prepared;
};

// A port of 127.0.0.1 held by a listening socket until the engine is about to bind it, so that no
// two servers of the batch receive the same one.
std::optional<std::uint16_t> reserve_port(const Executor& ex, std::vector<tcp::acceptor>& reserved) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    auto bound = acceptor.local_endpoint(ec);
    if (ec) return std::nullopt;  // the acceptor closes as it goes
    reserved.push_back(std::move(acceptor));
    return bound.port();
}

// The server's outbounds under its prefix, or none when it cannot be used. The reserved port is
// taken first and stays reserved even when the server is given up afterwards.
bool prepare_server(const Executor& ex, Batch& batch, std::size_t index, const std::string& id,
                    const Json& node_config) {
    if (!node_config.is_object()) return false;
    const std::string proxy_tag = node_proxy_tag(node_config);
    auto found = node_config.find("outbounds");
    if (found == node_config.end() || !found->is_array()) return false;
    const Json& outbounds = *found;

    std::set<std::string> tags;
    collect_outbound_tags(outbounds, tags);
    if (!tags.contains(proxy_tag)) return false;

    auto port = reserve_port(ex, batch.reserved);
    if (!port) return false;

    const std::string prefix = batch_outbound_prefix(index);
    const bool allow_detour = tags.contains(std::string(kChainEntryTag));
    Json own = Json::array();
    std::vector<std::string> wanted;
    for (const Json& outbound : outbounds) {
        if (is_document_owned_outbound(outbound)) continue;
        auto cleaned = sanitize_outbound(outbound, allow_detour);
        if (!cleaned) return false;
        Json o = std::move(*cleaned);
        wanted.push_back(prefix + get_string(outbound, "tag").value_or(""));
        if (auto detour = o.find("detour"); detour != o.end()) {
            // A detour may only lead to another outbound of the same server.
            if (detour->is_string() && tags.contains(detour->get<std::string>()))
                *detour = prefix + detour->get<std::string>();
            else
                o.erase(detour);
        }
        own.push_back(std::move(o));
    }
    if (own.empty()) return false;
    // Outbounds that came with the same tag (a stored server's all carry "proxy") each get one of
    // their own; the first keeps it, as the proxy tag and a detour name the first.
    const std::vector<std::string> unique =
        unique_outbound_tags(wanted, std::vector<bool>(wanted.size(), true));
    for (std::size_t i = 0; i < own.size(); ++i) own[i]["tag"] = unique[i];

    const std::string inbound = batch_inbound_tag(index);
    batch.prepared.push_back(PreparedServer{
        id, *port, std::move(own),
        Json{{"type", "mixed"}, {"tag", inbound}, {"listen", "127.0.0.1"}, {"listen_port", *port}},
        Json{{"inbound", Json::array({inbound})}, {"action", "route"}, {"outbound", prefix + proxy_tag}}});
    return true;
}

// The document for `servers`, in their order. `interface`: the adapter the engine leaves through
// (TUN mode), none to let it detect one.
Json batch_document(const std::vector<PreparedServer>& servers, const std::optional<std::string>& interface) {
    Json outbounds = Json::array();
    Json inbounds = Json::array();
    Json rules = Json::array();
    for (const PreparedServer& server : servers) {
        for (const Json& o : server.outbounds) outbounds.push_back(o);
        inbounds.push_back(server.inbound);
        rules.push_back(server.rule);
    }
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    Json route{{"auto_detect_interface", true},
               {"default_domain_resolver", "direct-dns"},
               {"rules", std::move(rules)},
               {"final", "direct"}};
    if (interface) {
        route.erase("auto_detect_interface");
        route["default_interface"] = *interface;
    }
    Json dns{
        {"servers",
         Json::array({Json{{"type", "udp"}, {"tag", "direct-dns"}, {"server", endpoints().batch_dns_server}},
                      Json{{"type", "local"}, {"tag", "local-dns"}}})},
        {"final", "direct-dns"}};
    return Json{{"log", {{"level", "warn"}}},
                {"dns", std::move(dns)},
                {"inbounds", std::move(inbounds)},
                {"outbounds", std::move(outbounds)},
                {"route", std::move(route)}};
}

Result<void> write_batch_document(const fs::path& file, const std::vector<PreparedServer>& servers,
                                  const std::optional<std::string>& interface) {
    auto text = try_dump(batch_document(servers, interface));
    if (!text) return std::move(text).error();
    return write_file_durably(file, *text, 0600);
}

// The positions of the servers whose outbounds the engine refuses, in order: one server the engine
// cannot use would otherwise end the engine, and with it every other server's measurement. The
// document at `file` is checked whole; when the engine refuses it, each half is checked in turn,
// down to single servers. Once `kRefusalSearchLimit` has passed, what is still unchecked counts as
// refused.
awaitable<Result<std::vector<std::size_t>>> refused_servers(const fs::path& engine, const fs::path& file,
                                                            const std::vector<PreparedServer>& servers,
                                                            const std::optional<std::string>& interface) {
    const auto deadline = std::chrono::steady_clock::now() + kRefusalSearchLimit;
    std::vector<std::size_t> refused;
    // Ranges [first, last) of `servers`; the whole list is the document already written.
    std::vector<std::pair<std::size_t, std::size_t>> pending{{0, servers.size()}};
    bool written = true;
    while (!pending.empty()) {
        const auto [first, last] = pending.back();
        pending.pop_back();
        bool accepted = false;
        if (std::chrono::steady_clock::now() < deadline) {
            if (!written) {
                const std::vector<PreparedServer> part(servers.begin() + static_cast<std::ptrdiff_t>(first),
                                                       servers.begin() + static_cast<std::ptrdiff_t>(last));
                if (auto w = write_batch_document(file, part, interface); !w) co_return std::move(w).error();
            }
            written = false;
            accepted = (co_await check_engine_config(engine, file)).has_value();
        }
        if (accepted) continue;
        if (last - first == 1) {
            refused.push_back(first);
            continue;
        }
        const std::size_t middle = first + (last - first) / 2;
        pending.emplace_back(middle, last);
        pending.emplace_back(first, middle);
    }
    std::sort(refused.begin(), refused.end());
    co_return refused;
}

// The batch's files: they carry the servers' credentials, so they go on every way out, from the
// moment the document is written.
struct BatchFiles {
    fs::path config;
    fs::path log;
    BatchFiles(fs::path c, fs::path l) : config(std::move(c)), log(std::move(l)) {}
    BatchFiles(const BatchFiles&) = delete;
    BatchFiles& operator=(const BatchFiles&) = delete;
    ~BatchFiles() {
        remove_file_quietly(config);
        remove_file_quietly(log);
    }
};

// `ProbeCore`: the batch's engine. Dropping it ends the engine before its files go.
struct ProbeCore {
    ChildProcess child;
    explicit ProbeCore(ChildProcess c) : child(std::move(c)) {}
    ProbeCore(const ProbeCore&) = delete;
    ProbeCore& operator=(const ProbeCore&) = delete;
    ~ProbeCore() { child.kill(); }
};

// Either the engine listens on the first server's port, or it has ended, or 25 knocks have passed.
awaitable<void> wait_until_ready(ChildProcess& child, std::uint16_t port) {
    for (int attempt = 0; attempt < kReadinessAttempts; ++attempt) {
        if (co_await local_port_accepts(port, kReadinessConnectLimit)) co_return;
        if (child.try_wait()) co_return;
        co_await sleep_for(kReadinessPause);
    }
}

void give_up(Batch& batch, const PingEventEmitter& emit, const std::string& run_id, const std::string& id) {
    batch.results[id] = nullptr;
    emit(node_ping_progress(run_id, id, std::nullopt));
}

Json answer(const Batch& batch) {
    Json results = Json::object();
    for (const auto& [id, value] : batch.results) results[id] = value;
    return Json{{"results", std::move(results)}};
}

// How a probe task ended, as the batch collects it.
struct TaskEnd {
    std::size_t index = 0;
    std::optional<NodePingResult> result;
    bool aborted = false;
};
using TaskEnds = asio::experimental::concurrent_channel<void(boost::system::error_code, TaskEnd)>;

// Probes every prepared server, at most 32 at a time, and enters their results. Cancelled, it
// aborts the probes still under way (they emit nothing) before it passes the cancellation on.
awaitable<void> probe_all(Batch& batch, const PingEventEmitter& emit, const std::string& run_id) {
    const auto ex = co_await asio::this_coro::executor;
    const std::size_t count = batch.prepared.size();
    auto permits = std::make_shared<ProbePermits>(ex, kBatchProbePermits);
    auto ends = std::make_shared<TaskEnds>(ex, count);
    // Each signal lives as long as its task may still look at it.
    auto signals = std::make_shared<std::deque<asio::cancellation_signal>>(count);
    const Endpoints& table = endpoints();

    for (std::size_t i = 0; i < count; ++i) {
        const PreparedServer& server = batch.prepared[i];
        asio::co_spawn(ex,
                       probe_node_task(emit, run_id, server.id, server.port, permits,
                                       table.latency_probe_http_url, table.latency_probe_https_url),
                       asio::bind_cancellation_slot(
                           (*signals)[i].slot(), [ends, signals, i](std::exception_ptr e, NodePingResult r) {
                               TaskEnd end{i, std::nullopt, false};
                               if (e)
                                   end.aborted = is_cancellation(e);
                               else
                                   end.result = std::move(r);
                               send_surely(*ends, boost::system::error_code{}, std::move(end));
                           }));
    }

    std::vector<bool> finished(count, false);
    std::size_t left = count;
    std::exception_ptr stopped;
    try {
        for (; left > 0; --left) {
            TaskEnd end = co_await ends->async_receive(use_awaitable);
            finished[end.index] = true;
            const std::string& id = batch.prepared[end.index].id;
            if (end.result) {
                batch.results[id] = std::move(end.result->latency);
            } else if (!end.aborted) {
                // A task that failed inside still owes the page its one event.
                give_up(batch, emit, run_id, id);
            }
        }
    } catch (...) {
        stopped = std::current_exception();
    }
    if (!stopped) co_return;
    for (std::size_t i = 0; i < count; ++i)
        if (!finished[i]) (*signals)[i].emit(asio::cancellation_type::terminal);
    // The aborted probes are waited for: each owns an HTTP client whose thread may still be in a
    // TLS handshake, and a task left behind would outlive the batch (and, at exit, the program's
    // own clean-up of the TLS library under that thread).
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (; left > 0; --left) {
        boost::system::error_code ec;
        co_await ends->async_receive(asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    std::rethrow_exception(stopped);
}

// In an optional: the run time hands a spawned task's value back default-constructible.
awaitable<std::optional<Result<Json>>> run_batch(AppContext& app, PingRequest request) {
    const auto ex = co_await asio::this_coro::executor;
    ShellHost& host = app.host();
    const PingEventEmitter emit = [&host](const Json& payload) {
        try {
            host.emit_event(kNodePingProgressEvent, payload);
        } catch (...) {
            // An event the page cannot take is not the batch's failure.
        }
    };

    Batch batch;
    if (request.node_ids.empty()) co_return answer(batch);

    for (std::size_t i = 0; i < request.node_ids.size(); ++i) {
        const std::string& id = request.node_ids[i];
        auto node = resolve_node(app, id, request.token, request.nodes);
        Result<Json> node_config = node ? build_chain_proxy(app, *node, id, request.chain_node_id)
                                        : Result<Json>(std::move(node).error());
        if (!node_config || !prepare_server(ex, batch, i, id, *node_config))
            give_up(batch, emit, request.run_id, id);
    }
    if (batch.prepared.empty()) co_return answer(batch);

    const bool tun_mode = clone_guarded_text(app.state()->active_mode) == std::optional<std::string>("tun");
    const std::optional<std::string> interface = tun_mode ? primary_interface_alias() : std::nullopt;

    auto data_dir = app.data_dir();
    if (!data_dir) co_return std::move(data_dir).error();
    const fs::path dir = runtime_dir_or(*data_dir);
    const std::uint64_t number = g_batch_number.fetch_add(1);
    BatchFiles files(dir / batch_config_name(number), dir / batch_log_name(number));

    if (auto written = write_batch_document(files.config, batch.prepared, interface); !written)
        co_return std::move(written).error();
    auto engine = locate_engine(app);
    if (!engine) co_return std::move(engine).error();
    if (auto guarded = install_engine_firewall_rule(*engine); !guarded) co_return std::move(guarded).error();

    // A server the engine cannot use fails alone; the others run on a document without it.
    auto refused = co_await refused_servers(*engine, files.config, batch.prepared, interface);
    if (!refused) co_return std::move(refused).error();
    if (!refused->empty()) {
        std::vector<PreparedServer> accepted;
        for (std::size_t i = 0, r = 0; i < batch.prepared.size(); ++i) {
            if (r < refused->size() && (*refused)[r] == i) {
                give_up(batch, emit, request.run_id, batch.prepared[i].id);
                ++r;
            } else {
                accepted.push_back(std::move(batch.prepared[i]));
            }
        }
        batch.prepared = std::move(accepted);
        if (batch.prepared.empty()) co_return answer(batch);
        if (auto written = write_batch_document(files.config, batch.prepared, interface); !written)
            co_return std::move(written).error();
    }

    batch.reserved.clear();
    // Opened once, never through a link, and handed to the engine as it is.
    auto log = create_output_file(dir, batch_log_name(number));
    if (!log) co_return std::move(log).error();
    SpawnOptions options;
    options.program = *engine;
    options.args = {"run", "-c", files.config.string()};
    options.cwd = dir;
    options.output = OutputMode::Descriptor;
    options.output_fd = log->get();
    auto started = ChildProcess::spawn(options);
    *log = FileDescriptor();
    if (!started) co_return fail(batch_core_start_error(started.message()));
    // Declared after the files: the engine ends before they are deleted.
    ProbeCore core(std::move(*started));

    co_await wait_until_ready(core.child, batch.prepared.front().port);
    if (core.child.try_wait()) {
        for (const auto& server : batch.prepared) give_up(batch, emit, request.run_id, server.id);
        co_return answer(batch);
    }

    co_await probe_all(batch, emit, request.run_id);
    co_return answer(batch);
}

}  // namespace

void collect_outbound_tags(const Json& outbounds, std::set<std::string>& tags) {
    if (!outbounds.is_array()) return;
    for (const Json& o : outbounds) {
        if (!o.is_object()) continue;
        auto tag = o.find("tag");
        if (tag == o.end() || !tag->is_string()) continue;
        const auto& text = tag->get_ref<const std::string&>();
        if (text == "direct" || text == "dns-out") continue;
        tags.insert(text);
    }
}

std::string batch_outbound_prefix(std::size_t index) {
    return "n" + std::to_string(index) + "_";
}

std::string batch_inbound_tag(std::size_t index) {
    return "in_" + std::to_string(index);
}

std::string batch_config_name(std::uint64_t number) {
    return "probe-batch-" + std::to_string(number) + ".json";
}

std::string batch_log_name(std::uint64_t number) {
    return "probe-batch-" + std::to_string(number) + ".log";
}

awaitable<Result<Json>> ping_nodes(AppContext& app, PingRequest request) {
    // The batch and its probe tasks share one strand: the results and the tasks' cancellation
    // signals are only ever touched from it.
    auto answered = co_await on_own_strand(run_batch(app, std::move(request)));
    co_return std::move(*answered);
}

}  // namespace kavro
