/*
 * Unpacks a gzip-compressed tar package into a folder, one entry at a time and in a single forward
 * pass. The entry point opens the decompressing reader and hands it to the unpacker, which turns
 * each 512-byte header into a name, mode, size and type and then creates the file, folder or
 * symbolic link. The two share one stream position, so every step has to consume exactly its
 * entry's data and padding, or the next header is read from the wrong place. Names and link
 * targets are checked before anything is created for them. The first error ends the run, and what
 * was unpacked by then stays in the destination.
 */
#include "update/install_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "update/update_messages.h"
#include "util/fill_text.h"
#include "util/json.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBlock = 512;

Error broken(std::string_view why) {
    return fail(fill_text(update_text::kDamaged, {why}));
}

Error unpack_failed(int error_number) {
    return fail(fill_text(update_text::kUnpackFailed, {system_error_text(error_number)}));
}

// Takes errno as an argument, so the caller's value is captured before the text is built, as later
// calls could change it.
Error unpack_failed(const std::string& name, int error_number) {
    return fail(fill_text(update_text::kUnpackFailed,
                          {quoted_excerpt(name) + ": " + system_error_text(error_number)}));
}

// Nobody but the user the program runs as may change what it runs: group and other write bits,
// and set-id and sticky bits, never come from a package.
constexpr unsigned kModeMask = 0755;

