// A clean machine for one test: temporary data and resource directories through the same
// environment variables the program reads, and an application context without a window.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/app_context.h"
#include "core/shell_host.h"
#include "util/async.h"

namespace routing_test {

namespace fs = std::filesystem;

class QuietHost final : public kavro::ShellHost {
  public:
    void emit_event(std::string_view, const kavro::Json&) override {}
    kavro::Result<void> hide_main_window() override { return kavro::ok(); }
    kavro::Result<void> minimize_main_window() override { return kavro::ok(); }
    void request_exit(int) override {}
};

class TempMachine {
  public:
    TempMachine() {
        char pattern[] = "/tmp/kavro-routing-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "resources");
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("KAVRO_RESOURCE_DIR", (root_ / "resources").c_str(), 1);
        app_ = kavro::AppContext::create(host_, kavro::AppOptions{std::nullopt, 2});
    }
    ~TempMachine() {
        app_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    kavro::AppContext& app() { return *app_; }
    fs::path data_dir() const { return root_ / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path rules_dir() const { return data_dir() / "rules"; }
    fs::path resources() const { return root_ / "resources"; }

  private:
    fs::path root_;
    QuietHost host_;
    std::unique_ptr<kavro::AppContext> app_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `count` distinct canonical IPv4 blocks, one per line.
inline std::string chnroutes_with(std::size_t count, int first_octet = 1) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::to_string(first_octet) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                ".0/24\n";
    return text;
}

// Runs a command's coroutine to its end from a test (its result type has no default value).
template <class T>
T run_to_end(kavro::Executor ex, kavro::awaitable<T> op) {
    auto wrapped = [](kavro::awaitable<T> inner) -> kavro::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    return std::move(*kavro::run_sync(ex, wrapped(std::move(op))));
}

}  // namespace routing_test
