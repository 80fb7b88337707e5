/*
 * Supplies what the HTTP tests run against: a small widget API, its OpenAPI document, a
 * self-signed certificate, a blocking TLS probe and a server running on its own threads. One table
 * of operations feeds both the router and the document. Requests go through the CORS layer to
 * handlers that extract their inputs, return the first error they get, and otherwise answer from
 * fixed data, so no state passes from one request to the next. The running server binds first,
 * then queues its accept loop, then starts its threads; shutting down goes the other way.
 */
#include "net/http/tests/fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "net/openapi/docs_page.hpp"
#include "net/openapi/document.hpp"
#include "net/rest/extract.hpp"
#include "net/rest/pipeline.hpp"
#include "net/rest/router.hpp"

namespace vostrel_net::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using http::Request;
using http::Response;
using openapi::DocumentRegistry;
using openapi::MediaContent;
using openapi::Operation;
using openapi::PathItem;
using openapi::SchemaRecord;
using openapi::SchemaRef;
using rest::Outcome;
using rest::Stage;

namespace {

// Body types of the fixture.
struct Widget {
  std::int64_t id = 0;
  std::string name;
  // Left out of the JSON when empty, not written as null.
  std::optional<std::int64_t> count;
};
struct WidgetCreateRequest {
  std::string name;
  std::optional<std::int64_t> count;
};

void register_widget(vostrel_models::openapi::SchemaRegistry& registry) {
  // This can be reached twice for one document, from register_items and from the builder of the
  // list schema. Both calls give the same name and the same type identifier, so they do not
  // collide.
  registry.register_schema("Widget", "vostrel_net::testing::Widget", [](auto&) {
    SchemaRecord record;
    record.type = "object";
    record.title = "Widget";
    record.description = "A thing the fixture keeps.";
    // count is absent here because widget_json omits it when it has no value.
    record.required = {"id", "name"};
    record.properties = {
        {"id", SchemaRef::inline_schema(vostrel_models::openapi::integer_schema("int64"))},
        {"name", SchemaRef::inline_schema(vostrel_models::openapi::string_schema())},
        {"count", SchemaRef::inline_schema(vostrel_models::openapi::integer_schema("int64"))}};
    return record;
  });
}

void register_widget_list(vostrel_models::openapi::SchemaRegistry& registry) {
  registry.register_schema("WidgetListResponse", "vostrel_net::testing::WidgetListResponse", [](auto& r) {
    // Registered from inside this builder so that the reference to Widget below has its target
    // even if nobody else registers it.
    register_widget(r);
    SchemaRecord record;
    record.type = "object";
    record.title = "WidgetListResponse";
    record.required = {"widgets"};
    record.properties = {{"widgets", SchemaRef::inline_schema(vostrel_models::openapi::array_schema(
                                         SchemaRef::reference("Widget")))}};
    return record;
  });
}

void register_widget_create(vostrel_models::openapi::SchemaRegistry& registry) {
  registry.register_schema("WidgetCreateRequest", "vostrel_net::testing::WidgetCreateRequest", [](auto&) {
    SchemaRecord record;
    record.type = "object";
    record.title = "WidgetCreateRequest";
    record.required = {"name"};
    record.properties = {
        {"name", SchemaRef::inline_schema(vostrel_models::openapi::string_schema())},
        {"count", SchemaRef::inline_schema(vostrel_models::openapi::integer_schema("int64"))}};
    return record;
  });
}

// Registered but used by no operation: the document leaves it out.
void register_unused(vostrel_models::openapi::SchemaRegistry& registry) {
  registry.register_schema("WidgetArchive", "vostrel_net::testing::WidgetArchive", [](auto&) {
    SchemaRecord record;
    record.type = "object";
    record.title = "WidgetArchive";
    return record;
  });
}

json::object widget_json(const Widget& w) {
  json::object out;
  // Boost.JSON objects keep the order of insertion, so the first widget is written as
  // {"count":3,"id":1,"name":"first"}. Moving these lines changes the text of the responses.
  if (w.count) out["count"] = *w.count;
  out["id"] = w.id;
  out["name"] = w.name;
  return out;
}

std::expected<WidgetCreateRequest, std::string> read_create(const json::value& value) {
  // if_object gives null for any other kind of value, so an array or a number ends in an error
  // text instead of an exception.
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(std::string("expected an object"));
  WidgetCreateRequest req;
  const auto* name = object->if_contains("name");
  // A name of the wrong kind, such as 5, gets the same message as one that is absent.
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(std::string("missing field `name`"));
  }
  req.name = std::string(name->get_string());
  if (const auto* count = object->if_contains("count")) {
    // Boost.JSON keeps 3.0 as a double and null as a kind of its own, so both are refused. To
    // leave count empty the caller has to omit the key.
    if (!count->is_int64()) return std::unexpected(std::string("`count` must be an integer"));
    req.count = count->get_int64();
  }
  return req;
}

