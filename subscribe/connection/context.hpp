#pragma once
// ConnectionContext: the read-mostly record of one subscription connection, built by its driver
// and lent to the handlers.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "events/producer.hpp"
#include "net/webtransport/webtransport.hpp"
#include "subscribe/connection_registry.hpp"

namespace vostrel_subscribe {

// The user whose live connection the connection's guard removes when the connection ends: the
// "username@home_server" text of the user authenticated last. Shared by the context and the guard;
// thread-safe.
class AuthenticatedUserCell {
 public:
  void set(std::string user_ref) {
    std::lock_guard lock(mutex_);
    value_ = std::move(user_ref);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct ConnectionContext {
  std::string connection_id;  // a random UUID, hyphenated, lower case
  std::string session_uri;    // the target DPoP proofs of this session name
  vostrel_net::webtransport::Session session;
  ConnectionRegistryPtr registry;
  std::shared_ptr<AuthenticatedUserCell> authenticated_user;
  vostrel_db::PoolPtr pool;
  vostrel_events::ChannelEventsProducer producer;
};

}  // namespace vostrel_subscribe
