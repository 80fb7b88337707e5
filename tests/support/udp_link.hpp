#pragma once
// A UDP link between one client and a server port on this host, for end-to-end tests of media
// over bad networks: it loses a share of the client's packets (a lossy uplink) and, in both
// directions, every packet larger than its path size (a narrow path, on which path-MTU probes
// never get through). Runs on a thread of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace vostrel_e2e {

class UdpLink {
 public:
  struct Options {
    double client_loss = 0;           // share of the client's packets lost, 0 to 1 (see set_client_loss)
    std::size_t path_size = 65'507;   // the largest UDP payload that gets through
    std::uint64_t seed = 1;           // of the loss pattern
  };

  // Forwards to 127.0.0.1:`server_port`; port() is 0 when no socket could be opened.
  UdpLink(std::uint16_t server_port, Options options);
  ~UdpLink();
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  // The loopback port the client sends to.
  std::uint16_t port() const { return port_; }
  // From now on, loses this share of the client's packets.
  void set_client_loss(double share) { loss_ = share; }
  // Client packets forwarded and lost so far.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t lost() const { return lost_.load(); }

 private:
  void run();

  Options options_;
  int front_ = -1;  // the client's side
  int back_ = -1;   // connected to the server
  std::uint16_t port_ = 0;
  std::atomic<double> loss_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, lost_{0};
  std::thread thread_;
};

}  // namespace vostrel_e2e
