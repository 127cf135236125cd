// What the engine tests share: the fake public endpoints as the program's endpoints table (started
// once per process, before anything reads the table), an application on the test's own user, and
// the engine start run to its end from plain test code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/paths.h"
#include "engine/engine_start.h"
#include "integration/fakes/documents.h"
#include "support/fakes.h"
#include "test_home.h"
#include "unit/app/app_fixture.h"

namespace kavro::testing {

// The fake endpoints every probe of this process reaches (KAVRO_ENDPOINTS names them).
fakes::FakeEndpoints& shared_endpoints();

// The stand-in engine is pinned by this build (not so when a packager pinned a real engine).
bool stand_in_is_pinned();

// What each engine invocation wrote down in KAVRO_FAKE_ENGINE_RECORD, in order.
inline std::vector<Json> engine_invocations(const std::filesystem::path& record) {
    return fakes::engine_records(record);
}
// Whether an invocation of `command` ("check", "run") is in the record within `limit`.
bool wait_for_invocation(const std::filesystem::path& record, const std::string& command,
                         std::chrono::milliseconds limit);

// A connection document with one simulated server that connects at once.
Json proxy_document();
// The same with the TUN inbound, as the configuration builder makes it.
Json tun_only_document();

struct StartOutcome {
    std::optional<CoreStartResult> started;
    std::string error;
};

class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // start_vpn_core without an application: the backup goes to `data_dir_`.
    StartOutcome start(const Json& config, bool proxy_mode,
                       std::optional<std::uint64_t> attempt = std::nullopt,
                       const std::filesystem::path& engine = fakes::engine_path());

    std::filesystem::path runtime_dir() const;
    std::filesystem::path config_path() const { return runtime_dir() / "connection.json"; }
    std::filesystem::path log_path() const { return runtime_dir() / "sing-box.log"; }

    fakes::ScratchDir scratch_{"engine-start"};
    std::filesystem::path data_dir_ = scratch_ / "data";
    std::filesystem::path record_ = scratch_ / "record";
    RecordingHost host_;
    std::unique_ptr<AppContext> app_;
    std::unique_ptr<ScopedEnv> record_env_;
};

}  // namespace kavro::testing
