#include "auth/jose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <boost/json.hpp>

#include "common/base64.hpp"

namespace vostrel_auth::jose {

namespace json = boost::json;

namespace {

JwtError err(JwtErrorKind kind, std::string detail = {}) { return JwtError{kind, std::move(detail)}; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

bool is_p256(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  char name[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return false;
  return std::string_view(name, len) == "prime256v1";
}

std::optional<std::string> bn_bytes(EVP_PKEY* pkey, const char* param, size_t width) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, param, &raw)) return std::nullopt;
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(width, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), int(width)) != int(width))
    return std::nullopt;
  return out;
}

std::string pem_of(auto write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!write(bio.get())) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

JwtResult<json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(err(JwtErrorKind::Json, ec.message()));
  if (!v.is_object()) return std::unexpected(err(JwtErrorKind::Json, "expected a JSON object"));
  return std::move(v.as_object());
}

std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<std::vector<std::string>> string_list_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : it->value().as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

JwtResult<Jwk> jwk_from_object(const json::object& o) {
  Jwk k;
  auto kty = string_member(o, "kty");
  if (!kty) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "JWK without kty"));
  k.kty = *kty;
  k.use = string_member(o, "use");
  k.key_ops = string_list_member(o, "key_ops");
  k.alg = string_member(o, "alg");
  k.kid = string_member(o, "kid");
  k.x5u = string_member(o, "x5u");
  k.x5c = string_list_member(o, "x5c");
  k.x5t = string_member(o, "x5t");
  k.x5t_s256 = string_member(o, "x5t#S256");
  k.crv = string_member(o, "crv");
  k.x = string_member(o, "x");
  k.y = string_member(o, "y");
  k.n = string_member(o, "n");
  k.e = string_member(o, "e");
  k.k = string_member(o, "k");
  return k;
}

JwtResult<std::shared_ptr<EVP_PKEY>> ec_public_from_xy(std::string_view x_b64, std::string_view y_b64) {
  auto x = base64url_decode(x_b64);
  auto y = base64url_decode(y_b64);
  // Some client libraries write a coordinate without its leading zero bytes (one key in 128 or
  // so): the value is the same, so it is widened back to its 32 bytes.
  if (!x || !y || x->empty() || y->empty() || x->size() > 32 || y->size() > 32)
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "EC coordinates must be 32-byte base64url"));
  std::string point = "\x04" + std::string(32 - x->size(), '\0') + *x + std::string(32 - y->size(), '\0') + *y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "EC point is not on P-256"));
  auto owned = own(pkey);
  // fromdata does not always validate the point; a check context does.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new(pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0)
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "EC point is not on P-256"));
  return owned;
}

JwtResult<std::shared_ptr<EVP_PKEY>> rsa_public_from_ne(std::string_view n_b64, std::string_view e_b64) {
  auto n = base64url_decode(n_b64);
  auto e = base64url_decode(e_b64);
  if (!n || !e || n->empty() || e->empty())
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "RSA n and e must be base64url"));
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "unusable RSA key"));
  return own(pkey);
}

JwtResult<std::shared_ptr<EVP_PKEY>> okp_public_from_x(std::string_view crv, std::string_view x_b64) {
  auto x = base64url_decode(x_b64);
  int id = crv == "Ed25519" ? EVP_PKEY_ED25519 : crv == "Ed448" ? EVP_PKEY_ED448
         : crv == "X25519"  ? EVP_PKEY_X25519  : crv == "X448"  ? EVP_PKEY_X448 : 0;
  if (!x || id == 0) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "unusable OKP key"));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(id, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (!pkey) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "unusable OKP key"));
  return own(pkey);
}

}  // namespace

