/*
 * Writes log lines to standard output through one process-wide logger. Both line() and conn() end
 * in emit(), which filters by the configured level, builds the complete line and passes it to
 * write_all(). Times in the line prefix count from the logger's construction, which happens at the
 * first instance() call.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace standin {

namespace {

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Fatal:
            return "FATAL";
        case Level::Panic:
            return "PANIC";
    }
    // Reached only by a value outside the enumerators.
    return "INFO";
}

const char* level_color(Level level) {
    switch (level) {
        case Level::Trace:
        case Level::Debug:
            return "\x1b[37m";
        case Level::Info:
            return "\x1b[36m";
        case Level::Warn:
            return "\x1b[33m";
        // Error, Fatal and Panic share red.
        default:
            return "\x1b[31m";
    }
}

// Unbuffered, so that a reader of the log file sees each line as soon as it happens and nothing
// is lost when the process is killed.
void write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0) {
            // A signal that interrupts the write loses nothing, so it is retried; any other error
            // drops the rest of the line silently.
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the data; the loop goes on with what is left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Matches exact lower-case names only, so "WARN" and "warning" fail. On failure `out` keeps its
// former value.
bool parse_level(std::string_view text, Level& out) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},  {"warn", Level::Warn},
        {"error", Level::Error}, {"fatal", Level::Fatal}, {"panic", Level::Panic}};
    for (const auto& [name, level] : names) {
        if (name == text) {
            out = level;
            return true;
        }
    }
    return false;
}

Log& Log::instance() {
    static Log log;
    return log;
}

Log::Log() : start_(std::chrono::steady_clock::now()) {}

void Log::configure(Level level, bool disabled, bool color) {
    level_ = level;
    disabled_ = disabled;
    color_ = color;
}

void Log::emit(Level level, std::string_view body) {
    // Fatal lines explain why the engine stops: they are written even when the document turned
    // the log down or off, as the engine's own start-up errors are.
    if (level < Level::Fatal && (disabled_ || level < level_)) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    char stamp[32];
    // Whole seconds, padded to at least four digits: 7.9 s gives "[0007] ".
    std::snprintf(stamp, sizeof stamp, "[%04lld] ", static_cast<long long>(secs.count()));
    std::string out;
    out.reserve(body.size() + 32);
    // Colour wraps the level name alone; the reset comes before the stamp.
    if (color_) out += level_color(level);
    out += level_name(level);
    if (color_) out += "\x1b[0m";
    out += stamp;
    out += body;
    out += '\n';
    write_all(out);
}

void Log::line(Level level, std::string_view text) {
    emit(level, text);
}

// Puts the connection's id and its age in front of the text, so id 42 after 15 ms yields
// "INFO[0007] [42 15ms] text". The prefix is built even when emit() then discards the line.
void Log::conn(Level level, std::uint64_t id, std::chrono::steady_clock::time_point since,
               std::string_view text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    std::string body = "[" + std::to_string(id) + " " + std::to_string(ms.count()) + "ms] ";
    body += text;
    emit(level, body);
}

}  // namespace standin
