"""A small peer server for the federation tests, over HTTPS on localhost.

  /usr/bin/python3 peer.py DIR

Writes DIR/cert.pem (self-signed for localhost, the certificate the server under test trusts as
the peer's tlsKey) and DIR/port once it listens. It serves:
  GET /.well-known/openid-configuration   the discovery document (issuer https://localhost:PORT)
  GET /jwks.json                          the public key set, holding key "a" only
  GET /auth/federation/<domain>           the federation status answer
and, for the test itself:
  PUT /_control                           JSON that replaces parts of the behaviour: "openid",
                                          "jwks" (raw texts), "status" ([code, raw body]),
                                          "openid_status" (its status), "delay" (seconds
                                          before the discovery document), "mixed_keys"
                                          (P-384 and Ed25519 keys published before key a)
  GET /_control/requests                  every request seen: [{"path", "authorization"}]
  GET /_control/token?key=a|b&iss=..&use=..&exp=..
                                          a server token signed with key a (published) or b (not)
"""

import base64
import datetime
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DIR = sys.argv[1]
KEYS = {name: ec.generate_private_key(ec.SECP256R1()) for name in ("a", "b")}
# Keys of other kinds that a peer may publish beside its P-256 key.
OTHER_KEYS = [
    {"kty": "EC", "crv": "P-384", "kid": "p384", "alg": "ES384",
     "x": base64.urlsafe_b64encode(bytes(48)).rstrip(b"=").decode(),
     "y": base64.urlsafe_b64encode(bytes(48)).rstrip(b"=").decode()},
    {"kty": "OKP", "crv": "Ed25519", "kid": "ed", "alg": "EdDSA",
     "x": base64.urlsafe_b64encode(bytes(32)).rstrip(b"=").decode()},
]
LOCK = threading.Lock()
SEEN = []
BEHAVIOUR = {}


def write_certificate():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = os.path.join(DIR, "cert.pem"), os.path.join(DIR, "key.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path + ".tmp", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, key_path


def public_jwk(name):
    numbers = KEYS[name].public_key().public_numbers()

    def coordinate(n):
        return base64.urlsafe_b64encode(n.to_bytes(32, "big")).rstrip(b"=").decode()

    return {"kty": "EC", "crv": "P-256", "x": coordinate(numbers.x), "y": coordinate(numbers.y),
            "kid": name, "use": "sig", "alg": "ES256"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_control/requests":
            with LOCK:
                return self.answer(200, json.dumps(SEEN))
        if url.path == "/_control/token":
            q = dict(urllib.parse.parse_qsl(url.query))
            now = int(time.time())
            claims = {"sub": q["iss"], "iss": q["iss"], "token_use": q.get("use", "server"),
                      "iat": now, "exp": now + int(q.get("exp", "300"))}
            token = jwt.encode(claims, KEYS[q.get("key", "a")], algorithm="ES256",
                               headers={"kid": q.get("key", "a")})
            return self.answer(200, token, "text/plain")
        with LOCK:
            SEEN.append({"path": url.path, "authorization": self.headers.get_all("Authorization") or []})
            behaviour = dict(BEHAVIOUR)
        base = "https://localhost:%d" % self.server.server_port
        if url.path == "/.well-known/openid-configuration":
            time.sleep(behaviour.get("delay", 0))
            default = json.dumps({"issuer": base, "jwks_uri": base + "/jwks.json"})
            return self.answer(behaviour.get("openid_status", 200), behaviour.get("openid", default))
        if url.path == "/jwks.json":
            keys = (OTHER_KEYS if behaviour.get("mixed_keys") else []) + [public_jwk("a")]
            return self.answer(200, behaviour.get("jwks", json.dumps({"keys": keys})))
        if url.path.startswith("/auth/federation/"):
            status, body = behaviour.get("status", [200, '{"state":"FEDERATED","defaultRole":"1"}'])
            return self.answer(status, body)
        return self.answer(404, "{}")

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/_control":
            with LOCK:
                BEHAVIOUR.clear()
                BEHAVIOUR.update(json.loads(body))
                SEEN.clear()
            return self.answer(200, "{}")
        return self.answer(404, "{}")


def main():
    cert_path, key_path = write_certificate()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path + ".tmp", key_path)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    os.rename(cert_path + ".tmp", cert_path)
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(server.server_port))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    server.serve_forever()


main()
