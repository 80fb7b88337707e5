/*
 * Checks how a request's headers turn into authentication data: the credential and proof text,
 * whether a path needs authentication, the absolute URI, and the context an extractor hands to a
 * handler. Requests are built in memory by request() and given straight to the functions, with
 * config() supplying only the server domain, so no server or database takes part. The tests are
 * mostly tables of input and expected result, and the extractor test instead grows one request
 * step by step.
 */
#include <gtest/gtest.h>

#include "api/auth_middleware.hpp"

using namespace vostrel_api::auth_middleware;
namespace http = vostrel_net::http;

namespace {

// With no '?' in the target, find gives npos and substr keeps the whole target as the path, so
// "/a?x=1" and "/a" both end up with the path "/a".
http::Request request(std::string target, std::vector<http::Header> headers, std::string version = "HTTP/1.1") {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  r.version = std::move(version);
  r.headers = std::move(headers);
  // This has to follow the assignment of the headers, because it looks Host up in them. Without a
  // Host header the authority keeps its default, which the fallback to the configured domain
  // relies on.
  if (const auto* host = r.header("host")) r.authority = *host;
  return r;
}

vostrel_config::VostrelConfig config() {
  vostrel_config::VostrelConfig c;
  c.auth.server_domain = "vostrel.example";
  return c;
}

// The scheme matches in any letter case and must be followed by a space and a token. Spaces around
// the token are dropped, so "bearer  tok " gives "tok", while "Bearer   " has nothing left and
// gives no credential.
TEST(AuthHeaders, Credential) {
  using S = Credential::Scheme;
  struct Case {
    std::string value;
    std::optional<Credential> expected;
  } cases[] = {
      {"bearer  tok ", Credential{S::Bearer, "tok"}},
      {"Bearer tok", Credential{S::Bearer, "tok"}},
      {"DPOP tok", Credential{S::Dpop, "tok"}},
      {"Bearer", std::nullopt},
      {"Bearer   ", std::nullopt},
      {"Bearertok", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer t\x7Fk", std::nullopt},
      {"Bearer t\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorization_from_request(request("/api/v1/x", {{"authorization", c.value}})), c.expected) << c.value;
  }
  // A token as long as real ones, with one byte changed anywhere in it: only a tab is allowed
  // beside printable ASCII.
  const std::string token(61, 'x');
  // Offsets 0 and 60 are the first and last byte of the 61-byte token, and the others lie inside
  // it.
  for (std::size_t at : {0u, 5u, 29u, 60u}) {
    for (char c : {'\0', '\x01', '\x1F', '\x7F', '\x80', '\xFF', '\t', ' ', '~'}) {
      std::string changed = token;
      changed[at] = c;
      const bool kept = c == '\t' || c == ' ' || c == '~';
      // The added "y" keeps a tab or space at offset 60 inside the token; at the very end it would
      // be trimmed as surrounding space.
      const auto got =
          authorization_from_request(request("/", {{"authorization", "Bearer " + changed + "y"}}));
      // The cast through unsigned char prints \xFF as 255 and not as -1 where char is signed.
      EXPECT_EQ(got.has_value(), kept) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
      // A tab or space at offset 0 merges with the space after the scheme and is stripped, so the
      // token then differs from the text that was sent.
      if (got && at != 0) {
        EXPECT_EQ(got->token, changed + "y");
      }
    }
  }
  // A proof is trimmed but not split at commas, and one that is only spaces counts as absent.
  EXPECT_EQ(dpop_proof_from_request(request("/", {{"dpop", " a,b "}})), "a,b");
  EXPECT_EQ(dpop_proof_from_request(request("/", {{"dpop", "  "}})), std::nullopt);
}

TEST(AuthHeaders, ProtectedPaths) {
  struct Case {
    const char* target;
    bool protected_path;
  } cases[] = {
      {"/api/v1/users/me", true}, {"/api/", true},         {"/streaming/v1/events", true},
      {"/api", false},            {"/API/v1/users", false}, {"/auth/login", false},
      {"/.well-known/jwks.json", false}, {"/api?x=/api/", false},
  };
  // The prefix is "/api/" or "/streaming/" style with its slash and exact case, and it is sought
  // in the path alone: "/api?x=/api/" has the path "/api" and stays unprotected.
  for (const auto& c : cases) EXPECT_EQ(path_requires_api_auth(request(c.target, {})), c.protected_path) << c.target;
}

TEST(AuthHeaders, AbsoluteUri) {
  struct Case {
    const char* name;
    http::Request req;
    const char* uri;
  } cases[] = {
      {"forwarded https, default port dropped, query dropped",
       request("/api/v1/users/me?x=1", {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "H:443"}}),
       "https://H/api/v1/users/me"},
      {"forwarded port on a plain host",
       request("/api/v1/users/me", {{"x-forwarded-proto", "https"}, {"x-forwarded-port", "8443"}, {"host", "H"}}),
       "https://H:8443/api/v1/users/me"},
      {"plain Host is http", request("/api/v1/a", {{"host", "H:8080"}}), "http://H:8080/api/v1/a"},
      {"first forwarded value only",
       request("/api/v1/a", {{"x-forwarded-proto", "https, http"}, {"x-forwarded-host", "A, B"}}),
       "https://A/api/v1/a"},
      {"bracketed host with port", request("/api/v1/a", {{"host", "[::2]:81"}}), "http://[::2]:81/api/v1/a"},
      {"forwarded port with plus", request("/api/v1/a", {{"host", "H"}, {"x-forwarded-port", "+80"}}),
       "http://H/api/v1/a"},
      {"unparsable forwarded port ignored", request("/api/v1/a", {{"host", "H"}, {"x-forwarded-port", "99999"}}),
       "http://H/api/v1/a"},
  };
  // A port is dropped when it is the scheme's default, so "H:443" under https becomes "H". A
  // forwarded port counts only if it is plain digits within the port range: "+80" and 99999 leave
  // the host as it was.
  for (const auto& c : cases) EXPECT_EQ(request_absolute_uri(c.req, config()), c.uri) << c.name;

  // HTTP/2 without forwarding headers: the target's own authority, unless it is a loopback name.
  auto h2 = request("/api/v1/a", {}, "HTTP/2.0");
  h2.scheme = "https";
  h2.authority = "localhost:4442";
  // Falling back replaces the scheme and port too: https and 4442 are both gone from the result.
  EXPECT_EQ(request_absolute_uri(h2, config()), "http://vostrel.example/api/v1/a");
  h2.authority = "chat.example:4442";
  EXPECT_EQ(request_absolute_uri(h2, config()), "https://chat.example:4442/api/v1/a");
  // No authority at all: the configured domain.
  EXPECT_EQ(request_absolute_uri(request("/api/v1/a", {}), config()), "http://vostrel.example/api/v1/a");
}

TEST(AuthHeaders, TokenBasedAuthExtractor) {
  // The same request is extended between calls, so the order matters: first no header, then a
  // header without a context, then both. The context comes from the request's extension and is not
  // built from the token "x".
  auto req = request("/api/v1/a", {});
  auto missing_header = TokenBasedAuth::from_request(req);
  ASSERT_FALSE(missing_header);
  req.headers.push_back({"authorization", "Bearer x"});
  auto missing_context = TokenBasedAuth::from_request(req);
  ASSERT_FALSE(missing_context);
  ASSERT_TRUE(missing_context.error().envelope.has_value());
  EXPECT_EQ(missing_context.error().envelope->message, "Authentication context is missing.");
  req.set_extension(std::make_shared<AuthenticatedContext>(AuthenticatedContext{{"a", "b", std::nullopt, {}}, {}}));
  auto found = TokenBasedAuth::from_request(req);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->context.user.username, "a");
}

}  // namespace
