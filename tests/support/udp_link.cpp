/*
 * Relays datagrams on one thread between a client-side socket bound to a free loopback port and a
 * socket connected to the server. Random loss applies to client packets only, the size limit to
 * both directions, and replies go to whichever address last sent a packet. If setup fails, the
 * constructor returns early with port_ at 0 and no thread, a state the destructor copes with.
 */
#include "tests/support/udp_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>

namespace vostrel_e2e {

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

UdpLink::UdpLink(std::uint16_t server_port, Options options) : options_(options), loss_(options.client_loss) {
  front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  back_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (front_ < 0 || back_ < 0) return;
  // Bursts of a whole frame must not be lost in the link's own buffers.
  const int buffer = 4 << 20;
  for (int fd : {front_, back_}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  auto any = loopback(0);
  // Connecting a UDP socket sends nothing: it fixes the destination for send() and limits what is
  // received to packets from the server's address.
  auto server = loopback(server_port);
  if (::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(front_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return;
  port_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpLink::~UdpLink() {
  // The loop sees the flag within its 50 ms poll timeout. Joining before the close keeps it from
  // using closed descriptors.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (front_ >= 0) ::close(front_);
  if (back_ >= 0) ::close(back_);
}

void UdpLink::run() {
  std::mt19937_64 rng(options_.seed);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::array<std::uint8_t, 65'536> packet;
  sockaddr_in client{};
  bool client_known = false;
  while (!stop_) {
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(front_, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        // Stored before the drop decisions, so even a lost packet tells the link where replies go.
        client = from;
        client_known = true;
        // Oversized packets enter neither counter and use up no random draw, so they do not shift
        // the seeded loss pattern. Draws lie in [0, 1): share 0 loses nothing, share 1 everything,
        // and at 0.3 a draw of 0.29 is lost.
        if (static_cast<std::size_t>(n) > options_.path_size) {
          // too large for the path: vanishes
        } else if (draw(rng) < loss_.load(std::memory_order_relaxed)) {
          ++lost_;
        } else {
          ++forwarded_;
          (void)::send(back_, packet.data(), static_cast<std::size_t>(n), 0);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      const auto n = ::recv(back_, packet.data(), packet.size(), MSG_DONTWAIT);
      // Until the client has sent something there is no address to answer, so server packets are
      // dropped.
      if (n > 0 && client_known && static_cast<std::size_t>(n) <= options_.path_size) {
        (void)::sendto(front_, packet.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                       sizeof client);
      }
    }
  }
}

}  // namespace vostrel_e2e