Response json_response(const json::value& value) {
  Response res;
  res.set_header("content-type", "application/json; charset=utf-8");
  res.body = json::serialize(value);
  return res;
}

// Handlers: named coroutines with by-value parameters.
asio::awaitable<Outcome<Response>> widgets_list(Request) {
  // One widget has a count and the other has none, so the list shows both shapes of the JSON.
  json::array widgets;
  widgets.push_back(widget_json(Widget{1, "first", 3}));
  widgets.push_back(widget_json(Widget{2, "second", std::nullopt}));
  json::object out;
  out["widgets"] = std::move(widgets);
  co_return json_response(out);
}

asio::awaitable<Outcome<Response>> widgets_create(Request req) {
  // The results come back as a tuple in the order of the steps, so index 1 below is the body. The
  // header's value is not used further; its step is there so that the request fails when the key
  // cannot be read.
  auto parts = rest::extract(
      req, rest::step<Stage::auth>([](const Request& r) { return rest::api_key_header(r, "Authorization"); }),
      rest::step<Stage::body>(
          [](const Request& r) { return rest::json_body_as<WidgetCreateRequest>(r, read_create); }));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto& body = std::get<1>(*parts);
  // read_create accepts an empty string, so the length rule is applied here: {"name":""} passes
  // the reader and ends as a validation error.
  if (body.name.empty()) co_return std::unexpected(rest::validation_error("name: length must be at least 1"));
  // Nothing is stored. Each created widget is given id 3, and asking for 3 afterwards answers 404.
  co_return json_response(widget_json(Widget{3, body.name, body.count}));
}

asio::awaitable<Outcome<Response>> widgets_get(Request req) {
  auto parts = rest::extract(req, rest::step<Stage::path>([](const Request& r) {
                               return rest::path_param_as<std::int64_t>(r, "widgetId");
                             }));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // Only id 1 can be fetched; any other number that parses gives the not-found envelope.
  if (std::get<0>(*parts) != 1) {
    co_return std::unexpected(
        rest::api_error(404, rest::codes::resource_not_found, rest::messages::not_found));
  }
  co_return json_response(widget_json(Widget{1, "first", 3}));
}

asio::awaitable<Outcome<Response>> widgets_update(Request req) {
  auto parts = rest::extract(
      req, rest::step<Stage::auth>([](const Request& r) { return rest::api_key_header(r, "Authorization"); }),
      rest::step<Stage::path>(
          [](const Request& r) { return rest::path_param_as<std::int64_t>(r, "widgetId"); }),
      rest::step<Stage::body>(
          [](const Request& r) { return rest::json_body_as<WidgetCreateRequest>(r, read_create); }));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // The names follow the order of the steps: header, path, body. The id in the answer is the one
  // from the path, so a PUT to /7 answers with id 7.
  auto& [auth, id, body] = *parts;
  co_return json_response(widget_json(Widget{id, body.name, body.count}));
}

asio::awaitable<Outcome<Response>> widgets_search(Request req) {
  auto parts = rest::extract(req, rest::step<Stage::query>([](const Request& r) {
                               return rest::query_param_as<std::uint16_t>(r, "limit");
                             }));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  json::object out;
  // Put in before the limit is looked at, so the answer has a widgets array even when it stays
  // empty.
  out["widgets"] = json::array();
  // An absent limit and a limit of 0 both give the empty array. Any larger value gives a single
  // widget, so 1 and 500 have the same answer.
  if (auto limit = std::get<0>(*parts); limit && *limit > 0) {
    out["widgets"].as_array().push_back(widget_json(Widget{1, "first", 3}));
  }
  co_return json_response(out);
}

