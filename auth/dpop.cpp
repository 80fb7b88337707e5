/*
 * Issues and checks access tokens that are bound to a client's key, together with the signed
 * proofs that accompany requests (DPoP, RFC 9449). A token carries the thumbprint of the client's
 * key; a proof carries the key itself and is signed with it, and comparing the two shows that the
 * sender holds the key the token was issued for. Checking runs from the token's signature and
 * claims to the proof's signature, the key comparison and last the proof's claims. The replay set
 * in the check context is the state shared between requests, and a proof enters it only after its
 * other checks have passed.
 */
#include "auth/dpop.hpp"

#include "auth/signing_keys.hpp"
#include "common/text.hpp"

#include <idn2.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>

namespace vostrel_auth::dpop {

namespace json = boost::json;

namespace {

// Applies on both sides of the current time and also decides how long a used proof is remembered;
// the two have to agree, or a proof could be forgotten while it is still acceptable.
constexpr std::int64_t kProofWindowSeconds = 60;
// A token issued at second 1000 carries an exp of 1300.
constexpr std::int64_t kTokenLifetimeSeconds = 300;

DpopError dpop_err(DpopErrorKind kind, std::string detail = {}) { return DpopError{kind, std::move(detail)}; }
std::unexpected<DpopError> fail(DpopErrorKind kind, std::string detail = {}) {
  return std::unexpected(dpop_err(kind, std::move(detail)));
}
std::unexpected<DpopError> fail_jwt(const jose::JwtError& e) { return fail(DpopErrorKind::Jwt, e.text()); }

std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Touches only ASCII letters and ignores the locale, so the bytes of a UTF-8 sequence pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// No value means that the scheme has no port that may be left out, so normalize_htu writes any
// port given for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The file scheme is special in the URL Standard but has no default port, so it has to be named
// separately.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Text that does not parse and valid JSON that is not an object give the same empty result.
std::optional<json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// Returns null for a missing member and for one that is not a string. The pointer leads into the
// object, which has to outlive it.
const json::string* str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().as_string() : nullptr;
}

jose::JwtResult<DpopAccessTokenClaims> read_token_claims(std::string_view payload) {
  auto reader = jose::ClaimReader::parse(payload);
  if (!reader) return std::unexpected(reader.error());
  DpopAccessTokenClaims c;
  if (auto ok = reader->strings({{"sub", &c.sub}, {"iss", &c.iss}, {"username", &c.username},
                                 {"token_use", &c.token_use}});
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = reader->int64s({{"exp", &c.exp}, {"iat", &c.iat}}); !ok) return std::unexpected(ok.error());
  // The audience may be absent, which is not an error here; whether one is required is up to the
  // claim rules applied in verify_token.
  auto aud = reader->optional_string("aud");
  if (!aud) return std::unexpected(aud.error());
  c.aud = std::move(*aud);
  auto jkt = reader->nested_string("cnf", "jkt");
  if (!jkt) return std::unexpected(jkt.error());
  c.cnf_jkt = std::move(*jkt);
  return c;
}

std::string write_token_claims(const DpopAccessTokenClaims& c) {
  // Written by hand: claims go out in their declared order.
  auto s = [](std::string_view v) { return json::serialize(json::string(v)); };
  std::string out = "{\"sub\":" + s(c.sub) + ",\"iss\":" + s(c.iss) + ",\"username\":" + s(c.username) +
                    ",\"token_use\":" + s(c.token_use) + ",\"exp\":" + std::to_string(c.exp) +
                    ",\"iat\":" + std::to_string(c.iat);
  // A token without an audience leaves the member out altogether instead of writing null.
  if (c.aud) out += ",\"aud\":" + s(*c.aud);
  out += ",\"cnf\":{\"jkt\":" + s(c.cnf_jkt) + "}}";
  return out;
}

// Verifies a token with one key and reads its claims (ES256, exp with leeway, optional iss/aud).
jose::JwtResult<DpopAccessTokenClaims> verify_token(std::string_view token, const jose::Key& key,
                                                    const jose::ClaimRules& rules, std::int64_t now) {
  // The signature comes first: no claim is looked at until the key has confirmed the token.
  auto decoded = jose::verify_es256(token, key);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto ok = jose::check_claims(decoded->payload_json, rules, now); !ok) return std::unexpected(ok.error());
  return read_token_claims(decoded->payload_json);
}

}  // namespace

