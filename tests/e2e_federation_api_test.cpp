// The Federation API over HTTPS against `vostrel-server api`: the administrators' records, the
// inbound and outbound actions against a small Python peer (tests/federation/peer.py) serving
// HTTPS on localhost, the server-to-server status and event operations, and two servers behind
// their own routers federating with each other.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/federation_jwt.hpp"
#include "auth/jose.hpp"
#include "models/uuid7.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/presence_queue.hpp"

using namespace vostrel_e2e;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// tests/federation/peer.py in a process of its own.
class Peer {
 public:
  // The parent learns the port and certificate from files the child leaves in dir_. If no port
  // file turns up, reading it yields no number for std::stoi and the constructor fails instead of
  // handing out a half-started peer.
  Peer() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // It ends with this test process, and never holds the test's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int out = ::open((dir_.path / "peer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl("/usr/bin/python3", "/usr/bin/python3", VOSTREL_FEDERATION_PEER, dir_.path.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits up to 300 × 50 ms = 15 s for the interpreter to start and the peer to listen, and goes
    // on as soon as the file is there.
    for (int i = 0; i < 300 && !fs::exists(dir_.path / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The certificate is read straight after the port with no wait of its own, so the peer must
    // have written cert.pem by the time the port file appears.
    port_ = std::stoi(read_file(dir_.path / "port"));
    cert_ = read_file(dir_.path / "cert.pem");
  }
  // The process is stopped and reaped before the members go, so dir_ is still there while the peer
  // shuts down and no zombie stays behind.
  ~Peer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same process a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The port is part of the name the peer is registered under, for example "localhost:8443". Tests
  // cut the port out again with substr(10), as "localhost:" is ten characters long.
  std::string domain() const { return "localhost:" + std::to_string(port_); }
  const std::string& certificate() const { return cert_; }
  std::string url(const std::string& path) const { return "https://" + domain() + path; }

  // Replaces the peer's behaviour (see peer.py) and forgets the requests seen.
  void behave(const json::object& behaviour) const {
    EXPECT_EQ(request("PUT", url("/_control"), {}, json::serialize(behaviour)).status, 200);
  }
  // The paths requested so far, with their Authorization headers.
  json::array requests() const {
    // Anything but a JSON array throws here and ends the test, so a broken control channel is not
    // mistaken for a peer that was not asked.
    return json::parse(request("GET", url("/_control/requests")).body).as_array();
  }
  // A server token signed by the peer: key "a" is published in its key set, "b" is not.
  std::string token(const std::string& key, const std::string& issuer,
                    const std::string& use = "server") const {
    // The arguments go into the query unescaped, so they must hold characters that are legal
    // there, as "localhost:8443" does.
    return request("GET", url("/_control/token?key=" + key + "&iss=" + issuer + "&use=" + use)).body;
  }

 private:
  // Declared first so that the directory exists before the constructor forks, and destroyed last,
  // after the process has ended.
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cert_;
};

// Returns the whole header line, ready for the header list of request().
std::string bearer(const ApiProcess& api, const std::string& user = "admin") {
  return "Authorization: Bearer " + api.bearer_token(user);
}

HttpResponse put(const ApiProcess& api, const std::string& path, const std::string& body,
                 const std::string& user = "admin") {
  return request("PUT", api.url(path), {bearer(api, user)}, body);
}
HttpResponse get(const ApiProcess& api, const std::string& path, const std::string& user = "admin") {
  return request("GET", api.url(path), {bearer(api, user)});
}

// A body that is not JSON becomes a null value instead of an exception, so comparing it fails as
// an ordinary expectation. Calling at() on that null still throws.
json::value body_of(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  return ec ? json::value() : v;
}

// The direction is "inbound" or "outbound". When the answer is no JSON object the raw body is
// returned, so a failed comparison prints what the server really said. An object without that
// direction, such as an error answer, throws at at().
std::string state_of(const HttpResponse& r, const char* direction) {
  auto v = body_of(r);
  if (!v.is_object()) return r.body;
  return std::string(v.at(direction).at("state").as_string());
}

// A server role's id as the API writes it.
std::string role_id(const ApiProcess& api, const std::string& name) {
  // uuid_send gives the 16 raw bytes of the id, so the text is 32 hex digits without dashes.
  auto hex = api.sql("SELECT encode(uuid_send(id), 'hex') FROM server_roles WHERE name = '" + name + "'");
  EXPECT_EQ(hex.size(), 1u) << name;
  // The expectation above does not stop the function, so this keeps the first row from being read
  // when the role does not exist.
  if (hex.empty()) return {};
  const std::string& h = hex[0][0];
  // The first 16 digits are the high half and the last 16 the low half: "0000000000000001"
  // followed by "00000000000000ff" gives the pair 1 and 255, which is then written in base 62.
  return vostrel_models::uuid7::Uuid7::from_u64_pair(std::stoull(h.substr(0, 16), nullptr, 16),
                                                     std::stoull(h.substr(16), nullptr, 16))
      .to_base62();
}

// Whichever role the database returns will do as a default role. The table must hold at least one,
// since the first row is read unchecked.
std::string any_role(const ApiProcess& api) {
  return role_id(api, api.sql("SELECT name FROM server_roles LIMIT 1")[0][0]);
}

// Registers the peer with its certificate and a default role.
void register_peer(const ApiProcess& api, const Peer& peer) {
  // The PUT creates the record or updates an existing one, so a test may register the peer without
  // a role first and call this later to add it.
  json::object body{{"tlsKey", peer.certificate()}, {"defaultRole", any_role(api)}};
  auto r = put(api, "/api/v1/federatedServers/" + peer.domain(), json::serialize(body));
  // A failed assertion leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  ASSERT_EQ(r.status, 200) << r.body;
}

// Sends the action as an administrator. FEDERATE makes the server fetch the peer's keys before it
// answers, so this call can last as long as the peer takes; SUSPEND asks the peer nothing.
HttpResponse inbound(const ApiProcess& api, const std::string& domain, const std::string& action) {
  return put(api, "/api/v1/federatedServers/" + domain + "/inbound", R"({"action":")" + action + R"("})");
}
HttpResponse outbound(const ApiProcess& api, const std::string& domain, const std::string& action) {
  return put(api, "/api/v1/federatedServers/" + domain + "/outbound", R"({"action":")" + action + R"("})");
}

// Opens a loopback port where the kernel completes connections but no one reads or answers, so a
// TLS client hangs in its handshake. The listener is appended to fds and the caller must close it.
// The backlog of 8 leaves room for the five calls made to it.
std::uint16_t silent_listener(std::vector<int>& fds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the kernel picks a free one, and getsockname
  // reads back which.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  fds.push_back(fd);
  return ntohs(addr.sin_port);
}

// Walks one record through creation, update, listing and deletion, with a table of refusals in
// between. The list check expects exactly two records, so the table must hold no others when the
// test starts.
TEST(FederationAdmin, KeepsRecordsAndRefusesWhatItMust) {
  auto& api = shared_api();
  const std::string role = any_role(api);
  // Sets up a user whose one role may view federated servers but not change them, which separates
  // 403 on PUT and DELETE from a successful GET. The role is tied to the user by the reference
  // username@home_server.
  api.sql(
      "INSERT INTO users (username, home_server, date_created) VALUES ('fedviewer', 'e2e.example', now());"
      "INSERT INTO server_roles (id, name, description, date_created, permissions) VALUES "
      "(gen_random_uuid(), "
      "'federation viewer', NULL, now(), "
      "'[{\"entity\":\"federatedServer\",\"action\":\"view\",\"instance\":\"*\"}]');"
      "INSERT INTO user_server_roles (user_ref, role_id) SELECT 'fedviewer@e2e.example', id FROM "
      "server_roles "
      "WHERE name = 'federation viewer';");

  // Created in lower case, found in any letter case.
  auto created =
      put(api, "/api/v1/federatedServers/Peer.EXAMPLE", R"({"port":65535,"defaultRole":")" + role + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto detail = body_of(created).as_object();
  EXPECT_EQ(detail.at("domain"), "peer.example");
  // 65535 is the highest valid port; the refusals below try 0, just under the lowest.
  EXPECT_EQ(detail.at("port"), 65535);
  EXPECT_EQ(detail.at("defaultRole"), json::value(role));
  EXPECT_TRUE(detail.at("tlsKey").is_null());
  EXPECT_TRUE(detail.at("jwksHash").is_null());
  // Both directions have their own state from the start, and setting a default role moves neither
  // of them.
  EXPECT_EQ(state_of(created, "inbound"), "PENDING");
  EXPECT_EQ(state_of(created, "outbound"), "UNVALIDATED");
  EXPECT_EQ(detail.at("dateCreated"), detail.at("dateUpdated"));

  // An empty body changes only the update time.
  auto again = put(api, "/api/v1/federatedServers/PEER.example", "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  auto after = body_of(again).as_object();
  // Each field is compared with the first answer, so an update that reset an omitted field to null
  // would show here.
  for (const char* key : {"domain", "port", "tlsKey", "defaultRole", "inbound", "outbound", "dateCreated"}) {
    EXPECT_EQ(after.at(key), detail.at(key)) << key;
  }
  EXPECT_NE(after.at("dateUpdated"), detail.at("dateUpdated"));
  EXPECT_EQ(body_of(put(api, "/api/v1/federatedServers/b.example", R"({"port":443})")).at("port"), 443);

  auto list = body_of(get(api, "/api/v1/federatedServers")).at("servers").as_array();
  ASSERT_EQ(list.size(), 2u);
  // b.example was created second but is expected first, so the list does not follow the order of
  // creation.
  EXPECT_EQ(list[0].at("domain"), "b.example");
  EXPECT_EQ(list[1].at("domain"), "peer.example");
  EXPECT_EQ(body_of(get(api, "/api/v1/federatedServers/peer.EXAMPLE")).at("domain"), "peer.example");
  EXPECT_EQ(body_of(get(api, "/api/v1/federatedServers/peer.example", "fedviewer")).at("domain"),
            "peer.example");
  // Nothing is validated outbound yet.
  EXPECT_EQ(get(api, "/api/v1/federation", "user").body, R"({"servers":[]})");

  // An empty message means that the text is not compared, just the status and the code.
  struct Case {
    std::string method, path, body, user;
    long status;
    std::string code, message;
  };
  const std::string nobody = "The requested federated server was not found.";
  const std::string forbidden = "You do not have permission for this operation.";
  // The rows also pin the order of the checks: "a@b" sent by a user without permission gives 422
  // and not 403, so the domain is validated before the permission. The local domain is recognised
  // in mixed case too. The role "1" passes as an id and fails for naming no role, hence 400 and
  // not 422.
  const Case cases[] = {
      {"PUT", "/api/v1/federatedServers/E2E.example", "{}", "admin", 400, "vostrel.request.bad_request",
       "Cannot federate with the local server domain."},
      {"PUT", "/api/v1/federatedServers/c.example", R"({"port":0,"tlsKey":""})", "admin", 422,
       "vostrel.validation.failed", ""},
      {"PUT", "/api/v1/federatedServers/c.example", R"({"tlsKey":""})", "admin", 422,
       "vostrel.validation.failed", ""},
      {"PUT", "/api/v1/federatedServers/c.example", R"({"defaultRole":"1"})", "admin", 400,
       "vostrel.request.bad_request", "The specified default role does not exist."},
      {"PUT", "/api/v1/federatedServers/a@b", "{}", "user", 422, "vostrel.validation.failed",
       "serverDomain: serverDomain must be a hostname without '@'"},
      {"PUT", "/api/v1/federatedServers/c.example", "{}", "fedviewer", 403, "vostrel.auth.forbidden",
       forbidden},
      {"DELETE", "/api/v1/federatedServers/peer.example", "", "fedviewer", 403, "vostrel.auth.forbidden",
       forbidden},
      {"GET", "/api/v1/federatedServers", "", "user", 403, "vostrel.auth.forbidden", forbidden},
      {"GET", "/api/v1/federatedServers/nobody.example", "", "admin", 404, "vostrel.resource.not_found",
       nobody},
      {"DELETE", "/api/v1/federatedServers/nobody.example", "", "admin", 404, "vostrel.resource.not_found",
       nobody},
      {"GET", "/api/v1/federatedServers/peer.example/inbound", "", "admin", 405,
       "vostrel.request.method_not_allowed", "This HTTP method is not allowed for this path."},
  };
  for (const auto& c : cases) {
    // GET and DELETE rows carry an empty string, which is sent as no body at all rather than as an
    // empty one.
    auto r = request(c.method, api.url(c.path), {bearer(api, c.user)},
                     c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r), c.message) << c.path;
    }
  }
  // The wording of a validation message is left open; it must name the offending field.
  EXPECT_NE(message_of(
                request("PUT", api.url("/api/v1/federatedServers/c.example"), {bearer(api)}, R"({"port":0})"))
                .find("port"),
            std::string::npos);
  EXPECT_EQ(request("GET", api.url("/api/v1/federation")).status, 401);
  // Each refused PUT above aimed at c.example, so one row here would mean that a check ran after
  // the write.
  EXPECT_TRUE(api.sql("SELECT domain FROM federated_servers WHERE domain = 'c.example'").empty());

