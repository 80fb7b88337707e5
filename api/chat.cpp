/*
 * Serves a channel's chat over HTTP: each handler decodes the request, loads the community and
 * channel, checks the caller's rights, works on message rows and answers. Every step yields a
 * value or a failure, and the first failure becomes the answer, so later lines dereference earlier
 * results freely. The two readers go through load_readable_place, which includes the view check;
 * the three writers use load_place and check their own permission afterwards. A write publishes
 * its event only after the store reports success. Attachment bytes live in object storage under a
 * key computed from the ids, while the message row holds their metadata.
 */
#include "api/chat.hpp"

#include <fmt/format.h>

#include "api/auth_middleware.hpp"
#include "api/communities.hpp"
#include "api/events.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "common/log.hpp"
#include "db/channel.hpp"
#include "db/chat_message.hpp"

namespace vostrel_api::chat {

namespace m = vostrel_models;
namespace store = vostrel_db::chat_message;
using auth_middleware::TokenBasedAuth;
using boost::asio::awaitable;
using messaging::Uuid7;
using m::auth::PermissionEntity;

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The placeholder names in the paths are the names the handlers pass to id_param;
// change both together.
const std::vector<group::Route<ChatApi>>& ChatApi::routes() {
  static const std::vector<group::Route<ChatApi>> table = {
      {{"channels_chat_messages_list", "get", "/api/v1/communities/{communityId}/channels/{channelId}/chat/messages",
        std::nullopt, group::body<m::chat::ChatMessageListResponse>(), "List chat messages in a channel.",
        "Same visibility as the channel list (`channel:view`). Returns messages newest-first (max 50 per page; use `?cursor=` for the next page)."},
       &ChatApi::channels_chat_messages_list},
      {{"channels_chat_messages_create", "post", "/api/v1/communities/{communityId}/channels/{channelId}/chat/messages",
        group::body<m::chat::CreateChatMessageRequest>(), group::body<m::chat::CreateChatMessageResponse>(),
        "Post a chat message in a channel.",
        "Requires `channelChat:postSelf:<communityId>/<channelId>`. Body is `multipart/form-data` with JSON `payload` (`CreateChatMessageRequest`) and an optional `file` attachment. Returns **201** with `messageId`."},
       &ChatApi::channels_chat_messages_create},
      {{"channels_chat_messages_attachment_get", "get",
        "/api/v1/communities/{communityId}/channels/{channelId}/chat/messages/{messageId}/attachment", std::nullopt,
        std::nullopt, "Download a chat message attachment.",
        "Same visibility as the channel list (`channel:view`). Returns attachment bytes with the stored `Content-Type` when the message exists and has attachment metadata."},
       &ChatApi::channels_chat_messages_attachment_get},
      {{"channels_chat_messages_update", "put",
        "/api/v1/communities/{communityId}/channels/{channelId}/chat/messages/{messageId}",
        group::body<m::chat::UpdateChatMessageRequest>(), group::body<m::chat::CreateChatMessageResponse>(),
        "Edit a chat message in a channel.",
        "Requires `channelChat:editSelf:<communityId>/<channelId>` for own messages or `channelChat:editAny:<communityId>/<channelId>` for any author. Returns **201** with `messageId`."},
       &ChatApi::channels_chat_messages_update},
      {{"channels_chat_messages_delete", "delete",
        "/api/v1/communities/{communityId}/channels/{channelId}/chat/messages/{messageId}", std::nullopt, std::nullopt,
        "Delete a chat message in a channel.",
        "Requires `channelChat:deleteSelf:<communityId>/<channelId>` or `channelChat:deleteAny:<communityId>/<channelId>`. Returns an empty **200** on success."},
       &ChatApi::channels_chat_messages_delete},
  };
  return table;
}

// Entries refer to operations by the same ids as the route table, so renaming an operation there
// means renaming it here. Update and delete have no entry.
const messaging::Refinements& ChatApi::refinements() {
  static const messaging::Refinements r{{"channels_chat_messages_list"},
                                        {"channels_chat_messages_create"},
                                        {"channels_chat_messages_attachment_get"}};
  return r;
}

ChatApi::ChatApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
                 vostrel_events::ChannelEventsProducer producer)
    : pool_(std::move(pool)), storage_(std::move(storage)), producer_(std::move(producer)) {}