// The detail is appended for the kinds that have a variable cause; the others have a fixed text,
// and a detail given with them would not show.
std::string DpopError::text() const {
  switch (kind) {
    case DpopErrorKind::SigningKeys: return "signing keys: " + detail;
    case DpopErrorKind::InvalidClientJwk: return "invalid client JWK: " + detail;
    case DpopErrorKind::InvalidHtu: return "invalid HTU: " + detail;
    case DpopErrorKind::MissingConfirmation: return "access token is not sender-constrained (missing cnf.jkt)";
    case DpopErrorKind::InvalidProofTyp: return "proof has wrong typ";
    case DpopErrorKind::ProofKeyMismatch: return "proof key does not match token cnf.jkt binding";
    case DpopErrorKind::HtmMismatch: return "proof htm mismatch";
    case DpopErrorKind::HtuMismatch: return "proof htu mismatch";
    case DpopErrorKind::AthMismatch: return "proof ath does not match access token";
    case DpopErrorKind::StaleProof: return "proof iat outside acceptable window";
    case DpopErrorKind::ReplayDetected: return "proof replay detected (jti already seen)";
    case DpopErrorKind::ReplaySetFull: return "proof replay set full";
    case DpopErrorKind::InvalidTokenUse: return "invalid token_use";
    case DpopErrorKind::NoMatchingKey: return "no matching verification key";
    case DpopErrorKind::IssuerMismatch: return "issuer mismatch";
    case DpopErrorKind::SubjectMismatch: return "subject mismatch";
    case DpopErrorKind::Jwt: return "JWT error: " + detail;
    case DpopErrorKind::Json: return "JSON error: " + detail;
  }
  // Reached only for a value outside the listed kinds. The switch has no default branch, so a
  // compiler can warn when a new kind lacks a text.
  return detail;
}

namespace {

// A per-process key: a client cannot choose identifiers whose digests crowd one bucket.
const std::array<unsigned char, 32>& replay_digest_key() {
  // Set up once on first use, which the language makes thread-safe. The key has to stay the same
  // afterwards, or the same jti would give a different digest and a replay would go unnoticed.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    RAND_bytes(k.data(), int(k.size()));
    return k;
  }();
  return key;
}

}  // namespace

size_t ReplaySet::DigestHash::operator()(const Digest& d) const {
  size_t h;
  // The leading bytes of a SHA-256 digest are already evenly spread, so they serve as the hash
  // without further mixing. memcpy reads them without any demand on alignment.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ReplaySet::Insert ReplaySet::insert(std::string_view jti, std::int64_t iat, std::int64_t now) {
  // Prune at most once a second so that a busy set does not pay a full scan per proof.
  if (now != last_prune_) {
    last_prune_ = now;
    // An entry may go once validate_proof_claims would refuse its iat as stale anyway. At now =
    // 1000 an iat of 939 is dropped, while 940 is exactly 60 seconds old, still acceptable and
    // therefore kept.
    std::erase_if(seen_, [now](const auto& e) { return e.second < now - kProofWindowSeconds; });
  }
  // Proofs carry at most kMaxJtiBytes; a longer text is cut, which can only refuse, never admit.
  const auto& key = replay_digest_key();
  jti = jti.substr(0, kMaxJtiBytes);
  // Room for the key and the longest jti; the cut above is what keeps the second copy inside this
  // buffer.
  std::array<unsigned char, 32 + kMaxJtiBytes> input;
  std::memcpy(input.data(), key.data(), key.size());
  std::memcpy(input.data() + key.size(), jti.data(), jti.size());
  Digest digest;
  SHA256(input.data(), key.size() + jti.size(), digest.data());
  // Looked up before the size is tested, so a repeated proof is reported as a replay even when the
  // set is full.
  if (seen_.contains(digest)) return Insert::Replayed;
  // A full set refuses new proofs instead of evicting old ones, because a forgotten entry would
  // let its proof be used a second time.
  if (seen_.size() >= kMaxEntries) return Insert::Full;
  seen_.emplace(digest, iat);
  return Insert::Added;
}

