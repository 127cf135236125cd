// Building the connection's engine document with everything on: smart split over the shipped
// domestic lists, ad blocking over the built-in hosts list with an allowlist, and 50 custom rules.
// Target: once the shipped lists have been read, at most 1.5 ms per build and at most three times a
// JSON round trip (parse and pretty print) of the very document it builds. Beside them, a plain
// copy of the same document: what handing out a document of its own costs every build at least.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/app_context.h"
#include "core/shell_host.h"
#include "engine/config_builder.h"
#include "routing/policy_store.h"

using namespace kavro;
namespace fs = std::filesystem;

namespace {

class QuietHost final : public ShellHost {
  public:
    void emit_event(std::string_view, const Json&) override {}
    Result<void> hide_main_window() override { return ok(); }
    Result<void> minimize_main_window() override { return ok(); }
    void request_exit(int) override {}
};

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A data directory of its own and the shipped resources, for the life of the benchmark.
class Machine {
  public:
    Machine() {
        std::string pattern = (fs::temp_directory_path() / "kavro-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("KAVRO_RESOURCE_DIR", (fs::path(KAVRO_SOURCE_DIR) / "resources").c_str(), 1);
        app_ = AppContext::create(host_, AppOptions{std::nullopt, 1});
        data_ = app_->data_dir().value();

        write_file(data_ / "adblock-settings.json",
                   R"({"allowlist": ["cdn.example.org", "Static.Example.com"], "enabled": true})");
        write_file(data_ / "rules" / "geosite-cn.srs", std::string(4096, '\x01'));
        RoutingPolicyState policy;
        const char* kinds[] = {"domain", "domain_suffix", "domain_keyword", "ip_cidr", "process_name"};
        for (int i = 0; i < 50; ++i) {
            CustomRouteRule rule;
            rule.id = "rule-" + std::to_string(i);
            rule.ruleType = kinds[i % 5];
            rule.value = rule.ruleType == "ip_cidr" ? "198.51." + std::to_string(i) + ".0/24"
                                                    : "service" + std::to_string(i) + ".example.com";
            rule.outbound = i % 2 ? "direct" : "proxy";
            rule.createdBy = "user";
            policy.customRules.push_back(rule);
        }
        (void)save_routing_policy(data_, policy);
    }
    ~Machine() {
        app_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const AppContext& app() const { return *app_; }

  private:
    fs::path root_;
    fs::path data_;
    QuietHost host_;
    std::unique_ptr<AppContext> app_;
};

const Json& node_config() {
    static const Json node = Json::parse(R"({"proxyTag": "proxy", "outbounds": [
        {"type": "vless", "tag": "proxy", "server": "sg1.example.com", "server_port": 443,
         "uuid": "6f1c2b0e-1111-4000-8000-000000000001", "tls": {"server_name": "sg1.example.com"}}]})");
    return node;
}

void BM_BuildConnectionDocument(benchmark::State& state) {
    Machine machine;
    const Json& node = node_config();
    std::size_t route_rules = 0;
    for (auto _ : state) {
        auto doc = build_engine_config_for_app(machine.app(), node, true);
        if (!doc) {
            state.SkipWithError(doc.message().c_str());
            return;
        }
        route_rules = (*doc)["route"]["rules"].size();
        benchmark::DoNotOptimize(doc);
    }
    state.counters["route_rules"] = static_cast<double>(route_rules);
}
BENCHMARK(BM_BuildConnectionDocument)->Unit(benchmark::kMillisecond);

// What a connect does with it: the build, written out as the engine reads it.
void BM_BuildAndWriteConnectionDocument(benchmark::State& state) {
    Machine machine;
    const Json& node = node_config();
    for (auto _ : state) {
        auto doc = build_engine_config_for_app(machine.app(), node, true);
        if (!doc) {
            state.SkipWithError(doc.message().c_str());
            return;
        }
        benchmark::DoNotOptimize(dump_pretty(*doc));
    }
}
BENCHMARK(BM_BuildAndWriteConnectionDocument)->Unit(benchmark::kMillisecond);

// The yardstick of the build: the same document read back from its text and written again.
void BM_ConnectionDocumentJsonRoundTrip(benchmark::State& state) {
    Machine machine;
    auto doc = build_engine_config_for_app(machine.app(), node_config(), true);
    if (!doc) {
        state.SkipWithError(doc.message().c_str());
        return;
    }
    const std::string text = dump_pretty(*doc);
    for (auto _ : state) {
        auto parsed = parse_json(text);
        benchmark::DoNotOptimize(dump_pretty(*parsed));
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ConnectionDocumentJsonRoundTrip)->Unit(benchmark::kMillisecond);

// The floor of the build: the same document copied (and let go), nothing read or judged.
void BM_ConnectionDocumentCopy(benchmark::State& state) {
    Machine machine;
    auto doc = build_engine_config_for_app(machine.app(), node_config(), true);
    if (!doc) {
        state.SkipWithError(doc.message().c_str());
        return;
    }
    for (auto _ : state) {
        Json copy = *doc;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ConnectionDocumentCopy)->Unit(benchmark::kMillisecond);

}  // namespace