// Owns the zlib handle, hence no copies: a second owner would close it twice. Check is_open()
// before the first read.
class Reader {
  public:
    explicit Reader(const fs::path& file) : gz_(gzopen(file.c_str(), "rbe")) {}
    ~Reader() {
        if (gz_) gzclose(gz_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    bool is_open() const { return gz_ != nullptr; }

    // Exactly `n` bytes, or a failure (a short read is a package cut short).
    Result<void> read(char* out, std::size_t n) {
        while (n > 0) {
            // gzread takes an unsigned count and answers an int, so a large request goes in pieces
            // of at most 1 MiB.
            const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(n, 1 << 20));
            const int got = gzread(gz_, out, piece);
            // Zero is the end of the stream and a negative value a read or decompression error;
            // both are reported as a package that ends early.
            if (got <= 0) return broken(update_text::kEndsEarly);
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return ok();
    }

  private:
    gzFile gz_;
};

// Reads a numeric header field, either octal text or, when the top bit of the first byte is set, a
// big-endian binary number. The overflow checks keep results below 2^63, so adding padding to a
// size later cannot wrap. "0000755" gives 493; a field of blanks and NULs gives 0.
std::optional<std::uint64_t> number_field(const char* field, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    if (p[0] & 0x80) {  // base-256
        std::uint64_t value = p[0] & 0x7f;
        for (std::size_t i = 1; i < size; ++i) {
            // Eight more bits only fit below 2^63 while the value is still under 2^55.
            if (value >> 55) return std::nullopt;
            value = (value << 8) | p[i];
        }
        return value;
    }
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < size && (field[i] == ' ' || field[i] == '\0')) ++i;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    // After the digits only spaces and NULs may follow: "0000758" stops at the 8 and has no value.
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    return value;
}

// A name that fills its field has no terminating NUL, so the length is bounded by the field.
std::string text_field(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// The sum runs over the whole header as unsigned bytes, with the checksum's own eight bytes
// counted as spaces, because the sum was made before it was stored there.
bool checksum_ok(const std::array<char, kBlock>& h) {
    auto stored = number_field(h.data() + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return sum == *stored;
}

// The entry's name as components below the tree's root; "." and empty components dropped.
// No value for a name that could leave the tree.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    // The NUL check matters for pax paths, which arrive with their length and can hold one; system
    // calls would see a shorter name than the one checked here.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    while (!name.empty()) {
        auto slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    // "./usr//bin/x" gives usr, bin, x. "./" gives an empty list, which is a valid answer and
    // means the root.
    return parts;
}

// A link target is kept inside the tree when it is relative, its ".." components all come first
// and do not climb above the root from the link's folder (which is a real directory of the tree),
// so that no link can be used as a step out of the tree by a later "..".
bool link_stays_inside(std::string_view target, std::size_t link_depth) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t ups = 0;
    bool descending = false;
    while (!target.empty()) {
        auto slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        if (part == "..") {
            // Counting ".." by text only works at the front: in "a/../b" the "a" may itself be a
            // link, so ".." need not lead back. For a link at lib/x (depth 1), "../share/y" passes
            // and "../../y" does not.
            if (descending) return false;
            ++ups;
        } else if (!part.empty() && part != ".") {
            descending = true;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return ups <= link_depth;
}

// pax records: "LEN key=value\n".
Result<void> read_pax(std::string_view data, std::optional<std::string>& path,
                      std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
    while (!data.empty()) {
        std::size_t length = 0, i = 0;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9') length = length * 10 + (data[i++] - '0');
        // LEN counts the whole record, its own digits and the newline included. Requiring more
        // than i + 1 keeps the subtraction below from going under zero. In "14 path=bin/x\n" i is
        // 2, the record is the 10 characters from offset 3, and offset 13 holds the newline.
        if (i == 0 || i >= data.size() || data[i] != ' ' || length > data.size() || length <= i + 1)
            return broken(update_text::kBadHeader);
        std::string_view record = data.substr(i + 1, length - i - 2);
        if (data[length - 1] != '\n') return broken(update_text::kBadHeader);
        auto eq = record.find('=');
        if (eq == std::string_view::npos) return broken(update_text::kBadHeader);
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") path = std::string(value);
        if (key == "linkpath") link = std::string(value);
        if (key == "size") {
            // Eighteen decimal digits always fit in 64 bits, so the loop needs no overflow check.
            if (value.empty() || value.size() > 18) return broken(update_text::kBadHeader);
            std::uint64_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return broken(update_text::kBadHeader);
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            size = v;
        }
        data.remove_prefix(length);
    }
    return ok();
}

// Borrows the reader, which must outlive it.
class Unpacker {
  public:
    Unpacker(Reader& reader, const fs::path& root) : in_(reader), root_(root) {}

    Result<void> run() {
        // Values from extension entries, kept across turns of the loop until the ordinary entry
        // they describe arrives.
        std::optional<std::string> long_name, long_link, pax_path, pax_link;
        std::optional<std::uint64_t> pax_size;
        std::array<char, kBlock> header{};
        for (;;) {
            KAVRO_TRY_VOID(in_.read(header.data(), kBlock));
            // A zero block ends the archive. This test comes before the checksum, which such a
            // block would fail: its sum is 256 (eight spaces) against a stored 0.
            if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) return ok();
            if (!checksum_ok(header)) return broken(update_text::kBadChecksum);
            auto size_field = number_field(header.data() + 124, 12);
            if (!size_field) return broken(update_text::kBadHeader);
            // A pax size replaces the header's own, and also decides how much data is consumed.
            const std::uint64_t size = pax_size.value_or(*size_field);
            const char type = header[156];

            if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
                // Extension data is held in memory whole, so it is limited to 1 MiB.
                if (size > (1u << 20)) return broken(update_text::kBadHeader);
                std::string data(static_cast<std::size_t>(size), '\0');
                KAVRO_TRY_VOID(in_.read(data.data(), data.size()));
                KAVRO_TRY_VOID(skip_padding(size));
                if (type == 'L') long_name = text_field(data.data(), data.size());
                if (type == 'K') long_link = text_field(data.data(), data.size());
                if (type == 'x') KAVRO_TRY_VOID(read_pax(data, pax_path, pax_link, pax_size));
                // Global records ('g') are read past and not applied.
                continue;
            }

            std::string name = text_field(header.data(), 100);
            const std::string magic = text_field(header.data() + 257, 6);
            // The prefix is joined only when the magic is exactly "ustar" and a NUL. The old GNU
            // form has a space there and uses the prefix area for other data.
            if (magic == "ustar") {
                std::string prefix = text_field(header.data() + 345, 155);
                if (!prefix.empty()) name = prefix + "/" + name;
            }
            if (long_name) name = *long_name;
            // Applied last, so a pax path wins over a long name, which wins over the header's
            // fields.
            if (pax_path) name = *pax_path;
            std::string link = text_field(header.data() + 157, 100);
            if (long_link) link = *long_link;
            if (pax_link) link = *pax_link;
            auto mode = number_field(header.data() + 100, 8);
            if (!mode) return broken(update_text::kBadHeader);
            // Extensions describe one entry only; without the reset the next one would inherit its
            // name or size.
            long_name.reset();
            long_link.reset();
            pax_path.reset();
            pax_link.reset();
            pax_size.reset();

            auto parts = safe_components(name);
            if (!parts) return fail(fill_text(update_text::kOutsideTree, {quoted_excerpt(name)}));
            KAVRO_TRY_VOID(entry(type, *parts, name, link, static_cast<unsigned>(*mode) & kModeMask, size));
        }
    }

  private:
    Result<void> skip_padding(std::uint64_t size) {
        std::array<char, kBlock> pad{};
        // The outer remainder turns a full block into none: size 700 leaves 324 bytes, size 1024
        // leaves 0.
        const std::size_t rest = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
        return in_.read(pad.data(), rest);
    }

    // Every folder on the way exists as a real directory of the tree (created when missing);
    // a link on the way is refused, so nothing is written through one.
    Result<fs::path> parent_of(const std::vector<std::string>& parts, const std::string& name) {
        // The root itself is neither created nor checked here, so it must exist already.
        fs::path at = root_;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            at /= parts[i];
            struct stat st {};
            // lstat rather than stat, so that a link to a folder shows as a link and is refused.
            if (::lstat(at.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return fail(fill_text(update_text::kThroughLink, {quoted_excerpt(name)}));
            } else if (::mkdir(at.c_str(), 0755) != 0) {
                return unpack_failed(errno);
            }
        }
        return at;
    }

    Result<void> entry(char type, const std::vector<std::string>& parts, const std::string& name,
                       const std::string& link, unsigned mode, std::uint64_t size) {
        if (parts.empty()) {  // the tree's root itself
            // Only a folder entry such as "./" may name the root; it changes nothing, not even the
            // root's mode.
            if (type != '5') return broken(update_text::kBadHeader);
            return ok();
        }
        auto parent = parent_of(parts, name);
        if (!parent) return std::move(parent).error();
        const fs::path path = *parent / parts.back();
        switch (type) {
            case '0':
            case '\0':
            case '7':
                return file(path, name, mode, size);
            case '5': {
                struct stat st {};
                // A folder may already exist, made for an earlier entry below it or listed twice;
                // it then just takes this entry's mode.
                if (::lstat(path.c_str(), &st) == 0) {
                    if (!S_ISDIR(st.st_mode))
                        return fail(fill_text(update_text::kThroughLink, {quoted_excerpt(name)}));
                } else if (::mkdir(path.c_str(), 0755) != 0) {
                    return unpack_failed(errno);
                }
                // The tree stays ours to replace or remove later.
                ::chmod(path.c_str(), mode | 0700);
                return skip_data(size);
            }
            case '2':
                if (!link_stays_inside(link, parts.size() - 1))
                    return fail(fill_text(update_text::kLinksOutside,
                                          {quoted_excerpt(name) + " -> " + quoted_excerpt(link)}));
                // symlink fails when the path exists, so a link never replaces an earlier entry.
                if (::symlink(link.c_str(), path.c_str()) != 0) return unpack_failed(name, errno);
                return skip_data(size);
            default:
                // Hard links, devices and pipes end up here and stop the unpacking.
                return fail(fill_text(update_text::kUnsupportedEntry, {quoted_excerpt(name)}));
        }
    }

    Result<void> skip_data(std::uint64_t size) {
        std::vector<char> buffer(1 << 16);
        // Data and padding together: 700 becomes 1024, and 0 stays 0.
        std::uint64_t left = size + (kBlock - size % kBlock) % kBlock;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            KAVRO_TRY_VOID(in_.read(buffer.data(), n));
            left -= n;
        }
        return ok();
    }

