// Log lines in the engine's own style, one line per event, on standard output:
//   INFO[0003] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:4000
//   INFO[0003] [12 4ms] outbound/direct[direct]: outbound connection to example.com:443
// The bracket after the level is whole seconds since start; the second one is the connection's
// number and its age.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace standin {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Fatal, Panic };

// "info" etc.; unknown texts give no value.
bool parse_level(std::string_view text, Level& out);

class Log {
  public:
    static Log& instance();

    void configure(Level level, bool disabled, bool color);

    void line(Level level, std::string_view text);
    // A line that belongs to one connection.
    void conn(Level level, std::uint64_t id, std::chrono::steady_clock::time_point since,
              std::string_view text);

  private:
    Log();
    void emit(Level level, std::string_view body);

    std::chrono::steady_clock::time_point start_;
    Level level_ = Level::Info;
    bool disabled_ = false;
    bool color_ = false;
};

inline void log_info(std::string_view text) {
    Log::instance().line(Level::Info, text);
}
inline void log_warn(std::string_view text) {
    Log::instance().line(Level::Warn, text);
}
inline void log_error(std::string_view text) {
    Log::instance().line(Level::Error, text);
}

}  // namespace standin
