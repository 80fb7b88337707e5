// The TLS stream that runs OpenSSL on its socket, against Asio's own TLS stream as the peer.
#include "net/http/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

#include "common/tests/runtime.hpp"
#include "net/http/tests/fixture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using vostrel_net::http::TlsStream;
using namespace asio::experimental::awaitable_operators;
using Peer = asio::ssl::stream<tcp::socket>;

struct Contexts {
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
  Contexts() {
    auto pem = vostrel_net::testing::make_test_certificate();
    server.use_certificate_chain(asio::buffer(pem.cert_pem));
    server.use_private_key(asio::buffer(pem.key_pem), asio::ssl::context::pem);
    client.set_verify_mode(asio::ssl::verify_none);
  }
};

// A connected pair, handshake done: ours on the accepting side, Asio's stream as the client.
struct Pair {
  std::unique_ptr<TlsStream> ours;
  std::unique_ptr<Peer> peer;
};

asio::awaitable<Pair> connect(Contexts& tls) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Pair pair{nullptr, std::make_unique<Peer>(executor, tls.client)};
  co_await pair.peer->next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  pair.ours = std::make_unique<TlsStream>(co_await acceptor.async_accept(asio::use_awaitable), tls.server);
  co_await (pair.ours->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable) &&
            pair.peer->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable));
  co_return pair;
}

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

template <class Stream>
asio::awaitable<std::string> read_exactly(Stream& stream, std::size_t size, std::size_t chunk) {
  std::string got(size, '\0');
  std::size_t at = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (at < size) {
    at += co_await stream.async_read_some(asio::buffer(got.data() + at, std::min(chunk, size - at)),
                                          asio::use_awaitable);
    if (at < 256 * 1024) {  // a slow start, so that the sender's socket fills and it must wait
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return got;
}

// Writes `down` without waiting until the socket is full (OpenSSL may then hold a record it could
// send only in part), calls `between`, then finishes with an awaited write while the peer reads;
// what the peer read.
template <class Between>
asio::awaitable<std::string> fill_then_finish(Pair& pair, const std::string& down, Between between) {
  error_code ec;
  std::size_t sent = 0;
  while (sent < down.size() && !ec) sent += pair.ours->write_some(asio::buffer(down) + sent, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_LT(sent, down.size());
  between();
  std::string got;
  co_await ([&]() -> asio::awaitable<void> {
    got = co_await read_exactly(*pair.peer, down.size(), 64 * 1024);
  }() && [&]() -> asio::awaitable<void> {
    co_await asio::async_write(*pair.ours, asio::buffer(down) + sent, asio::use_awaitable);
  }());
  co_return got;
}

TEST(TlsStream, CarriesLargeTransfersBothWaysAtOnceAndEndsWithCloseNotify) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    const std::string down = pattern(8 * 1024 * 1024, 'a');
    const std::string up = pattern(3 * 1024 * 1024 + 17, 'k');
    std::string got_down, got_up;
    // Ours writes a big answer while it reads the peer's big upload; the peer reads in small
    // pieces, so ours waits for room, and reads records split across socket reads.
    co_await ([&]() -> asio::awaitable<void> {
      got_down = co_await read_exactly(*pair.peer, down.size(), 1000);
    }() && [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*pair.ours, asio::buffer(down), asio::use_awaitable);
    }() && [&]() -> asio::awaitable<void> {
      got_up = co_await read_exactly(*pair.ours, up.size(), 64 * 1024);
    }() && [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*pair.peer, asio::buffer(up), asio::use_awaitable);
    }());
    EXPECT_TRUE(got_down == down);
    EXPECT_TRUE(got_up == up);

    error_code ours_ec, peer_ec;
    co_await ([&]() -> asio::awaitable<void> {
      co_await pair.ours->async_shutdown(asio::redirect_error(asio::use_awaitable, ours_ec));
    }() && [&]() -> asio::awaitable<void> {
      char byte = 0;
      co_await pair.peer->async_read_some(asio::buffer(&byte, 1),
                                          asio::redirect_error(asio::use_awaitable, peer_ec));
      error_code ignored;
      co_await pair.peer->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    }());
    EXPECT_EQ(peer_ec, asio::error::eof);
    EXPECT_FALSE(ours_ec) << ours_ec.message();
  }());
}