namespace {

// The URL Standard's pre-processing that an RFC 3986 parser does not do: leading and trailing C0
// controls and spaces are stripped, tabs and newlines removed anywhere, and for the special
// schemes a backslash is a path separator.
std::string preprocess_url(std::string_view uri) {
  // The cast matters: where char is signed, a byte such as 0xC3 is negative and would count as a
  // control character.
  auto c0_or_space = [](char c) { return (unsigned char)c <= 0x20; };
  while (!uri.empty() && c0_or_space(uri.front())) uri.remove_prefix(1);
  while (!uri.empty() && c0_or_space(uri.back())) uri.remove_suffix(1);
  std::string out;
  out.reserve(uri.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : uri) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Bytes the URL Standard takes as they are but RFC 3986 wants escaped.
    auto b = (unsigned char)c;
    // The two UTF-8 bytes of é, 0xC3 and 0xA9, become "%C3%A9". The percent sign is not in the
    // list, so escapes already present are not escaped again.
    if (b >= 0x80 || std::string_view(" \"<>`{}|^").find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  size_t colon = out.find(':');
  if (colon != std::string::npos && is_special(ascii_lower(std::string_view(out).substr(0, colon)))) {
    size_t end = out.find_first_of("?#");
    for (size_t i = colon; i < std::min(end, out.size()); ++i) {
      if (out[i] == '\\') out[i] = '/';
    }
  }
  return out;
}

// The unreserved characters of RFC 3986: for these an escape and the plain character mean the
// same, so decoding them is harmless.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One spelling per path: escapes of unreserved characters decoded (so "%2e" is a dot for
// dot-segment removal, as the URL Standard reads it), the hex of every other escape in upper
// case, nothing else decoded: "%40" and "@" stay two different paths.
void append_escapes_normalized(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // Both digits have to be present. A percent sign that is cut short at the end, as in "/a%4",
    // leaves lo negative and is copied as it stands.
    const int hi = c == '%' && i + 2 < path.size() ? vostrel_common::hex_digit_value(path[i + 1]) : -1;
    const int lo = hi >= 0 ? vostrel_common::hex_digit_value(path[i + 2]) : -1;
    if (lo < 0) {
      out += c;
      continue;
    }
    // "%7e" gives 7 * 16 + 14 = 126, the tilde, and is written plainly. "%2f" gives 47, a slash,
    // which is reserved: it stays escaped as "%2F" and does not become a separator.
    const char decoded = char(hi * 16 + lo);
    if (unreserved(decoded)) {
      out += decoded;
    } else {
      out += '%';
      out += kHex[hi];
      out += kHex[lo];
    }
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
}

// RFC 3986's remove_dot_segments on `path`, appended to `out` after its first `base` bytes.
void append_without_dot_segments(std::string_view in, std::string& out, size_t base) {
  const auto pop_segment = [&] {
    const size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos || slash < base ? base : slash);
  };
  // Each round shortens the input, so the loop ends. For "/a/b/../c" the segments "/a" and "/b"
  // are appended, "/../" takes "/b" away again and leaves "/c" to read, and the result is "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two of the three characters: the second slash has to stay as the start of the next
      // segment. The "/../" branch keeps its last slash for the same reason.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop_segment();
    } else if (in == "/..") {
      in = "/";
      pop_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment includes its leading slash and ends before the next one, so the search starts
      // behind the first character. An empty segment, as in "//a", is kept as a lone slash.
      const size_t end = in.find('/', in.front() == '/' ? 1 : 0);
      const std::string_view segment = in.substr(0, end);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
}

}  // namespace

