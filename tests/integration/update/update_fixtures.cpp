/*
 * Builds the inputs for update tests: minisign keys and signatures, tar archives, an installed
 * tree on disk, a size-limited tmpfs and a local HTTPS service run as a child process. Archives
 * and trees share the same paths but differ in their resource text, so comparing snapshots taken
 * before and after an update shows what changed. The service must be started first, because its
 * port and CA file come from the child's first output line and every later request uses them.
 * Failures in the key and signing helpers are recorded as gtest expectations and the helper
 * carries on.
 */
#include "update_fixtures.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace kavro::update_test {

using namespace std::chrono_literals;

namespace {

// Returns an empty string on success and a message otherwise, so callers can compare with "" and
// have gtest print the reason. The tool's own output is discarded. Pass the program and at least
// one argument, since the failure text reads both.
std::string run_tool(const std::vector<std::string>& args) {
    SpawnOptions o;
    o.program = args.front();
    o.args.assign(args.begin() + 1, args.end());
    o.output = OutputMode::Null;
    auto child = ChildProcess::spawn(o);
    if (!child) return child.message();
    if (!child->wait().success()) return "failed: " + args.front() + " " + args.at(1);
    return {};
}

// Fills the field from its last digit backwards, leaving a NUL in the final byte and zeros in
// front. With size 8, mode 0755 becomes "0000755" plus NUL. Digits that don't fit are dropped from
// the high end.
void octal(char* field, std::size_t size, std::uint64_t value) {
    field[size - 1] = '\0';
    for (std::size_t i = size - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

}  // namespace

KeyPair make_key(const fs::path& dir, const std::string& name) {
    KeyPair key{dir / (name + ".pub"), dir / (name + ".key"), {}};
    // -W creates a key without a password, so neither this call nor later signing waits for a
    // prompt; -f allows replacing an existing pair.
    EXPECT_EQ(run_tool({"/usr/bin/minisign", "-G", "-f", "-W", "-p", key.public_file.string(), "-s",
                        key.secret_file.string()}),
              "");
    key.public_text = fakes::read_file(key.public_file);
    return key;
}

std::string release_comment(const std::string& version) {
    return "KAVRO " + version + " linux-x86_64";
}

std::string sign(const KeyPair& key, const fs::path& file, bool legacy, const std::string& comment) {
    const fs::path sig = file.string() + ".minisig";
    std::error_code ec;
    // Removing the old signature first means a failed signing run can't hand back a stale one. The
    // error code absorbs the case where none exists.
    fs::remove(sig, ec);
    std::vector<std::string> args{
        "/usr/bin/minisign", "-S", "-s",   key.secret_file.string(), "-m", file.string(), "-x",
        sig.string(),        "-t", comment};
    // Index 2 is just after -S, so the flag does not split an option from its value.
    if (legacy) args.insert(args.begin() + 2, "-l");
    EXPECT_EQ(run_tool(args), "");
    return fakes::read_file(sig);
}

std::string base64(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The unsigned char casts keep bytes of 0x80 and above from sign-extending into the
        // neighbouring bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += table[(v >> s) & 63];
    }
    // One byte left over gives two characters and two pads: "M" (0x4D) becomes "TQ==". Empty input
    // matches neither tail case and yields an empty string.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Entries are written in the order given and names go in unchecked, so a test can describe unusual
// archives. Names and link targets are cut at 99 bytes by snprintf.
void write_tar(const fs::path& file, const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        std::array<char, 512> h{};
        std::snprintf(h.data(), 100, "%s", e.name.c_str());
        octal(h.data() + 100, 8, e.mode);
        octal(h.data() + 108, 8, 0);
        octal(h.data() + 116, 8, 0);
        // Only regular files carry data, so other types must declare size 0 or a reader would skip
        // over the next header.
        octal(h.data() + 124, 12, e.type == '0' ? e.data.size() : 0);
        octal(h.data() + 136, 12, 0);
        h[156] = e.type;
        std::snprintf(h.data() + 157, 100, "%s", e.link.c_str());
        std::memcpy(h.data() + 257, "ustar", 6);
        std::memcpy(h.data() + 263, "00", 2);
        // The checksum is defined with its own field read as eight spaces, so they must be set
        // before summing and after all other fields are filled.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (char c : h) sum += static_cast<unsigned char>(c);
        // Size 7 writes six digits and a NUL, leaving the last of the eight spaces in place as the
        // format expects.
        octal(h.data() + 148, 7, sum);
        out.append(h.data(), h.size());
        if (e.type == '0') {
            out += e.data;
            // Pads data to a 512-byte block: 5 bytes get 507 zeros, while 0 or 512 get none
            // because of the outer modulo.
            out.append((512 - e.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of the archive.
    out.append(1024, '\0');
    fakes::write_file(file, out);
}

std::vector<TarEntry> whole_tree(const std::string& program_text) {
    return {
        {"./", '5', "", "", 0755},
        {"./bin/", '5', "", "", 0755},
        {"./bin/kavro", '0', program_text, "", 0755},
        {"./lib/kavro/resource.txt", '0', "new resource\n", "", 0644},
        {"./lib/kavro/current", '2', "", "resource.txt", 0777},
        {"./.kavro-install-tree", '0', "KAVRO\n", "", 0644},
    };
}

// Maps each path relative to root to its decimal mode and content, for example "33188:old
// resource\n" for a 0644 file. Directories contribute their mode alone. An iteration error ends
// the walk, so a missing root gives an empty map.
Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":";
        // lstat reports the link itself, so a link is recorded by its target text and retargeting
        // shows up even if both targets hold equal content.
        if (S_ISLNK(st.st_mode))
            value += fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            value += fakes::read_file(it->path());
        out[fs::relative(it->path(), root).string()] = value;
    }
    return out;
}

// Expects a root without an existing "current" link, since create_symlink throws if the name is
// taken.
void make_install_tree(const fs::path& root, const std::string& program_text) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib" / "kavro");
    fakes::write_file(root / "bin" / "kavro", program_text);
    fs::permissions(root / "bin" / "kavro", fs::perms(0755));
    fakes::write_file(root / "lib" / "kavro" / "resource.txt", "old resource\n");
    fs::create_symlink("resource.txt", root / "lib" / "kavro" / "current");
    fakes::write_file(root / ".kavro-install-tree", "KAVRO\n");
}

// A refused mount, as happens without the needed privilege, is kept as text in refusal_ instead of
// being thrown.
SmallFileSystem::SmallFileSystem(const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("kavro-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
        refusal_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH removes the mount from the tree even while files on it are still open.
    if (mounted()) ::umount2(dir_.c_str(), MNT_DETACH);
}

Result<std::unique_ptr<FakeUpdateService>> FakeUpdateService::start(const fs::path& dir) {
    std::unique_ptr<FakeUpdateService> s(new FakeUpdateService());
    s->root_ = dir / "feed";
    fs::create_directories(s->root_);
    const fs::path out = dir / "update-service.out";
    SpawnOptions o;
    o.program = KAVRO_NODE_EXECUTABLE;
    o.args = {KAVRO_SOURCE_DIR "/tests/fakes/update/server.js", "--root", s->root_.string(), "--tls-dir",
              (dir / "tls").string()};
    o.env = {{"KAVRO_OPENSSL", KAVRO_OPENSSL_EXECUTABLE}};
    o.output = OutputMode::File;
    o.file = out;
    auto child = ChildProcess::spawn(o);
    if (!child) return child.error().wrapped("cannot start the fake update service");
    s->child_.emplace(std::move(*child));
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const std::string text = fakes::read_file(out);
        // Waiting for the newline avoids parsing a half-written line. This check comes before the
        // exit and deadline checks, so a complete line wins over both.
        if (auto eol = text.find('\n'); eol != std::string::npos) {
            auto line = parse_json(text.substr(0, eol));
            if (!line) return fail("fake update service: " + text);
            s->port_ = static_cast<std::uint16_t>(get_uint(*line, "https").value_or(0));
            s->ca_file_ = get_string(*line, "ca").value_or("");
            return s;
        }
        if (auto status = s->child_->try_wait()) return fail("fake update service ended: " + text);
        if (std::chrono::steady_clock::now() > end) return fail("fake update service did not start");
        std::this_thread::sleep_for(20ms);
    }
}

std::string FakeUpdateService::url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// Any status but 200 becomes an error carrying the service's reply, so a rejected fault isn't
// mistaken for an installed one.
Result<void> FakeUpdateService::add_fault(const Json& fault) const {
    fakes::CurlRequest r;
    r.url = url("/__control/faults");
    r.method = "POST";
    r.body = fault.dump();
    r.ca_file = ca_file_;
    auto answer = fakes::curl_request(r);
    if (!answer) return answer.error();
    if (answer->status != 200) return fail(answer->body);
    return ok();
}

Result<Json> FakeUpdateService::log() const {
    fakes::CurlRequest r;
    r.url = url("/__control/log");
    r.ca_file = ca_file_;
    auto answer = fakes::curl_request(r);
    if (!answer) return answer.error();
    auto parsed = parse_json(answer->body);
    if (!parsed) return fail("the fake update service's log is not JSON: " + answer->body);
    return *parsed;
}

Result<void> FakeUpdateService::clear_faults() const {
    fakes::CurlRequest r;
    r.url = url("/__control/faults");
    r.method = "DELETE";
    r.ca_file = ca_file_;
    auto answer = fakes::curl_request(r);
    if (!answer) return answer.error();
    return ok();
}

}  // namespace kavro::update_test
