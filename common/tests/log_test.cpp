#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/log_span.hpp"
#include "common/log_throttle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using spdlog::level::level_enum;
using vostrel_common::log::parse_log_filter;

TEST(LogFilter, DirectivesInSpdlogSyntax) {
  struct Case {
    const char* text;
    level_enum global;
    std::map<std::string, level_enum> per_logger;
    std::vector<std::string> invalid;
  };
  const Case cases[] = {
      {"", level_enum::info, {}, {}},
      {"debug", level_enum::debug, {}, {}},
      {"WARN,vostrel_server::tls=trace", level_enum::warn, {{"vostrel_server::tls", level_enum::trace}}, {}},
      {"loud, x=off ,=debug,y=nope",
       level_enum::info,
       {{"x", level_enum::off}},
       {"loud", "=debug", "y=nope"}},
  };
  for (const auto& c : cases) {
    auto f = parse_log_filter(c.text);
    EXPECT_EQ(f.global, c.global) << c.text;
    EXPECT_EQ(f.per_logger, c.per_logger) << c.text;
    EXPECT_EQ(f.invalid, c.invalid) << c.text;
  }
}

TEST(LogEventText, CarriesNamedFields) {
  EXPECT_EQ(vostrel_common::log::event_text("API server ready", {{"api_authority", "127.0.0.1:4442"}}),
            "API server ready api_authority=127.0.0.1:4442");
  EXPECT_EQ(vostrel_common::log::event_text("m", {{"a", "1"}, {"b", ""}}), "m a=1 b=\"\"");
  EXPECT_EQ(vostrel_common::log::event_text("no fields", {}), "no fields");
}

TEST(LogEventText, ValuesArePlainOnlyWhenNothingNeedsQuoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"ab:cd:0f", "ab:cd:0f"},
      {"vostrel_events::producer", "vostrel_events::producer"},
      {"", "\"\""},
      {"rabbitmq basic_publish", "\"rabbitmq basic_publish\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"one\ntwo\r\tx", "\"one\\ntwo\\r\\tx\""},
      {std::string("nul\0\x1b\x7f", 6), "\"nul\\u0000\\u001b\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vostrel_common::log::event_text("m", {{"k", c.value}}), "m k=" + c.written) << c.value;
  }
}

// Every byte at every place of a value long enough to span several eight-byte words: the value is
// written as it stands exactly when all its bytes are printable ASCII other than space, '"', '='
// and '\\'.
TEST(LogEventText, EachByteAtEachPlaceDecidesQuoting) {
  struct Byte {
    unsigned char value;
    bool plain;
  };
  const Byte bytes[] = {{0x00, false}, {0x1f, false}, {' ', false}, {'!', true},   {'"', false},
                        {'#', true},   {'<', true},   {'=', false}, {'>', true},   {'[', true},
                        {'\\', false}, {']', true},   {'~', true},  {0x7f, false}, {0x80, false},
                        {0xc3, false}, {0xff, false}};
  for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 19u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& b : bytes) {
        std::string value(length, 'k');
        value[at] = static_cast<char>(b.value);
        const std::string text = vostrel_common::log::event_text("m", {{"k", value}});
        EXPECT_EQ(text.rfind("m k=\"", 0) != 0, b.plain)
            << "byte " << int(b.value) << " at " << at << " of " << length << ": " << text;
        if (b.plain) {
          EXPECT_EQ(text, "m k=" + value);
        }
      }
    }
  }
}

TEST(LogEventText, LongValuesAreCutWithTheirLength) {
  using vostrel_common::log::kMaxMessageBytes;
  using vostrel_common::log::kMaxValueBytes;
  const std::string limit(kMaxValueBytes, 'a');
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {limit, limit},
      {limit + "b", "\"" + limit + "...[257 bytes]\""},
      {std::string(1'900'000, 'd'), "\"" + std::string(kMaxValueBytes, 'd') + "...[1900000 bytes]\""},
      // Not cut inside a character: the two-byte one that would straddle the limit is left out.
      {std::string(kMaxValueBytes - 1, 'a') + e_acute, "\"" + std::string(kMaxValueBytes - 1, 'a') + "...[257 bytes]\""},
      // Escaping applies to the part that is kept.
      {"\n" + limit, "\"\\n" + std::string(kMaxValueBytes - 1, 'a') + "...[257 bytes]\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vostrel_common::log::event_text("m", {{"k", c.value}}), "m k=" + c.written) << c.value.size();
  }
  const std::string message(kMaxMessageBytes + 10, 'm');
  EXPECT_EQ(vostrel_common::log::event_text(message, {{"k", "v"}}),
            std::string(kMaxMessageBytes, 'm') + "...[1034 bytes] k=v");
}