DpopResult<std::string> normalize_htu(std::string_view uri) {
  std::string cleaned = preprocess_url(uri);
  // The parsed view refers to the characters of cleaned, which therefore has to live until the
  // function returns.
  auto u = boost::urls::parse_uri(cleaned);
  if (!u) return fail(DpopErrorKind::InvalidHtu, std::string(uri));
  const std::string scheme = ascii_lower(u->scheme());
  // A URI without an authority, such as a mailto address, is refused. A special scheme needs a
  // host as well, except file, where an empty host is normal.
  if (!u->has_authority() || (is_special(scheme) && scheme != "file" && u->encoded_host().empty()))
    return fail(DpopErrorKind::InvalidHtu, std::string(uri));
  const bool file = scheme == "file";
  const std::optional<std::uint16_t> scheme_port = default_port(scheme);
  const bool special = is_special(scheme);
  std::string result;
  result.reserve(cleaned.size() + 1);
  result += scheme;
  result += "://";

  const size_t host_start = result.size();
  // The address comes without its brackets, so they are put back; otherwise its colons could not
  // be told from the one before the port.
  if (u->host_type() == boost::urls::host_type::ipv6) {
    result += '[';
    result += ascii_lower(u->encoded_host_address());
    result += ']';
  } else {
    // host() undoes percent escapes, so "ex%41mple.com" and "example.com" end up the same, and the
    // bytes escaped by preprocess_url are UTF-8 again for the IDN conversion below.
    std::string decoded = u->host();
    bool ascii = std::all_of(decoded.begin(), decoded.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii) {
      for (char c : decoded) result += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    } else {
      char* out = nullptr;
      if (idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK)
        return fail(DpopErrorKind::InvalidHtu, std::string(uri));
      // The converted name is copied into result before the library's buffer is freed.
      result += ascii_lower(out);
      idn2_free(out);
    }
  }
  // Checks again after decoding and conversion, since result must not go on without a host for any
  // scheme but file.
  if (result.size() == host_start && !file) return fail(DpopErrorKind::InvalidHtu, std::string(uri));

  // A colon with nothing behind it counts as no port.
  if (u->has_port() && !u->port().empty()) {
    // Wider than 16 bits on purpose: 65536 is read as it is and then refused by the range test
    // instead of wrapping to 0. Comparing ptr with the end refuses trailing characters.
    unsigned port = 0;
    auto p = u->port();
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || ptr != p.data() + p.size() || port > 65535)
      return fail(DpopErrorKind::InvalidHtu, std::string(uri));
    // An optional without a value differs from any number, so a scheme with no default port always
    // keeps its port. Comparing numbers and not text also drops "0443" for https.
    if (scheme_port != port) {
      result += ':';
      result += std::to_string(port);
    }
  }
  std::string_view encoded_path = u->encoded_path();
  std::string path;
  // Only a path with a percent sign needs rewriting; otherwise the view into the parsed URI is
  // used directly. The rewriting has to come before the dot segments are removed, so that "%2e%2e"
  // acts as "..".
  if (encoded_path.find('%') != std::string_view::npos) {
    path.reserve(encoded_path.size());
    append_escapes_normalized(encoded_path, path);
    encoded_path = path;
  }
  const size_t path_start = result.size();
  append_without_dot_segments(encoded_path, result, path_start);
  if (result.size() == path_start && special) result += '/';
  return result;
}