// Upload and download both compute the key here, and the download never reads a key from the row.
// Changing the format would therefore make attachments already stored unreachable. Base62 text
// contains no slash, so the ids cannot blur the path segments.
std::string attachment_key(const Uuid7& community_id, const Uuid7& channel_id, const Uuid7& message_id) {
  return fmt::format("community/{}/channels/{}/chat/attachments/{}", community_id.to_base62(),
                     channel_id.to_base62(), message_id.to_base62());
}

namespace {

// Both rows are kept because later steps need them: the view check reads the channel's is_public,
// and the event payloads take the community and the channel.
struct Place {
  m::community::Community community;
  m::channels::Channel channel;
};

// The community and its channel; 404 when either is missing.
awaitable<rest::Outcome<Place>> load_place(const ChatApi& api, Uuid7 community_id, Uuid7 channel_id) {
  // The api reference is held across the awaits, so the caller must await this coroutine while its
  // own api object is alive, as the handlers here do.
  auto community = co_await communities::load_community(api.pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto channel = co_await vostrel_db::channel::get_channel_by_id(api.pool(), community_id, channel_id);
  // The lookup has two layers. An error means the query itself failed and is reported as a
  // database failure; a successful result with nothing inside means there is no such channel and
  // becomes a 404.
  if (!channel) co_return std::unexpected(reply::database_failure(kTarget, "get_channel_by_id", channel.error()));
  if (!*channel) co_return std::unexpected(rest::not_found_failure());
  co_return Place{std::move(*community), std::move(**channel)};
}

// The place, when the caller may read its chat (public: members; otherwise a view grant).
awaitable<rest::Outcome<Place>> load_readable_place(const ChatApi& api, const TokenBasedAuth& auth, Uuid7 community_id,
                                                    Uuid7 channel_id) {
  // Existence comes first, so a missing community or channel answers 404 before any access rule is
  // consulted.
  auto place = co_await load_place(api, community_id, channel_id);
  if (!place) co_return place;
  // Membership is looked up for public and non-public channels alike, because the rule below takes
  // is_public and membership together. The result wraps a bool: testing member asks whether the
  // query worked, and only *member says whether the caller belongs.
  auto member = co_await communities::is_community_member(api.pool(), community_id,
                                                          auth.context.user.user_ref().to_at_string());
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (auto allowed = rbac::ensure_user_can_view_channel_chat(auth.context, community_id, channel_id,
                                                             place->channel.is_public, *member);
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return place;
}

// The active message; 404 when missing or deleted.
awaitable<rest::Outcome<m::chat::ChatMessage>> load_active_message(const ChatApi& api, Uuid7 community_id,
                                                                   Uuid7 channel_id, Uuid7 message_id) {
  auto message = co_await store::get_chat_message_by_id(api.pool(), community_id, channel_id, message_id);
  if (!message) co_return std::unexpected(reply::database_failure(kTarget, "get_chat_message_by_id", message.error()));
  // A row with a deletion date counts as absent, so editing, deleting again or downloading from a
  // deleted message answers 404. The row test must stay first, since the date can be read only
  // when there is a row.
  if (!*message || (*message)->date_deleted) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(**message);
}

// Call it only after the write has succeeded. Nothing comes back to the handler, so the answer to
// the client does not report how the delivery went.
void publish(const ChatApi& api, Uuid7 community_id, Uuid7 channel_id, events::Payload payload) {
  vostrel_models::proto::SubscribeServerEnvelope envelope;
  envelope.payload = std::move(payload);
  api.producer().produce_channel_event_detached(community_id, channel_id, std::move(envelope));
}

// Translates the repository's error for store_then_insert. The channel was found by load_place,
// but that was a separate call and the channel can be gone by the time of the insert; this case
// answers 404 like any other missing channel. A JSON error becomes an internal error, and the
// remaining kinds go through write_failure.
rest::Failure insert_failure(const store::ChatMessageRepoError& error) {
  if (error.kind == store::ChatMessageRepoErrorKind::ChannelNotFound) return rest::not_found_failure();
  if (error.kind == store::ChatMessageRepoErrorKind::Json) {
    return reply::internal_error(kTarget, "insert_chat_message json", error.text());
  }
  return reply::write_failure(kTarget, "insert_chat_message", error);
}

}  // namespace

// Checks access before it looks at the page values, then reads one page of rows and turns them
// into the body and the cursor for the next page.
ChatApi::Answer ChatApi::channels_chat_messages_list(Self api, http::Request request) {
  auto inputs = rest::extract(
      request, rest::step<rest::Stage::auth>(&TokenBasedAuth::from_request),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "communityId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "channelId"); }),
      rest::step<rest::Stage::query>(&messaging::page_query));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // The names bind by position to the steps above. The ids share one type, so swapping two of them
  // would still compile and query the wrong place.
  auto& [auth, community_id, channel_id, query] = *inputs;
  auto place = co_await load_readable_place(*api, auth, community_id, channel_id);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // The query was already parsed by extract, but its values are checked only here, so a caller
  // without access gets the access failure rather than a complaint about the page.
  auto page = messaging::check_page(query);
  if (!page) co_return std::unexpected(std::move(page.error()));
  auto rows = co_await store::list_chat_messages_for_channel_desc(api->pool(), community_id, channel_id,
                                                                  page->after_time(), page->after_id(), page->row_limit());
  if (!rows) {
    co_return std::unexpected(reply::database_failure(kTarget, "list_chat_messages_for_channel_desc", rows.error()));
  }
  m::chat::ChatMessageListResponse body;
  // The cursor has to be worked out before the next line moves the rows into the body; after that
  // *rows no longer holds the page.
  body.next_cursor = messaging::cut_page(*rows, page->size);
  body.messages = std::move(*rows);
  co_return reply::json(to_json(body));
}

// Reads the whole form, checks the place and the grant, then stores the file and the row through
// one helper and announces the result.
ChatApi::Answer ChatApi::channels_chat_messages_create(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto community_id = messaging::id_param(request, "communityId");
  if (!community_id) co_return std::unexpected(std::move(community_id.error()));
  auto channel_id = messaging::id_param(request, "channelId");
  if (!channel_id) co_return std::unexpected(std::move(channel_id.error()));
  auto form = messaging::read_message_form<m::chat::CreateChatMessageRequest>(request);
  if (!form) co_return std::unexpected(std::move(form.error()));

  // Uses load_place and not the readable variant: neither is_public nor membership is consulted
  // for posting, and the postSelf grant below decides alone. A missing channel therefore answers
  // 404 before the grant is checked.
  auto place = co_await load_place(*api, *community_id, *channel_id);
  if (!place) co_return std::unexpected(std::move(place.error()));
  if (auto allowed = rbac::validate_user_has_community_permission(auth->context, *community_id,
                                                                  PermissionEntity::ChannelChat, *channel_id, "postSelf");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Runs after the grant, so a refused caller learns nothing about the content. Success carries an
  // optional: it is empty when the post has no attachment, which is why *attachment is tested
  // again below.
  auto attachment = messaging::check_post(*form, kTarget, "read chat attachment upload");
  if (!attachment) co_return std::unexpected(std::move(attachment.error()));
  // A reference into form, which stays in the coroutine's frame until the end. Do not move the
  // payload out before the insert has run.
  const auto& text = form->payload.message.text;
  const auto author = auth->context.user.user_ref();

  // Named, not a conditional's temporary: g++ 12 copies such a temporary into the coroutine's
  // frame bitwise, and a short string's buffer is then freed from the wrong place.
  std::string mime_type = *attachment ? (*attachment)->mime_type : std::string();
  // One callback builds the object key from an id, the other inserts the row with an optional id.
  // When there is a file both must use the same id, because the download rebuilds the key from the
  // message id. The callbacks capture locals by reference, which holds only because the helper is
  // awaited right here.
  auto posted = co_await messaging::store_then_insert<m::chat::ChatMessage>(
      api->storage(), kTarget, form->file, std::move(mime_type),
      [&](const Uuid7& id) { return attachment_key(*community_id, *channel_id, id); },
      [&](std::optional<Uuid7> id) {
        return store::insert_chat_message(api->pool(), *community_id, *channel_id, author, text, *attachment, id);
      },
      insert_failure);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  // The payload is built from the inserted row, so the event and the answer carry the same message
  // id.
  publish(*api, *community_id, *channel_id, events::chat_message_created_payload(place->community, place->channel, *posted));
  co_return reply::json(to_json(m::chat::CreateChatMessageResponse{posted->id}), 201);
}

ChatApi::Answer ChatApi::channels_chat_messages_attachment_get(Self api, http::Request request) {
  auto inputs = rest::extract(
      request, rest::step<rest::Stage::auth>(&TokenBasedAuth::from_request),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "communityId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "channelId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "messageId"); }));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, community_id, channel_id, message_id] = *inputs;
  auto place = co_await load_readable_place(*api, auth, community_id, channel_id);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // The row decides access to the bytes: deleting a message does not touch storage here, yet its
  // attachment stops being served because the message is no longer active.
  auto message = co_await load_active_message(*api, community_id, channel_id, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // A message without an attachment gets the same 404 as a missing message.
  if (!message->attachment) co_return std::unexpected(rest::not_found_failure());
  auto storage = api->storage();
  // The key comes from the ids and the size from the row's metadata. A failed fetch is reported as
  // a failure and not as a 404, since the row says that an attachment exists.
  auto bytes = co_await storage.get_bytes(attachment_key(community_id, channel_id, message_id), message->attachment->size);
  if (!bytes) co_return std::unexpected(reply::database_failure(kTarget, "get chat attachment object", bytes.error()));
  co_return messaging::attachment_answer(*message->attachment, std::string(**bytes));
}

