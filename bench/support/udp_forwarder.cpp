// A plain UDP fan-out relay, the floor beside which the media relays' CPU time per relayed datagram
// is read: no encryption, no framing, no session state but the members' addresses. One thread,
// batched with recvmmsg and sendmmsg. It prints its port on standard output and serves until killed.
// A datagram is a 4-byte group number and a payload; one without a payload joins the group, one with
// a payload goes to every other member of its group.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kSlot = 2048;

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int main() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  int buffer = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return 1;
  }
  std::printf("%u\n", ntohs(bound.sin_port));
  std::fflush(stdout);

  std::unordered_map<std::uint32_t, std::vector<sockaddr_in>> groups;
  std::vector<std::array<std::uint8_t, kSlot>> data(kBatch);
  std::array<sockaddr_in, kBatch> from{};
  std::array<iovec, kBatch> rx_iov{};
  std::array<mmsghdr, kBatch> rx{};
  std::array<iovec, kBatch> tx_iov{};
  std::array<mmsghdr, kBatch> tx{};
  std::size_t queued = 0;
  auto flush = [&] {
    std::size_t sent = 0;
    while (sent < queued) {
      int n = ::sendmmsg(fd, tx.data() + sent, static_cast<unsigned>(queued - sent), 0);
      if (n <= 0) break;  // a full buffer drops the rest, as a network would
      sent += static_cast<std::size_t>(n);
    }
    queued = 0;
  };
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      rx_iov[i] = {data[i].data(), kSlot};
      rx[i] = {};
      rx[i].msg_hdr.msg_name = &from[i];
      rx[i].msg_hdr.msg_namelen = sizeof from[i];
      rx[i].msg_hdr.msg_iov = &rx_iov[i];
      rx[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, rx.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      const std::size_t size = rx[i].msg_len;
      if (size < 4) continue;
      std::uint32_t group = 0;
      std::memcpy(&group, data[i].data(), 4);
      auto& members = groups[group];
      if (size == 4) {
        flush();  // the queued copies point into the member lists
        bool known = false;
        for (const auto& m : members) known = known || same(m, from[i]);
        if (!known) members.push_back(from[i]);
        continue;
      }
      for (auto& member : members) {
        if (same(member, from[i])) continue;
        if (queued == kBatch) flush();
        tx_iov[queued] = {data[i].data(), size};
        tx[queued] = {};
        tx[queued].msg_hdr.msg_name = &member;
        tx[queued].msg_hdr.msg_namelen = sizeof member;
        tx[queued].msg_hdr.msg_iov = &tx_iov[queued];
        tx[queued].msg_hdr.msg_iovlen = 1;
        ++queued;
      }
    }
    // Before the next receive reuses the buffers the queued copies point at.
    flush();
  }
}