// Standard output pointed at a pipe for the life of the object.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
  }
  ~StdoutPipe() {
    restore();
    ::close(fds_[0]);
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fds_[1]);
    saved_ = -1;
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The standard output's layout is spdlog's pattern written directly: the same text and the same
// colour range for every level, at times whose second repeats and changes.
TEST(LogOutput, LineLayoutIsThePatternsLayout) {
  using namespace std::chrono;
  spdlog::pattern_formatter pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
  auto line = vostrel_common::log::line_formatter();
  const spdlog::log_clock::time_point start{seconds(1767322985)};
  const spdlog::log_clock::time_point times[] = {start + microseconds(7), start + microseconds(999999),
                                                 start + seconds(1) + microseconds(120000), start + hours(24 * 400)};
  const level_enum levels[] = {level_enum::trace, level_enum::debug, level_enum::info,
                               level_enum::warn,  level_enum::err,   level_enum::critical};
  for (auto time : times) {
    for (auto level : levels) {
      spdlog::details::log_msg msg(time, spdlog::source_loc{}, "vostrel_net::rest::request", level,
                                   "response status=200");
      spdlog::memory_buf_t want;
      spdlog::memory_buf_t got;
      pattern.format(msg, want);
      const auto want_range = std::pair(msg.color_range_start, msg.color_range_end);
      line->format(msg, got);
      EXPECT_EQ(std::string(got.data(), got.size()), std::string(want.data(), want.size()));
      EXPECT_EQ(std::pair(msg.color_range_start, msg.color_range_end), want_range);
    }
  }
}

TEST(LogOutput, AStalledOutputNeverHoldsTheCallerAndLosesNothingItQueued) {
  StdoutPipe out;
  // Fill the pipe, so that whoever writes to standard output now waits for a reader.
  ::fcntl(out.write_end(), F_SETPIPE_SZ, 4096);
  int flags = ::fcntl(out.write_end(), F_GETFL);
  ::fcntl(out.write_end(), F_SETFL, flags | O_NONBLOCK);
  std::string filler(4096, '.');
  std::size_t prefilled = 0;
  for (ssize_t n; (n = ::write(out.write_end(), filler.data(), filler.size())) > 0;) prefilled += static_cast<std::size_t>(n);
  ::fcntl(out.write_end(), F_SETFL, flags);

  // Returns although nothing can be written: the events wait in the queue.
  for (int i = 0; i < 1000; ++i) vostrel_common::log::info("vostrel_common::log_test", "stalled", {{"n", std::to_string(i)}});

  std::string seen;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out.read_end(), buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  });
  vostrel_common::log::flush();
  out.restore();
  reader.join();
  EXPECT_GE(seen.size(), prefilled);
  EXPECT_EQ(count(seen, " stalled n="), 1000u);
  EXPECT_NE(seen.find(" stalled n=0\n"), std::string::npos);
  EXPECT_LT(seen.find(" stalled n=998\n"), seen.find(" stalled n=999\n"));
}

TEST(LogOutput, ErrorsAreWrittenBeforeTheCallReturns) {
  StdoutPipe out;
  vostrel_common::log::info("vostrel_common::log_test", "routine");
  vostrel_common::log::error("vostrel_common::log_test", "failure", {{"error", "disk full"}});
  out.restore();
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.read_end(), buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  // The error and what was queued before it, in order.
  ASSERT_NE(seen.find("routine"), std::string::npos);
  EXPECT_LT(seen.find("routine"), seen.find("failure error=\"disk full\""));
}

