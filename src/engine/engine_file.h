// The engine executable: found among the installed resources, proved by its SHA-256 to be the very
// file this build pins, and asked to check an engine document before it runs one.
//
// Every operation but the check blocks its caller (file reads, the digest); only the identity of
// the engine file that last matched its digest is kept between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace kavro {

class AppContext;

// Where the engine lies in the resource directory.
inline constexpr std::string_view kEngineResource = "sing-box/sing-box";
// A second copy of the same file that a system-wide install gives CAP_NET_ADMIN, executable only
// by the members of a dedicated group. The program runs it where this user may; everyone else
// runs the plain copy, which can connect only in system-proxy mode.
inline constexpr std::string_view kTunEngineResource = "sing-box/sing-box-tun";
// A copy of the engine that earlier editions left in the data directory; only ever deleted.
inline constexpr std::string_view kStaleEngineCopy = "sing-box";

// How long the engine's configuration check may take before it is stopped.
inline constexpr std::chrono::milliseconds kEngineCheckTimeLimit{20000};

// The SHA-256 (64 lower-case hexadecimal characters) of the engine installed with this build.
std::string_view pinned_engine_digest();

// Deletes the stale copy in the data directory, resolves the engine resource (the TUN copy where
// this user may run it and it holds the capability, else the plain one) and verifies it against
// the pinned digest. Result: the engine's full path.
Result<std::filesystem::path> locate_engine(const AppContext& app);
// With an application: `locate_engine`. Without one: the stale copy in `dir` is deleted and the
// engine is looked for beside the executable.
Result<std::filesystem::path> locate_engine_in_dir(const std::filesystem::path& dir, const AppContext* app);

// Whether this engine file can open a TUN device for this user: as root, or when the file grants
// CAP_NET_ADMIN (`setcap cap_net_admin+ep`). Without it a TUN start can only fail.
bool engine_can_open_tun(const std::filesystem::path& engine);
// `tunHelperInstalled`: the same for the engine this user would run from the resource directory
// (false when there is none). Read afresh on every call: a grant takes effect without a restart.
bool tun_helper_installed(const AppContext& app);

// The digest of the file as 64 lower-case hexadecimal characters.
Result<std::string> file_sha256(const std::filesystem::path& path);
// Whether the file's digest is `expected` (letters compared without regard to case).
Result<void> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// `verify_file_sha256` against the pinned digest, read once per state of the file: while the file
// keeps the identity it had when it last matched (`file_identity`), it matches without being read
// again, so that a connect does not hash the engine both when it finds it and before it starts it.
Result<void> verify_engine_file(const std::filesystem::path& path);

// Runs "ENGINE check -c CONFIG" and turns a refusal into one text: the first 220 characters of
// what the engine wrote to standard error, or a fixed text. A check that has not ended after
// `limit` is stopped and answered with a text of its own, so that no caller waits forever. It
// waits without holding a thread; cancelled, it kills the check at once.
boost::asio::awaitable<Result<void>> check_engine_config(
    std::filesystem::path engine, std::filesystem::path config,
    std::chrono::milliseconds limit = kEngineCheckTimeLimit);

}  // namespace kavro
