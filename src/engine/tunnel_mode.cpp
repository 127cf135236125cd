#include "engine/tunnel_mode.h"

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "core/storage.h"
#include "engine/engine_file.h"
#include "platform/files.h"

namespace kavro {

namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr const char* kUnsupportedMode = "不支持的连接模式。";
}  // namespace messages

// The platform the page is told about: this program's own, honestly.
constexpr const char* kPlatform = "linux";

bool is_tunnel_mode(std::string_view mode) {
    return mode == "tun" || mode == "proxy";
}

// Exactly {"mode":"tun"} or {"mode":"proxy"}: compact, no final line break. Replaced through a
// temporary file, so a reader sees the old or the new bytes, never a half-written file.
Result<void> write_tunnel_mode(const fs::path& dir, std::string_view mode) {
    const fs::path target = dir / kTunnelModeFile;
    const std::string text = R"({"mode":")" + std::string(mode) + R"("})";
    return replace_file_atomically(target, text);
}

}  // namespace

std::string tunnel_mode_from_text(std::string_view text) {
    // A byte-order mark is not JSON, although the JSON reader would skip it.
    if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return "tun";
    auto value = parse_json(text);
    if (!value) return "tun";
    const auto mode = get_string(*value, "mode");
    return mode && is_tunnel_mode(*mode) ? *mode : "tun";
}

std::string preferred_tunnel_mode_in_dir(const fs::path& dir) {
    const FileRead file = read_settings_file(dir / kTunnelModeFile);
    return file.outcome == FileRead::Outcome::read ? tunnel_mode_from_text(file.bytes) : "tun";
}

std::string preferred_tunnel_mode(const AppContext& app) {
    auto dir = app.data_dir();
    return dir ? preferred_tunnel_mode_in_dir(*dir) : "tun";
}

Json tunnel_mode_state(const std::string& preferred, const std::optional<std::string>& active, bool with_ok,
                       bool tun_helper) {
    Json state{{"activeMode", active ? Json(*active) : Json(nullptr)},
               {"platform", kPlatform},
               {"preferredMode", preferred},
               {"tunHelperInstalled", tun_helper}};
    if (with_ok) state["ok"] = true;
    return state;
}

Result<Json> get_tunnel_mode(AppContext& app) {
    auto active = app.state()->active_mode.copy();
    if (!active) return connection_state_unavailable();
    return tunnel_mode_state(preferred_tunnel_mode(app), *active, false, tun_helper_installed(app));
}

boost::asio::awaitable<Result<Json>> set_tunnel_mode(AppContext& app, std::string mode) {
    if (!is_tunnel_mode(mode)) co_return fail(messages::kUnsupportedMode);
    const auto& state = app.state();
    auto held = co_await state->connect_lock.lock();

    auto dir = app.data_dir();
    if (!dir) co_return std::move(dir).error();
    if (auto written = write_tunnel_mode(*dir, mode); !written) co_return std::move(written).error();
    auto active = state->active_mode.copy();
    if (!active) co_return connection_state_unavailable();
    co_return tunnel_mode_state(preferred_tunnel_mode(app), *active, true, tun_helper_installed(app));
}

}  // namespace kavro
