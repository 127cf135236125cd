// The serving half of `run`: one listener per mixed (socks, http) inbound on 127.0.0.1, the
// handshakes of the mixed protocol (HTTP CONNECT, absolute-form HTTP, SOCKS5), the route decision,
// and the outbounds: direct, socks and http for real, block/reject refused, every other proxy
// protocol simulated by dialling the target itself with the behaviour its server's name asks for.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "switches.h"

namespace standin {

class Proxy {
  public:
    Proxy(boost::asio::io_context& io, const Config& config, const Switches& switches);
    ~Proxy();

    // Binds every served inbound and starts accepting. The error text names the inbound whose
    // listener could not be opened.
    std::optional<std::string> start();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
