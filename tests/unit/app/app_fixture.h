// Temporary per-user directories and a recording host for tests of the application core.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "core/shell_host.h"

namespace kavro::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("kavro-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag = "test") : path(make_temp_dir(tag)) {}
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

class RecordingHost final : public ShellHost {
public:
    void emit_event(std::string_view name, const Json& payload) override {
        std::lock_guard l(mutex);
        events.emplace_back(std::string(name), payload);
    }
    Result<void> hide_main_window() override {
        ++hides;
        return window_failure ? fail(*window_failure) : ok();
    }
    Result<void> minimize_main_window() override {
        ++minimizes;
        return window_failure ? fail(*window_failure) : ok();
    }
    bool tray_available() override { return tray; }
    void set_page_language(std::string_view lang) override { page_languages.emplace_back(lang); }
    void request_exit(int code) override {
        std::lock_guard l(mutex);
        exit_codes.push_back(code);
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<int> exit_codes;
    std::vector<std::string> page_languages;
    int hides = 0;
    int minimizes = 0;
    bool tray = true;
    std::optional<std::string> window_failure;
};

// A fresh user: data and configuration directories of its own, and the application built on them.
class AppFixture : public ::testing::Test {
protected:
    AppFixture()
        : data_env_("XDG_DATA_HOME", (home_.path / "data").string()),
          config_env_("XDG_CONFIG_HOME", (home_.path / "config").string()) {}

    void SetUp() override { app_ = Application::create(host_, options_); }

    AppContext& ctx() { return app_->context(); }
    fs::path data_dir() const { return home_.path / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path config_dir() const { return home_.path / "config"; }

    // Runs one command and returns its answer (synchronous commands answer at once; a task is
    // waited for).
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        std::promise<Result<Json>> answered;
        auto future = answered.get_future();
        bool handled = app_->dispatcher().invoke(
            name, args, [&answered](Result<Json> r) { answered.set_value(std::move(r)); });
        if (!handled) return fail(Dispatcher::not_found_text(name));
        return future.get();
    }

    TempDir home_{"app"};
    ScopedEnv data_env_;
    ScopedEnv config_env_;
    RecordingHost host_;
    AppOptions options_;
    std::unique_ptr<Application> app_;
};

}  // namespace kavro::testing
