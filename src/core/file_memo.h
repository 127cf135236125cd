// What a file yields once it has been read and judged, kept for the life of the process while the
// file's size and modification time stay as they were. Lists that ship with the program or are
// replaced whole by an update are read for every engine document; reading and validating them again
// each time costs more than the whole rest of the document.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kavro {

template <class T>
class FileMemo {
  public:
    using Value = std::shared_ptr<const T>;

    // The kept value of `file` while it is unchanged; otherwise `make(file)`, kept when it yields a
    // value. A file that cannot be looked at is never kept, nor a failed `make` (the cause may pass).
    template <class Make>
    Value get(const std::filesystem::path& file, Make&& make) {
        const auto stamp = stamp_of(file);
        if (stamp) {
            std::lock_guard lock(mutex_);
            if (auto it = kept_.find(file); it != kept_.end() && it->second.first == *stamp)
                return it->second.second;
        }
        Value value = make(file);
        // The stamp taken before the read: a file replaced meanwhile differs from it on the next call.
        if (stamp && value) {
            std::lock_guard lock(mutex_);
            kept_[file] = {*stamp, value};
        }
        return value;
    }

  private:
    struct Stamp {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        bool operator==(const Stamp&) const = default;
    };

    static std::optional<Stamp> stamp_of(const std::filesystem::path& file) {
        std::error_code ec;
        Stamp s;
        s.size = std::filesystem::file_size(file, ec);
        if (ec) return std::nullopt;
        s.modified = std::filesystem::last_write_time(file, ec);
        if (ec) return std::nullopt;
        return s;
    }

    std::mutex mutex_;
    std::map<std::filesystem::path, std::pair<Stamp, Value>> kept_;
};

// What the last text seen yielded, kept while the same text comes again. For small settings files
// that are rewritten while the program runs: a size and a modification time can stay the same
// across two quick writes, the bytes cannot, and reading a few kilobytes costs far less than
// judging them again.
template <class T>
class TextMemo {
  public:
    using Value = std::shared_ptr<const T>;

    // The kept value when `text` is the text it was made from; otherwise `make(text)`, kept in its
    // place when it yields a value.
    template <class Make>
    Value get(const std::string& text, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (value_ && text == text_) return value_;
        }
        Value value = make(text);
        if (value) {
            std::lock_guard lock(mutex_);
            text_ = text;
            value_ = value;
        }
        return value;
    }

  private:
    std::mutex mutex_;
    std::string text_;
    Value value_;
};

}  // namespace kavro