    Result<void> file(const fs::path& path, const std::string& name, unsigned mode, std::uint64_t size) {
        // O_EXCL and O_NOFOLLOW: neither an earlier entry nor a link is ever written over.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
        if (fd < 0) return unpack_failed(name, errno);
        std::vector<char> buffer(1 << 16);
        std::uint64_t left = size;
        // Errors are kept here instead of returned at once, so that the descriptor is closed on
        // every path.
        Result<void> done = ok();
        while (left > 0 && done) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            done = in_.read(buffer.data(), n);
            if (!done) break;
            // write may take fewer bytes than asked; the loop continues from where it stopped and
            // repeats a call interrupted by a signal.
            for (std::size_t off = 0; off < n;) {
                const ssize_t w = ::write(fd, buffer.data() + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    done = unpack_failed(errno);
                    break;
                }
                off += static_cast<std::size_t>(w);
            }
            left -= n;
        }
        // Write errors the kernel reports late surface here, before the file counts as unpacked.
        if (done && ::fsync(fd) != 0) done = unpack_failed(errno);
        ::close(fd);
        if (!done) return done;
        ::chmod(path.c_str(), mode | 0600);
        // The loop above consumed exactly `size` bytes, so only the padding is left before the
        // next header.
        return skip_padding(size);
    }

    Reader& in_;
    fs::path root_;
};

}  // namespace

// `destination` must be an existing folder. Unpacking twice into the same one fails at the first
// file already there.
Result<void> unpack_install_archive(const fs::path& archive, const fs::path& destination) {
    Reader reader(archive);
    if (!reader.is_open()) return fail(std::string(update_text::kCannotRead));
    Unpacker unpacker(reader, destination);
    return unpacker.run();
}

}  // namespace kavro
