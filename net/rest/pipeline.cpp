#include "net/rest/pipeline.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace vostrel_net::rest {

namespace {

// "12.345ms": milliseconds with three decimals, rounded to the microsecond; every request logs one.
std::string milliseconds_text(std::chrono::steady_clock::duration elapsed) {
  const auto micros = std::chrono::round<std::chrono::microseconds>(elapsed).count();
  const auto whole = static_cast<unsigned long long>(micros < 0 ? 0 : micros);
  char text[32];
  char* end = std::to_chars(text, text + sizeof text - 6, whole / 1000).ptr;
  *end++ = '.';
  end = vostrel_common::put_digits(end, static_cast<std::int64_t>(whole % 1000), 3);
  *end++ = 'm';
  *end++ = 's';
  return std::string(text, end);
}

std::string media_type(const http::Request& head) {
  const auto* type = head.header("content-type");
  if (type == nullptr) return {};
  std::string_view text(*type);
  text = text.substr(0, text.find(';'));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return http::to_lower(text);
}

}  // namespace

std::size_t request_body_limit(const http::Request& head) {
  return media_type(head) == "multipart/form-data" ? multipart_body_limit : json_body_limit;
}

unsigned refuse_multipart(const http::Request& head, const std::vector<RouteKey>& routes) {
  if (media_type(head) != "multipart/form-data") return 0;
  for (const auto& route : routes) {
    if (http::iequals(route.method, head.method) && path_matches(route.path, head.path)) return 0;
  }
  return 415;
}

unsigned RestService::refuse_head(const http::Request& head) const {
  if (unsigned status = refuse_multipart(head, multipart_routes_); status != 0) return status;
  if (!upload_check_ || media_type(head) != "multipart/form-data") return 0;
  auto failure = upload_check_(head);
  return failure ? failure->status : 0;
}

namespace {

class MultipartSink final : public http::BodySink {
 public:
  MultipartSink(std::string_view content_type, MultipartRules rules) : reader_(content_type, std::move(rules)) {}
  std::size_t memory_bound() const override { return reader_.memory_bound(); }
  unsigned write(std::string_view bytes) override { return reader_.write(bytes); }
  void finish(http::Request& request) override {
    request.set_extension(std::make_shared<StreamedForm>(StreamedForm{reader_.finish()}));
  }

 private:
  MultipartReader reader_;
};

}  // namespace

std::unique_ptr<http::BodySink> RestService::body_sink(const http::Request& head) const {
  // refuse_head has already turned multipart bodies away from every other route.
  if (media_type(head) != "multipart/form-data") return nullptr;
  return std::make_unique<MultipartSink>(*head.header("content-type"), multipart_rules_);
}

std::optional<Failure> RestService::upload_refusal(const http::Request& refused) const {
  if (!upload_check_ || media_type(refused) != "multipart/form-data") return std::nullopt;
  auto failure = upload_check_(refused);
  if (!failure || failure->status != refused.refused_status) return std::nullopt;
  return failure;
}

http::Response refused_request_response(const http::Request& refused, std::optional<Failure> failure) {
  const auto* type = refused.header("content-type");
  http::Response res;
  if (failure) {
    vostrel_common::log::info("vostrel_net::rest::request", "request refused on its head",
                              {{"remote_addr", refused.remote_addr},
                               {"method", refused.method},
                               {"uri", refused.target},
                               {"status", std::to_string(failure->status)},
                               {"reason", failure->text}});
    res = map_framework_error_to_envelope_response(std::move(*failure));
  } else if (refused.refused_status == 415 && type != nullptr) {
    res = map_framework_error_to_envelope_response(media_type_failure(*type));
  } else {
    res = refusal_response(refused);
  }
  if (const auto* origin = refused.header("origin")) add_cors_headers(res, *origin);
  return res;
}

void add_cors_headers(http::Response& response, const std::string& origin) {
  response.set_header("access-control-allow-origin", origin);
  response.set_header("vary", "Origin");
}