asio::awaitable<Outcome<Response>> widgets_upload(Request req) {
  auto parts =
      rest::extract(req, rest::step<Stage::path>([](const Request& r) {
                      return rest::path_param_as<std::int64_t>(r, "widgetId");
                    }),
                    rest::step<Stage::body>([](const Request& r) { return rest::multipart_body(r); }));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  json::object out;
  json::array names;
  std::size_t bytes = 0;
  // Only names and sizes are reported, not contents: two parts of 3 and 5 bytes give a total of 8
  // and their two names in order.
  for (const auto& part : std::get<1>(*parts)) {
    names.emplace_back(part.name);
    bytes += part.size();
  }
  out["bytes"] = bytes;
  out["parts"] = std::move(names);
  co_return json_response(out);
}

asio::awaitable<Outcome<Response>> widgets_conflict(Request) {
  co_return std::unexpected(rest::api_error(409, rest::codes::resource_conflict, rest::messages::conflict));
}

// Asks for a parameter its route does not have: the router's own extraction failure.
asio::awaitable<Outcome<Response>> widgets_misnamed(Request req) {
  auto id = rest::path_param(req, "itemId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return Response{};
}

// A failure the framework has no envelope of its own for, with the status from the path.
asio::awaitable<Outcome<Response>> widgets_failing(Request req) {
  // A request for /failing/503 fails with 503. A path segment that does not parse as a number
  // fails here instead, with the extraction's own error.
  auto status = rest::path_param_as<unsigned>(req, "status");
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return std::unexpected(rest::other_failure(*status, "deliberate failure"));
}

// A handler that breaks the no-throw rule: the envelope layer still answers.
asio::awaitable<Outcome<Response>> widgets_throwing(Request) {
  throw std::runtime_error("handler threw");
  // Not reached, but its presence makes the function a coroutine. Without it the exception would
  // leave at the call and not while the result is awaited, and this would be the same case as the
  // next handler.
  co_return Response{};
}

// The same, from a handler that is not a coroutine: it throws when called, before any awaiting.
asio::awaitable<Outcome<Response>> widgets_throwing_at_once(Request) {
  throw std::runtime_error("handler threw");
}

constexpr std::string_view kPrefix = "/api/v1/widgets";
constexpr std::string_view kJson = "application/json; charset=utf-8";

// One row describes an operation for both uses: add_routes takes method, suffix and handler, meta
// takes everything but the handler. The four optional texts must be "" and not null when unused,
// because meta reads their first character.
struct OperationDef {
  const char* id;
  const char* method;
  const char* suffix;
  rest::HandlerFn handler;
  const char* summary;
  const char* request_schema;   // "" none
  const char* response_schema;  // "" none
  // Goes into the document only. The handler reads the Authorization header on its own, so the
  // flag and the handler have to be changed together.
  bool secured;
  const char* path_param;  // "" none
  const char* query_param;
};

class WidgetsApi final : public openapi::OperationGroup {
 public:
  WidgetsApi()
      : ops_{
            {"widgets_list", "GET", "/", widgets_list, "List widgets.", "", "WidgetListResponse", false, "",
             ""},
            {"widgets_create", "POST", "/", widgets_create, "Create a widget.", "WidgetCreateRequest",
             "Widget", true, "", ""},
            {"widgets_search", "GET", "/search", widgets_search, "Search widgets.", "", "WidgetListResponse",
             false, "", "limit"},
            {"widgets_conflict", "GET", "/conflict", widgets_conflict, "Always conflicts.", "", "", false, "",
             ""},
            {"widgets_get", "GET", "/{widgetId}", widgets_get, "Get a widget.", "", "Widget", false,
             "widgetId", ""},
            {"widgets_update", "PUT", "/{widgetId}", widgets_update, "Replace a widget.",
             "WidgetCreateRequest", "Widget", true, "widgetId", ""},
            {"widgets_upload", "POST", "/{widgetId}/attachments", widgets_upload, "Attach files to a widget.",
             "", "", false, "widgetId", ""},
            {"widgets_misnamed", "GET", "/{widgetId}/misnamed", widgets_misnamed,
             "Reads a parameter it lacks.", "", "", false, "widgetId", ""},
            {"widgets_throwing", "GET", "/throwing", widgets_throwing, "Throws.", "", "", false, "", ""},
            {"widgets_throwing_at_once", "GET", "/throwing-at-once", widgets_throwing_at_once,
             "Throws when called.", "", "", false, "", ""},
            {"widgets_failing", "GET", "/failing/{status}", widgets_failing, "Fails with a status.", "", "",
             false, "status", ""},
        } {}

  vostrel_common::Result<void> add_routes(rest::Router& router) const override {
    for (const auto& op : ops_) {
      // Uses the same prefix and join_path as meta, so the routes and the documented paths agree.
      auto added =
          router.add(op.method, openapi::join_path(kPrefix, op.suffix), rest::make_endpoint(op.handler));
      // Ends at the first route the router refuses; the ones added before it are not taken back.
      if (!added) return added;
    }
    return {};
  }

  std::vector<PathItem> meta() const override {
    std::vector<PathItem> paths;
    for (const auto& op : ops_) {
      std::string path = openapi::join_path(kPrefix, op.suffix);
      // Rows with the same path share one entry: the list and create operations both join to
      // /api/v1/widgets, so that entry ends up with a get and a post.
      auto it = std::find_if(paths.begin(), paths.end(), [&](const PathItem& p) { return p.path == path; });
      // insert returns an iterator to the new element, which is valid even when the vector had to
      // move its storage to grow.
      if (it == paths.end()) it = paths.insert(paths.end(), PathItem{path, {}});
      Operation doc;
      // The table writes methods in upper case as HTTP does, while OpenAPI uses lower-case keys
      // for them.
      doc.method = http::to_lower(op.method);
      doc.tags = {"Widgets"};
      doc.summary = op.summary;
      doc.operation_id = op.id;
      // An empty string holds just its terminator, so a first character of zero means that there
      // is no parameter. The tests below work the same way.
      if (*op.path_param) {
        // OpenAPI requires path parameters to be marked as required, hence the true.
        doc.parameters.push_back({op.path_param,
                                  "path",
                                  true,
                                  SchemaRef::inline_schema(vostrel_models::openapi::string_schema()),
                                  {}});
      }
      if (*op.query_param) {
        // Marked as optional, with uint16 matching the type that widgets_search reads.
        doc.parameters.push_back({op.query_param,
                                  "query",
                                  false,
                                  SchemaRef::inline_schema(vostrel_models::openapi::integer_schema("uint16")),
                                  {}});
      }
      if (*op.request_schema) {
        doc.request_body =
            openapi::RequestBody{{MediaContent{std::string(kJson), SchemaRef::reference(op.request_schema)}}};
      }
      // Each operation documents one response; without a schema, as for widgets_conflict, its
      // content stays empty.
      openapi::ResponseDoc response;
      if (*op.response_schema) {
        response.content = {MediaContent{std::string(kJson), SchemaRef::reference(op.response_schema)}};
      }
      doc.responses = {response};
      if (op.secured) doc.security = {std::string(openapi::token_based_auth)};
      // Moved in last, once all its fields are set. The iterator is still good because paths has
      // not changed since the lookup.
      it->operations.push_back(std::move(doc));
    }
    return paths;
  }

  void register_items(DocumentRegistry& registry) const override {
    // Registered under the same name that meta puts into the security list of secured operations,
    // so those entries have a scheme to refer to.
    registry.add_security_scheme(openapi::token_based_auth, openapi::token_based_auth_scheme());
    register_widget_create(registry.schemas());
    register_widget(registry.schemas());
    register_widget_list(registry.schemas());
    register_unused(registry.schemas());
    registry.add_tag("Widgets");
    // No operation carries Gadgets, so it reaches the document through this registration alone.
    // Widgets is given twice on purpose to cover repeated tags.
    registry.add_tag("Gadgets");
    registry.add_tag("Widgets");
  }

 private:
  std::vector<OperationDef> ops_;
};

openapi::OpenApiService fixture_openapi() {
  // Each call builds a new service with its own group, so the document and the running service
  // share no objects.
  return openapi::OpenApiService(
      openapi::Info{"Vostrel API", "2026.612.24275-alpha", "The test fixture of the HTTP platform."},
      {std::make_shared<WidgetsApi>()});
}

// Turns a failed result into an exception that carries its report, so that setting up a fixture
// stops at the cause and does not go on without a value.
template <class T>
T must(vostrel_common::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().report());
  return std::move(*result);
}

