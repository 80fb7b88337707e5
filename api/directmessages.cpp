/*
 * Serves direct-message rooms, their messages and message attachments over REST. A handler first
 * pulls the caller, path ids and body or query out of the request, then loads the room and tests
 * the caller against it, and only then touches messages. Room creation has no room to load, so it
 * checks a permission instead. Changes are written to the store first and published as events
 * afterwards, so a failed write publishes nothing. Failures travel as unexpected values: a helper
 * builds the failure and the handler passes it on unchanged.
 */
#include "api/directmessages.hpp"

#include <fmt/format.h>

#include <set>

#include "api/auth_middleware.hpp"
#include "api/events.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/direct_message.hpp"

namespace vostrel_api::directmessages {

namespace m = vostrel_models;
namespace store = vostrel_db::direct_message;
using auth_middleware::TokenBasedAuth;
using boost::asio::awaitable;
using m::auth::PermissionEntity;
using m::chat::DirectMessageRoom;
using messaging::Uuid7;

// Pairs the description of an operation with the member function that answers it. The placeholder
// names `roomId` and `messageId` in the paths must match the strings the path steps below look up,
// and the operation ids are repeated in refinements(), so a rename has to be made in both places.
const std::vector<group::Route<DirectMessagesApi>>& DirectMessagesApi::routes() {
  using Api = DirectMessagesApi;
  // A function-local static is built once, on the first call, and lives until the program ends,
  // which is what lets routes() hand out a reference.
  static const std::vector<group::Route<Api>> table = {
      {{"directmessages_create", "post", "/api/v1/directmessages", group::body<m::chat::CreateDirectMessageRoomRequest>(),
        group::body<m::chat::DirectMessageRoom>(), "Create a direct-message room.",
        "Requires `directMessage:create:*`. The room owner is always the authenticated caller (not request-supplied). DM rooms support at most 25 users including the owner. Returns **201** with the created room."},
       &Api::directmessages_create},
      {{"directmessages_get", "get", "/api/v1/directmessages/{roomId}", std::nullopt,
        group::body<m::chat::DirectMessageRoom>(), "Get a direct-message room by ID.",
        "Requires room ownership or membership. Returns the room, or **404** when not found or inaccessible."},
       &Api::directmessages_get},
      {{"directmessages_delete", "delete", "/api/v1/directmessages/{roomId}", std::nullopt, std::nullopt,
        "Delete a direct-message room.", "Requires room ownership. Returns an empty **200** on success."},
       &Api::directmessages_delete},
      {{"directmessages_messages_list", "get", "/api/v1/directmessages/{roomId}/messages", std::nullopt,
        group::body<m::chat::DirectMessageListResponse>(), "List messages in a direct-message room.",
        "Requires room ownership or membership. Returns messages newest-first with cursor pagination (`?cursor=`, `?limit=`)."},
       &Api::directmessages_messages_list},
      {{"directmessages_messages_create", "post", "/api/v1/directmessages/{roomId}/messages",
        group::body<m::chat::CreateDirectMessageRequest>(), group::body<m::chat::CreateDirectMessageResponse>(),
        "Post a message in a direct-message room.",
        "Requires room ownership or membership. Body is `multipart/form-data` with JSON `payload` and an optional `file` attachment. Returns **201** with `messageId`."},
       &Api::directmessages_messages_create},
      {{"directmessages_messages_update", "put", "/api/v1/directmessages/{roomId}/messages/{messageId}",
        group::body<m::chat::UpdateDirectMessageRequest>(), group::body<m::chat::CreateDirectMessageResponse>(),
        "Edit a direct-message.", "Requires room ownership. Returns **201** with `messageId` on success."},
       &Api::directmessages_messages_update},
      {{"directmessages_messages_delete", "delete", "/api/v1/directmessages/{roomId}/messages/{messageId}",
        std::nullopt, std::nullopt, "Delete a direct-message.",
        "Requires room ownership. Returns an empty **200** on success."},
       &Api::directmessages_messages_delete},
      {{"directmessages_messages_attachment_get", "get",
        "/api/v1/directmessages/{roomId}/messages/{messageId}/attachment", std::nullopt, std::nullopt,
        "Download a direct-message attachment.",
        "Requires room ownership or membership. Returns attachment bytes when the message exists and has attachment metadata."},
       &Api::directmessages_messages_attachment_get},
  };
  return table;
}

// Entries refer to operations by the ids used in routes(). The three named here are the message
// list, the multipart post and the attachment download.
const messaging::Refinements& DirectMessagesApi::refinements() {
  static const messaging::Refinements r{{"directmessages_messages_list"},
                                        {"directmessages_messages_create"},
                                        {"directmessages_messages_attachment_get"}};
  return r;
}

DirectMessagesApi::DirectMessagesApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
                                     vostrel_events::ChannelEventsProducer producer)
    : pool_(std::move(pool)), storage_(std::move(storage)), producer_(std::move(producer)) {}

