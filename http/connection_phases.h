#pragma once

// Times the phases of opening a connection apart: TCP, the proxy tunnel, the TLS handshake.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http_limits.h"

namespace kestrun {

/// libcurl bounds the whole connection phase with one limit (and leaves its connect time at
/// zero until that whole phase ends), so the phases of a new connection are timed here from
/// what can be seen: when a socket opened for it has a peer (TCP is up), when the proxy
/// answered CONNECT, when the request went out (the connection phase is over).
class ConnectionPhases {
  public:
    using Clock = std::chrono::steady_clock;

    /// A request started at `start`; `peer` ("host:port") is whom it connects to. `tunnel`:
    /// through an HTTP proxy to an https address; `https`: a TLS handshake follows.
    ConnectionPhases(const HttpLimits& limits, Clock::time_point start, bool tunnel, bool https,
                     std::string peer);

    /// A socket for a new connection of this request was opened.
    void SocketOpened(int fd) { sockets_.push_back(fd); }
    /// The proxy answered CONNECT.
    void TunnelAnswered(Clock::time_point when) { tunnelUp_ = when; }
    /// The request went out or its reply came in: the connection phase is over.
    void MarkConnected() { connected_ = true; }
    bool connected() const { return connected_; }
    /// A socket of this request was seen to have a peer (TCP was up at the last Check).
    bool tcpUp() const { return tcpUp_.has_value(); }

    /// Checks the phases at `now`; returns why the request must stop, or "" to go on.
    [[nodiscard]] std::string Check(Clock::time_point now);

  private:
    HttpLimits limits_;
    Clock::time_point start_;
    bool tunnel_;
    bool https_;
    std::string peer_;
    std::vector<int> sockets_;
    std::optional<Clock::time_point> tcpUp_;
    std::optional<Clock::time_point> tunnelUp_;
    bool connected_ = false;
};

}  // namespace kestrun
