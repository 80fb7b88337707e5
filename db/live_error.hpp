#pragma once
// Errors of the live presence and session stores. LiveStoreError is the one error value of
// their operations: a pool or database failure passed up unchanged, a broker failure, a failure
// text of the store's own, or a refusal (SessionNotFound, ParticipantNotFound,
// BroadcastNotFound). Callers match refusals by kind, never by text. Context labels sit on
// top, outermost first. LivePurgeError is the error of one purge step ("pool: ", "postgres: ").

#include <string>
#include <vector>

#include "common/error_chain.hpp"
#include "db/repo_error.hpp"

namespace vostrel_db {

enum class LiveStoreErrorKind {
  Pool,
  Postgres,
  Broker,
  Failed,
  SessionNotFound,
  ParticipantNotFound,
  BroadcastNotFound,
};

struct LiveStoreError : RepoError<LiveStoreErrorKind> {
  using Kind = LiveStoreErrorKind;
  using RepoError::RepoError;

  std::vector<std::string> labels;  // outermost first

  static LiveStoreError failed(std::string text) { return LiveStoreError(Kind::Failed, std::move(text)); }
  static LiveStoreError broker(const vostrel_common::ErrorChain& e);

  bool is(Kind k) const { return kind == k; }
  LiveStoreError& context(std::string label) & {
    labels.insert(labels.begin(), std::move(label));
    return *this;
  }
  LiveStoreError&& context(std::string label) && { return std::move(context(std::move(label))); }

  // The labels, then the cause (or the refusal's fixed text), joined by ": ".
  std::string text() const;
};

enum class LivePurgeErrorKind { Pool, Postgres };

struct LivePurgeError : RepoError<LivePurgeErrorKind> {
  using Kind = LivePurgeErrorKind;
  using RepoError::RepoError;
  // "pool: {cause}" or "postgres: {cause}".
  std::string text() const;
};

}  // namespace vostrel_db