std::string access_token_hash(std::string_view access_token) {
  // The form in which a proof's ath names its token: base64url over the raw SHA-256 digest of the
  // token text.
  return jose::base64url(jose::sha256(access_token));
}

// Looks at the declared type, the curve and the presence of both coordinates, not at their values.
DpopResult<void> validate_client_jwk(const jose::Jwk& jwk) {
  if (jwk.kty != "EC") return fail(DpopErrorKind::InvalidClientJwk, "expected EC key");
  if (jwk.crv != "P-256") return fail(DpopErrorKind::InvalidClientJwk, "expected EC P-256");
  if (!jwk.x || !jwk.y || jwk.x->empty() || jwk.y->empty())
    return fail(DpopErrorKind::InvalidClientJwk, "missing x or y");
  return {};
}

// Reads the proof twice: first unverified, to get the key from its header, then verified with that
// key. Success shows that the sender holds the private key, but not that it is the right one; the
// caller has to compare the key with the token's thumbprint.
DpopResult<DecodedDpopProof> decode_dpop_proof(std::string_view proof) {
  auto unverified = jose::decode_unverified(proof);
  if (!unverified) return fail_jwt(unverified.error());
  auto header = parse_object(unverified->header_json);
  if (!header) return fail(DpopErrorKind::Jwt, "unreadable proof header");
  const json::string* typ = str(*header, "typ");
  if (!typ || *typ != "dpop+jwt") return fail(DpopErrorKind::InvalidProofTyp);
  auto jwk_it = header->find("jwk");
  if (jwk_it == header->end()) return fail(DpopErrorKind::InvalidClientJwk, "proof header missing jwk");
  auto jwk = jose::parse_jwk(json::serialize(jwk_it->value()));
  if (!jwk) return fail_jwt(jwk.error());
  if (auto ok = validate_client_jwk(*jwk); !ok) return std::unexpected(ok.error());
  auto key = jose::Key::from_jwk(*jwk);
  if (!key) return fail_jwt(key.error());
  auto verified = jose::verify_es256(proof, *key);
  if (!verified) return fail_jwt(verified.error());
  // From here on the payload of the verified result is used, not that of the first, unverified
  // decoding.
  auto reader = jose::ClaimReader::parse(verified->payload_json);
  if (!reader) return fail_jwt(reader.error());
  DpopProofClaims claims;
  if (auto ok = reader->strings({{"jti", &claims.jti}, {"htm", &claims.htm}, {"htu", &claims.htu}}); !ok)
    return fail_jwt(ok.error());
  // The upper limit matters to the replay set as well, which cuts longer texts: two accepted
  // proofs can never be taken for the same one because of a cut.
  if (claims.jti.empty() || claims.jti.size() > kMaxJtiBytes)
    return fail(DpopErrorKind::Jwt, "proof jti must be 1 to " + std::to_string(kMaxJtiBytes) + " bytes");
  auto iat = reader->int64("iat");
  if (!iat) return fail_jwt(iat.error());
  claims.iat = *iat;
  // Read as optional because a proof for a request without a token carries none;
  // validate_proof_claims decides which case applies.
  auto ath = reader->optional_string("ath");
  if (!ath) return fail_jwt(ath.error());
  claims.ath = std::move(*ath);
  return DecodedDpopProof{std::move(claims), std::move(*jwk)};
}