  EXPECT_EQ(request("DELETE", api.url("/api/v1/federatedServers/PEER.example"), {bearer(api)}).status, 200);
  // The first DELETE used another letter case, so the 404 shows that it removed this very record.
  EXPECT_EQ(request("DELETE", api.url("/api/v1/federatedServers/peer.example"), {bearer(api)}).status, 404);
}

// Each FEDERATE makes the server fetch the peer's discovery document and then the key set it
// names. The test first breaks one stage at a time, then lets discovery succeed, and finally
// checks the calls that must not ask the peer anything.
TEST(FederationInbound, DiscoversThePeersKeysAndRefusesBadDiscoveries) {
  auto& api = shared_api();
  Peer peer;
  const std::string path = "/api/v1/federatedServers/" + peer.domain();

  // Without a default role nothing is asked.
  ASSERT_EQ(put(api, path, json::serialize(json::object{{"tlsKey", peer.certificate()}})).status, 200);
  // Clears the peer's request list, so the empty list expected below speaks for the FEDERATE call
  // alone.
  peer.behave({});
  auto no_role = inbound(api, peer.domain(), "FEDERATE");
  EXPECT_EQ(no_role.status, 400);
  EXPECT_EQ(message_of(no_role), "A default role must be set before inbound federation can be activated.");
  EXPECT_TRUE(peer.requests().empty());
  register_peer(api, peer);

  // Discovery documents the server must refuse: each answers 502 and stores nothing.
  const std::string base = "https://localhost:" + peer.domain().substr(10);
  struct Case {
    const char* name;
    json::object behaviour;
    std::string logged;
  };
  const Case cases[] = {
      {"an issuer that only contains the domain",
       {{"openid", json::serialize(json::object{{"issuer", "https://evil.example/" + peer.domain()},
                                                {"jwks_uri", base + "/jwks.json"}})}},
       "issuer mismatch: expected host " + peer.domain() + ", got https://evil.example/" + peer.domain()},
      {"a key set over http from a host that is not local",
       {{"openid",
         json::serialize(json::object{{"issuer", base}, {"jwks_uri", "http://keys.example/jwks.json"}})}},
       "http: plain http is refused for the host keys.example"},
      {"a key set over http from another loopback host",
       {{"openid", json::serialize(json::object{
                       {"issuer", base}, {"jwks_uri", "http://127.0.0.1:" + peer.domain().substr(10) + "/jwks.json"}})}},
       "http: plain http is refused for the host 127.0.0.1"},
      {"a key set from a loopback address of another host",
       {{"openid", json::serialize(json::object{
                       {"issuer", base}, {"jwks_uri", "https://127.0.0.1:" + peer.domain().substr(10) + "/jwks.json"}})}},
       "http: error sending request for url (https://127.0.0.1:" + peer.domain().substr(10) +
           "/jwks.json): the address 127.0.0.1 is not a public address"},
      {"a key that is a string", {{"jwks", R"({"keys":["k"]})"}}, "json: "},
      {"no keys", {{"jwks", R"({"keys":[]})"}}, "no signing keys in JWKS"},
      {"a discovery document answered 404", {{"openid_status", 404}}, "http: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    peer.behave(c.behaviour);
    auto r = inbound(api, peer.domain(), "FEDERATE");
    EXPECT_EQ(r.status, 502) << c.name << ": " << r.body;
    EXPECT_EQ(message_of(r), "Failed to discover the remote server's OIDC configuration.") << c.name;
    // The client gets the same 502 text in each case, so the log line is what proves that the
    // right check refused. It comes from another process and may arrive after the answer, hence
    // the wait.
    EXPECT_TRUE(api.wait_for("discover_remote_jwks for " + peer.domain() + ": " + c.logged)) << c.name;
  }
  EXPECT_EQ(state_of(get(api, path), "inbound"), "PENDING");

  // The well-behaved peer: its key set is stored with its digest; keys of other kinds beside its
  // P-256 key are skipped.
  peer.behave({{"mixed_keys", true}});
  auto federated = inbound(api, peer.domain(), "FEDERATE");
  ASSERT_EQ(federated.status, 200) << federated.body << api.log();
  EXPECT_TRUE(api.wait_for("skipping key \"p384\" of the key set"));
  EXPECT_TRUE(api.wait_for("skipping key \"ed\" of the key set"));
  // The key set offered keys of several kinds and one is stored, so the skipped ones do not reach
  // the database.
  EXPECT_EQ(api.sql("SELECT jsonb_array_length(jwks) FROM federated_servers WHERE domain = '" + peer.domain() +
                    "'")[0][0],
            "1");
  EXPECT_EQ(state_of(federated, "inbound"), "FEDERATED");
  EXPECT_EQ(body_of(federated).at("jwksHash").as_string().size(), 64u);
  // The query has no WHERE, so it gives one row per federated server and needs the peer's record
  // to be the only one.
  auto stored = api.sql("SELECT jwks->0->>'kid' FROM federated_servers");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "a");
  const auto paths = peer.requests();
  // behave() emptied the list just before the successful call, so these are its two requests, in
  // order: the discovery document has to come first because it tells where the key set is.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].at("path"), "/.well-known/openid-configuration");
  EXPECT_EQ(paths[1].at("path"), "/jwks.json");

  // Already federated: nothing asked, nothing written.
  peer.behave({});
  auto unchanged = inbound(api, peer.domain(), "FEDERATE");
  // The whole answers are compared, dateUpdated included, so even a write that changed nothing
  // else would be noticed.
  EXPECT_EQ(body_of(unchanged), body_of(federated));
  EXPECT_TRUE(peer.requests().empty());

  auto suspended = inbound(api, peer.domain(), "SUSPEND");
  EXPECT_EQ(state_of(suspended, "inbound"), "SUSPENDED");
  // Suspending keeps the stored key set; the state alone shuts the peer out.
  EXPECT_EQ(body_of(suspended).at("jwksHash"), body_of(federated).at("jwksHash"));
  EXPECT_TRUE(peer.requests().empty());
}