// Upload and download both build the object key here, so they agree without the key being stored
// by this code. Changing the format would make attachments already stored under the old keys
// unreachable.
std::string attachment_key(const Uuid7& room_id, const Uuid7& message_id) {
  return fmt::format("directmessages/{}/attachments/{}", room_id.to_base62(), message_id.to_base62());
}

namespace {

// The room; 404 when it does not exist.
awaitable<rest::Outcome<DirectMessageRoom>> load_room(const DirectMessagesApi& api, Uuid7 room_id) {
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row was found. The outer layer must be tested first, because reading the inner one of a
  // failed result is invalid.
  auto room = co_await store::get_direct_message_room_by_id(api.pool(), room_id);
  if (!room) co_return std::unexpected(reply::database_failure(kTarget, "get_direct_message_room_by_id", room.error()));
  if (!*room) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(**room);
}

// The room when the caller passes `test` (view: owner or member; edit: owner); 403 otherwise.
using RoomTest = bool (*)(const auth_middleware::AuthenticatedContext&, const DirectMessageRoom&);
// Gate used by every handler that works on an existing room. Existence is settled before `test`
// runs, so the test always gets a loaded room. `api` and `auth` are references held across a
// suspension, so the caller must keep both alive until the await ends; the handlers do so by
// awaiting at once with objects from their own frame.
awaitable<rest::Outcome<DirectMessageRoom>> load_room_for(const DirectMessagesApi& api, const TokenBasedAuth& auth,
                                                          Uuid7 room_id, RoomTest test) {
  auto room = co_await load_room(api, room_id);
  if (!room) co_return room;
  if (!test(auth.context, *room)) co_return std::unexpected(rbac::forbidden());
  co_return room;
}

// The active message; 404 when missing or deleted.
awaitable<rest::Outcome<m::chat::DirectMessage>> load_active_message(const DirectMessagesApi& api, Uuid7 room_id,
                                                                     Uuid7 message_id) {
  // The lookup takes the room id as well as the message id, so the access check made on the room
  // is tied to the message being asked for.
  auto message = co_await store::get_direct_message_by_id(api.pool(), room_id, message_id);
  if (!message) {
    co_return std::unexpected(reply::database_failure(kTarget, "get_direct_message_by_id", message.error()));
  }
  // Deletion is soft: the row stays and carries `date_deleted`. A deleted message therefore still
  // comes back from the store and has to be turned into a 404 here.
  if (!*message || (*message)->date_deleted) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(**message);
}

// Message events are addressed by room id alone, unlike room events, which carry a list of users.
// Nothing is returned, so a handler can't learn from this call whether the event was delivered.
void publish(const DirectMessagesApi& api, Uuid7 room_id, events::Payload payload) {
  vostrel_models::proto::SubscribeServerEnvelope envelope;
  envelope.payload = std::move(payload);
  api.producer().produce_direct_message_event_detached(room_id, std::move(envelope));
}

// Room lifecycle events go to every user of the room (owner first) through the user_refs header.
rest::Outcome<void> publish_to_room_users(const DirectMessagesApi& api, const DirectMessageRoom& room,
                                          events::Payload payload, std::string_view operation) {
  // The header is encoded before the envelope is built, so when encoding fails nothing is sent and
  // the caller gets an internal failure.
  auto header = events::direct_message_room_user_refs_header_json(room);
  if (!header) {
    vostrel_common::log::error(kTarget, fmt::format("encode user_refs header for {}", operation),
                               {{"error", header.error().message()}});
    return std::unexpected(reply::internal_failure());
  }
  vostrel_models::proto::SubscribeServerEnvelope envelope;
  envelope.payload = std::move(payload);
  api.producer().produce_direct_message_event_with_user_refs_detached(room.id, std::move(envelope), std::move(*header));
  return {};
}

// Translates a failed insert for store_then_insert. The post handler has already loaded the room,
// so RoomNotFound here means it went away between that check and the insert, and the client sees
// the same 404 as for a room that never existed.
rest::Failure insert_failure(const store::DirectMessageRepoError& error) {
  if (error.kind == store::DirectMessageRepoErrorKind::RoomNotFound) return rest::not_found_failure();
  if (error.kind == store::DirectMessageRepoErrorKind::Json) {
    return reply::internal_error(kTarget, "insert_direct_message json", error.text());
  }
  return reply::write_failure(kTarget, "insert_direct_message", error);
}

// The lambda fixes the parameter name, since a step is a function of the request alone. The return
// type is deduced, so these step helpers must stay defined above the handlers that call them.
auto room_id_step() {
  return rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "roomId"); });
}
auto message_id_step() {
  return rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "messageId"); });
}
auto auth_step() { return rest::step<rest::Stage::auth>(&TokenBasedAuth::from_request); }

}  // namespace

