#include "engine/engine_file.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app_context.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "engine_pin.h"
#include "platform/file_capability.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_paths.h"
#include "util/async.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// ---- messages ----
constexpr std::string_view kEngineMissing = "找不到内置 sing-box 核心组件，请重新安装 KAVRO。";
constexpr std::string_view kCannotReadFile = "无法读取文件 {}：{}";
constexpr std::string_view kDigestReadFailed = "读取文件校验失败：";
constexpr std::string_view kDigestMismatch =
    "核心组件完整性校验未通过（SHA-256 不匹配：{}），请重新安装官方安装包。";
constexpr std::string_view kCheckFailed = "sing-box 配置检查失败。";
constexpr std::string_view kCheckTimedOut = "sing-box 配置检查超时，已终止检查。";

constexpr std::size_t kDigestBuffer = 32768;
constexpr std::size_t kCheckErrorCharacters = 220;

std::string joined(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

std::string display_path(const fs::path& p) {
    return utf8_lossy(p.native());
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An engine copy in the data directory is never run; whatever lies under its name goes, unless it
// cannot (a directory, a file in use), which is no failure.
void delete_stale_copy(const fs::path& dir) {
    fs::path stale = dir / kStaleEngineCopy;
    std::error_code ec;
    auto status = fs::symlink_status(stale, ec);
    if (fs::exists(status) && !fs::is_directory(status)) fs::remove(stale, ec);
}

Result<fs::path> verified(Result<fs::path> found) {
    if (!found) return found;
    KAVRO_TRY_VOID(verify_engine_file(*found));
    return found;
}

// The engine file this user runs: the TUN copy when it is there for this user, else the plain one.
Result<fs::path> engine_resource(const AppContext& app) {
    if (auto tun = resolve_resource_file(app, kTunEngineResource);
        tun && can_execute(*tun) && engine_can_open_tun(*tun))
        return tun;
    auto found = resolve_resource_file(app, kEngineResource);
    if (!found) return fail(std::string(kEngineMissing));
    return found;
}

}  // namespace

Result<fs::path> locate_engine(const AppContext& app) {
    if (auto data = app.data_dir()) delete_stale_copy(*data);
    return verified(engine_resource(app));
}

Result<fs::path> locate_engine_in_dir(const fs::path& dir, const AppContext* app) {
    if (app) return locate_engine(*app);
    delete_stale_copy(dir);
    return verified(find_config_file(nullptr, kEngineResource));
}

bool engine_can_open_tun(const fs::path& engine) {
    return running_as_administrator() || file_grants_net_admin(engine);
}

bool tun_helper_installed(const AppContext& app) {
    auto found = engine_resource(app);
    return found && engine_can_open_tun(*found);
}

std::string_view pinned_engine_digest() {
    return KAVRO_PINNED_ENGINE_DIGEST;
}

Result<std::string> file_sha256(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(fill_text(kCannotReadFile, {display_path(path), std::strerror(errno)}));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(joined(kDigestReadFailed, "SHA-256 unavailable"));
    std::array<unsigned char, kDigestBuffer> buffer;
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return fail(joined(kDigestReadFailed, std::strerror(errno)));
            break;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md;
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &md_len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{md_len} * 2);
    for (unsigned int i = 0; i < md_len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0x0F];
    }
    return hex;
}

Result<void> verify_file_sha256(const fs::path& path, std::string_view expected) {
    auto digest = file_sha256(path);
    if (!digest) return std::move(digest).error();
    if (!ascii_iequals(*digest, expected)) return fail(fill_text(kDigestMismatch, {display_path(path)}));
    return ok();
}

namespace {
// How long ago a file must have last changed before its identity stands for its content.
constexpr std::int64_t kSettledChangeNs = 1'000'000'000;
}  // namespace

Result<void> verify_engine_file(const fs::path& path) {
    static std::mutex mutex;
    static std::optional<std::pair<fs::path, FileIdentity>> matched;
    auto before = file_identity(path);
    if (before) {
        std::lock_guard lock(mutex);
        if (matched && matched->first == path && matched->second == *before) return ok();
    }
    KAVRO_TRY_VOID(verify_file_sha256(path, pinned_engine_digest()));
    // Kept only when nothing touched the file while it was read, and when its last change is old
    // enough that a write within the same tick of the file system's clock cannot look the same.
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (auto after = file_identity(path);
        before && after && *after == *before && now_ns - before->changed_ns > kSettledChangeNs) {
        std::lock_guard lock(mutex);
        matched.emplace(path, *before);
    }
    return ok();
}

awaitable<Result<void>> check_engine_config(fs::path engine, fs::path config,
                                            std::chrono::milliseconds limit) {
    SpawnOptions options;
    options.program = std::move(engine);
    options.args = {"check", "-c", config.string()};
    options.output = OutputMode::Capture;
    options.separate_stderr = true;
    // The check holds no thread while it runs. Its process goes with this frame: a check that hangs,
    // or that is no longer awaited (its caller was stopped, or lost a race), is killed there.
    auto child = ChildProcess::spawn(options);
    if (!child) co_return std::move(child).error();
    const std::optional<ExitStatus> status = co_await with_timeout(child->async_wait(), limit);
    // A check that hangs would hold the connection lock for good; it was stopped instead.
    if (!status) co_return fail(std::string(kCheckTimedOut));
    if (status->success()) co_return ok();
    std::string complaint = utf8_lossy(child->take_output().err);
    if (trim_unicode_whitespace(complaint).empty()) co_return fail(std::string(kCheckFailed));
    co_return fail(cut_to_characters(complaint, kCheckErrorCharacters));
}

}  // namespace kavro