// Peer calls wait without holding a thread: five calls stuck on a silent peer do not hold back a
// call to a healthy one, and each ends at its own deadline.
TEST(FederationInbound, APeerThatNeverAnswersDelaysOnlyItsOwnCalls) {
  auto& api = shared_api();
  std::vector<int> fds;
  const std::string domain = "localhost:" + std::to_string(silent_listener(fds));
  // No certificate is registered because the handshake never gets far enough to check one.
  ASSERT_EQ(
      put(api, "/api/v1/federatedServers/" + domain, R"({"defaultRole":")" + any_role(api) + R"("})").status,
      200);
  Peer peer;
  register_peer(api, peer);
  peer.behave({});
  std::vector<std::future<HttpResponse>> stuck;
  for (int i = 0; i < 5; ++i) {
    // launch::async gives each call a thread of its own, so all five are under way together. The
    // futures are declared after the domain they use, so on an early return their destructors wait
    // for the calls while it still exists.
    stuck.push_back(std::async(std::launch::async, [&] { return inbound(api, domain, "FEDERATE"); }));
  }
  // Once every stuck call has connected to the silent peer, which then says nothing.
  for (int i = 0; i < 5; ++i) {
    // fds[0] is the listener. It becomes readable when a connection waits to be accepted, so each
    // round stands for one more stuck call, with 20 s allowed for it.
    pollfd ready{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "call " << i << " never reached the silent peer";
    // The accepted socket is kept open and unread. Closing it would fail the call at once instead
    // of letting it run to its deadline.
    fds.push_back(::accept(fds[0], nullptr, nullptr));
  }
  auto healthy_call = std::async(std::launch::async, [&] { return inbound(api, peer.domain(), "FEDERATE"); });
  // Behind a pool of four blocking workers the healthy call would reach its peer only once four
  // stuck calls had reached their deadline, so at most one would still be waiting then. Counted
  // when the peer is first asked, not when the whole call ends: a loaded machine can stretch the
  // call past the stuck ones' deadline.
  auto still_waiting = [&] {
    int n = 0;
    // A wait of zero seconds asks whether the call has ended without blocking, so each unfinished
    // call adds one.
    for (auto& call : stuck) n += call.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    return n;
  };
  // -1 means not counted yet. The loop looks at the peer's requests about every 20 ms and counts
  // at the first one, or stops when the healthy call has ended.
  int pending = -1;
  while (pending < 0 && healthy_call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (!peer.requests().empty()) pending = still_waiting();
  }
  // Covers a healthy call that ended before the loop had seen its request; the count is then taken
  // at once.
  if (pending < 0) pending = still_waiting();
  auto healthy = healthy_call.get();
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  // With four blocked workers at most 5 - 4 = 1 call could still be waiting, so 2 is the smallest
  // count that rules this out.
  EXPECT_GE(pending, 2) << "the healthy peer's call waited for the stuck ones";
  for (auto& call : stuck) {
    auto r = call.get();
    EXPECT_EQ(r.status, 502) << r.body;
  }
  EXPECT_TRUE(api.wait_for("discover_remote_jwks for " + domain + ": http: error sending request"))
      << api.log();
  EXPECT_TRUE(api.wait_for("  caused by: Connection timed out after")) << api.log();
  EXPECT_EQ(state_of(get(api, "/api/v1/federatedServers/" + domain), "inbound"), "PENDING");
  // Closed after every stuck call has been collected, so that none of them ends early through a
  // closed connection.
  for (int fd : fds) ::close(fd);
}

// A SUSPEND wins over a FEDERATE that started before it, also one that started from SUSPENDED.
TEST(FederationInbound, ASuspendDuringAFederateStays) {
  auto& api = shared_api();
  Peer peer;
  register_peer(api, peer);
  // Starting from SUSPENDED is the hard case: the state reads the same before and after the second
  // SUSPEND, so comparing state values could not tell the late FEDERATE that something happened in
  // between.
  EXPECT_EQ(state_of(inbound(api, peer.domain(), "SUSPEND"), "inbound"), "SUSPENDED");
  // The delay holds the discovery open long enough for the SUSPEND to overtake it.
  peer.behave({{"delay", 3}});
  auto federate = std::async(std::launch::async, [&] { return inbound(api, peer.domain(), "FEDERATE"); });
  // Waits up to 200 × 25 ms = 5 s until the peer has been asked. That proves the FEDERATE has
  // begun; a SUSPEND sent earlier would merely come first and test nothing.
  for (int i = 0; i < 200 && peer.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(peer.requests().empty());
  auto suspended = inbound(api, peer.domain(), "SUSPEND");
  EXPECT_EQ(suspended.status, 200) << suspended.body;
  EXPECT_EQ(state_of(suspended, "inbound"), "SUSPENDED");
  auto late = federate.get();
  // The discovery itself succeeds, but its result may no longer be stored, which is reported as a
  // conflict.
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(code_of(late), "vostrel.resource.conflict");
  auto now = get(api, "/api/v1/federatedServers/" + peer.domain());
  EXPECT_EQ(state_of(now, "inbound"), "SUSPENDED");
  // The keys fetched by the overtaken call must be dropped along with its state change.
  EXPECT_TRUE(body_of(now).at("jwksHash").is_null());
}

// Plays the peer's part towards the server: the status operation first, then the event operation,
// both with tokens the peer signs. The record moves from PENDING through FEDERATED to SUSPENDED,
// and a valid token counts in the middle stage alone.
TEST(FederationServerToServer, AcceptsThePeersTokenAndOnlyItsOwnUsersEvents) {
  auto& api = shared_api();
  Peer peer;
  register_peer(api, peer);
  const std::string status_path = "/auth/federation/" + peer.domain();
  const std::string good = peer.token("a", peer.domain());
  // An empty authorization sends no header at all, which is how the "no token" case is made.
  auto status = [&](const std::string& authorization, const std::string& path) {
    std::vector<std::string> headers;
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return request("GET", api.url(path), headers);
  };
  // Not federated yet: refused before the token is looked at.
  EXPECT_EQ(message_of(status("Bearer " + good, status_path)), "Federation is not active for this server.");
  EXPECT_EQ(status("", "/auth/federation/unknown.example").status, 401);
  EXPECT_EQ(message_of(status("Bearer " + good, "/auth/federation/unknown.example")),
            "No federation record exists for this server.");
  ASSERT_EQ(inbound(api, peer.domain(), "FEDERATE").status, 200);

  // Blanks after the scheme are dropped (HTTP/2 itself refuses trailing ones).
  auto accepted = status("Bearer   " + good, "/auth/federation/LOCALHOST:" + peer.domain().substr(10));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body, R"({"defaultRole":")" + any_role(api) + R"(","state":"FEDERATED"})");
  struct Case {
    const char* name;
    std::string authorization;
  };
  // Each row spoils one property of an otherwise good request: the signing key, the issuer, the
  // token use, the scheme or the header itself. All get the same status and text, so the caller
  // does not learn which check failed.
  const Case refused[] = {
      {"signed by a key the peer did not publish", "Bearer " + peer.token("b", peer.domain())},
      {"issued by another server", "Bearer " + peer.token("a", "other.example")},
      {"an access token", "Bearer " + peer.token("a", peer.domain(), "bearer")},
      {"the scheme in lower case", "bearer " + good},
      {"no token", ""},
  };
  for (const auto& c : refused) {
    auto r = status(c.authorization, status_path);
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
    EXPECT_EQ(message_of(r), "A valid server bearer token is required.") << c.name;
  }

  // Opened before any event is sent, because RabbitMQ routes a message to the queues bound at that
  // moment and keeps nothing for later ones.
  PresenceQueue queue;
  const std::string events_path = api.url(status_path + "/events");
  auto send = [&](const std::string& body, const std::string& token) {
    return request("PUT", events_path, {"Authorization: Bearer " + token}, body);
  };
  // A complete JSON object, spliced into the bodies below; the "}}" after it closes the payload
  // and the event.
  const std::string own_user = R"({"username":"alice","homeServer":")" + peer.domain() + R"("})";
  struct Event {
    const char* name;
    std::string body;
    long status;
    std::string message;
  };
  // The event type is matched with its letter case. A peer may speak for users whose home server
  // is its own domain, so users of this server and of a third one are both refused. Messages
  // ending in ": " are followed by a detail that is not compared.
  const Event events[] = {
      {"another type", R"({"eventType":"userProfileUpdated","payload":{"user":)" + own_user + "}}", 400,
       "Unsupported federation event type."},
      {"no payload", R"({"eventType":"UserProfileUpdated"})", 400,
       "UserProfileUpdated payload must include user."},
      {"an array payload", R"({"eventType":"UserProfileUpdated","payload":[1]})", 400,
       "UserProfileUpdated payload must include user."},
      {"a null user", R"({"eventType":"UserProfileUpdated","payload":{"user":null}})", 400,
       "Invalid user in event payload: "},
      {"a user of this server",
       R"({"eventType":"UserProfileUpdated","payload":{"user":{"username":"admin","homeServer":"e2e.example"}}})",
       400, "Invalid user in event payload: "},
      {"a user of another peer",
       R"({"eventType":"UserProfileUpdated","payload":{"user":{"username":"eve","homeServer":"other.example"}}})",
       400, "Invalid user in event payload: "},
      {"a user name with @",
       R"({"eventType":"UserProfileUpdated","payload":{"user":{"username":"a@b","homeServer":")" +
           peer.domain() + R"("}}})",
       400, "Invalid user in event payload: "},
  };
  for (const auto& e : events) {
    auto r = send(e.body, good);
    EXPECT_EQ(r.status, e.status) << e.name << ": " << r.body;
    // Compares a prefix; a shorter answer is cut to its own length and simply fails to match.
    EXPECT_EQ(message_of(r).substr(0, e.message.size()), e.message) << e.name;
  }
  // The same event that succeeds below, but signed with the unpublished key, so the token is what
  // refuses it.
  EXPECT_EQ(send(R"({"eventType":"UserProfileUpdated","payload":{"user":)" + own_user + "}}",
                 peer.token("b", peer.domain()))
                .status,
            401);

  // Optional fields of the wrong kind do not refuse the event: the number 7 as description arrives
  // as an empty text, and "ONLINE" in capitals as status 0, whereas "online" gives 1 in the
  // two-server test.
  auto ok = send(R"({"eventType":"UserProfileUpdated","payload":{"user":)" + own_user +
                     R"(,"description":7,"status":"ONLINE"}})",
                 good);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.body.empty());
  auto message = queue.next_for("alice@" + peer.domain());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->event_type, "UserProfileUpdated");
  auto profile = decode_profile_event(*message);
  ASSERT_TRUE(profile.user);
  EXPECT_EQ(profile.user->username, "alice");
  EXPECT_EQ(profile.description, "");
  EXPECT_EQ(profile.status, 0);
  EXPECT_FALSE(profile.avatar);
  // The event is passed on to the exchange without creating a user row for the remote user.
  EXPECT_TRUE(api.sql("SELECT user_ref FROM users WHERE home_server = '" + peer.domain() + "'").empty());

  // Suspended: refused before the token.
  ASSERT_EQ(inbound(api, peer.domain(), "SUSPEND").status, 200);
  EXPECT_EQ(message_of(status("Bearer " + good, status_path)), "Federation is not active for this server.");
}