// A write without waiting goes as far as the socket has room; where it stops (OpenSSL may hold
// a record it could not send whole), an awaited write of the rest finishes it.
TEST(TlsStream, WriteWithoutWaitingStopsWhereTheSocketIsFullAndAnAwaitedWriteFinishes) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    const std::string down = pattern(16 * 1024 * 1024, 'q');
    EXPECT_TRUE(co_await fill_then_finish(pair, down, [] {}) == down);
  }());
}

// Record buffers kept and let go in the middle of a read and of a write: what OpenSSL still holds
// either way (the rest of a record read in part, a record the full socket took only in part)
// stays, and the stream goes on both ways after.
TEST(TlsStream, RecordBuffersLetGoMidStreamLoseNothing) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    pair.ours->keep_record_buffers(true);
    const std::string up = pattern(40 * 1024, 'u');
    co_await asio::async_write(*pair.peer, asio::buffer(up), asio::use_awaitable);
    std::string got(up.size(), '\0');
    std::size_t at = co_await pair.ours->async_read_some(asio::buffer(got.data(), 100), asio::use_awaitable);
    pair.ours->keep_record_buffers(false);
    at += co_await asio::async_read(*pair.ours, asio::buffer(got.data() + at, up.size() - at),
                                    asio::use_awaitable);
    EXPECT_TRUE(got == up);

    for (const bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "kept, then let go while a write waits" : "let go, then let go again");
      pair.ours->keep_record_buffers(keep);
      const std::string down = pattern(16 * 1024 * 1024, keep ? 'k' : 'l');
      auto let_go = [&] { pair.ours->keep_record_buffers(false); };
      EXPECT_TRUE(co_await fill_then_finish(pair, down, let_go) == down);
    }
  }());
}

// A read without waiting takes what OpenSSL holds and what the socket has now, says would_block
// when that is none, and reports the peer's cut as a read does.
TEST(TlsStream, ReadWithoutWaitingTakesWhatIsThereAndOtherwiseWouldBlock) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    std::string got(64 * 1024, '\0');
    error_code ec;
    EXPECT_EQ(pair.ours->read_some(asio::buffer(got), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    // More than a record: what has come is taken in pieces, the rest awaited.
    const std::string up = pattern(40 * 1024, 'r');
    co_await asio::async_write(*pair.peer, asio::buffer(up), asio::use_awaitable);
    co_await pair.ours->next_layer().socket().async_wait(tcp::socket::wait_read, asio::use_awaitable);
    std::size_t at = 0;
    for (std::size_t n = 1; n != 0 && at < up.size();) {
      n = pair.ours->read_some(asio::buffer(got.data() + at, up.size() - at), ec);
      at += n;
    }
    EXPECT_GT(at, 0u);
    if (at < up.size()) {
      EXPECT_EQ(ec, asio::error::would_block) << ec.message();
    }
    at += co_await asio::async_read(*pair.ours, asio::buffer(got.data() + at, up.size() - at),
                                    asio::use_awaitable);
    got.resize(at);
    EXPECT_TRUE(got == up);

    pair.peer->next_layer().shutdown(tcp::socket::shutdown_send);
    co_await pair.ours->next_layer().socket().async_wait(tcp::socket::wait_read, asio::use_awaitable);
    char byte = 0;
    EXPECT_EQ(pair.ours->read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  }());
}

// Small pieces of one write leave in one record; a result there at once (a write the socket
// takes, a read OpenSSL already holds) still reaches its handler from the executor, never inside
// the call that started it.
TEST(TlsStream, GathersSmallPiecesAndNeverCompletesInsideTheStartingCall) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    std::array<asio::const_buffer, 3> pieces{asio::buffer("GET ", 4), asio::buffer("/ HTTP/1.1\r\n", 12),
                                             asio::buffer("\r\n", 2)};
    bool starting = true;
    std::size_t written = 0;
    pair.ours->async_write_some(pieces, [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(starting) << "completed inside async_write_some";
      EXPECT_FALSE(ec);
      written = n;
    });
    starting = false;
    std::string got(18, '\0');
    co_await asio::async_read(*pair.peer, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(written, 18u);
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");

    // Two records in one socket read: the second is taken from what ours already read.
    co_await asio::async_write(*pair.peer, asio::buffer("one", 3), asio::use_awaitable);
    co_await asio::async_write(*pair.peer, asio::buffer("two", 3), asio::use_awaitable);
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await settle.async_wait(asio::use_awaitable);
    std::array<char, 3> first{};
    co_await asio::async_read(*pair.ours, asio::buffer(first), asio::use_awaitable);
    EXPECT_EQ(std::string(first.data(), 3), "one");
    std::array<char, 3> second{};
    starting = true;
    bool done = false;
    pair.ours->async_read_some(asio::buffer(second), [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(starting) << "completed inside async_read_some";
      EXPECT_FALSE(ec);
      EXPECT_EQ(std::string(second.data(), n), "two");
      done = true;
    });
    starting = false;
    settle.expires_after(std::chrono::milliseconds(50));
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_TRUE(done);
  }());
}

