// Fixtures of the updater's tests: minisign keys made with Debian's minisign, tar archives
// written entry by entry (so that hostile ones can be made), install trees and their snapshots,
// and the fake update service (tests/fakes/update/server.js) as a real process.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fakes.h"

namespace kavro::update_test {

namespace fs = std::filesystem;

struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
    std::string public_text;  // the key file's text
};

// A new key pair in `dir` (no password).
KeyPair make_key(const fs::path& dir, const std::string& name);
// The trusted comment of a release of `version` for this machine.
std::string release_comment(const std::string& version);
// The ".minisig" text of `file`, pre-hashed or legacy, with `comment` as its trusted comment.
std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                 const std::string& comment = release_comment("1.0.7"));
std::string base64(std::string_view bytes);

struct TarEntry {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' link, '1' hard link
    std::string data;
    std::string link;
    unsigned mode = 0644;
};
// A plain (uncompressed) tar archive of the entries, in order.
void write_tar(const fs::path& file, const std::vector<TarEntry>& entries);
// The entries of a whole install tree holding `program_text` as bin/kavro.
std::vector<TarEntry> whole_tree(const std::string& program_text);

// Every path below `root` with its kind, mode and content (link targets for links).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);
// An install tree: bin/kavro, lib/kavro/resource.txt, a link, the marker.
void make_install_tree(const fs::path& root, const std::string& program_text);

// A file system of `bytes` of its own (tmpfs) mounted at `dir`, for as long as this lives; none
// where mounting is not allowed (see `mounted`).
class SmallFileSystem {
  public:
    SmallFileSystem(const fs::path& dir, std::uint64_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // Empty when mounted; else why not.
    const std::string& refusal() const { return refusal_; }
    bool mounted() const { return refusal_.empty(); }

  private:
    fs::path dir_;
    std::string refusal_;
};

class FakeUpdateService {
  public:
    static Result<std::unique_ptr<FakeUpdateService>> start(const fs::path& dir);
    const fs::path& root() const { return root_; }
    const fs::path& ca_file() const { return ca_file_; }
    std::string url(std::string_view path) const;
    Result<void> add_fault(const Json& fault) const;
    Result<void> clear_faults() const;
    // The requests served so far (method, path, pathname, headers, sent), oldest first.
    Result<Json> log() const;

  private:
    FakeUpdateService() = default;
    std::optional<ChildProcess> child_;
    fs::path root_;
    fs::path ca_file_;
    std::uint16_t port_ = 0;
};

}  // namespace kavro::update_test