std::string JwtError::text() const {
  static constexpr std::array<const char*, 11> kNames = {
      "InvalidToken",     "InvalidSignature",     "ExpiredSignature", "InvalidIssuer",
      "InvalidAudience",  "InvalidAlgorithm",     "InvalidKeyFormat", "MissingRequiredClaim",
      "Json",             "Base64",               "Crypto"};
  std::string out = kNames[size_t(kind)];
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::string base64url(std::string_view bytes) { return vostrel_common::base64::encode_url(bytes); }

std::optional<std::string> base64url_decode(std::string_view text) {
  auto decoded = vostrel_common::base64::decode_url(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string sha256(std::string_view bytes) {
  // Fetched once: the one-shot SHA256() looks the algorithm up in the provider store per call.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                                  md, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

JwtResult<Jwk> parse_jwk(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  return jwk_from_object(*obj);
}

JwtResult<std::vector<Jwk>> parse_jwk_set(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(err(JwtErrorKind::Json, ec.message()));
  const json::array* keys = nullptr;
  if (v.is_array()) {
    keys = &v.as_array();
  } else if (v.is_object()) {
    auto it = v.as_object().find("keys");
    if (it != v.as_object().end() && it->value().is_array()) keys = &it->value().as_array();
  }
  if (!keys) return std::unexpected(err(JwtErrorKind::Json, "expected a key set"));
  std::vector<Jwk> out;
  for (const auto& k : *keys) {
    if (!k.is_object()) return std::unexpected(err(JwtErrorKind::Json, "key is not an object"));
    auto jwk = jwk_from_object(k.as_object());
    if (!jwk) return std::unexpected(jwk.error());
    out.push_back(std::move(*jwk));
  }
  return out;
}

std::string jwk_to_json(const Jwk& k) {
  // Built by hand: the member order is part of the key-set digest.
  std::string out = "{";
  auto put = [&](std::string_view name, const json::value& v) {
    if (out.size() > 1) out += ',';
    out += json::serialize(json::string(name));
    out += ':';
    out += json::serialize(v);
  };
  auto put_str = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) put(name, json::string(*v));
  };
  auto put_list = [&](std::string_view name, const std::optional<std::vector<std::string>>& v) {
    if (!v) return;
    json::array a;
    for (const auto& s : *v) a.emplace_back(s);
    put(name, a);
  };
  put_str("use", k.use);
  put_list("key_ops", k.key_ops);
  put_str("alg", k.alg);
  put_str("kid", k.kid);
  put_str("x5u", k.x5u);
  put_list("x5c", k.x5c);
  put_str("x5t", k.x5t);
  put_str("x5t#S256", k.x5t_s256);
  put("kty", json::string(k.kty));
  if (k.kty == "EC") {
    put_str("crv", k.crv);
    put_str("x", k.x);
    put_str("y", k.y);
  } else if (k.kty == "RSA") {
    put_str("n", k.n);
    put_str("e", k.e);
  } else if (k.kty == "oct") {
    put_str("k", k.k);
  } else if (k.kty == "OKP") {
    put_str("crv", k.crv);
    put_str("x", k.x);
  }
  out += '}';
  return out;
}

std::string jwk_thumbprint(const Jwk& k) {
  // RFC 7638: the required members of the key type, in lexicographic order, no white space.
  auto member = [](std::string_view name, const std::optional<std::string>& v) {
    return json::serialize(json::string(name)) + ":" + json::serialize(json::string(v.value_or("")));
  };
  std::optional<std::string> kty = k.kty;
  std::string canonical;
  if (k.kty == "RSA") {
    canonical = "{" + member("e", k.e) + "," + member("kty", kty) + "," + member("n", k.n) + "}";
  } else if (k.kty == "oct") {
    canonical = "{" + member("k", k.k) + "," + member("kty", kty) + "}";
  } else if (k.kty == "OKP") {
    canonical = "{" + member("crv", k.crv) + "," + member("kty", kty) + "," + member("x", k.x) + "}";
  } else {
    canonical = "{" + member("crv", k.crv) + "," + member("kty", kty) + "," + member("x", k.x) + "," +
                member("y", k.y) + "}";
  }
  return base64url(sha256(canonical));
}

JwtResult<Key> Key::from_private_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  // Reads PKCS#8 ("PRIVATE KEY") and SEC1 ("EC PRIVATE KEY") alike.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!pkey) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "not a PEM private key"));
  auto owned = own(pkey);
  if (!is_p256(pkey)) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "not a P-256 EC key"));
  Key key;
  key.type_ = Type::Ec;
  key.has_private_ = true;
  key.pkey_ = std::move(owned);
  return key;
}

JwtResult<Key> Key::from_public_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!pkey) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "not a PEM public key"));
  auto owned = own(pkey);
  if (!is_p256(pkey)) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "not a P-256 EC key"));
  Key key;
  key.pkey_ = std::move(owned);
  return key;
}

