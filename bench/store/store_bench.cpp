// The store's hot paths: a user's effective community grants (every request reads them) with 1,
// 50 and 500 roles; the unread summary of 10 and 100 channels holding 10,000 messages each, read
// up to the middle; and keyset history pages at page 1 and page 1,000 of a 50,000-message
// channel. Uses a database of its own, created from VOSTREL_TEST_DATABASE_URL, seeded before the
// first measurement and dropped at the end. The plans of the summary and of the deep page are
// printed once: both must read the partial index of active messages.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/support/bench_database.hpp"
#include "db/chat_message.hpp"
#include "db/community_role.hpp"
#include "db/pool.hpp"
#include "db/read_cursor.hpp"

namespace {

using namespace vostrel_db;
using boost::asio::awaitable;
using vostrel_models::uuid7::Uuid7;

// The first call of env() creates the seeded database, opens its pool and prints the two query
// plans; later calls return the same object. Each benchmark fetches it before its loop, then runs
// one store call per iteration on the io threads, blocks for the result and checks its size. Ids
// and times are computed, not looked up: the SQL seed and the helpers below build them by the same
// pattern, so a page's cursor follows from a sequence number. The message counts here repeat
// numbers written into the seed and have to change with it.
constexpr int kMessagesPerChannel = 10000;
constexpr int kChannels = 100;
// These all lie in channel 101. At 50 a page they fill exactly 1,000 pages, so page 1,000 is the
// oldest and has nothing after it.
constexpr int kPagedMessages = 50000;
constexpr std::int64_t kPageSize = 50;

// Ids ordered by (sequence, channel), as time-ordered ids of later messages compare greater.
constexpr const char* kSeed = R"sql(
INSERT INTO users (username, home_server, date_created)
  SELECT n, 'b.test', now() FROM unnest(ARRAY['owner', 'g1', 'g50', 'g500', 'reader']) AS n;
INSERT INTO communities (id, name, is_private, owner_ref, home_server)
  SELECT ('00000000-0000-7000-8000-' || lpad(to_hex(i), 12, '0'))::uuid, 'bench ' || i, false, 'owner@b.test', 'b.test'
  FROM generate_series(1, 500) i;
INSERT INTO community_roles (community_id, id, name, date_created, permissions)
  SELECT c.id, ('00000000-0001-7000-8000-' || substr(replace(c.id::text, '-', ''), 21))::uuid, 'role', now(),
         jsonb_build_array(
           jsonb_build_object('entity', 'channel', 'action', 'view', 'instance', c.id::text || '/*'),
           jsonb_build_object('entity', 'channelChat', 'action', 'postSelf', 'instance', c.id::text || '/*'),
           jsonb_build_object('entity', 'communityMember', 'action', 'create', 'instance', c.id::text))
  FROM communities c;
INSERT INTO user_community_roles (user_ref, community_id, role_id)
  SELECT g.u, r.community_id, r.id FROM (VALUES ('g1@b.test', 1), ('g50@b.test', 50), ('g500@b.test', 500)) g(u, n)
  CROSS JOIN LATERAL (SELECT community_id, id FROM community_roles ORDER BY community_id LIMIT g.n) r;
INSERT INTO channels (id, community_id, name, capabilities)
  SELECT ('00000000-0002-7000-8000-' || lpad(to_hex(i), 12, '0'))::uuid, '00000000-0000-7000-8000-000000000001',
         'channel ' || i, '[]'
  FROM generate_series(1, 101) i;
INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, created_home_server, message_text)
  SELECT (lpad(to_hex(s), 8, '0') || '-0000-7000-8000-' || lpad(to_hex(c), 12, '0'))::uuid,
         '00000000-0000-7000-8000-000000000001', ('00000000-0002-7000-8000-' || lpad(to_hex(c), 12, '0'))::uuid,
         timestamptz '2026-01-01 00:00:00+00' + s * interval '1 millisecond', 'owner', 'b.test', 'message ' || s
  FROM generate_series(1, 100) c, generate_series(1, 10000) s;
INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, created_home_server, message_text)
  SELECT (lpad(to_hex(s), 8, '0') || '-0000-7000-8000-' || lpad(to_hex(101), 12, '0'))::uuid,
         '00000000-0000-7000-8000-000000000001', '00000000-0002-7000-8000-000000000065',
         timestamptz '2026-01-01 00:00:00+00' + s * interval '1 millisecond', 'owner', 'b.test', 'message ' || s
  FROM generate_series(1, 50000) s;
INSERT INTO channel_chat_read_cursors (user_ref, community_id, channel_id, last_read_message_id, date_updated)
  SELECT 'reader@b.test', community_id, id,
         (lpad(to_hex(5000), 8, '0') || '-0000-7000-8000-' || substr(replace(id::text, '-', ''), 21))::uuid, now()
  FROM channels WHERE name <> 'channel 101';
ANALYZE;
)sql";

// Needs a full UUID: without hyphens it is 32 hex digits, read as two 64-bit halves. For example
// 00000000-0002-7000-8000-000000000065 gives 0x0000000000027000 and 0x8000000000000065.
Uuid7 uuid_of(const std::string& hyphenated) {
  std::string hex;
  for (char ch : hyphenated)
    if (ch != '-') hex.push_back(ch);
  return Uuid7::from_u64_pair(std::stoull(hex.substr(0, 16), nullptr, 16), std::stoull(hex.substr(16), nullptr, 16));
}
Uuid7 community() { return uuid_of("00000000-0000-7000-8000-000000000001"); }
// The index is written in hex, as to_hex does in the seed: channel 101 ends in 065.
Uuid7 channel(int i) { return uuid_of(fmt::format("00000000-0002-7000-8000-{:012x}", i)); }
// The sequence leads the id, so within a channel ids sort like the messages: sequence 5000 starts
// with 00001388.
Uuid7 message(int channel_index, int sequence) {
  return uuid_of(fmt::format("{:08x}-0000-7000-8000-{:012x}", sequence, channel_index));
}
// Must give the seed's date_created for the same sequence, midnight UTC plus that many
// milliseconds, or a history cursor would point between messages.
Timestamp message_time(int sequence) {
  return Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1).time_since_epoch() +
                   std::chrono::milliseconds(sequence));
}

struct Env {
  Env() : db("vostrel_bench_store", kSeed) {}
  vostrel_bench::BenchDatabase db;
  boost::asio::thread_pool io{2};
  PoolPtr pool;
};