// Checks run from cheap to costly: permission, body rules and member count are all settled before
// the first query. The owner is taken from the authenticated caller, never from the body.
DirectMessagesApi::Answer DirectMessagesApi::directmessages_create(Self api, http::Request request) {
  auto inputs = rest::extract(request, auth_step(),
                              rest::step<rest::Stage::body>(&reply::body_as<m::chat::CreateDirectMessageRoomRequest>));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // The names are bound by reference into `inputs`, which lives in the coroutine frame. They stay
  // valid across the awaits below as long as `inputs` isn't moved or replaced.
  auto& [auth, body] = *inputs;
  if (auto allowed = rbac::validate_user_has_permission(auth.context, PermissionEntity::DirectMessage, "create", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (auto errors = body.validate(); !errors.empty()) co_return std::unexpected(rest::validation_error(errors.report()));
  const auto owner = auth.context.user.user_ref();
  const auto owner_text = owner.to_at_string();
  // Counts distinct members other than the owner. The set drops duplicates and the comparison
  // drops the owner, so a list of owner, A, A, B counts as two. It serves the limit check only;
  // the store is given the list as received.
  std::set<std::string> others;
  for (const auto& member : body.memberlist) {
    if (auto text = member.to_at_string(); text != owner_text) others.insert(std::move(text));
  }
  // One place is reserved for the owner: with a limit of 25 users, 24 others pass and 25 are
  // refused.
  if (others.size() > kMaxRoomUsers - 1) {
    co_return std::unexpected(rest::api_error(400, rest::codes::bad_request,
                                              "Direct message rooms support at most 25 users including the owner."));
  }
  std::string name(vostrel_common::utf8::trim(body.name));
  auto inserted = co_await store::insert_direct_message_room(api->pool(), std::move(name), owner, body.memberlist);
  if (!inserted) {
    // A member that names no stored user is the client's mistake, not the server's.
    if (inserted.error().pg && inserted.error().pg->sqlstate == "23503") {
      // 23503 is PostgreSQL's code for a foreign key violation. The failure is reported against
      // `memberlist` in the same shape as the body validation above; any other insert error goes
      // out as a database failure.
      m::validation::ValidationErrors errors;
      errors.add("memberlist", "exists", "every member must name a stored user");
      co_return std::unexpected(rest::validation_error(errors.report()));
    }
    co_return std::unexpected(reply::database_failure(kTarget, "insert_direct_message_room", inserted.error()));
  }
  // The insert yields only the id, so the room is read back to give the event and the response the
  // stored values.
  auto room = co_await store::get_direct_message_room_by_id(api->pool(), *inserted);
  if (!room) co_return std::unexpected(reply::database_failure(kTarget, "get_direct_message_room_by_id", room.error()));
  // A room missing straight after its own insert is not a client error, hence an internal failure
  // rather than the 404 used elsewhere.
  if (!*room) co_return std::unexpected(reply::internal_failure());
  if (auto published = publish_to_room_users(*api, **room, events::direct_message_room_created_payload(**room),
                                             "directmessages_create");
      !published) {
    co_return std::unexpected(std::move(published.error()));
  }
  co_return reply::json(to_json(**room), 201);
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_get(Self api, http::Request request) {
  auto inputs = rest::extract(request, auth_step(), room_id_step());
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, room_id] = *inputs;
  // The view test admits members as well as the owner, while the handlers that delete a room or
  // change a message pass the stricter edit test.
  auto room = co_await load_room_for(*api, auth, room_id, &rbac::user_can_view_direct_message_room);
  if (!room) co_return std::unexpected(std::move(room.error()));
  co_return reply::json(to_json(*room));
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_delete(Self api, http::Request request) {
  auto inputs = rest::extract(request, auth_step(), room_id_step());
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, room_id] = *inputs;
  // The room is loaded before the delete for two reasons: the ownership test needs it, and so do
  // the event and its list of recipients, which can't be read once the row is gone.
  auto room = co_await load_room_for(*api, auth, room_id, &rbac::user_can_edit_direct_message);
  if (!room) co_return std::unexpected(std::move(room.error()));
  auto removed = co_await store::delete_direct_message_room(api->pool(), room_id);
  if (!removed) co_return std::unexpected(reply::database_failure(kTarget, "delete_direct_message_room", removed.error()));
  // Zero rows means another request removed the room after it was loaded here. This caller gets a
  // 404 and publishes no second event.
  if (*removed == 0) co_return std::unexpected(rest::not_found_failure());
  if (auto published = publish_to_room_users(*api, *room, events::direct_message_room_deleted_payload(*room),
                                             "directmessages_delete");
      !published) {
    co_return std::unexpected(std::move(published.error()));
  }
  co_return reply::empty();
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_messages_list(Self api, http::Request request) {
  auto inputs =
      rest::extract(request, auth_step(), room_id_step(), rest::step<rest::Stage::query>(&messaging::page_query));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, room_id, query] = *inputs;
  auto room = co_await load_room_for(*api, auth, room_id, &rbac::user_can_view_direct_message_room);
  if (!room) co_return std::unexpected(std::move(room.error()));
  // Page values are checked after access, so a caller without rights to the room gets the room's
  // failure even when the query is bad as well.
  auto page = messaging::check_page(query);
  if (!page) co_return std::unexpected(std::move(page.error()));
  auto rows = co_await store::list_direct_messages_for_room_desc(api->pool(), room_id, page->after_time(),
                                                                 page->after_id(), page->row_limit());
  if (!rows) {
    co_return std::unexpected(reply::database_failure(kTarget, "list_direct_messages_for_room_desc", rows.error()));
  }
  m::chat::DirectMessageListResponse body;
  // The cursor has to be taken before the next line moves the rows out, since after the move there
  // would be nothing left to derive it from.
  body.next_cursor = messaging::cut_page(*rows, page->size);
  body.messages = std::move(*rows);
  co_return reply::json(to_json(body));
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_messages_create(Self api, http::Request request) {
  // Inputs are read one by one instead of through rest::extract, because the multipart form has
  // its own reader. The order decides which failure wins: authentication, then the room id, then
  // the form.
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto room_id = messaging::id_param(request, "roomId");
  if (!room_id) co_return std::unexpected(std::move(room_id.error()));
  auto form = messaging::read_message_form<m::chat::CreateDirectMessageRequest>(request);
  if (!form) co_return std::unexpected(std::move(form.error()));

  auto room = co_await load_room_for(*api, *auth, *room_id, &rbac::user_can_view_direct_message_room);
  if (!room) co_return std::unexpected(std::move(room.error()));
  // Yields an optional attachment description: empty when the post has no file, otherwise the
  // metadata that is stored with the message.
  auto attachment = messaging::check_post(*form, kTarget, "read direct message attachment upload");
  if (!attachment) co_return std::unexpected(std::move(attachment.error()));
  // A reference into `form`, which must therefore stay alive and unmoved until the insert below
  // has finished.
  const auto& text = form->payload.message.text;
  const auto author = auth->context.user.user_ref();
  // Named, not a conditional's temporary: g++ 12 copies such a temporary into the coroutine's
  // frame bitwise, and a short string's buffer is then freed from the wrong place.
  std::string mime_type = *attachment ? (*attachment)->mime_type : std::string();
  // Two callbacks are handed over: the first turns an id into an object key, the second inserts
  // the row, with an id or without one. The download later rebuilds the key from the message id,
  // so both callbacks must see the same id when there is a file. They capture locals by reference,
  // which holds because the call is awaited right here.
  auto posted = co_await messaging::store_then_insert<m::chat::DirectMessage>(
      api->storage(), kTarget, form->file, std::move(mime_type),
      [&](const Uuid7& id) { return attachment_key(*room_id, id); },
      [&](std::optional<Uuid7> id) {
        return store::insert_direct_message(api->pool(), *room_id, author, text, *attachment, id);
      },
      insert_failure);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  publish(*api, *room_id, events::direct_message_created_payload(*room, *posted));
  co_return reply::json(to_json(m::chat::CreateDirectMessageResponse{posted->id}), 201);
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_messages_update(Self api, http::Request request) {
  auto inputs = rest::extract(request, auth_step(), room_id_step(), message_id_step(),
                              rest::step<rest::Stage::body>(&reply::body_as<m::chat::UpdateDirectMessageRequest>));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, room_id, message_id, body] = *inputs;
  auto room = co_await load_room_for(*api, auth, room_id, &rbac::user_can_edit_direct_message);
  if (!room) co_return std::unexpected(std::move(room.error()));
  // Looked up before the body is validated, so editing a missing or deleted message answers 404
  // even when the new text is invalid too.
  auto message = co_await load_active_message(*api, room_id, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (auto errors = body.validate(); !errors.empty()) co_return std::unexpected(rest::validation_error(errors.report()));
  // Runs in addition to validate(), as an empty text is refused by a check of its own.
  if (auto empty = messaging::empty_text_failure(body.message.text)) co_return std::unexpected(std::move(*empty));
  const auto editor = auth.context.user.user_ref();
  auto changed = co_await store::update_direct_message(api->pool(), room_id, message_id, body.message.text, editor);
  if (!changed) co_return std::unexpected(reply::write_failure(kTarget, "update_direct_message", changed.error()));
  // The message can vanish between the lookup above and this write. An empty result then gives the
  // same 404, and no edit event goes out.
  if (!*changed) co_return std::unexpected(rest::not_found_failure());
  const auto& edited = **changed;
  // `date_edited` is dereferenced without a test, which relies on the store returning the row as
  // it stands after the update, with that time set.
  publish(*api, room_id, events::direct_message_edited_payload(*room, edited, editor, *edited.date_edited));
  co_return reply::json(to_json(m::chat::CreateDirectMessageResponse{message_id}), 201);
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_messages_delete(Self api, http::Request request) {
  auto inputs = rest::extract(request, auth_step(), room_id_step(), message_id_step());
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, room_id, message_id] = *inputs;
  // The edit test is made on the room, so deleting is up to the room's owner; authorship of the
  // message plays no part here.
  auto room = co_await load_room_for(*api, auth, room_id, &rbac::user_can_edit_direct_message);
  if (!room) co_return std::unexpected(std::move(room.error()));
  // Already deleted messages are filtered out at this point, so repeating a delete answers 404 and
  // doesn't publish the event twice.
  auto message = co_await load_active_message(*api, room_id, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  const auto deleter = auth.context.user.user_ref();
  auto changed = co_await store::soft_delete_direct_message(api->pool(), room_id, message_id, deleter);
  if (!changed) {
    co_return std::unexpected(reply::write_failure(kTarget, "soft_delete_direct_message", changed.error()));
  }
  if (!*changed) co_return std::unexpected(rest::not_found_failure());
  const auto& deleted = **changed;
  // The event takes its time from the returned row, so `date_deleted` must be set in what the
  // store hands back.
  publish(*api, room_id, events::direct_message_deleted_payload(*room, deleted, deleter, *deleted.date_deleted));
  co_return reply::empty();
}

DirectMessagesApi::Answer DirectMessagesApi::directmessages_messages_attachment_get(Self api, http::Request request) {
  auto inputs = rest::extract(request, auth_step(), room_id_step(), message_id_step());
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, room_id, message_id] = *inputs;
  auto room = co_await load_room_for(*api, auth, room_id, &rbac::user_can_view_direct_message_room);
  if (!room) co_return std::unexpected(std::move(room.error()));
  auto message = co_await load_active_message(*api, room_id, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // A message without an attachment is a 404 as well, decided from the row before object storage
  // is contacted.
  if (!message->attachment) co_return std::unexpected(rest::not_found_failure());
  auto storage = api->storage();
  // The key is rebuilt from the two ids, and the size recorded with the message is passed along to
  // the read.
  auto bytes = co_await storage.get_bytes(attachment_key(room_id, message_id), message->attachment->size);
  if (!bytes) co_return std::unexpected(reply::database_failure(kTarget, "get direct message attachment object", bytes.error()));
  co_return messaging::attachment_answer(*message->attachment, std::string(**bytes));
}

}  // namespace vostrel_api::directmessages