// OpenSSL objects have to go back through their own free functions, so each unique_ptr below is
// given a matching deleter.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the data has no terminator. The text is
  // therefore copied by its size while the BIO is still alive.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string fixture_document() { return must(fixture_openapi().document_json()); }

std::shared_ptr<const http::Service> make_fixture_service() {
  auto service = fixture_openapi();
  // An error from collecting the routes or from building the tree throws here, before any server
  // is started.
  auto tree = must(openapi::documented_route_tree(service, must(service.routes())));
  // The service below is handed this layer and not the bare tree, so requests pass the CORS
  // handling before they reach a route.
  auto cors = std::make_shared<rest::CorsLayer>(rest::CorsSettings{}, tree);
  // Uploads take multipart bodies, their `file` parts spooled; every other widget route refuses
  // one unread.
  return std::make_shared<rest::RestService>(
      cors, std::vector<rest::RouteKey>{{"POST", "/api/v1/widgets/{widgetId}/attachments"}},
      rest::MultipartRules{{"file"}, 64 * 1024});
}

http::TlsPem make_test_certificate() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions such as the
  // alternative names below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both times are in seconds from now: valid since an hour ago and for a day ahead. The hour back
  // tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  // The extension text is written out in full and refers to no configuration section, so no
  // configuration database is needed.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(san);
  // Has to come after all the fields are set, since the signature covers them and a later change
  // would make it invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, BioDeleter> cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so loading it takes no passphrase.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return http::TlsPem{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Returns what the server sent up to the close, which may be an empty string, or nullopt if the
