// What one hop between processes costs on this machine: a byte sent to another process over a
// Unix socket and sent back, with the two on different CPUs and then on one. A request through
// the server crosses four such hops (client, server, database, server, client) where pgbench
// crosses two, so this bounds how close the two can come.
//   hop_round_trip <cpu a> <cpu b>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

bool pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Microseconds per round trip, or a negative value when a CPU cannot be used.
double round_trip_us(int here, int there) {
  constexpr int kWarmUp = 1000;
  constexpr int kRounds = 20000;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  pid_t echo = fork();
  if (echo < 0) return -1;
  if (echo == 0) {
    close(pair[0]);
    if (!pin(there)) _exit(1);
    char byte;
    while (read(pair[1], &byte, 1) == 1) {
      if (write(pair[1], &byte, 1) != 1) break;
    }
    _exit(0);
  }
  close(pair[1]);
  double result = -1;
  if (pin(here)) {
    char byte = 'x';
    auto once = [&] { return write(pair[0], &byte, 1) == 1 && read(pair[0], &byte, 1) == 1; };
    bool ok = true;
    for (int i = 0; ok && i < kWarmUp; ++i) ok = once();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < kRounds; ++i) ok = once();
    auto spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    if (ok) result = spent.count() / kRounds;
  }
  close(pair[0]);
  waitpid(echo, nullptr, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hop_round_trip <cpu a> <cpu b>\n");
    return 2;
  }
  int a = std::atoi(argv[1]);
  int b = std::atoi(argv[2]);
  double apart = round_trip_us(a, b);
  double together = round_trip_us(a, a);
  if (apart < 0 || together < 0) {
    std::fprintf(stderr, "hop_round_trip: CPU %d or %d is not available\n", a, b);
    return 1;
  }
  std::printf("%.1f us between CPUs %d and %d, %.1f us both on CPU %d\n", apart, a, b, together, a);
  return 0;
}