// Compares a decoded proof with the request at hand. The cheap comparisons come first and the
// replay set last, so a proof refused for another reason neither uses up its jti nor takes space
// in the set.
DpopResult<void> validate_proof_claims(const DpopCheckContext& ctx, std::string_view method,
                                       std::string_view uri, const DpopProofClaims& claims,
                                       std::optional<std::string_view> access_token) {
  // Only the request's method is put in upper case. A request given as "get" matches a proof that
  // says "GET", but a proof that says "get" is refused.
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  if (claims.htm != upper) return fail(DpopErrorKind::HtmMismatch);
  auto target = normalize_htu(uri);
  if (!target) return std::unexpected(target.error());
  // Both sides in one form, so that any client's spelling of the same URI matches; a client
  // sending the normalised form already costs no second normalisation.
  if (claims.htu != *target) {
    auto htu = normalize_htu(claims.htu);
    if (!htu || *htu != *target) return fail(DpopErrorKind::HtuMismatch);
  }
  // The proof has to agree with the request in both directions: with a token the ath must be there
  // and match it, without one it must be missing.
  if (access_token) {
    if (!claims.ath || *claims.ath != access_token_hash(*access_token)) return fail(DpopErrorKind::AthMismatch);
  } else if (claims.ath) {
    return fail(DpopErrorKind::AthMismatch);
  }
  // now - iat, truncated toward zero to whole seconds, within the window; an iat too large to be
  // an instant is refused before the multiplication can overflow.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000 - 1;
  if (claims.iat > kMaxSeconds || claims.iat < -kMaxSeconds) return fail(DpopErrorKind::StaleProof);
  // For an iat of 1000 and a clock at 1060.9 seconds the difference is cut to 60 and passes; at
  // 1061.0 it is refused. Cutting towards zero treats an iat in the future the same way.
  std::int64_t diff = (ctx.now.time_since_epoch().count() - claims.iat * 1'000'000) / 1'000'000;
  if (diff < -kProofWindowSeconds || diff > kProofWindowSeconds) return fail(DpopErrorKind::StaleProof);
  std::int64_t now = unix_seconds(ctx.now);
  // The set is optional; without one the proof is judged by its claims alone.
  if (ctx.replay_set) {
    switch (ctx.replay_set->insert(claims.jti, claims.iat, now)) {
      case ReplaySet::Insert::Added: break;
      case ReplaySet::Insert::Replayed: return fail(DpopErrorKind::ReplayDetected);
      case ReplaySet::Insert::Full: return fail(DpopErrorKind::ReplaySetFull);
    }
  }
  return {};
}

// For requests that carry no access token, so a proof with an ath is refused. The decoded proof is
// returned because it holds the client's key.
DpopResult<DecodedDpopProof> validate_dpop_proof_for_request(const DpopCheckContext& ctx,
                                                             std::string_view method, std::string_view uri,
                                                             std::string_view proof) {
  auto decoded = decode_dpop_proof(proof);
  if (!decoded) return decoded;
  if (auto ok = validate_proof_claims(ctx, method, uri, decoded->claims, std::nullopt); !ok)
    return std::unexpected(ok.error());
  return decoded;
}

// Builds the claims, binds them to the client's key and signs them. The claims are returned next
// to the token, so the caller can use the expiry without decoding it.
DpopResult<std::pair<std::string, DpopAccessTokenClaims>> generate_dpop_access_token_with_key(
    std::string_view kid, const jose::Key& signing_key, std::string_view issuer, TimePoint issued_at,
    std::string_view sub, std::string_view username, const jose::Jwk& client_jwk,
    std::optional<std::string> audience) {
  if (auto ok = validate_client_jwk(client_jwk); !ok) return std::unexpected(ok.error());
  DpopAccessTokenClaims claims;
  claims.sub = std::string(sub);
  claims.iss = std::string(issuer);
  claims.username = std::string(username);
  claims.token_use = "dpop";
  claims.iat = unix_seconds(issued_at);
  claims.exp = claims.iat + kTokenLifetimeSeconds;
  claims.aud = std::move(audience);
  // The thumbprint is the binding: validate_dpop_access_token_claims later compares it with the
  // key that signed the proof.
  claims.cnf_jkt = jose::jwk_thumbprint(client_jwk);
  std::string header = "{\"typ\":\"JWT\",\"alg\":\"ES256\",\"kid\":" + json::serialize(json::string(kid)) + "}";
  auto token = jose::sign_es256(header, write_token_claims(claims), signing_key);
  if (!token) return fail_jwt(token.error());
  return std::pair{std::move(*token), std::move(claims)};
}

