#pragma once
// A database of a benchmark's own on the server of VOSTREL_TEST_DATABASE_URL: created, migrated
// and seeded before the first measurement, dropped by drop() at the end.

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace vostrel_bench {

class BenchDatabase {
 public:
  // Ends the process with status 2 when the database cannot be made.
  BenchDatabase(std::string_view name_prefix, std::string_view seed_sql);
  const std::string& url() const { return url_; }
  // Pools on the database should be released first; open connections are closed by force.
  void drop();

 private:
  boost::asio::thread_pool io_{2};
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

// The database of a benchmark process, a pool on it and four I/O threads: made by the first
// call, dropped when the process exits. Later calls return the same one.
struct BenchPool {
  BenchPool(std::string_view name_prefix, std::string_view seed_sql, vostrel_db::PoolOptions options);
  BenchDatabase db;
  boost::asio::thread_pool io{4};
  vostrel_db::PoolPtr pool;
};
BenchPool& bench_pool(std::string_view name_prefix, std::string_view seed_sql, vostrel_db::PoolOptions options);

}  // namespace vostrel_bench
