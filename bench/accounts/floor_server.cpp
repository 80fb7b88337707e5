// A floor for GET /api/v1/users/me on this machine: what a server costs that does only the
// request's unavoidable work. TLS over TCP, HTTP/1.1 keep-alive, the caller's statement (pgbench's
// script, prepared) sent through one pipelined PostgreSQL connection per worker with one sync per
// batch of ready requests, and the user's JSON written from the first row. It checks no token, logs
// nothing and reads of a request only its end: whatever rate it reaches beside pgbench bounds
// the rate any server could reach here with the same hops.
//   floor_server <port> <cert.pem> <key.pem> <conninfo> <statement file> <username> <home server> <workers>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Settings {
  int port;
  std::string cert, key, conninfo, sql, username, home_server;
};

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool ready = false;  // handshake done
  bool closed = false;  // freed after the events at hand, which may still name it
  std::string in;
};

[[noreturn]] void die(const char* what, const char* detail = "") {
  std::fprintf(stderr, "floor_server: %s %s\n", what, detail);
  std::exit(1);
}

// Replaces :name parameters of pgbench's script form with $1, $2.
std::string numbered(std::string sql) {
  for (auto [from, to] : {std::pair{":username", "$1"}, std::pair{":home_server", "$2"}}) {
    for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from))
      sql.replace(at, std::strlen(from), to);
  }
  return sql;
}

class Worker {
 public:
  Worker(const Settings& s, SSL_CTX* ctx) : s_(s), ctx_(ctx) {}

  void run() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (listen(listen_fd_, 1024) != 0) die("listen");

    pg_ = PQconnectdb(s_.conninfo.c_str());
    if (PQstatus(pg_) != CONNECTION_OK) die("connect", PQerrorMessage(pg_));
    PGresult* prepared = PQprepare(pg_, "me", numbered(s_.sql).c_str(), 2, nullptr);
    if (PQresultStatus(prepared) != PGRES_COMMAND_OK) die("prepare", PQerrorMessage(pg_));
    PQclear(prepared);
    PQsetnonblocking(pg_, 1);
    if (!PQenterPipelineMode(pg_)) die("pipeline mode", PQerrorMessage(pg_));

    ep_ = epoll_create1(0);
    add(listen_fd_, EPOLLIN, nullptr);
    add(PQsocket(pg_), EPOLLIN | EPOLLET, &pg_tag_);
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(ep_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        void* p = events[i].data.ptr;
        if (p == nullptr)
          accept_all();
        else if (p == &pg_tag_)
          read_pg();
        else
          serve(static_cast<Conn*>(p));
      }
      for (Conn* c : closed_) delete c;
      closed_.clear();
      if (unsynced_ > 0) {
        PQpipelineSync(pg_);
        ++syncs_;
        unsynced_ = 0;
      }
      // The statements go out before the next wait, however long the socket takes them.
      for (int left = PQflush(pg_); left != 0; left = PQflush(pg_)) {
        if (left < 0) die("flush", PQerrorMessage(pg_));
        pollfd out{PQsocket(pg_), POLLOUT, 0};
        poll(&out, 1, -1);
      }
    }
  }

 private:
  void add(int fd, uint32_t events, void* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  void accept_all() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Conn;
      c->fd = fd;
      c->ssl = SSL_new(ctx_);
      SSL_set_fd(c->ssl, fd);
      SSL_set_accept_state(c->ssl);
      add(fd, EPOLLIN | EPOLLET, c);
      serve(c);
    }
  }

  void close_conn(Conn* c) {
    // Statements still queued for it would write to a freed connection: mark and skip.
    for (auto& w : waiting_)
      if (w == c) w = nullptr;
    SSL_free(c->ssl);
    close(c->fd);
    c->closed = true;
    closed_.push_back(c);
  }

  void serve(Conn* c) {
    if (c->closed) return;
    if (!c->ready) {
      const int r = SSL_do_handshake(c->ssl);
      if (r != 1) {
        const int e = SSL_get_error(c->ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) close_conn(c);
        return;
      }
      c->ready = true;
    }
    char buf[16384];
    for (;;) {
      const int r = SSL_read(c->ssl, buf, sizeof buf);
      if (r <= 0) {
        const int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ) break;
        close_conn(c);
        return;
      }
      c->in.append(buf, static_cast<std::size_t>(r));
    }
    for (auto end = c->in.find("\r\n\r\n"); end != std::string::npos; end = c->in.find("\r\n\r\n")) {
      c->in.erase(0, end + 4);
      const char* values[2] = {s_.username.c_str(), s_.home_server.c_str()};
      if (!PQsendQueryPrepared(pg_, "me", 2, values, nullptr, nullptr, 0)) die("send", PQerrorMessage(pg_));
      waiting_.push_back(c);
      ++unsynced_;
    }
  }

  void read_pg() {
    if (!PQconsumeInput(pg_)) die("consume", PQerrorMessage(pg_));
    while ((!waiting_.empty() || syncs_ > 0) && !PQisBusy(pg_)) {
      PGresult* r = PQgetResult(pg_);
      if (r == nullptr) continue;  // the end of one statement's results
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        --syncs_;
      } else {
        if (st != PGRES_TUPLES_OK || PQntuples(r) < 1) die("statement", PQresultErrorMessage(r));
        Conn* c = waiting_.front();
        waiting_.pop_front();
        if (c != nullptr) answer(c, r);
      }
      PQclear(r);
    }
  }

  void answer(Conn* c, PGresult* r) {
    char body[512];
    const int body_len =
        std::snprintf(body, sizeof body,
                      "{\"username\":\"%s\",\"homeServer\":\"%s\",\"email\":\"%s\","
                      "\"dateCreated\":\"%s\"}",
                      PQgetvalue(r, 0, 1), PQgetvalue(r, 0, 2), PQgetvalue(r, 0, 3), PQgetvalue(r, 0, 4));
    char out[1024];
    const int len = std::snprintf(
        out, sizeof out, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
        body_len, body);
    const int w = SSL_write(c->ssl, out, len);
    if (w != len) close_conn(c);  // a small answer on loopback: a short write is not expected here
  }

  const Settings& s_;
  SSL_CTX* ctx_;
  int listen_fd_ = -1, ep_ = -1;
  PGconn* pg_ = nullptr;
  char pg_tag_ = 0;
  std::deque<Conn*> waiting_;
  std::vector<Conn*> closed_;
  int unsynced_ = 0, syncs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9)
    die("usage: <port> <cert> <key> <conninfo> <statement file> <username> <home server> <workers>");
  std::ifstream f(argv[5]);
  std::stringstream sql;
  sql << f.rdbuf();
  Settings s{std::atoi(argv[1]), argv[2], argv[3], argv[4], sql.str(), argv[6], argv[7]};
  // An answer to a client that left (wrk ends its run with requests in flight) fails its write.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, s.cert.c_str()) != 1) die("certificate");
  if (SSL_CTX_use_PrivateKey_file(ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1) die("key");
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::atoi(argv[8]); ++i) threads.emplace_back([&] { Worker(s, ctx).run(); });
  for (auto& t : threads) t.join();
}
