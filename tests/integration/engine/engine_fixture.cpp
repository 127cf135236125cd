#include "engine_fixture.h"

#include <stdlib.h>

#include "core/paths.h"
#include "engine/engine_file.h"
#include "net/endpoints.h"
#include "support/eventually.h"
#include "support/json_reads.h"

namespace kavro::testing {
namespace fs = std::filesystem;
namespace fx = kavro::fakes;

// The directory is declared before the server, so it is destroyed after it and the server's files
// outlive the server.
fx::FakeEndpoints& shared_endpoints() {
    static fx::ScratchDir dir("engine-endpoints");
    static std::unique_ptr<fx::FakeEndpoints> server = [] {
        auto started = fx::FakeEndpoints::start(dir.path());
        if (!started) {
            ADD_FAILURE() << "fake endpoints: " << started.message();
            std::abort();
        }
        auto file = (*started)->write_endpoints_override(dir / "endpoints.json");
        ::setenv("KAVRO_ENDPOINTS", file->c_str(), 1);
        // The stand-in engine reaches the endpoints only, never the outside world.
        ::setenv("KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1", 1);
        apply_endpoints_extra_ca();
        return std::move(*started);
    }();
    return *server;
}

namespace {

// The endpoints table is read once per process: the fake endpoints must be in place before any
// test creates an application (which reads it).
class EndpointsFirst : public ::testing::Environment {
  public:
    void SetUp() override { shared_endpoints(); }
};

// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// object, so the pointer is kept only for the side effect.
[[maybe_unused]] ::testing::Environment* const kEndpointsFirst =
    ::testing::AddGlobalTestEnvironment(new EndpointsFirst);

}  // namespace

bool stand_in_is_pinned() {
    // The first 64 characters are the SHA-256 in hex; whatever follows them in the file is
    // ignored.
    std::string sha = fx::read_file(fx::test_resource_dir() / "sing-box" / "sing-box.sha256");
    return sha.substr(0, 64) == pinned_engine_digest();
}

bool wait_for_invocation(const fs::path& record, const std::string& command,
                         std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            for (const auto& invocation : engine_invocations(record))
                if (json_at(invocation, {"args", 0}) == command) return true;
            return false;
        },
        limit);
}

Json proxy_document() {
    return fx::connection_document(Json::array({fx::vless("proxy", "fast.kavro.test")}), 1);
}

Json tun_only_document() {
    Json doc = proxy_document();
    doc["inbounds"] = Json::array({fx::tun_inbound()});
    return doc;
}

void EngineFixture::SetUp() {
    if (!stand_in_is_pinned()) GTEST_SKIP() << "this build pins another engine than the stand-in";
    auto& endpoints = shared_endpoints();
    ASSERT_TRUE(endpoints.clear_faults());
    ASSERT_TRUE(endpoints.clear_log());
    record_env_ = std::make_unique<ScopedEnv>("KAVRO_FAKE_ENGINE_RECORD", record_.string());
    fs::create_directories(data_dir_);
    app_ = AppContext::create(host_);
}

// The application goes first: record_env_ is declared after app_ and would otherwise be destroyed
// before it.
void EngineFixture::TearDown() {
    app_.reset();
}

fs::path EngineFixture::runtime_dir() const {
    return runtime_dir_or(data_dir_);
}

namespace {

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
awaitable<StartOutcome> run_start(fs::path dir, fs::path engine, std::shared_ptr<DesktopState> state,
                                  std::uint64_t attempt, Json config, bool proxy_mode) {
    auto r = co_await start_vpn_core(nullptr, std::move(dir), std::move(engine), std::move(state), attempt,
                                     std::move(config), proxy_mode);
    StartOutcome out;
    if (r)
        out.started.emplace(std::move(r).value());
    else
        out.error = r.message();
    co_return out;
}

}  // namespace

StartOutcome EngineFixture::start(const Json& config, bool proxy_mode, std::optional<std::uint64_t> attempt,
                                  const fs::path& engine) {
    auto state = app_->state();
    // A test passes its own number to play an attempt that is already superseded; otherwise the
    // start takes a fresh one.
    std::uint64_t number = attempt ? *attempt : state->take_connect_number();
    return run_sync(app_->runtime().executor(),
                    run_start(data_dir_, engine, state, number, config, proxy_mode));
}

}  // namespace kavro::testing
