#pragma once
// A TLS stream that runs OpenSSL on its socket itself: OpenSSL writes its records to the socket
// and takes what the socket brought from one buffer of the stream's (no memory BIO pair and its
// copies, no layer of operations per call), and a read or write waits on the socket only when
// OpenSSL says it must.

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vostrel_net::http {

// The socket under a TLS stream, with the stream's timeout: once it passes the socket is
// closed, and a wait that fails from then on says `beast::error::timeout`.
class TcpLayer {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;

  explicit TcpLayer(boost::asio::ip::tcp::socket socket);
  ~TcpLayer();
  TcpLayer(const TcpLayer&) = delete;
  TcpLayer& operator=(const TcpLayer&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  void expires_after(Clock::duration wait);
  void expires_never();
  // The error of a wait, with the timeout's close said as a timeout.
  boost::system::error_code seen(boost::system::error_code ec) const;

  // Reads the socket's bytes as they come (no TLS).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            socket_.async_read_some(buffers, std::move(self));
            return;
          }
          self.complete(seen(ec), n);
        },
        token, socket_);
  }

 private:
  struct Watch {
    boost::asio::ip::tcp::socket* socket;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  // Shared with the timer's handler, which may run after the layer is gone.
  std::shared_ptr<Watch> watch_;
  bool armed_ = false;
};

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // The socket is made non-blocking; OpenSSL takes the context's settings.
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  TcpLayer& next_layer() { return tcp_; }
  SSL* native_handle() { return ssl_; }

  // OpenSSL's record buffers (~34 KB) are freed whenever they empty, so that a connection that is
  // not carrying requests holds none. A connection busy with requests keeps them instead, sparing
  // a large allocation and release of each per read and write, until it is let go again, which
  // frees them at once where they hold no bytes (also while an operation waits on the socket).
  void keep_record_buffers(bool keep);

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == boost::asio::ssl::stream_base::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    return run<void(boost::system::error_code)>(Kind::handshake, nullptr, 0, std::forward<Token>(token));
  }

  // Completes with what was decrypted, at most the first non-empty buffer's size.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto b = first_of(buffers);
    return run<Sized>(Kind::read, b.data(), b.size(), std::forward<Token>(token));
  }

  // Small buffers are gathered into one record (one send); past a record's size, what the first
  // buffer holds.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto b = gathered(buffers);
    return run<Sized>(Kind::write, b.data(), b.size(), std::forward<Token>(token));
  }

  // The same without waiting: `would_block` when the socket has no room (OpenSSL may have taken
  // the bytes then, and a write of the same buffer finishes it).
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    auto b = gathered(buffers);
    std::size_t n = 0;
    if (step(Kind::write, b.data(), b.size(), ec, n) != Next::done) ec = boost::asio::error::would_block;
    return n;
  }

  // Reads what is there without waiting: what OpenSSL decrypts from the bytes it holds and those
  // the socket has now, or `would_block` when that is none (and while an asynchronous read runs).
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    auto b = first_of(buffers);
    std::size_t n = 0;
    while (!reading_) {  // an awaited read has the socket
      const Next next = step(Kind::read, b.data(), b.size(), ec, n);
      if (next == Next::done) return n;
      if (next == Next::wait_write) break;
      const std::size_t got = tcp_.socket().read_some(input_space(), ec);
      if (ec == boost::asio::error::would_block) break;
      if (!received(ec, got)) return 0;
    }
    ec = boost::asio::error::would_block;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends close_notify and waits for the peer's (bounded by the layer's timeout).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<void(boost::system::error_code)>(Kind::shutdown, nullptr, 0, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kRecordBytes = 16 * 1024;
  enum class Kind { handshake, read, write, shutdown };
  enum class Next { done, wait_read, wait_write };
  using Sized = void(boost::system::error_code, std::size_t);

  template <class MutableBuffers>
  static boost::asio::mutable_buffer first_of(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }
  template <class ConstBuffers>
  boost::asio::mutable_buffer gathered(const ConstBuffers& buffers) {
    std::size_t total = 0;
    std::size_t pieces = 0;
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (pieces++ == 0) first = b;
      total += b.size();
    }
    if (pieces > 1 && total <= kRecordBytes) {
      gathered_.resize(total);
      boost::asio::buffer_copy(boost::asio::buffer(gathered_), buffers);
      return boost::asio::buffer(gathered_);
    }
    // OpenSSL only reads what it is given.
    return {const_cast<void*>(first.data()), first.size()};
  }

  // One call into OpenSSL for `kind`; sets `ec` and `n` when done.
  Next step(Kind kind, void* data, std::size_t size, boost::system::error_code& ec, std::size_t& n);
  // Room for what the socket has for OpenSSL: a record and more.
  boost::asio::mutable_buffer input_space();
  // What a read of the socket into that room brought; false when it ends the operation.
  bool received(boost::system::error_code& ec, std::size_t got);

  // Runs `kind` until OpenSSL is done with it. When OpenSSL wants bytes, the socket is read into
  // the stream's input (a read that finds the socket empty waits for it without asking the
  // reactor to re-arm); when it cannot write, it waits for the socket to take more. A result
  // there at once is handed over through the executor, never inside the initiating call.
  template <class Signature, class Token>
  auto run(Kind kind, void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(
        [this, kind, data, size, state = State::start, ec = boost::system::error_code(), n = std::size_t(0)](
            auto& self, boost::system::error_code io_ec = {}, std::size_t got = 0) mutable {
          if (state != State::posted) {
            bool again = true;
            if (state == State::reading) {
              reading_ = false;
              again = received(io_ec, got);
              ec = io_ec;
            } else if (state == State::writable && io_ec) {
              ec = tcp_.seen(io_ec);
              again = false;
            }
            if (again) {
              switch (step(kind, data, size, ec, n)) {
                case Next::wait_read:
                  if (reading_) {
                    ec = boost::asio::error::in_progress;  // one operation reads at a time
                    break;
                  }
                  state = State::reading;
                  reading_ = true;
                  tcp_.socket().async_read_some(input_space(), std::move(self));
                  return;
                case Next::wait_write:
                  state = State::writable;
                  tcp_.socket().async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
                  return;
                case Next::done:
                  break;
              }
            }
            if (state == State::start) {
              state = State::posted;
              boost::asio::post(std::move(self));
              return;
            }
          }
          if constexpr (std::is_same_v<Signature, Sized>) {
            self.complete(ec, n);
          } else {
            self.complete(ec);
          }
        },
        token, tcp_.socket());
  }

  enum class State { start, reading, writable, posted };
  friend struct TlsStreamBio;
  TcpLayer tcp_;
  SSL* ssl_ = nullptr;
  // Bytes read from the socket that OpenSSL has not taken yet: [input_begin_, input_end_).
  std::unique_ptr<unsigned char[]> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  bool input_ended_ = false;
  bool reading_ = false;
  // errno of the socket call that failed, for OpenSSL's SSL_ERROR_SYSCALL.
  int io_errno_ = 0;
  std::vector<unsigned char> gathered_;
};

}  // namespace vostrel_net::http