JwtResult<Key> Key::from_jwk(const Jwk& jwk) {
  Key key;
  if (jwk.kty == "EC") {
    if (jwk.crv != "P-256" || !jwk.x || !jwk.y)
      return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "unsupported EC key"));
    auto pkey = ec_public_from_xy(*jwk.x, *jwk.y);
    if (!pkey) return std::unexpected(pkey.error());
    key.type_ = Type::Ec;
    key.pkey_ = std::move(*pkey);
  } else if (jwk.kty == "RSA") {
    if (!jwk.n || !jwk.e) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "RSA key without n or e"));
    auto pkey = rsa_public_from_ne(*jwk.n, *jwk.e);
    if (!pkey) return std::unexpected(pkey.error());
    key.type_ = Type::Rsa;
    key.pkey_ = std::move(*pkey);
  } else if (jwk.kty == "oct") {
    auto secret = jwk.k ? base64url_decode(*jwk.k) : std::nullopt;
    if (!secret) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "oct key without k"));
    key.type_ = Type::Oct;
    key.secret_.assign(secret->begin(), secret->end());
  } else if (jwk.kty == "OKP") {
    if (!jwk.crv || !jwk.x) return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "OKP key without crv or x"));
    auto pkey = okp_public_from_x(*jwk.crv, *jwk.x);
    if (!pkey) return std::unexpected(pkey.error());
    key.type_ = Type::Okp;
    key.pkey_ = std::move(*pkey);
  } else {
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "unknown key type"));
  }
  return key;
}

Key Key::generate_p256() {
  Key key;
  key.has_private_ = true;
  key.pkey_ = own(EVP_EC_gen("P-256"));
  return key;
}

std::string Key::private_pkcs8_pem() const {
  if (!has_private_ || !pkey_) return {};
  return pem_of([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string Key::public_spki_pem() const {
  if (!pkey_) return {};
  return pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, pkey_.get()); });
}

Jwk Key::public_jwk() const {
  Jwk jwk;
  jwk.kty = "EC";
  jwk.crv = "P-256";
  if (pkey_ && type_ == Type::Ec) {
    auto x = bn_bytes(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
    auto y = bn_bytes(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (x && y) {
      jwk.x = base64url(*x);
      jwk.y = base64url(*y);
    }
  }
  return jwk;
}

JwtResult<std::string> sign_es256(std::string_view header_json, std::string_view payload_json,
                                  const Key& key) {
  if (key.type() != Key::Type::Ec || !key.has_private())
    return std::unexpected(err(JwtErrorKind::InvalidKeyFormat, "ES256 needs a P-256 private key"));
  std::string input = base64url(header_json) + "." + base64url(payload_json);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.native()) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) <= 0)
    return std::unexpected(err(JwtErrorKind::Crypto, "signing failed"));
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0)
    return std::unexpected(err(JwtErrorKind::Crypto, "signing failed"));
  // JWS wants the fixed-width r||s form, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, long(der_len)));
  if (!sig) return std::unexpected(err(JwtErrorKind::Crypto, "signing failed"));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return input + "." + base64url(raw);
}

JwtResult<DecodedJws> decode_unverified(std::string_view token) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::unexpected(err(JwtErrorKind::InvalidToken));
  size_t mid = token.rfind('.', last - 1);
  if (mid == std::string_view::npos) return std::unexpected(err(JwtErrorKind::InvalidToken));
  auto header = base64url_decode(token.substr(0, mid));
  auto payload = base64url_decode(token.substr(mid + 1, last - mid - 1));
  if (!header || !payload) return std::unexpected(err(JwtErrorKind::Base64));
  auto header_obj = parse_object(*header);
  if (!header_obj) return std::unexpected(header_obj.error());
  return DecodedJws{std::move(*header), std::move(*payload)};
}

JwtResult<std::optional<std::string>> header_kid(std::string_view token) {
  auto decoded = decode_unverified(token);
  if (!decoded) return std::unexpected(decoded.error());
  auto header = parse_object(decoded->header_json);
  if (!header) return std::unexpected(header.error());
  return string_member(*header, "kid");
}

JwtResult<DecodedJws> verify_es256(std::string_view token, const Key& key) {
  auto decoded = decode_unverified(token);
  if (!decoded) return decoded;
  auto header = parse_object(decoded->header_json);
  if (!header) return std::unexpected(header.error());
  if (string_member(*header, "alg") != "ES256") return std::unexpected(err(JwtErrorKind::InvalidAlgorithm));
  if (key.type() != Key::Type::Ec || !key.native()) return std::unexpected(err(JwtErrorKind::InvalidAlgorithm));
  size_t last = token.rfind('.');
  auto raw = base64url_decode(token.substr(last + 1));
  if (!raw) return std::unexpected(err(JwtErrorKind::Base64));
  if (raw->size() != 64) return std::unexpected(err(JwtErrorKind::InvalidSignature));
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr);
  ECDSA_SIG_set0(sig.get(), r, s);
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return std::unexpected(err(JwtErrorKind::InvalidSignature));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* d) { OPENSSL_free(d); });
  std::string_view input = token.substr(0, last);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.native()) <= 0)
    return std::unexpected(err(JwtErrorKind::Crypto, "verification failed"));
  int ok = EVP_DigestVerify(ctx.get(), der, size_t(der_len), reinterpret_cast<const unsigned char*>(input.data()),
                            input.size());
  if (ok != 1) return std::unexpected(err(JwtErrorKind::InvalidSignature));
  return decoded;
}