DpopResult<std::pair<std::string, DpopAccessTokenClaims>> generate_dpop_access_token_with_issuer(
    const vostrel_config::Auth& auth, std::string_view issuer, TimePoint issued_at, std::string_view username,
    std::string_view home_server, const jose::Jwk& client_jwk, std::optional<std::string> audience) {
  // Tested before the signing key is loaded, so a bad client key is reported as such even when the
  // server's own keys are unavailable.
  if (auto ok = validate_client_jwk(client_jwk); !ok) return std::unexpected(ok.error());
  auto key = signing_keys::active_encoding_key(auth);
  if (!key) return fail(DpopErrorKind::SigningKeys, key.error().text());
  // validate_dpop_token_claims rebuilds the subject from username and iss, so a token passes there
  // only if home_server is spelled exactly like the issuer.
  std::string sub = std::string(username) + "@" + std::string(home_server);
  return generate_dpop_access_token_with_key(key->first, key->second, issuer, issued_at, sub, username, client_jwk,
                                             std::move(audience));
}

DpopResult<std::pair<std::string, DpopAccessTokenClaims>> generate_dpop_access_token(
    const vostrel_config::Auth& auth, TimePoint issued_at, std::string_view username, std::string_view home_server,
    const jose::Jwk& client_jwk, std::optional<std::string> audience) {
  return generate_dpop_access_token_with_issuer(auth, auth.server_domain, issued_at, username, home_server,
                                                client_jwk, std::move(audience));
}

// Returns the verification key that belongs to the active signing key id, not those of other
// configured keys.
DpopResult<jose::Key> decoding_key_from_config(const vostrel_config::Auth& auth) {
  auto key = signing_keys::decoding_key_for_kid(auth, auth.active_signing_key_id);
  if (!key) return fail(DpopErrorKind::SigningKeys, key.error().text());
  return std::move(*key);
}

TimePoint expires_on_from_dpop_claims(const DpopAccessTokenClaims& claims) {
  constexpr std::int64_t kMax = INT64_MAX / 1'000'000 - 1;
  // Time points count microseconds, so a very large exp would overflow when converted. Such a
  // value gives the current time, which makes the token count as expiring now.
  if (claims.exp > kMax || claims.exp < -kMax)
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return TimePoint{std::chrono::seconds(claims.exp)};
}

// Checks what verify_token leaves open: the kind of token, the issuer without regard to case, and
// that the subject is username@iss.
DpopResult<void> validate_dpop_token_claims(const DpopAccessTokenClaims& claims, std::string_view expected_issuer) {
  if (claims.token_use != "dpop") return fail(DpopErrorKind::InvalidTokenUse);
  if (!issuers_match(claims.iss, expected_issuer)) return fail(DpopErrorKind::IssuerMismatch);
  // Uses the token's own iss and not the expected one, so an issuer that differs only in case does
  // not break the subject comparison.
  if (claims.sub != claims.username + "@" + claims.iss) return fail(DpopErrorKind::SubjectMismatch);
  return {};
}

// Expects claims from a token that the caller has already verified; here only the proof and its
// tie to the token are checked.
DpopResult<DpopAccessTokenClaims> validate_dpop_access_token_claims(const DpopCheckContext& ctx,
                                                                    std::string_view method,
                                                                    std::string_view uri,
                                                                    std::string_view access_token,
                                                                    std::string_view proof,
                                                                    DpopAccessTokenClaims claims) {
  auto decoded = decode_dpop_proof(proof);
  if (!decoded) return std::unexpected(decoded.error());
  // Comes before the proof's claims are checked, so a proof made with another key never reaches
  // the replay set.
  if (jose::jwk_thumbprint(decoded->jwk) != claims.cnf_jkt) return fail(DpopErrorKind::ProofKeyMismatch);
  if (auto ok = validate_proof_claims(ctx, method, uri, decoded->claims, access_token); !ok)
    return std::unexpected(ok.error());
  return claims;
}

