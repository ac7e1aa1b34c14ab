#include "http/connection_phases.h"

#include <sys/socket.h>

#include "common/text.h"

namespace kestrun {

ConnectionPhases::ConnectionPhases(const HttpLimits& limits, Clock::time_point start, bool tunnel,
                                   bool https, std::string peer)
    : limits_(limits), start_(start), tunnel_(tunnel), https_(https), peer_(std::move(peer)) {}

std::string ConnectionPhases::Check(Clock::time_point now) {
    if (connected_) return {};
    if (!tcpUp_) {
        for (int fd : sockets_) {
            sockaddr_storage address{};
            socklen_t size = sizeof address;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
                tcpUp_ = now;
                break;
            }
        }
    }
    if (!tcpUp_) {
        if (now - start_ <= limits_.connect) return {};
        return "no connection to " + peer_ + " within " + DescribeLimit(limits_.connect);
    }
    if (tunnel_ && !tunnelUp_) {
        // With an overall limit, that limit bounds the tunnel too.
        if (limits_.overall.count() != 0 || now - *tcpUp_ <= limits_.tunnel) return {};
        return "proxy " + peer_ + " did not answer CONNECT within " + DescribeLimit(limits_.tunnel);
    }
    if (https_) {
        Clock::time_point since = tunnel_ ? *tunnelUp_ : *tcpUp_;
        if (now - since > limits_.tlsHandshake) {
            return "TLS handshake timeout: no handshake within " +
                   DescribeLimit(limits_.tlsHandshake);
        }
    }
    return {};
}

}  // namespace kestrun