// Once its socket is closed, the stream writes nowhere, even where a new socket took the
// closed one's descriptor number.
TEST(TlsStream, ClosedSocketNeverReachesTheDescriptorsNextOwner) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket other_client(executor);
    co_await other_client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket other_server = co_await acceptor.async_accept(asio::use_awaitable);

    int number = pair.ours->next_layer().socket().native_handle();
    pair.ours->next_layer().socket().close();
    // The other connection's accepted end now holds the closed descriptor's number.
    EXPECT_EQ(::dup2(other_server.native_handle(), number), number);

    error_code ec;
    co_await asio::async_write(*pair.ours, asio::buffer("secret", 6),
                               asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_TRUE(ec);
    asio::steady_timer settle(executor, std::chrono::milliseconds(50));
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(other_client.available(), 0u);
    ::close(number);
  }());
}

TEST(TlsStream, TimeoutClosesTheSocketAndSaysSo) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    std::array<char, 16> buffer{};
    error_code ec;
    // Lifted before it passes: the read waits for the peer's bytes.
    pair.ours->next_layer().expires_after(std::chrono::milliseconds(30));
    pair.ours->next_layer().expires_never();
    std::size_t n = 0;
    co_await ([&]() -> asio::awaitable<void> {
      n = co_await pair.ours->async_read_some(asio::buffer(buffer),
                                              asio::redirect_error(asio::use_awaitable, ec));
    }() && [&]() -> asio::awaitable<void> {
      asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await later.async_wait(asio::use_awaitable);
      co_await asio::async_write(*pair.peer, asio::buffer("hi", 2), asio::use_awaitable);
    }());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer.data(), n), "hi");

    // Passed while reading from a silent peer.
    pair.ours->next_layer().expires_after(std::chrono::milliseconds(30));
    co_await pair.ours->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
    EXPECT_FALSE(pair.ours->next_layer().socket().is_open());
  }());
}

// An error another user of OpenSSL left on this thread's queue is not taken for the stream's own:
// a read that finds nothing yet waits and succeeds.
TEST(TlsStream, AnErrorLeftOnTheThreadIsNotTheStreams) {
  Contexts tls;
  vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
    auto pair = co_await connect(tls);
    std::array<char, 5> got{};
    co_await ([&]() -> asio::awaitable<void> {
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
      co_await asio::async_read(*pair.ours, asio::buffer(got), asio::use_awaitable);
    }() && [&]() -> asio::awaitable<void> {
      asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await later.async_wait(asio::use_awaitable);
      co_await asio::async_write(*pair.peer, asio::buffer("hello", 5), asio::use_awaitable);
    }());
    EXPECT_EQ(std::string_view(got.data(), got.size()), "hello");
  }());
}

// A peer that ends with close_notify has closed the stream; one that only closes its socket has
// cut it.
TEST(TlsStream, TellsAClosedStreamFromACutOne) {
  Contexts tls;
  for (bool notify : {true, false}) {
    vostrel_common::testing::run_task([&]() -> asio::awaitable<void> {
      auto pair = co_await connect(tls);
      std::array<char, 16> buffer{};
      error_code ec;
      if (notify) {
        // The peer's shutdown completes once ours answers with its own close_notify.
        co_await ([&]() -> asio::awaitable<void> {
          co_await pair.ours->async_read_some(asio::buffer(buffer),
                                              asio::redirect_error(asio::use_awaitable, ec));
          error_code ignored;
          co_await pair.ours->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        }() && [&]() -> asio::awaitable<void> {
          error_code ignored;
          co_await pair.peer->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        }());
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
      } else {
        // Its end of the socket only: a close with ours' session tickets unread would reset it.
        pair.peer->next_layer().shutdown(tcp::socket::shutdown_send);
        co_await pair.ours->async_read_some(asio::buffer(buffer),
                                            asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
      }
    }());
  }
}

}  // namespace