// The body is parsed with the other inputs but validated only after the permission check, so a
// caller who may not edit gets the refusal first.
ChatApi::Answer ChatApi::channels_chat_messages_update(Self api, http::Request request) {
  auto inputs = rest::extract(
      request, rest::step<rest::Stage::auth>(&TokenBasedAuth::from_request),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "communityId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "channelId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "messageId"); }),
      rest::step<rest::Stage::body>(&reply::body_as<m::chat::UpdateChatMessageRequest>));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, community_id, channel_id, message_id, body] = *inputs;
  auto place = co_await load_place(*api, community_id, channel_id);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto message = co_await load_active_message(*api, community_id, channel_id, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // Needs the loaded message, not just its id, because a grant for one's own messages has to be
  // compared with the author. That is why the message is read before the check.
  if (!rbac::user_can_edit_chat_message(auth.context, community_id, channel_id, *message)) {
    co_return std::unexpected(rbac::forbidden());
  }
  if (auto errors = body.validate(); !errors.empty()) co_return std::unexpected(rest::validation_error(errors.report()));
  if (auto empty = messaging::empty_text_failure(body.message.text)) co_return std::unexpected(std::move(*empty));
  const auto editor = auth.context.user.user_ref();
  auto changed = co_await store::update_chat_message(api->pool(), community_id, channel_id, message_id,
                                                     body.message.text, editor);
  if (!changed) co_return std::unexpected(reply::write_failure(kTarget, "update_chat_message", changed.error()));
  // The message was active when loaded, but the update is a separate call. An empty result means
  // there was no row to change any more, so nothing is announced.
  if (!*changed) co_return std::unexpected(rest::not_found_failure());
  const auto& edited = **changed;
  // The payload dereferences date_edited, so update_chat_message must return the row with that
  // date set.
  publish(*api, community_id, channel_id,
          events::chat_message_edited_payload(place->community, place->channel, edited, editor, *edited.date_edited));
  co_return reply::json(to_json(m::chat::CreateChatMessageResponse{message_id}), 201);
}

