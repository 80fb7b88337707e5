#include "net/http/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <cstring>
#include <new>

namespace vostrel_net::http {

namespace asio = boost::asio;

TcpLayer::TcpLayer(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

TcpLayer::~TcpLayer() {
  if (watch_) watch_->socket = nullptr;
}

void TcpLayer::expires_after(Clock::duration wait) {
  if (!watch_) watch_ = std::make_shared<Watch>(Watch{&socket_});
  // A wait already armed, or already fired and queued, is told apart by its generation.
  auto generation = ++watch_->generation;
  timer_.expires_after(wait);
  timer_.async_wait([watch = watch_, generation](boost::system::error_code ec) {
    if (ec || watch->socket == nullptr || watch->generation != generation) return;
    watch->expired = true;
    boost::system::error_code ignored;
    watch->socket->close(ignored);
  });
  armed_ = true;
}

void TcpLayer::expires_never() {
  if (!armed_) return;
  armed_ = false;
  ++watch_->generation;
  timer_.cancel();
}

boost::system::error_code TcpLayer::seen(boost::system::error_code ec) const {
  return ec && watch_ && watch_->expired ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

// OpenSSL writes straight to the stream's socket, whatever descriptor it holds at the time of the
// call: a closed socket fails with EBADF rather than reaching a reused number.
struct TlsStreamBio {
  static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int len) {
    TlsStream& s = stream(bio);
    BIO_clear_retry_flags(bio);
    ssize_t sent = ::send(s.tcp_.socket().native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(bio);
    } else {
      s.io_errno_ = errno;
    }
    return -1;
  }

  // Serves what the stream read from the socket; none left asks OpenSSL to wait for more.
  static int read(BIO* bio, char* data, int len) {
    TlsStream& s = stream(bio);
    BIO_clear_retry_flags(bio);
    std::size_t left = s.input_end_ - s.input_begin_;
    if (left == 0) {
      if (s.input_ended_) return 0;
      BIO_set_retry_read(bio);
      return -1;
    }
    std::size_t n = std::min(left, static_cast<std::size_t>(len));
    std::memcpy(data, s.input_.get() + s.input_begin_, n);
    s.input_begin_ += n;
    return static_cast<int>(n);
  }

  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream socket");
      if (m == nullptr || BIO_meth_set_write(m, write) != 1 || BIO_meth_set_read(m, read) != 1 ||
          BIO_meth_set_ctrl(m, control) != 1) {
        throw std::bad_alloc();
      }
      return m;
    }();
    return made;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context) : tcp_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = ssl_ != nullptr ? BIO_new(TlsStreamBio::method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // Partial writes and a moved buffer on retry, as an asynchronous write_some needs; record
  // buffers freed while empty until the connection is told to keep them (keep_record_buffers);
  // OpenSSL takes all the input holds in one call, not a record's header and then its body.
  SSL_set_mode(
      ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  boost::system::error_code ignored;
  tcp_.socket().non_blocking(true, ignored);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::keep_record_buffers(bool keep) {
  if (keep) {
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    return;
  }
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Refused while either buffer still holds bytes; OpenSSL then frees it once it empties.
  [[maybe_unused]] const int freed = SSL_free_buffers(ssl_);
}

namespace {
// A whole record of either version with its header, and more.
constexpr std::size_t kInputBytes = 17 * 1024;
}  // namespace

asio::mutable_buffer TlsStream::input_space() {
  // Not zeroed: a connection that only ever sends small requests touches only the first page.
  if (!input_) input_.reset(new unsigned char[kInputBytes]);
  return asio::buffer(input_.get(), kInputBytes);
}

bool TlsStream::received(boost::system::error_code& ec, std::size_t got) {
  input_begin_ = 0;
  input_end_ = got;
  if (!ec) return true;
  if (ec == asio::error::eof) {
    input_ended_ = true;  // OpenSSL tells a closed stream from a cut one
    ec = {};
    return true;
  }
  ec = tcp_.seen(ec);
  return false;
}

TlsStream::Next TlsStream::step(Kind kind, void* data, std::size_t size, boost::system::error_code& ec,
                                std::size_t& n) {
  ec = {};
  n = 0;
  if (!tcp_.socket().is_open()) {
    ec = tcp_.seen(asio::error::bad_descriptor);
    return Next::done;
  }
  if ((kind == Kind::read || kind == Kind::write) && size == 0) return Next::done;
  // A failure elsewhere on this thread may have left OpenSSL's error queue full, and SSL_get_error
  // reads it. Looked at first: clearing walks every slot of the queue, empty or not.
  if (ERR_peek_error() != 0) ERR_clear_error();
  io_errno_ = 0;
  int result = 0;
  switch (kind) {
    case Kind::handshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Kind::read:
      result = SSL_read_ex(ssl_, data, size, &n);
      break;
    case Kind::write:
      result = SSL_write_ex(ssl_, data, size, &n);
      break;
    case Kind::shutdown:
      result = SSL_shutdown(ssl_);
      if (result == 0) result = SSL_shutdown(ssl_);  // ours sent: now the peer's
      break;
  }
  if (result > 0) return Next::done;
  n = 0;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Next::wait_read;
    case SSL_ERROR_WANT_WRITE:
      return Next::wait_write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = io_errno_ != 0 ? boost::system::error_code(io_errno_, boost::system::system_category())
                          : boost::system::error_code(asio::ssl::error::stream_truncated);
      break;
    default: {
      unsigned long error = ERR_get_error();
      if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;
      } else if (error != 0) {
        ec = boost::system::error_code(static_cast<int>(error), asio::error::get_ssl_category());
      } else {
        ec = asio::ssl::error::unspecified_system_error;
      }
      break;
    }
  }
  ERR_clear_error();
  ec = tcp_.seen(ec);
  return Next::done;
}

}  // namespace vostrel_net::http