// Outbound validation asks the peer's status operation whether it accepts this server. The record
// has a certificate but no default role, since that is a condition for the inbound direction.
TEST(FederationOutbound, ValidatesWithThePeersStatusOperation) {
  auto& api = shared_api();
  Peer peer;
  ASSERT_EQ(put(api, "/api/v1/federatedServers/" + peer.domain(),
                json::serialize(json::object{{"tlsKey", peer.certificate()}}))
                .status,
            200);
  // The answer is a pair of HTTP status and body text, which the peer returns from its status
  // operation.
  struct Case {
    const char* name;
    json::array answer;
    std::string logged;
  };
  // A 200 is not enough by itself: the body must parse and hold a defaultRole, otherwise it is
  // refused like a failed request.
  const Case refused[] = {
      {"not federated",
       {404, R"({"status":404})"},
       "remote federation status check failed: HTTP 404 Not Found"},
      {"an empty body", {200, ""}, "http: error decoding response body"},
      {"no defaultRole", {200, R"({"state":"FEDERATED"})"}, "http: error decoding response body"},
  };
  for (const auto& c : refused) {
    peer.behave({{"status", c.answer}});
    auto r = outbound(api, peer.domain(), "VALIDATE");
    EXPECT_EQ(r.status, 502) << c.name << ": " << r.body;
    EXPECT_EQ(message_of(r), "Failed to validate federation with the remote server.");
    EXPECT_TRUE(api.wait_for("check_remote_federation_status for " + peer.domain() + ": " + c.logged))
        << c.name;
  }
  EXPECT_EQ(state_of(get(api, "/api/v1/federatedServers/" + peer.domain()), "outbound"), "UNVALIDATED");

  // Any well-formed 2xx answer validates, whatever state it reports.
  peer.behave({{"status", json::array{200, R"({"state":"SUSPENDED","defaultRole":"1"})"}}});
  auto validated = outbound(api, peer.domain(), "VALIDATE");
  ASSERT_EQ(validated.status, 200) << validated.body;
  EXPECT_EQ(state_of(validated, "outbound"), "VALIDATED");
  // Validating outbound leaves the inbound direction as it was.
  EXPECT_EQ(state_of(validated, "inbound"), "PENDING");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The path names the asking server, e2e.example, because the peer keeps its record under that
  // domain.
  EXPECT_EQ(seen[0].at("path"), "/auth/federation/e2e.example");
  const auto& authorization = seen[0].at("authorization").as_array();
  ASSERT_EQ(authorization.size(), 1u);
  const std::string header(authorization[0].as_string());
  ASSERT_EQ(header.substr(0, 7), "Bearer ");
  // Decoded without checking the signature, just to read the claims; the signature is verified
  // further down.
  auto decoded = vostrel_auth::jose::decode_unverified(header.substr(7));
  ASSERT_TRUE(decoded);
  auto claims = json::parse(decoded->payload_json).as_object();
  EXPECT_EQ(claims.at("iss"), "e2e.example");
  EXPECT_EQ(claims.at("token_use"), "server");
  // JWT times are in seconds, so the token lives for five minutes.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 300);
  // Checks that the token was signed with the server's own primary key, which the test derives
  // from the configured private key.
  EXPECT_TRUE(
      vostrel_auth::jose::verify_es256(
          header.substr(7),
          vostrel_auth::jose::Key::from_private_pem(api.auth().jwt_signing_keys.at("primary")).value())
          .has_value());

  auto listed = get(api, "/api/v1/federation", "user");
  // An ordinary user sees the domain in place of a name. The port is null because none was set on
  // the record, even though the domain itself contains one.
  EXPECT_EQ(listed.body, R"({"servers":[{"description":"","domain":")" + peer.domain() + R"(","name":")" +
                             peer.domain() + R"(","port":null}]})");

  peer.behave({});
  // A second VALIDATE returns the same record, dateUpdated included, and leaves the peer unasked.
  EXPECT_EQ(body_of(outbound(api, peer.domain(), "VALIDATE")), body_of(validated));
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(state_of(outbound(api, peer.domain(), "SUSPEND"), "outbound"), "SUSPENDED");
  EXPECT_EQ(get(api, "/api/v1/federation", "user").body, R"({"servers":[]})");
}

