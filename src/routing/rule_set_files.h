// File steps shared by the rule-set loaders and the rule-set update (not a public interface).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

// Held while installed rule files are replaced: by an update's installation and seeding, and by
// the loader's repair of a damaged route list. Never held across a suspension.
std::mutex& rule_files_install_mutex();

// Replaces `target` through a temporary file beside it; the system's error text on failure.
Result<void> replace_rule_file(const std::filesystem::path& target, std::string_view bytes);

// "rules-manifest.json" of the data directory: any JSON, or none when unreadable.
std::optional<Json> read_rules_manifest(const std::filesystem::path& data_dir);
// Its "updatedAt" as stored, or null.
Json rules_manifest_updated_at(const std::optional<Json>& manifest);
// Written as compact JSON with ascending keys, replaced atomically.
Result<void> write_rules_manifest(const std::filesystem::path& data_dir, const Json& manifest);
// {"source": "bundled", "updatedAt": <Unix seconds now>}
Result<void> write_seeded_manifest(const std::filesystem::path& data_dir);

std::optional<std::uint64_t> size_of(const std::filesystem::path& file);

}  // namespace kavro