// Starts the task on the pool and blocks the calling thread for its result; an exception thrown in
// the task comes out of get() here.
template <class T>
T run(boost::asio::thread_pool& io, awaitable<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

// ANALYZE makes Postgres execute the query as well as plan it, so the printed rows and buffers are
// measured ones. A failure here ends only the printing, not the benchmarks.
awaitable<void> print_plan(PoolPtr pool, std::string title, std::string sql, std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return;
  auto r = co_await conn->query("EXPLAIN (ANALYZE, BUFFERS) " + sql, std::move(args));
  if (!r) {
    std::fprintf(stderr, "%s: EXPLAIN failed: %s\n", title.c_str(), r.error().text().c_str());
    co_return;
  }
  std::fprintf(stderr, "-- plan of %s\n", title.c_str());
  for (int i = 0; i < r->size(); ++i) std::fprintf(stderr, "%s\n", r->row(i).text("QUERY PLAN")->c_str());
}

// Counts from 1 like the seed. Channels 1 to 100 have a read cursor for the reader; channel 101
// has none.
std::vector<std::pair<Uuid7, Uuid7>> channel_pairs(int n) {
  std::vector<std::pair<Uuid7, Uuid7>> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(community(), channel(i));
  return out;
}

// The object is never deleted, so its cleanup hangs on the exit handler instead of a destructor.
Env& env() {
  static Env* e = [] {
    auto* e = new Env();
    e->pool = *create_pool(e->db.url(), PoolOptions{.max_size = 4, .max_waiting = 64});
    std::atexit([] {
      auto& en = env();
      // The pool goes first: by default Postgres refuses to drop a database that still has
      // sessions connected.
      en.pool.reset();
      en.db.drop();
    });
    // Two parallel arrays: the entries at one position name one channel and its community.
    std::vector<Uuid16> communities, channels;
    for (const auto& [c, ch] : channel_pairs(10)) {
      communities.push_back(c.bytes());
      channels.push_back(ch.bytes());
    }
    // The two-argument run is required in this initialiser: the other one calls env(), which would
    // enter the initialisation of the same static again.
    run(e->io, print_plan(e->pool, "the unread summary of 10 channels", std::string(read_cursor::kChannelUnreadSummarySql),
                   params(Param::uuid_array(communities), Param::uuid_array(channels), Param::text("reader@b.test"))));
    // The last message of page 999: 50,000 - 999 * 50 + 1 = 51, which leaves messages 50 down to 1
    // for page 1,000.
    const int deep = kPagedMessages - 999 * int(kPageSize) + 1;
    run(e->io, print_plan(e->pool, "page 1,000",
                   std::string(chat_message::kMessageSelect) + std::string(chat_message::kHistoryPageWhere),
                   params(Param::uuid(community().bytes()), Param::uuid(channel(101).bytes()),
                          Param::timestamptz(message_time(deep)), Param::uuid(message(101, deep).bytes()),
                          Param::int8(kPageSize + 1))));
    return e;
  }();
  return *e;
}

template <class T>
T run(awaitable<T> task) {
  return run(env().io, std::move(task));
}

void effective_grants(benchmark::State& state) {
  auto& e = env();
  // Only 1, 50 and 500 work here, since the seed has just the users g1, g50 and g500 for them.
  const auto roles = state.range(0);
  const auto user = fmt::format("g{}@b.test", roles);
  for (auto _ : state) {
    auto grants = run(community_role::list_effective_community_permissions(e.pool, user));
    // Each seeded role carries three permissions for a community of its own, so nothing merges:
    // 500 roles must give 1,500 grants.
    if (!grants || grants->size() != std::size_t(3 * roles)) state.SkipWithError("unexpected grants");
  }
}

void unread_summary(benchmark::State& state) {
  auto& e = env();
  const auto pairs = channel_pairs(int(state.range(0)));
  for (auto _ : state) {
    auto rows = run(read_cursor::batch_channel_unread_summary(e.pool, "reader@b.test", pairs));
    // The reader's cursor stands on message 5,000 of 10,000, so 5,001 to 10,000 are unread, which
    // is 5,000. The count is checked on the first row only.
    if (!rows || rows->size() != pairs.size() || rows->front().unread_count != kMessagesPerChannel / 2)
      state.SkipWithError("unexpected summary");
  }
}

void history_page(benchmark::State& state) {
  auto& e = env();
  const auto page = int(state.range(0));
  // Both stay empty for page 1, which starts at the newest message.
  std::optional<Timestamp> time;
  std::optional<Uuid7> id;
  if (page > 1) {
    // The last message of the page before: the (page-1)*size-th newest.
    const int sequence = kPagedMessages - (page - 1) * int(kPageSize) + 1;
    time = message_time(sequence);
    id = message(101, sequence);
  }
  for (auto _ : state) {
    auto rows = run(chat_message::list_chat_messages_for_channel_desc(e.pool, community(), channel(101), time, id,
                                                                      kPageSize + 1));
    // The call asks for one row more than a page. Page 1 gets all 51, while page 1,000 has only 50
    // messages left. A page in between would also get 51 and fail this check, so it fits just the
    // two registered arguments.
    if (!rows || rows->size() != std::size_t(page == 1 ? kPageSize + 1 : kPageSize))
      state.SkipWithError("unexpected page");
  }
}

// Real time, because the queries run on the io threads while the benchmark's thread waits in run()
// for the future.
BENCHMARK(effective_grants)->Name("community_role/list_effective_community_permissions/roles")
    ->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(unread_summary)->Name("read_cursor/batch_channel_unread_summary/channels")
    ->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(history_page)->Name("chat_message/list_chat_messages_for_channel_desc/page")
    ->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
