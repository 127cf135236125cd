/*
 * Turns the saved policy file into a usable policy at start-up, writes it back, and hands out just
 * its custom rules. Loading sorts the read into four states, and that state decides whether the
 * default policy stands in and whether the disk may be written. The rules getter reads the file
 * afresh on its own path, so it sees saved changes but never repairs or writes anything.
 */
#include "routing/policy_store.h"

#include <memory>
#include <system_error>

#include "core/file_helpers.h"
#include "core/file_memo.h"
#include "platform/files.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBaselineSnapshotId = "snap_initial";
constexpr std::string_view kBaselineCreator = "system";
constexpr std::string_view kBaselineReason = "初始安全基线配置";

// `unusable` means the content was rejected, `unread` that the read itself failed; only the first
// lets a default replace the file.
enum class FileState { missing, unusable, unread, readable };

struct PolicyFile {
    FileState state;
    RoutingPolicyState policy;
    std::string read_error;
};

PolicyFile read_policy_file(const fs::path& file) {
    FileRead read = read_settings_file(file);
    switch (read.outcome) {
        case FileRead::Outcome::missing:
            return {FileState::missing, {}, {}};
        case FileRead::Outcome::failed:
            return {FileState::unread, {}, std::move(read.error)};
        // An oversized file counts as bad content, so loading sets it aside like broken JSON.
        case FileRead::Outcome::too_large:
            return {FileState::unusable, {}, {}};
        case FileRead::Outcome::read:
            break;
    }
    // The strict reader refuses text that is not UTF-8, not JSON, or not a policy.
    auto policy = parse_routing_policy_state(read.bytes);
    if (!policy) return {FileState::unusable, {}, {}};
    return {FileState::readable, std::move(*policy), {}};
}

}  // namespace

Result<void> save_routing_policy(const fs::path& data_dir, const RoutingPolicyState& policy) {
    return write_json_atomically(data_dir / kRoutingPolicyFile, record_json(policy));
}

LoadedRoutingPolicy load_routing_policy(const fs::path& data_dir) {
    const fs::path file = data_dir / kRoutingPolicyFile;
    PolicyFile loaded = read_policy_file(file);
    LoadedRoutingPolicy out;
    // Stays true for a missing file, where there is nothing to lose.
    bool may_save = true;
    if (loaded.state != FileState::readable) {
        loaded.policy = default_policy_state();
        if (loaded.state == FileState::unusable) may_save = keep_unreadable_file(file);
        if (loaded.state == FileState::unread) {
            may_save = false;
            out.read_error = std::move(loaded.read_error);
        }
    }
    RoutingPolicyState& policy = loaded.policy;
    // Must precede the baseline: a file with version 0 and no snapshots gets a baseline recording
    // version 1. With snapshots present, the correction stays in memory.
    if (policy.policyVersion == 0) policy.policyVersion = 1;
    if (policy.snapshots.empty()) {
        policy.snapshots.push_back(RoutingSnapshot{
            std::string(kBaselineSnapshotId), policy.policyVersion, policy.smartSplit, policy.customRules,
            unix_now_seconds(), std::string(kBaselineCreator), std::string(kBaselineReason)});
        if (may_save) (void)save_routing_policy(data_dir, policy);
    }
    out.policy = std::move(policy);
    return out;
}

Result<std::shared_ptr<const std::vector<CustomRouteRule>>> saved_custom_rules(const fs::path& data_dir) {
    using Rules = std::vector<CustomRouteRule>;
    static const auto none = std::make_shared<const Rules>();
    static TextMemo<Rules> memo;
    FileRead read = read_settings_file(data_dir / kRoutingPolicyFile);
    if (read.outcome == FileRead::Outcome::failed) return fail(std::move(read.error));
    // Missing and oversized files both give the shared empty list, not an error.
    if (read.outcome != FileRead::Outcome::read) return none;
    auto rules = memo.get(read.bytes, [](const std::string& t) -> std::shared_ptr<const Rules> {
        auto policy = parse_routing_policy_state(t);
        // Null marks rejected text; the last line turns it into the empty list.
        if (!policy) return nullptr;
        return std::make_shared<const Rules>(std::move(policy->customRules));
    });
    return rules ? rules : none;
}

}  // namespace kavro
