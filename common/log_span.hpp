#pragma once
// Log spans: the unit of work an event belongs to, as "name{key=value ...}". Events logged while a
// span is current on the thread are written with it before their target ("connection{id=0}:
// vostrel_subscribe::connection: ..."), in captures too ("info connection{id=0}:
// vostrel_subscribe::connection ..."); a span made inside another carries the outer one before it
// ("outer{a=1}:inner{b=2}"). A span is disabled, and shows nowhere, when `target`'s logger lets no
// event of `level` through when the span is made.
//
// A task keeps its span through its executor (SpanExecutor): a coroutine spawned on it runs every
// step between two suspensions with the span current, on whichever thread, and so do the tasks it
// spawns on its own executor and the completions of what it waits on. Every line logged by such a
// task, also from code it calls, carries the span.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "common/log.hpp"

namespace vostrel_common::log {

class Span {
 public:
  Span(spdlog::level::level_enum level, std::string_view target, std::string_view name,
       std::span<const Field> fields);
  Span(spdlog::level::level_enum level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields)
      : Span(level, target, name, std::span<const Field>(fields.begin(), fields.size())) {}

  // The written form with the outer spans, empty when neither this span nor an outer one is enabled.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline std::shared_ptr<const Span> make_span(spdlog::level::level_enum level, std::string_view target,
                                             std::string_view name, std::initializer_list<Field> fields) {
  return std::make_shared<const Span>(level, target, name, fields);
}

// The span current on this thread, or nullptr.
const Span* current_span();

// Makes `span` (may be nullptr: none) current on this thread for the scope's life, then restores the
// span that was current before. The span must outlive the scope.
class SpanScope {
 public:
  explicit SpanScope(const Span* span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const Span* previous_;
};

// Runs what it is given on `Inner` with the span current.
template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<const Span> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const Span>& span() const noexcept { return span_; }

  template <class Property>
    requires boost::asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& property) const {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
    requires boost::asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& property) const {
    return rewrap(boost::asio::require(inner_, property));
  }

  template <class Property>
    requires boost::asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& property) const {
    return rewrap(boost::asio::prefer(inner_, property));
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(Scoped<std::decay_t<Function>>{span_, std::forward<Function>(function)});
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.span_ == b.span_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Function>
  struct Scoped {
    std::shared_ptr<const Span> span;
    Function function;
    void operator()() {
      SpanScope scope(span.get());
      std::move(function)();
    }
  };

  template <class Other>
  SpanExecutor<std::decay_t<Other>> rewrap(Other&& other) const {
    return SpanExecutor<std::decay_t<Other>>(std::forward<Other>(other), span_);
  }

  Inner inner_;
  std::shared_ptr<const Span> span_;
};

// `executor` with `span` current for all it runs.
template <class Executor>
SpanExecutor<Executor> with_span(Executor executor, std::shared_ptr<const Span> span) {
  return SpanExecutor<Executor>(std::move(executor), std::move(span));
}

// `executor` for the task of the `number`th session a listener accepted: the span "connection"
// with `id`, enabled as `target`'s INFO lines are. Every listener and dispatcher of sessions
// makes its sessions' spans here, so that they read alike.
template <class Executor>
SpanExecutor<Executor> with_connection_span(Executor executor, std::string_view target, std::uint64_t number) {
  return with_span(std::move(executor), make_span(spdlog::level::info, target, "connection", {{"id", std::to_string(number)}}));
}

}  // namespace vostrel_common::log
