// One fake public-endpoint server for the whole test program, named to the program's endpoints
// table through KAVRO_ENDPOINTS before anything reads the table.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/fakes.h"

namespace routing_test {

class FakeSources : public ::testing::Environment {
  public:
    static kavro::fakes::FakeEndpoints& server() { return *instance()->server_; }

    void SetUp() override {
        auto started = kavro::fakes::FakeEndpoints::start(dir_.path());
        ASSERT_TRUE(started) << started.message();
        server_ = std::move(*started);
        auto file = server_->write_endpoints_override(dir_ / "endpoints.json");
        ASSERT_TRUE(file) << file.message();
        setenv("KAVRO_ENDPOINTS", file->c_str(), 1);
    }
    void TearDown() override { server_.reset(); }

    static FakeSources* instance() {
        static FakeSources* env = [] {
            auto* e = new FakeSources();
            ::testing::AddGlobalTestEnvironment(e);
            return e;
        }();
        return env;
    }

  private:
    kavro::fakes::ScratchDir dir_{"routing-sources"};
    std::unique_ptr<kavro::fakes::FakeEndpoints> server_;
};

// Requests of the fake server's log for one path.
inline std::size_t requests_to(std::string_view path) {
    auto log = FakeSources::server().request_log(path);
    EXPECT_TRUE(log) << log.message();
    return log ? log->size() : 0;
}

inline void add_fault(const kavro::Json& fault) {
    auto r = FakeSources::server().add_fault(fault);
    ASSERT_TRUE(r) << r.message();
}

inline void reset_sources() {
    ASSERT_TRUE(FakeSources::server().clear_faults());
    ASSERT_TRUE(FakeSources::server().clear_log());
}

}  // namespace routing_test
