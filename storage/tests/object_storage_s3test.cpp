// ObjectStorage against the S3 store that scripts/services.sh starts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "storage/object_storage.hpp"
#include "common/uuid.hpp"
#include "common/tests/runtime.hpp"

using namespace vostrel_storage;

namespace {

using vostrel_common::testing::run_task;

// An unset variable and one set to an empty string both give the fallback; the null test has to
// come before *v reads the first character.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Tests pick the access key alone; the secret stays the same, so a client built with "UNKNOWN-KEY"
// differs from a working one in nothing but its key id.
ObjectStorage storage(std::string access_key = "S3RVER") {
  vostrel_config::ObjectStorageConfig c;
  c.url = env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869");
  c.bucket = env_or("VOSTREL_TEST_S3_BUCKET", "vostrel");
  c.region = "us-east-1";
  c.access_key_id = access_key;
  c.secret_access_key = "S3RVER";
  return *vostrel_storage::ObjectStorage::try_new(c);
}

// One UUID per run of the program keeps its keys apart from those of earlier runs in the same
// bucket, so the "nothing" key below is really absent.
const std::string kRun = vostrel_common::uuid_v4().to_simple();

TEST(ObjectStorageS3, PutThenGetAndMissingKeys) {
  auto s = storage();
  std::string key = "test/" + kRun + "/a b+c.bin";
  // The explicit length is needed because the body starts with a zero byte; the constructor
  // without a length would stop there and give an empty string.
  std::string body("\x00\x01binary\xFF", 9);
  auto put = run_task(s.put_bytes(key, std::make_shared<const std::string>(body), "application/octet-stream"));
  ASSERT_TRUE(put) << put.error().chain.report();
  auto got = run_task(s.get_bytes(key));
  ASSERT_TRUE(got) << got.error().chain.report();
  EXPECT_EQ(**got, body);

  auto missing = run_task(s.get_bytes("test/" + kRun + "/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(missing.error().chain.message(), "GetObject s3://" + s.bucket() + "/test/" + kRun + "/nothing");
}

// A spooled file goes up as it is read (signed with its content's hash); the store keeps its
// bytes and type.
TEST(ObjectStorageS3, PutFileSendsTheSpooledContent) {
  auto s = storage();
  auto file = vostrel_common::SpoolFile::create("vostrel-s3test");
  ASSERT_TRUE(file) << file.error().message();
  std::string content;
  // Joins growing numbers ("0,7919,15838,...") until the text reaches 3,000,000 bytes, so a lost
  // or misplaced piece changes the comparison below.
  for (std::uint64_t i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i * 7919) + ",";
  ASSERT_TRUE(file->append(content));
  ASSERT_TRUE(file->flush());
  // Writing ends before this move; both uploads below then share the one const file.
  auto spooled = std::make_shared<const vostrel_common::SpoolFile>(std::move(*file));
  const std::string key = "test/" + kRun + "/spooled.bin";
  auto put = run_task(s.put_file(key, spooled, "text/csv"));
  ASSERT_TRUE(put) << put.error().chain.report();
  auto got = run_task(s.get_bytes(key));
  ASSERT_TRUE(got) << got.error().chain.report();
  // EXPECT_EQ would print both multi-megabyte strings on a mismatch.
  EXPECT_TRUE(**got == content);

  auto refused = run_task(storage("UNKNOWN-KEY").put_file(key, spooled, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain.message(), "PutObject s3://" + s.bucket() + "/" + key);
}

TEST(ObjectStorageS3, FailuresCarryTheirContext) {
  auto bad = storage("UNKNOWN-KEY");
  auto put = run_task(bad.put_bytes("test/" + kRun + "/k", std::vector<std::uint8_t>{1}, std::nullopt));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().chain.message(), "PutObject s3://" + bad.bucket() + "/test/" + kRun + "/k");
  // A refused key must not look like a missing object, since callers tell the two apart by this
  // flag.
  EXPECT_FALSE(put.error().not_found);

  vostrel_config::ObjectStorageConfig down;
  // Port 1 on the loopback address normally has no listener, so the request fails before any store
  // answers.
  down.url = "http://127.0.0.1:1";
  down.bucket = "b";
  auto unreachable = vostrel_storage::ObjectStorage::try_new(down);
  ASSERT_TRUE(unreachable);  // building contacts nothing
  auto got = run_task(unreachable->get_bytes("k"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain.message(), "GetObject s3://b/k");
}

}  // namespace