// Events are written into the output's queue directly unless a capture must see them; then they
// take the formatter. Both give the same line, with and without colour, with a span, quoted and
// cut values, at every level.
TEST(LogOutput, DirectLinesAreTheFormattersLines) {
  using vostrel_common::log::Span;
  using vostrel_common::log::SpanScope;
  constexpr std::string_view kTarget = "vostrel_common::log_test";
  const std::string long_value(vostrel_common::log::kMaxValueBytes + 5, 'v');
  for (const char* no_color : {"1", ""}) {
    ::setenv("NO_COLOR", no_color, 1);
    ::setenv("SPDLOG_LEVEL", "trace", 1);
    vostrel_common::log::init();
    StdoutPipe out;
    for (auto level : {level_enum::debug, level_enum::info, level_enum::warn, level_enum::err}) {
      Span span(level_enum::info, kTarget, "request", {{"path", "/a b"}});
      SpanScope in_span(&span);
      const auto write = [&](std::string_view how) {
        vostrel_common::log::log(level, kTarget, how,
                                 {{"uri", "/api/v1/users/me"}, {"agent", "a \"b\"\n"}, {"long", long_value}});
      };
      write("same");
      {
        vostrel_common::log::Capture capture;
        write("same");
        EXPECT_EQ(capture.lines().size(), 1u);
      }
    }
    vostrel_common::log::info(kTarget, "unspanned", {{"k", "v"}});
    {
      vostrel_common::log::Capture capture;
      vostrel_common::log::info(kTarget, "unspanned", {{"k", "v"}});
    }
    vostrel_common::log::flush();
    out.restore();
    std::string seen;
    char buf[65536];
    for (ssize_t n; (n = ::read(out.read_end(), buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = seen.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(seen.substr(at, end - at));
    ASSERT_EQ(lines.size(), 10u) << seen;
    // The time stamp is the line's first 28 bytes ("2026-01-02T03:04:05.000006Z ").
    for (std::size_t i = 0; i < lines.size(); i += 2) {
      ASSERT_GT(lines[i].size(), 28u);
      EXPECT_EQ(lines[i][27], ' ');
      EXPECT_EQ(lines[i].substr(28), lines[i + 1].substr(28));
      EXPECT_EQ(lines[i].find("\033[") != std::string::npos, *no_color == '\0') << lines[i];
    }
    const std::string level = *no_color != '\0' ? " info request{" : "\033[32m info\033[m request{";
    EXPECT_EQ(lines[2].substr(28, level.size()), level);
    EXPECT_NE(lines[2].find(" request{path=\"/a b\"}: vostrel_common::log_test: same uri=/api/v1/users/me"
                            " agent=\"a \\\"b\\\"\\n\" long=\"vvv"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[8].find("vostrel_common::log_test: unspanned k=v"), std::string::npos) << lines[8];
  }
  // Back to the default level and no colour for the tests after this one.
  ::unsetenv("SPDLOG_LEVEL");
  ::setenv("NO_COLOR", "1", 1);
  vostrel_common::log::init();
}

// Reads everything written to the pipe until its write end closes.
std::string drain(int fd) {
  std::string seen;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  return seen;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Several threads log at once, lines of every length from a few bytes to several times a block
// of the queue, while the output is read: each line comes out whole and in its thread's order,
// whether written directly or through the formatter for a capture, and also for threads that
// end right after logging.
TEST(LogOutput, LinesFromManyThreadsComeOutWholeAndInOrder) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("SPDLOG_LEVEL");
  vostrel_common::log::init();
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  // The `n`th line's fields, as given and as written: mostly a few short ones, some quoted, and
  // in every 97th line so many that the line outgrows a block of the queue several times.
  const auto fields_of = [](int n) {
    const int count = n % 97 == 0 ? 300 : n % 7;
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < count; ++i) {
      const std::string base(n % 97 == 0 ? 250 : 1 + (n + i) % 40, static_cast<char>('a' + i % 26));
      if ((n + i) % 5 == 0) {
        fields.emplace_back(base + " q\"", "\"" + base + " q\\\"\"");
      } else {
        fields.emplace_back(base, base);
      }
    }
    return fields;
  };
  for (bool captured : {false, true}) {
    std::optional<vostrel_common::log::Capture> capture;
    if (captured) capture.emplace();
    StdoutPipe out;
    std::string seen;
    std::thread reader([&] { seen = drain(out.read_end()); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) {
          const auto values = fields_of(n);
          std::vector<vostrel_common::log::Field> fields;
          for (const auto& v : values) fields.push_back({"f", v.first});
          vostrel_common::log::log(level_enum::info, "vostrel_common::log_test",
                                   "line t=" + std::to_string(t),
                                   std::span<const vostrel_common::log::Field>(fields));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    vostrel_common::log::flush();
    out.restore();
    reader.join();
    // After the time stamp's 27 bytes.
    const std::string head = "  info vostrel_common::log_test: line t=";
    std::vector<int> next(kThreads, 0);
    for (const auto& line : split_lines(seen)) {
      ASSERT_GT(line.size(), 27 + head.size()) << line;
      ASSERT_EQ(line.compare(27, head.size(), head), 0) << line.substr(0, 200);
      const int t = line[27 + head.size()] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 200);
      const int n = next[static_cast<std::size_t>(t)]++;
      std::string want = std::to_string(t);
      for (const auto& field : fields_of(n)) want += " f=" + field.second;
      ASSERT_EQ(line.substr(27 + head.size()), want)
          << "thread " << t << " line " << n << " captured " << captured;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines)) << "captured " << captured;
    if (captured) {
      EXPECT_EQ(capture->lines().size(), static_cast<std::size_t>(kThreads * kLines));
    }
  }
}

// Lines wait in their threads' blocks until the writer takes them: one logged while the writer is
// idle wakes it, with no flush, also from a thread that ends right after it and while other
// threads keep logging; none is left behind.
TEST(LogOutput, ALineReachesTheOutputWithoutAFlush) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("SPDLOG_LEVEL");
  vostrel_common::log::init();
  StdoutPipe out;
  std::mutex mu;
  std::string seen;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out.read_end(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      seen.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto arrives = [&](const std::string& part) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (seen.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  std::atomic<bool> busy_done{false};
  int missing = -1;
  for (int round = 0; round < 120 && missing < 0; ++round) {
    // Every fourth round another thread logs all the while, so that the writer is busy.
    std::optional<std::thread> busy;
    busy_done = false;
    if (round % 4 == 3) {
      busy.emplace([&] {
        while (!busy_done) vostrel_common::log::info("vostrel_common::log_test", "busy");
      });
    }
    const std::string line = "woken n=" + std::to_string(round) + "\n";
    std::thread([&] {
      vostrel_common::log::info("vostrel_common::log_test", "woken", {{"n", std::to_string(round)}});
    }).join();
    const bool came = arrives(line);
    busy_done = true;
    if (busy) busy->join();
    if (!came) missing = round;
    // Long enough for the writer to go idle again.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 12 : 1));
  }
  vostrel_common::log::flush();
  out.restore();
  reader.join();
  EXPECT_EQ(missing, -1) << "the line of that round did not come without a flush";
}

// While the output takes nothing, the queue fills up to its bound; what comes after is counted,
// not kept, and a line says how many once the output moves again. Nothing queued is lost.
TEST(LogOutput, AFullQueueDropsTheRestAndSaysHowMany) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("SPDLOG_LEVEL");
  vostrel_common::log::init();
  StdoutPipe out;
  ::fcntl(out.write_end(), F_SETPIPE_SZ, 4096);
  // ~1 KB a line: 30000 lines are well past the queue's 16 MB.
  const std::string message(1000, 'm');
  constexpr int kLines = 30000;
  for (int n = 0; n < kLines; ++n)
    vostrel_common::log::info("vostrel_common::log_test", message, {{"n", std::to_string(n)}});
  std::string seen;
  std::thread reader([&] { seen = drain(out.read_end()); });
  vostrel_common::log::flush();
  out.restore();
  reader.join();
  const auto lines = split_lines(seen);
  ASSERT_FALSE(lines.empty());
  // The queued lines, in order from the first, then the count of the rest.
  int kept = 0;
  while (static_cast<std::size_t>(kept) < lines.size() &&
         lines[static_cast<std::size_t>(kept)].ends_with(message + " n=" + std::to_string(kept)))
    ++kept;
  ASSERT_EQ(static_cast<std::size_t>(kept) + 1, lines.size())
      << lines[static_cast<std::size_t>(kept)].substr(0, 200);
  EXPECT_GT(kept, 15000);
  EXPECT_LT(kept, kLines);
  EXPECT_NE(lines.back().find(" warning vostrel_common::log: " + std::to_string(kLines - kept) +
                              " log events dropped: the writer fell behind"),
            std::string::npos)
      << lines.back();
}

TEST(LogCapture, KeepsEventsWrittenWhileAlive) {
  using vostrel_common::log::Capture;
  vostrel_common::log::info("vostrel_common::log_test", "before");
  Capture outer;
  {
    Capture inner;
    vostrel_common::log::warn("vostrel_common::log_test", "during", {{"error", "timed out"}});
    vostrel_common::log::debug("vostrel_common::log_test", "below the level");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"warning vostrel_common::log_test during error=\"timed out\""});
  }
  vostrel_common::log::error("vostrel_common::log_test", "after", {{"queue", "q1"}});
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"warning vostrel_common::log_test during error=\"timed out\"",
                                                     "error vostrel_common::log_test after queue=q1"}));
  EXPECT_EQ(outer.matching("queue=q1").size(), 1u);
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
}