// Two servers, each an API process behind its own router, reach each other only through their
// edges and the public operations.
TEST(FederationTwoServers, FederateThroughTheirEdgesAndDeliverAnEvent) {
  struct Side {
    // Members are initialised in the order they are declared, so the HTTPS port is known when the
    // domain below is built from it. The router is declared after the API process and is therefore
    // stopped before it.
    std::uint16_t https = free_port(), http = free_port();
    std::string domain = "localhost:" + std::to_string(https);
    TempDir dir;
    std::unique_ptr<ApiProcess> api;
    std::unique_ptr<ServerProcess> router;
    std::string edge(const std::string& path) const { return "https://" + domain + path; }
    // The router writes this file when it starts, so it can be read once the router is up.
    std::string certificate() const { return read_file(dir.path / "cert.pem"); }
  };
  Side a, b;
  for (Side* s : {&a, &b}) {
    // The API process must know its public name before the router exists, which is why the ports
    // are chosen up front: the domain carries the router's HTTPS port and ends up as the issuer of
    // its tokens.
    s->api = std::make_unique<ApiProcess>("fed2", rabbitmq_url(), nullptr, s->domain);
    ASSERT_TRUE(s->api->wait_for("server started")) << s->api->log();
    std::ofstream cfg(s->dir.path / "vostrel.toml");
    cfg << "[tls]\nauto_generate = true\ncert_path = \"" << (s->dir.path / "cert.pem").string()
        << "\"\nkey_path = \"" << (s->dir.path / "key.pem").string() << "\"\n"
        << "[database]\nurl = \"postgresql://vostrel@127.0.0.1:55432/unused\"\n[rabbitmq]\nurl = \""
        << rabbitmq_url() << "\"\n[auth]\nserver_domain = \"" << s->domain
        << "\"\nactive_signing_key_id = \"primary\"\njwt_signing_keys = { primary = \"unused\" }\n"
        << "[object_storage]\nregion = \"us-east-1\"\nbucket = \"vostrel\"\naccess_key_id = \"S3RVER\"\n"
        << "secret_access_key = \"S3RVER\"\n";
    // Writes out what is still buffered before the router reads the file.
    cfg.close();
    // The API host is the one backend this test uses; the other three are pointed at port 1 of the
    // loopback address and get no requests.
    s->router = std::make_unique<ServerProcess>(
        s->dir.path,
        std::vector<std::string>{"router", "--api-host", s->api->authority(), "--subscribe-host",
                                 "127.0.0.1:1", "--voice-host", "127.0.0.1:1", "--video-host", "127.0.0.1:1",
                                 "--http-bind", "127.0.0.1:" + std::to_string(s->http), "--https-bind",
                                 "127.0.0.1:" + std::to_string(s->https)});
    // Once the HTTPS listener runs, the generated certificate is there for the other side to
    // register.
    ASSERT_TRUE(s->router->wait_for("HTTPS proxy listener started")) << s->router->log();
  }
  // Goes through the side's own edge with a token from that same side, so the administrator's
  // calls pass the router as well.
  auto call = [](const Side& s, const std::string& method, const std::string& path, const std::string& body) {
    return request(method, s.edge(path), {"Authorization: Bearer " + s.api->bearer_token("admin")}, body);
  };
  auto role_of = [](const Side& s) { return any_role(*s.api); };
  // Each registers the other with the other's edge certificate.
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // The certificate comes from the other side, but the default role must be one that exists in
    // this side's own database.
    json::object body{{"tlsKey", other->certificate()}, {"defaultRole", role_of(*self)}};
    auto r = call(*self, "PUT", "/api/v1/federatedServers/" + other->domain, json::serialize(body));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // B trusts A's tokens; then A validates B, which asks B's status operation.
  auto federated =
      call(b, "PUT", "/api/v1/federatedServers/" + a.domain + "/inbound", R"({"action":"FEDERATE"})");
  ASSERT_EQ(federated.status, 200) << federated.body << b.api->log();
  EXPECT_EQ(state_of(federated, "inbound"), "FEDERATED");
  auto validated =
      call(a, "PUT", "/api/v1/federatedServers/" + b.domain + "/outbound", R"({"action":"VALIDATE"})");
  ASSERT_EQ(validated.status, 200) << validated.body << a.api->log();
  EXPECT_EQ(state_of(validated, "outbound"), "VALIDATED");
  auto listed = body_of(call(a, "GET", "/api/v1/federation", "")).at("servers").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("domain"), json::value(b.domain));
  // B has not federated A's inverse direction: A does not trust B's tokens.
  auto refused =
      call(b, "PUT", "/api/v1/federatedServers/" + a.domain + "/outbound", R"({"action":"VALIDATE"})");
  // The same request as the successful one with the sides swapped, so trust in one direction does
  // not imply the other.
  EXPECT_EQ(refused.status, 502) << refused.body;

  // A speaks for one of its users to B; B republishes it on its presence exchange.
  PresenceQueue queue;
  // Made in the test with A's signing configuration, so the event can be sent to B directly as if
  // A had sent it.
  auto token = vostrel_auth::federation_jwt::encode_server_token(
      a.api->auth(),
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  ASSERT_TRUE(token);
  const std::string user = R"({"username":"admin","homeServer":")" + a.domain + R"("})";
  // The path names the sender, A, while the request goes to B's edge; the token's issuer and the
  // user's home server match that name.
  auto sent = request("PUT", b.edge("/auth/federation/" + a.domain + "/events"),
                      {"Authorization: Bearer " + token->first},
                      R"({"eventType":"UserProfileUpdated","payload":{"user":)" + user +
                          R"(,"description":"from a","status":"online"}})");
  EXPECT_EQ(sent.status, 200) << sent.body << b.api->log();
  auto message = queue.next_for("admin@" + a.domain);
  ASSERT_TRUE(message);
  auto profile = decode_profile_event(*message);
  EXPECT_EQ(profile.description, "from a");
  // The text "online" is turned into the number 1 in the published message.
  EXPECT_EQ(profile.status, 1);
}

}  // namespace
