// What the measurements' temporary engines share: a readiness knock on their local port, the exit
// code of one that ended, and quiet removal of their files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/process.h"

namespace kavro {

// Whether 127.0.0.1:`port` accepts a TCP connection within `limit`; the connection is closed at once.
boost::asio::awaitable<bool, boost::asio::any_io_executor> local_port_accepts(std::uint16_t port,
                                                                              std::chrono::milliseconds limit);

// The exit code as the engine's owner reports it; a child ended by a signal has none, and the
// shell's convention (128 + signal) stands in for it.
int engine_exit_code(const ExitStatus& status);

// Deletes a file; a failure is ignored.
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace kavro