TEST(LogSpan, LinesCarryTheSpansCurrentOnTheThread) {
  using vostrel_common::log::Span;
  using vostrel_common::log::SpanScope;
  vostrel_common::log::Capture log;
  constexpr std::string_view kTarget = "vostrel_common::log_test";
  {
    Span outer(level_enum::info, kTarget, "connection", {{"id", "0"}});
    SpanScope in_outer(&outer);
    vostrel_common::log::info(kTarget, "one");
    {
      // A span below the level shows nowhere; the one around it still does.
      Span hidden(level_enum::debug, kTarget, "hidden", {{"x", "1"}});
      SpanScope in_hidden(&hidden);
      vostrel_common::log::warn(kTarget, "two");
      Span inner(level_enum::info, kTarget, "request", {{"path", "/a b"}, {"n", "2"}});
      SpanScope in_inner(&inner);
      vostrel_common::log::info(kTarget, "three", {{"k", "v"}});
    }
    vostrel_common::log::info(kTarget, "four");
  }
  vostrel_common::log::info(kTarget, "five");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info connection{id=0}: vostrel_common::log_test one",
                             "warning connection{id=0}: vostrel_common::log_test two",
                             "info connection{id=0}:request{path=\"/a b\" n=2}: vostrel_common::log_test three k=v",
                             "info connection{id=0}: vostrel_common::log_test four",
                             "info vostrel_common::log_test five",
                         }));
}

