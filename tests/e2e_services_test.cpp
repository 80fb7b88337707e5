// The local services that scripts/services.sh starts answer on the addresses it prints.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

TEST(Services, PostgresAnswersAQuery) {
  std::string url = env_or("VOSTREL_TEST_DATABASE_URL", "postgres://vostrel@127.0.0.1:55432/postgres");
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "select current_setting('server_version_num')::int / 10000");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "15");
  PQclear(res);
  PQfinish(conn);
}

TEST(Services, RabbitMqAcceptsALoginAndAChannel) {
  std::string url = env_or("VOSTREL_TEST_RABBITMQ_URL", "amqp://guest:guest@127.0.0.1:55672/%2f");
  std::string buf = url;
  amqp_connection_info info;
  ASSERT_EQ(amqp_parse_url(buf.data(), &info), AMQP_STATUS_OK);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  ASSERT_EQ(amqp_socket_open(sock, info.host, info.port), AMQP_STATUS_OK);
  amqp_rpc_reply_t login =
      amqp_login(conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  EXPECT_EQ(login.reply_type, AMQP_RESPONSE_NORMAL);
  amqp_channel_open(conn, 1);
  EXPECT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

TEST(Services, S3StoreListsTheBucket) {
  std::string endpoint = env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869");
  std::string bucket = env_or("VOSTREL_TEST_S3_BUCKET", "vostrel");
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, (endpoint + "/" + bucket).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The store checks signatures; a signed listing proves both reachability and the credentials.
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl, CURLOPT_USERPWD, "S3RVER:S3RVER");
  // SigV4 as the store expects it also carries the hash of the (empty) payload.
  curl_slist* headers = curl_slist_append(
      nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  EXPECT_EQ(code, 200) << body;
  EXPECT_NE(body.find("<ListBucketResult"), std::string::npos) << body;
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}

}  // namespace