boost::asio::awaitable<Outcome<http::Response>> CorsLayer::call(http::Request&& request) const {
  // Without `origin` the inner endpoint's awaitable is handed back as it is: no frame of our own.
  if (request.header("origin") == nullptr) return inner_->call(std::move(request));
  return with_origin(std::move(request));
}

boost::asio::awaitable<Outcome<http::Response>> CorsLayer::with_origin(http::Request request) const {
  std::string origin = *request.header("origin");
  if (request.method == "OPTIONS") {
    const auto* wanted = request.header("access-control-request-method");
    if (wanted == nullptr || !vostrel_common::is_token(*wanted)) {
      co_return std::unexpected(cors_failure(messages::cors_method));
    }
    http::Response res;
    res.set_header("access-control-allow-origin", origin);
    res.set_header("access-control-allow-methods", "*");
    const auto* headers = request.header("access-control-request-headers");
    res.set_header("access-control-allow-headers", headers ? *headers : std::string("*"));
    res.set_header("access-control-max-age", std::to_string(settings_.max_age_seconds));
    co_return res;
  }
  auto outcome = co_await inner_->call(std::move(request));
  http::Response res =
      outcome ? std::move(*outcome) : map_framework_error_to_envelope_response(std::move(outcome.error()));
  add_cors_headers(res, origin);
  co_return res;
}

namespace {

// What the response line needs once the request itself has gone to the inner layers. The target is
// kept in place: a copy of a long one would cost an allocation per request.
struct RequestLog {
  explicit RequestLog(const http::Request& request)
      : start(std::chrono::steady_clock::now()),
        remote(request.remote_addr),
        version(request.version),
        method(request.method) {
    uri.append(request.target.data(), request.target.data() + request.target.size());
  }

  std::chrono::steady_clock::time_point start;
  std::string remote;
  std::string version;
  std::string method;
  fmt::basic_memory_buffer<char, 256> uri;
};

// Out of the coroutine: its strings would otherwise take room in every request's frame.
void log_response(const RequestLog& log, unsigned status_code) {
  const std::string status = std::to_string(status_code);
  const std::string duration = milliseconds_text(std::chrono::steady_clock::now() - log.start);
  vostrel_common::log::info("vostrel_net::rest::request", "response",
                            {{"remote_addr", log.remote},
                             {"version", log.version},
                             {"method", log.method},
                             {"uri", std::string_view(log.uri.data(), log.uri.size())},
                             {"status", status},
                             {"duration", duration}});
}

// The one coroutine frame of the service per request: it holds the inner layers' awaitable and
// the log's fields, never the request, so that it stays within the size Asio recycles.
// Any failure becomes its envelope; the envelope is put on here rather than in a layer of its
// own, which would cost every request one more frame.
boost::asio::awaitable<http::Response> answered(boost::asio::awaitable<Outcome<http::Response>> inner,
                                                RequestLog log) {
  Outcome<http::Response> outcome;
  try {
    outcome = co_await std::move(inner);
  } catch (const std::exception& e) {
    // Handlers fail with values; a throw that escapes one is answered as an internal error.
    outcome = std::unexpected(other_failure(500, e.what()));
  }
  http::Response res =
      outcome ? std::move(*outcome) : map_framework_error_to_envelope_response(std::move(outcome.error()));
  log_response(log, res.status);
  co_return res;
}

}  // namespace

boost::asio::awaitable<Outcome<http::Response>> ready(Outcome<http::Response> outcome) { co_return outcome; }

// Not a coroutine: the request is handed to the inner layers here, and only `answered` waits.
boost::asio::awaitable<http::Response> RestService::handle(http::Request request) const {
  RequestLog log(request);
  if (request.refused_status != 0)
    return answered(ready(refused_request_response(request, upload_refusal(request))), std::move(log));
  try {
    return answered(inner_->call(std::move(request)), std::move(log));
  } catch (const std::exception& e) {
    // An inner layer that is not a coroutine throws here rather than when awaited.
    return answered(ready(std::unexpected(other_failure(500, e.what()))), std::move(log));
  }
}

}  // namespace vostrel_net::rest