// Tasks on two threads, each waiting many times: every step of a task, and of the task it spawns,
// runs in the task's span and never in another's; a task spawned without a span logs none.
boost::asio::awaitable<void> spanned_task(int task, int child) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int step = 0; step < 20; ++step) {
    vostrel_common::log::info("vostrel_common::log_test", "step", {{"task", std::to_string(task)}});
    boost::asio::steady_timer pause(executor, std::chrono::microseconds(100 * (task + 1)));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  if (child >= 0) boost::asio::co_spawn(executor, spanned_task(child, -1), boost::asio::detached);
}

TEST(LogSpan, ATaskKeepsItsSpanAcrossWaitsThreadsAndTheTasksItSpawns) {
  vostrel_common::log::Capture log;
  boost::asio::io_context io;
  for (int task = 0; task < 3; ++task) {
    auto strand = boost::asio::make_strand(io);
    if (task == 2) {
      boost::asio::co_spawn(strand, spanned_task(task, -1), boost::asio::detached);
      continue;
    }
    auto span = vostrel_common::log::make_span(level_enum::info, "vostrel_common::log_test", "connection",
                                               {{"id", std::to_string(task)}});
    boost::asio::co_spawn(vostrel_common::log::with_span(strand, std::move(span)), spanned_task(task, task + 5),
                          boost::asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  for (int task : {0, 1, 5, 6, 2}) {
    const std::string prefix = task == 2 ? "info vostrel_common::log_test"
                                         : "info connection{id=" + std::to_string(task % 5) +
                                               "}: vostrel_common::log_test";
    const auto lines = log.matching("step task=" + std::to_string(task));
    EXPECT_EQ(lines.size(), 20u) << task;
    for (const auto& line : lines) EXPECT_EQ(line, prefix + " step task=" + std::to_string(task));
  }
}

}  // namespace

// A failure repeated at any rate gives one line per interval, each standing for the occurrences
// since the one before; a settle after the outage reports what went unlogged.
TEST(LogThrottle, OneLinePerIntervalCarryingTheCount) {
  using vostrel_common::log::Throttle;
  using namespace std::chrono_literals;
  struct Step {
    bool settle;  // settle() rather than occurred()
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> line;  // the count of the line logged, none when only counted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a lone failure", {{false, 0ms, 1}}},
      {"a burst folds into the next line",
       {{false, 0ms, 1}, {false, 1ms, {}}, {false, 999ms, {}}, {false, 1000ms, 3}, {false, 1001ms, {}}}},
      {"settling waits for the interval and reports the rest",
       {{false, 0ms, 1}, {false, 10ms, {}}, {false, 20ms, {}}, {true, 500ms, {}}, {true, 1000ms, 2}, {true, 5000ms, {}}}},
      {"nothing to settle", {{true, 0ms, {}}, {false, 1ms, 1}, {true, 5000ms, {}}}},
      {"after a quiet interval the next failure is alone again", {{false, 0ms, 1}, {false, 3000ms, 1}}},
  };
  const auto start = Throttle::Clock::now();
  for (const auto& c : cases) {
    Throttle throttle(1s);
    int n = 0;
    std::string latest;
    for (const auto& step : c.steps) {
      ++n;
      if (!step.settle) latest = "failure " + std::to_string(n);
      auto line = step.settle ? throttle.settle(start + step.at) : throttle.occurred(latest, start + step.at);
      ASSERT_EQ(line.has_value(), step.line.has_value()) << c.name << " step " << n;
      if (!line) continue;
      EXPECT_EQ(line->count, *step.line) << c.name << " step " << n;
      // The line names the latest failure it stands for.
      EXPECT_EQ(line->detail, latest) << c.name << " step " << n;
    }
  }
}