// The path for a token checked with the single key of the context. The token has to pass
// completely before the proof is decoded.
DpopResult<DpopAccessTokenClaims> validate_dpop_access_token_matches_request(const DpopCheckContext& ctx,
                                                                             std::string_view method,
                                                                             std::string_view uri,
                                                                             std::string_view access_token,
                                                                             std::string_view proof) {
  jose::ClaimRules rules{.issuer = ctx.issuer, .audience = ctx.audience};
  auto claims = verify_token(access_token, ctx.verification_key, rules, unix_seconds(ctx.now));
  if (!claims) return fail_jwt(claims.error());
  if (auto ok = validate_dpop_token_claims(*claims, ctx.issuer); !ok) return std::unexpected(ok.error());
  return validate_dpop_access_token_claims(ctx, method, uri, access_token, proof, std::move(*claims));
}

DpopResult<DpopAccessTokenClaims> decode_dpop_access_token_with_jwks(const std::vector<jose::Jwk>& jwks,
                                                                     std::string_view expected_issuer,
                                                                     const std::optional<std::string>& audience,
                                                                     std::string_view access_token,
                                                                     std::int64_t now) {
  if (jwks.empty()) return fail(DpopErrorKind::NoMatchingKey);
  // No issuer is set here: validate_dpop_token_claims compares it below, ignoring case.
  jose::ClaimRules rules{.audience = audience};
  std::optional<jose::JwtError> last;
  // The keys are tried in the given order until one verifies the token. A failed attempt is
  // remembered and the next key tried.
  for (const auto& jwk : jwks) {
    auto key = jose::Key::from_jwk(jwk);
    if (!key) return fail_jwt(key.error());
    auto claims = verify_token(access_token, *key, rules, now);
    if (!claims) {
      last = claims.error();
      continue;
    }
    // Once a key has verified the token, a claim that does not fit is final and the remaining keys
    // are not tried.
    if (auto ok = validate_dpop_token_claims(*claims, expected_issuer); !ok) return std::unexpected(ok.error());
    return std::move(*claims);
  }
  // last is surely set: the list is not empty, and a round that did not return has stored its
  // error.
  return fail_jwt(*last);
}

// The same check for a token whose issuer publishes a list of keys: one of them has to verify it,
// then the proof is checked as for a token verified with a single key.
DpopResult<DpopAccessTokenClaims> validate_dpop_access_token_with_jwks(const DpopCheckContext& ctx,
                                                                       const std::vector<jose::Jwk>& jwks,
                                                                       std::string_view expected_issuer,
                                                                       std::string_view method,
                                                                       std::string_view uri,
                                                                       std::string_view access_token,
                                                                       std::string_view proof) {
  auto claims =
      decode_dpop_access_token_with_jwks(jwks, expected_issuer, ctx.audience, access_token, unix_seconds(ctx.now));
  if (!claims) return claims;
  return validate_dpop_access_token_claims(ctx, method, uri, access_token, proof, std::move(*claims));
}

// Reads the issuer without checking the signature, so the result is a mere statement of the token.
// It may help to find the keys for checking it, but must not decide about access.
DpopResult<std::string> peek_dpop_access_token_issuer(std::string_view access_token) {
  auto unverified = jose::decode_unverified(access_token);
  if (!unverified) return fail_jwt(unverified.error());
  // Reads the full set of claims, so a token whose other claims cannot be read gives an error here
  // and no issuer.
  auto claims = read_token_claims(unverified->payload_json);
  if (!claims) return fail_jwt(claims.error());
  return claims->iss;
}

// Equal length and equal characters apart from ASCII case. "Example.org" matches "example.org",
// while "example.org." with its final dot does not.
bool issuers_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vostrel_auth::dpop