JwtResult<ClaimReader> ClaimReader::parse(std::string_view payload_json) {
  auto obj = parse_object(payload_json);
  if (!obj) return std::unexpected(obj.error());
  ClaimReader r;
  r.object_ = std::make_shared<const json::object>(std::move(*obj));
  return r;
}

JwtResult<std::string> ClaimReader::string(std::string_view name) const {
  const auto& o = *static_cast<const json::object*>(object_.get());
  auto it = o.find(name);
  if (it == o.end()) return std::unexpected(err(JwtErrorKind::MissingRequiredClaim, std::string(name)));
  if (!it->value().is_string()) return std::unexpected(err(JwtErrorKind::Json, std::string(name)));
  return std::string(it->value().as_string());
}

JwtResult<std::int64_t> ClaimReader::int64(std::string_view name) const {
  const auto& o = *static_cast<const json::object*>(object_.get());
  auto it = o.find(name);
  if (it == o.end()) return std::unexpected(err(JwtErrorKind::MissingRequiredClaim, std::string(name)));
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64() && it->value().as_uint64() <= std::uint64_t(INT64_MAX))
    return std::int64_t(it->value().as_uint64());
  return std::unexpected(err(JwtErrorKind::Json, std::string(name)));
}

JwtResult<std::optional<std::string>> ClaimReader::optional_string(std::string_view name) const {
  const auto& o = *static_cast<const json::object*>(object_.get());
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return std::unexpected(err(JwtErrorKind::Json, std::string(name)));
  return std::optional<std::string>(std::string(it->value().as_string()));
}

JwtResult<std::string> ClaimReader::nested_string(std::string_view outer, std::string_view inner) const {
  const auto& o = *static_cast<const json::object*>(object_.get());
  std::string path = std::string(outer) + "." + std::string(inner);
  auto it = o.find(outer);
  if (it == o.end() || !it->value().is_object())
    return std::unexpected(err(JwtErrorKind::MissingRequiredClaim, std::string(outer)));
  auto in = it->value().as_object().find(inner);
  if (in == it->value().as_object().end()) return std::unexpected(err(JwtErrorKind::MissingRequiredClaim, path));
  if (!in->value().is_string()) return std::unexpected(err(JwtErrorKind::Json, path));
  return std::string(in->value().as_string());
}

JwtResult<void> ClaimReader::strings(std::initializer_list<std::pair<std::string_view, std::string*>> fields) const {
  for (auto [name, field] : fields) {
    auto v = string(name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return {};
}

JwtResult<void> ClaimReader::int64s(std::initializer_list<std::pair<std::string_view, std::int64_t*>> fields) const {
  for (auto [name, field] : fields) {
    auto v = int64(name);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return {};
}

namespace {

JwtResult<void> check_claim_object(const json::object& obj, const ClaimRules& rules, std::int64_t now) {
  if (rules.require_exp) {
    auto it = obj.find("exp");
    if (it == obj.end()) return std::unexpected(err(JwtErrorKind::MissingRequiredClaim, "exp"));
    if (!it->value().is_int64() && !it->value().is_uint64())
      return std::unexpected(err(JwtErrorKind::Json, "exp is not an integer"));
    std::int64_t exp = it->value().is_int64() ? it->value().as_int64() : std::int64_t(it->value().as_uint64());
    if (exp < now - rules.leeway_seconds) return std::unexpected(err(JwtErrorKind::ExpiredSignature));
  }
  if (rules.issuer && string_member(obj, "iss") != rules.issuer)
    return std::unexpected(err(JwtErrorKind::InvalidIssuer));
  if (rules.audience && string_member(obj, "aud") != rules.audience)
    return std::unexpected(err(JwtErrorKind::InvalidAudience));
  return {};
}

}  // namespace

JwtResult<void> check_claims(std::string_view payload_json, const ClaimRules& rules, std::int64_t now) {
  auto obj = parse_object(payload_json);
  if (!obj) return std::unexpected(obj.error());
  return check_claim_object(*obj, rules, now);
}

JwtResult<void> check_claims(const ClaimReader& payload, const ClaimRules& rules, std::int64_t now) {
  return check_claim_object(*static_cast<const json::object*>(payload.object_.get()), rules, now);
}

}  // namespace vostrel_auth::jose
