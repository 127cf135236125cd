// The updater's texts, as the page shows them. A failure is one sentence that says where it
// happened ("无法下载更新：") followed by its cause, itself a sentence of this list, so that the
// page can give both in its language; "{}" holds an address, a number or the system's own words.
#pragma once

#include <string_view>

namespace kavro::update_text {

// ---- where ----
inline constexpr std::string_view kCheckFailed = "无法从 {} 获取更新信息：{}";
// The `{}` takes a whole sentence, so these nest: a download cut off by the program's exit is this
// text around `kInterrupted`.
inline constexpr std::string_view kDownloadFailed = "无法下载更新：{}";
inline constexpr std::string_view kInstallFailed = "无法安装更新：{}";
inline constexpr std::string_view kNoEndpoint = "没有配置更新地址。";

// ---- the network ----
inline constexpr std::string_view kNotHttps = "地址不是 HTTPS 地址。";
inline constexpr std::string_view kPackageNotHttps = "安装包地址不是 HTTPS 地址：{}";
inline constexpr std::string_view kCannotConnect = "无法连接服务器（{}）。";
inline constexpr std::string_view kTlsFailed = "安全连接校验失败（{}）。";
// The number comes from `seconds_text`, to the nearest tenth. In `check` it is one endpoint's
// share of the time left: with 30 s for three endpoints, the first one reports 10.
inline constexpr std::string_view kNoAnswerWithin = "服务器在 {} 秒内没有应答。";
// The clock restarts with an accepted response head as well as with each written chunk.
inline constexpr std::string_view kNoProgress = "连续 {} 秒没有收到数据。";
// Window first, then floor. The KB are units of 1024 bytes, to the nearest tenth: a floor of 512
// bytes per second reads "0.5".
inline constexpr std::string_view kTooSlow = "下载速度过慢：最近 {} 秒内平均每秒不到 {} KB。";
inline constexpr std::string_view kStatus = "服务器返回 HTTP {}。";
inline constexpr std::string_view kRedirectNotHttps = "服务器跳转到了非 HTTPS 地址：{}";
// Five redirects are followed; a sixth in a row gives this.
inline constexpr std::string_view kTooManyRedirects = "服务器跳转次数过多。";
inline constexpr std::string_view kInterrupted = "传输中断（{}）。";

// ---- the manifest ----
inline constexpr std::string_view kManifestTooLarge = "更新清单过大。";
inline constexpr std::string_view kManifestNotObject = "更新清单不是 JSON 对象。";
inline constexpr std::string_view kManifestNoVersion = "更新清单缺少版本号。";
inline constexpr std::string_view kManifestBadVersion = "更新清单的版本号不是语义化版本。";
inline constexpr std::string_view kManifestNoPlatforms = "更新清单缺少平台列表。";
inline constexpr std::string_view kManifestBadEntry = "更新清单中 {} 的条目缺少下载地址或签名。";
// Told only for a manifest whose version is above the running one; otherwise `check` has already
// answered that there is no update.
inline constexpr std::string_view kManifestNoPackage = "更新清单中没有适用于 {} 的安装包。";

// ---- the signature ----
inline constexpr std::string_view kBadKey = "更新公钥无效。";
inline constexpr std::string_view kBadSignature = "更新签名格式无效。";
inline constexpr std::string_view kOtherKey = "更新签名所用的密钥不是本程序的更新密钥。";
inline constexpr std::string_view kSignatureFails = "更新签名校验失败。";
// The signed comment found comes first, the expected one second; they must match exactly.
inline constexpr std::string_view kSignedForOther = "签名注明的是“{}”，而不是“{}”。";
// Offered version first, running version second. An equal version is refused too.
inline constexpr std::string_view kNotNewer = "更新版本 {} 不高于当前版本 {}。";

// ---- the download ----
inline constexpr std::string_view kTooLarge = "安装包大小 {} MB 超过上限 {} MB。";
// For a package whose size the response head did not announce: the limit is passed while chunks
// arrive, so only the limit can be named.
inline constexpr std::string_view kOverLimit = "安装包超过大小上限 {} MB。";
// The needed figure is the bytes still to come plus `space_reserve`: 40 MB missing with a reserve
// of 100 MB reads 140.
inline constexpr std::string_view kNoSpace = "磁盘空间不足：需要 {} MB，可用 {} MB。";
inline constexpr std::string_view kCannotWrite = "无法写入下载文件（{}）。";
// The transfer ended without an error but short of the total; the next attempt asks for the rest.
inline constexpr std::string_view kSizeMismatch = "收到的数据与安装包大小不符。";
// A whole-file answer to a Range request, with no sign of a changed validator.
inline constexpr std::string_view kRangesIgnored = "服务器不支持从中断处继续下载。";
inline constexpr std::string_view kRangeMismatch = "服务器返回的数据与请求的部分不符。";
// Also the cause when a resumed request gets a 416.
inline constexpr std::string_view kPackageChanged = "服务器上的安装包在下载期间发生了变化。";
// Sent as the `reason` of a repeated "Started" event, not as a failure.
inline constexpr std::string_view kStartedOver = "下载已从头重新开始：{}";

// ---- the install ----
inline constexpr std::string_view kNotInstallTree =
    "此 KAVRO 副本不是从更新包安装的，无法自行更新：请用安装它的方式安装新版本，或按 README 的“Updates”"
    "一节安装一个可自行更新的副本。";
inline constexpr std::string_view kSystemPackage =
    "KAVRO 安装在当前用户无法修改的位置（系统软件包），请通过系统的软件包管理器更新。";
inline constexpr std::string_view kNotWholeTree = "更新安装包不是完整的 KAVRO 安装。";
inline constexpr std::string_view kDamaged = "更新安装包已损坏：{}";
inline constexpr std::string_view kEndsEarly = "数据提前结束。";
inline constexpr std::string_view kBadChecksum = "文件头校验和错误。";
inline constexpr std::string_view kBadHeader = "文件头格式错误。";
inline constexpr std::string_view kOutsideTree = "更新安装包包含树外的文件：{}";
inline constexpr std::string_view kLinksOutside = "更新安装包包含指向树外的链接：{}";
inline constexpr std::string_view kThroughLink = "更新安装包通过链接写入文件：{}";
inline constexpr std::string_view kUnsupportedEntry = "更新安装包包含不支持的条目（硬链接或特殊文件）：{}";
inline constexpr std::string_view kUnpackFailed = "解包失败：{}";
inline constexpr std::string_view kCannotRead = "无法读取下载的更新。";
inline constexpr std::string_view kSwapFailed = "无法换入新版本（{}）。";

// ---- the page's requests ----
inline constexpr std::string_view kAlreadyInstalling = "更新正在安装中。";
inline constexpr std::string_view kUnknownUpdate = "此更新已失效，请重新检查更新。";
inline constexpr std::string_view kUnavailable = "更新功能不可用。";

// ---- notes that go with a found update ----
inline constexpr std::string_view kCapabilityLost =
    "安装此更新后，需要重新授予 TUN 模式所需的权限：pkexec setcap cap_net_admin+ep {}";

}  // namespace kavro::update_text