// connection is still open when the guard time is over.
std::optional<std::string> read_until_closed(std::uint16_t port, std::string_view alpn, const std::string& bytes,
                                             std::chrono::seconds guard) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  if (!alpn.empty()) {
    // ALPN puts a length byte before each protocol name, so "h2" goes out as the byte 2 followed
    // by the two letters. The single byte limits a name to 255.
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  // Connecting, the handshake and the write all block; the guard time starts to count only with
  // run_for below.
  stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  if (!bytes.empty()) asio::write(stream, asio::buffer(bytes));
  std::string got;
  bool closed = false;
  std::array<char, 4096> buffer{};
  // A std::function, so that the completion handler can start the next read by name. The handlers
  // refer to locals of this function, which works because they run only inside run_for, while
  // those locals exist.
  std::function<void()> read = [&] {
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      got.append(buffer.data(), n);
      // Any error counts as the close, be it an orderly end of the TLS stream or a reset.
      if (ec) {
        closed = true;
        return;
      }
      read();
    });
  };
  read();
  // Returns as soon as no read is pending, so a server that closes early does not cost the whole
  // guard time.
  io.run_for(guard);
  if (!closed) return std::nullopt;
  return got;
}

RunningFixture::RunningFixture(http::ServerSettings settings, int threads,
                               std::shared_ptr<const http::Service> service) {
  // A null service selects the widget API built above.
  if (!service) service = make_fixture_service();
  // Port 0 lets the system pick a free port, so several fixtures can run side by side. The number
  // is known only after the bind, which is why it is read back on the next line.
  server_ = must(http::HttpServer::bind(io_.get_executor(), "127.0.0.1:0", make_test_certificate(),
                                        std::move(service), settings));
  port_ = server_->port();
  // Queued before the threads start, because run() returns at once when the context has no work
  // and the threads would end without serving anything.
  asio::co_spawn(io_, server_->serve(), asio::detached);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

RunningFixture::~RunningFixture() {
  // Stopping the server comes first so that its coroutines can finish while the threads still run
  // the context. The wait that follows lasts at most 200 times 10 ms, about 2 seconds, and ends
  // sooner if the context runs out of work.
  server_->stop();
  // Let the closed connections wind down, then stop whatever is left.
  for (int i = 0; i < 200 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io_.stop();
  // The threads use io_, so they must have ended before the members are destroyed.
  for (auto& t : threads_) t.join();
}

}  // namespace vostrel_net::testing
