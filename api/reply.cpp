#include "api/reply.hpp"

#include <boost/json/serialize.hpp>
#include <string>

#include "common/log.hpp"

namespace vostrel_api::reply {

http::Response json(const boost::json::value& body, unsigned status) {
  http::Response response;
  response.status = status;
  response.set_header("content-type", std::string(json_content_type));
  response.body = boost::json::serialize(body);
  return response;
}

http::Response empty() { return http::Response{}; }

rest::Failure internal_error(std::string_view target, std::string_view label, std::string_view error) {
  std::string message(label);
  message += ": ";
  message += error;
  vostrel_common::log::error(target, message);
  return rest::api_error(500, rest::codes::server_internal_error, rest::messages::internal_error);
}

rest::Failure unavailable(std::string_view target, std::string_view label, std::string_view error) {
  std::string message(label);
  message += ": ";
  message += error;
  vostrel_common::log::warn(target, message);
  return rest::api_error(503, rest::codes::request_error, rest::messages::request_failed);
}

}  // namespace vostrel_api::reply
