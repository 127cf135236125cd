// The update feed's manifest and the version rule that decides whether it names an update.
//
// The manifest is a JSON object: `version` (a semantic version, optionally written with a leading
// "v"), `notes`, `pub_date` and `platforms`, an object keyed "<os>-<arch>" whose entries hold the
// package's `url` and its minisign `signature` (the base64 of the ".minisig" file).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kavro {

// A semantic version (major.minor.patch, pre-release identifiers; build metadata is read and
// ignored, as the ordering rules say).
struct SemanticVersion {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;

    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// This machine's key in `platforms`.
std::string_view update_target();

struct ReleaseManifest {
    std::string version;  // as written, without a leading "v"
    SemanticVersion parsed_version;
    std::string notes;
    std::string pub_date;
    // Entry of the wanted platform, when the manifest has one.
    struct Package {
        std::string url;
        std::string signature;
    };
    std::optional<Package> package;
};

// Reads a manifest for `target`. Refuses text that is not JSON, a version that is not semantic,
// a `platforms` that is not an object and an entry of `target` without text `url` and `signature`.
Result<ReleaseManifest> parse_release_manifest(std::string_view text, std::string_view target);

}  // namespace kavro
