/*
 * Replaces and reads files on Linux with care for crashes, links and special files, next to a few
 * wrappers for exec, access checks and file identity. A replacement writes a randomly named
 * temporary beside the target, syncs it, renames it over the target and then syncs the directory,
 * so the target name leads to either the old content or the new. Reads go through read_regular,
 * which accepts regular files only and enforces a size limit. Errors travel as the text of errno,
 * which therefore has to be picked up before a cleanup call can overwrite it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kavro {
namespace fs = std::filesystem;

// RENAME_EXCHANGE swaps the two names in one step, so neither is missing at any moment. Both must
// exist and lie on the same filesystem, or the call fails and nothing changes.
Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail(system_error_text(errno));
    return ok();
}

// Creating or removing an entry needs write permission on the directory, and reaching it by name
// needs search permission, hence both bits. access() judges by the real user and group, not the
// effective ones.
bool user_can_write_directory(const std::filesystem::path& dir) {
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Returns only when the exec failed. `args` becomes argv unchanged, so its first element has to be
// the program's own name.
Result<void> replace_process_image(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
    // The new image inherits nothing but the standard three: every other descriptor (sockets of
    // connections, locks, files), whoever opened it and however, closes with the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Where the kernel lacks close_range or this flag, each possible descriptor is marked one
        // by one. F_GETFD fails on numbers that are not open, and those are skipped.
        for (int fd = 3; fd < static_cast<int>(::sysconf(_SC_OPEN_MAX)); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    std::vector<char*> argv;
    // The pointers lead into `args`, which outlives the call; execv does not modify the strings,
    // it only has an older signature without const.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(system_error_text(errno));
}

namespace {

// A temporary is named "." + target name + this mark + twelve letters, for example
// ".rc.tmp-aB3dE5fG7hJ9" for "rc". is_temporary_file_name recognises exactly this shape, so the
// two must change together.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryLetters = 12;
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `got` until the buffer is full.
std::string random_letters() {
    unsigned char raw[kTemporaryLetters];
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // The remainder picks one of the 62 letters: byte 65 gives 65 % 62 = 3, which is 'd'.
    for (unsigned char c : raw) out += kLetters[c % kLetters.size()];
    return out;
}

// write() may take only part of the data, so the pointer and the count move on by what it
// accepted. The fsync makes the content durable before a caller renames the file into place. The
// descriptor stays open on success and on failure; closing it is the caller's task.
Result<void> write_all_and_sync(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(system_error_text(errno));
    return ok();
}

// A rename survives a power loss only once the directory itself is synced. This is best effort: by
// then the new file is already in place, so a failure is not reported. The parent path of a bare
// file name is empty and stands for the current directory.
void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string system_error_text(int error_number) {
    return std::strerror(error_number);
}

// Writes in place: O_TRUNC empties an existing file first, so a crash midway can leave it partial,
// unlike replace_file_atomically. `mode` counts only when the file is created, less the umask. A
// link as the last path component is refused.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0) return fail(system_error_text(errno));
    if (auto written = write_all_and_sync(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    // Some filesystems, such as network ones, report a write error only at close, so its result
    // counts too.
    if (::close(fd) != 0) return fail(system_error_text(errno));
    return ok();
}

// The temporary lies in the target's own directory because rename cannot cross filesystems. On
// success the file is closed and synced, and the caller must rename or remove it; on failure
// nothing is left behind.
Result<fs::path> write_unique_temporary(const fs::path& target, std::string_view bytes, unsigned mode) {
    const std::string stem = "." + target.filename().string() + std::string(kTemporaryMark);
    for (int tries = 0;; ++tries) {
        fs::path temp = target.parent_path() / (stem + random_letters());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode));
        if (fd < 0) {
            // O_EXCL reports a name already taken as EEXIST, and a new name is drawn. With `tries`
            // running from 0 to 8, the ninth collision in a row is returned as an error.
            if (errno == EEXIST && tries < 8) continue;
            return fail(system_error_text(errno));
        }
        auto written = write_all_and_sync(fd, bytes);
        // The error of close is used only when writing went well, so the first failure is the one
        // reported.
        if (::close(fd) != 0 && written) written = fail(system_error_text(errno));
        if (!written) {
            ::unlink(temp.c_str());
            return std::move(written).error();
        }
        return temp;
    }
}

namespace {

// `exact_mode`: the temporary gets `mode` whatever the umask took from it.
Result<void> replace_through_temporary(const fs::path& target, std::string_view bytes, unsigned mode,
                                       bool exact_mode) {
    auto temp = write_unique_temporary(target, bytes, mode);
    if (!temp) return std::move(temp).error();
    // The chmod comes before the rename, so the target is not visible with the wrong permissions
    // even briefly.
    if ((exact_mode && ::chmod(temp->c_str(), static_cast<mode_t>(mode)) != 0) ||
        ::rename(temp->c_str(), target.c_str()) != 0) {
        // The unlink below may change errno, so the cause is saved first.
        const int err = errno;
        ::unlink(temp->c_str());
        return fail(system_error_text(err));
    }
    sync_directory(target.parent_path());
    return ok();
}

}  // namespace

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes, unsigned mode) {
    return replace_through_temporary(target, bytes, mode, false);
}

// An existing regular file keeps its permission bits: one with 0644 stays 0644 even if `mode` says
// 0600 and the umask is 077. Setuid, setgid and sticky bits are dropped by the mask. lstat looks
// at a link itself, so a link at `target` counts as not kept and is replaced by a plain file with
// `mode`.
Result<void> replace_users_file(const fs::path& target, std::string_view bytes, unsigned mode) {
    struct stat st {};
    const bool kept = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return replace_through_temporary(target, bytes, kept ? (st.st_mode & 0777) : mode, kept);
}

// The shortest match has 1 + 5 + 12 = 18 characters. That check also keeps the two substr
// positions below from going under zero.
bool is_temporary_file_name(std::string_view name) {
    if (name.size() < 1 + kTemporaryMark.size() + kTemporaryLetters || name.front() != '.') return false;
    const std::string_view tail = name.substr(name.size() - kTemporaryLetters);
    const std::string_view mark =
        name.substr(name.size() - kTemporaryLetters - kTemporaryMark.size(), kTemporaryMark.size());
    return mark == kTemporaryMark && tail.find_first_not_of(kLetters) == std::string_view::npos;
}

// Age is not looked at, so call this only while no replacement in `dir` is under way, or its
// temporary goes too. Errors on one entry do not stop the rest.
void remove_stale_temporaries(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (!is_temporary_file_name(entry.filename().string())) continue;
        std::error_code ignored;
        // symlink_status does not follow links, so a link with a matching name is removed itself
        // and its target stays. Directories are left alone.
        if (fs::is_regular_file(fs::symlink_status(entry, ignored)) ||
            fs::is_symlink(fs::symlink_status(entry, ignored)))
            fs::remove(entry, ignored);
    }
}

// Climbs to the first directory that exists, then makes the missing ones on the way back, each
// with 0700. Existing ones keep their permissions. The root is its own parent, which ends the
// recursion.
Result<void> create_private_directories(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return ok();
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
    }
    // EEXIST is no failure, since another process may have made the directory after the check
    // above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
    return ok();
}

// Makes only the last component, so the parent must exist. mkdir also says EEXIST for a link or a
// file, so lstat then checks what really stands there and refuses both.
Result<void> create_private_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(system_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(system_error_text(ELOOP));
    if (!S_ISDIR(st.st_mode)) return fail(system_error_text(ENOTDIR));
    // One made by an earlier edition may be open to others; one of another user stays as it is.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
    return ok();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // The largest size_t stands for no limit.
    return read_whole_file(path, static_cast<std::size_t>(-1));
}

// Folds the outcomes into one Result. A file over the limit gives the fixed text kFileTooLarge,
// which callers can compare against.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    FileRead r = read_regular_file(path, limit);
    switch (r.outcome) {
        case FileRead::Outcome::read:
            return std::move(r.bytes);
        case FileRead::Outcome::missing:
            return fail(system_error_text(ENOENT));
        case FileRead::Outcome::too_large:
            return fail(std::string(kFileTooLarge));
        case FileRead::Outcome::failed:
            break;
    }
    return fail(std::move(r.error));
}

namespace {

FileRead read_regular(const std::filesystem::path& path, std::size_t limit, int extra_flags) {
    auto failed = [](int err) { return FileRead{FileRead::Outcome::failed, {}, system_error_text(err)}; };
    // Opening a pipe for reading would wait for a writer before its type could be checked;
    // O_NONBLOCK prevents that. The later fstat works on the open descriptor, so the file checked
    // is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
    if (fd < 0) return errno == ENOENT ? FileRead{FileRead::Outcome::missing, {}, {}} : failed(errno);
    struct stat st {};
    int refused = 0;
    if (::fstat(fd, &st) != 0)
        refused = errno;
    else if (S_ISDIR(st.st_mode))
        refused = EISDIR;
    else if (!S_ISREG(st.st_mode))
        refused = EINVAL;  // a pipe or a device would block or never end
    if (refused != 0) {
        ::close(fd);
        return failed(refused);
    }
    // Refuses a large file before reading any of it; a size equal to the limit still passes. The
    // loop checks again because the reported size is not binding: files under /proc, for instance,
    // report 0.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return FileRead{FileRead::Outcome::too_large, {}, {}};
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failed(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {  // grew while being read
            ::close(fd);
            return FileRead{FileRead::Outcome::too_large, {}, {}};
        }
    }
    ::close(fd);
    return FileRead{FileRead::Outcome::read, std::move(out), {}};
}

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    return read_regular(path, limit, 0);
}

// O_NOFOLLOW makes open fail when the last path component is a link; links in the directories
// before it are still followed.
Result<std::string> read_file_no_follow(const std::filesystem::path& path) {
    FileRead r = read_regular(path, static_cast<std::size_t>(-1), O_NOFOLLOW);
    if (r.outcome == FileRead::Outcome::read) return std::move(r.bytes);
    if (r.outcome == FileRead::Outcome::missing) return fail(system_error_text(ENOENT));
    return fail(std::move(r.error));
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so that no
// descriptor is closed twice.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Both steps work relative to one open directory, so they hit the same folder even if its path is
// renamed in between. O_EXCL makes the creation fail if something appears under the name after the
// unlink.
Result<FileDescriptor> create_output_file(const fs::path& dir, std::string_view name) {
    FileDescriptor folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(system_error_text(errno));
    const std::string file(name);
    // The old file goes and a new one is made in its place, so that whatever stood there (a link,
    // a second name of another file, a pipe) is neither written nor emptied through.
    if (::unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT)
        return fail(system_error_text(errno));
    FileDescriptor out(
        ::openat(folder.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(system_error_text(errno));
    return out;
}

// Two equal results mean the same inode with no change noticed in size or times; ctime also moves
// when only permissions or names change. Links are followed, so this identifies the target.
Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace kavro