// Follows the same order as the edit: place, active message, permission by author, write, event.
ChatApi::Answer ChatApi::channels_chat_messages_delete(Self api, http::Request request) {
  auto inputs = rest::extract(
      request, rest::step<rest::Stage::auth>(&TokenBasedAuth::from_request),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "communityId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "channelId"); }),
      rest::step<rest::Stage::path>([](const http::Request& r) { return messaging::id_param(r, "messageId"); }));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto& [auth, community_id, channel_id, message_id] = *inputs;
  auto place = co_await load_place(*api, community_id, channel_id);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto message = co_await load_active_message(*api, community_id, channel_id, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (!rbac::user_can_delete_chat_message(auth.context, community_id, channel_id, *message)) {
    co_return std::unexpected(rbac::forbidden());
  }
  const auto deleter = auth.context.user.user_ref();
  // The deletion returns the changed row, whose deletion date feeds the event. From then on
  // load_active_message treats the message as missing.
  auto changed = co_await store::soft_delete_chat_message(api->pool(), community_id, channel_id, message_id, deleter);
  if (!changed) {
    co_return std::unexpected(reply::write_failure(kTarget, "soft_delete_chat_message", changed.error()));
  }
  // Reached when the row was no longer there to delete, for example because another request came
  // first; that caller gets 404 and no second event goes out.
  if (!*changed) co_return std::unexpected(rest::not_found_failure());
  const auto& deleted = **changed;
  publish(*api, community_id, channel_id,
          events::chat_message_deleted_payload(place->community, place->channel, deleted, deleter,
                                               *deleted.date_deleted));
  co_return reply::empty();
}

}  // namespace vostrel_api::chat
