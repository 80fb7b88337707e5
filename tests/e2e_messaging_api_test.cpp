// Channel chat, direct-message rooms and their messages over HTTPS against a running
// `vostrel-server api`: history pages, posting with attachments, editing, deletion, downloads and
// the events on the broker. Rows are seeded with SQL; each test uses users of its own.
#include <curl/curl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/tests/runtime.hpp"
#include "models/uuid7.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/presence_queue.hpp"
#include "tests/support/seed.hpp"

using namespace vostrel_e2e;
using namespace vostrel_e2e::seed;
using vostrel_common::testing::run_task;
using vostrel_models::uuid7::Uuid7;

namespace {

constexpr const char* kForbidden = "You do not have permission for this operation.";

// Sends a request signed in as `user`. The headers are taken by value, so the token is added to a
// copy and the caller's list stays as it was.
HttpResponse call(const std::string& method, const std::string& path, const std::string& user,
                  const std::optional<std::string>& body = std::nullopt, std::vector<std::string> headers = {}) {
  headers.push_back("Authorization: Bearer " + shared_api().bearer_token(user));
  return request(method, shared_api().url(path), headers, body);
}

// Throws if the body is not JSON, so tests that need a field check the status first.
boost::json::value json_of(const HttpResponse& r) { return boost::json::parse(r.body); }

// One part of a multipart body. Leaving `file_name` or `content_type` unset omits it from the
// part's headers altogether, which differs from sending it empty.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> file_name = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
};

// Must not occur in any part's data, since `form` does not look for it there.
constexpr const char* kBoundary = "vostrelE2eBoundary7MA4YWxk";

// Builds the multipart body by hand and escapes nothing, so names and types go out byte for byte.
// PostRefusals depends on this to send NUL, control and non-UTF-8 bytes. Each part opens with "--"
// and the boundary, and the closing line has a further "--" at its end.
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
    if (p.file_name) body += fmt::format("; filename=\"{}\"", *p.file_name);
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The JSON part every message post needs: the text "a" becomes {"message":{"text":"a"}}.
// Serializing escapes quotes and control characters, so any UTF-8 text may be passed.
Part payload(const std::string& text) {
  return Part{"payload", boost::json::serialize(boost::json::object{{"message", {{"text", text}}}})};
}

// The boundary in the header has to be the one `form` writes, or the server could not split the
// body.
HttpResponse post_form(const std::string& path, const std::string& user, const std::vector<Part>& parts) {
  return call("POST", path, user, form(parts), {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
}

// The same JSON as `payload`, but as a whole request body, which is what an edit takes.
std::string text_body(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"message", {{"text", text}}}});
}

std::string chat_path(const Uuid7& community_id, const Uuid7& channel_id) {
  return fmt::format("/api/v1/communities/{}/channels/{}/chat/messages", b62(community_id), b62(channel_id));
}

std::string one(const std::string& statement) {
  auto rows = shared_api().sql(statement);
  return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

// Every page of a history, followed by its cursors; the ids in order.
std::vector<std::string> walk(const std::string& path, const std::string& user, int limit,
                              std::vector<std::string>* cursors = nullptr) {
  std::vector<std::string> ids;
  std::string cursor;
  // The bound keeps a cursor that never ends from looping for ever: at most 20 pages are read.
  for (int guard = 0; guard < 20; ++guard) {
    auto r = call("GET", fmt::format("{}?limit={}{}", path, limit, cursor.empty() ? "" : "&cursor=" + cursor), user);
    EXPECT_EQ(r.status, 200) << r.body;
    // ASSERT cannot be used in a function that returns a value, so the loop is left by hand before
    // an error body is read as a page.
    if (r.status != 200) break;
    auto page = json_of(r).as_object();
    for (const auto& m : page["messages"].as_array()) ids.emplace_back(m.at("id").as_string());
    // A null cursor marks the last page and is not recorded, so `cursors` holds one entry fewer
    // than the pages of a complete walk.
    if (page["nextCursor"].is_null()) break;
    cursor = std::string(page["nextCursor"].as_string());
    if (cursors) cursors->push_back(cursor);
  }
  return ids;
}

// Stores 26 messages with the same time to the microsecond, one more than a page of 25. The page
// break then falls between two equal times, where a cursor holding the time alone would skip or
// repeat a message.
TEST(MessagingApi, HistoryPagesMessagesOfOneInstantWithoutLossOrRepeat) {
  const auto owner = new_user("hist");
  const auto outsider = new_user("histout");
  const auto c = community("hist", owner, {owner});
  const auto ch = channel(c, "general", true);
  std::set<std::string> stored;
  for (int i = 0; i < 26; ++i) {
    const auto id = Uuid7::generate();
    stored.insert(b62(id));
    shared_api().sql(fmt::format(
        "INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
        "created_home_server, message_text) VALUES ({}, {}, {}, '2026-03-01 12:00:00.123456+00', '{}', '{}', 'm{}')",
        hex(id), hex(c), hex(ch), owner, kDomain, i));
  }
  chat(c, ch, owner, /*deleted=*/true);  // never listed, never counted toward a page

  std::vector<std::string> cursors;
  const auto ids = walk(chat_path(c, ch), owner, 25, &cursors);
  // The count and the set work together: the set alone would hide a repeated id, and the count
  // alone would hide a lost one replaced by a repeat.
  ASSERT_EQ(ids.size(), 26u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), stored);
  // The first page is full with 25 and the second holds the remaining one, so there is a single
  // cursor.
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_TRUE(cursors[0].starts_with("2026-03-01T12:00:00.123456Z|")) << cursors[0];
  // Same instant: the larger id (in byte order) first.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // The ids are turned back into bytes because the order is defined on those, not on their
    // base62 text.
    EXPECT_GT(Uuid7::parse_base62(ids[i - 1])->bytes(), Uuid7::parse_base62(ids[i])->bytes()) << i;
  }
  // No limit is given here, so this also pins the default page size at 25.
  auto first = json_of(call("GET", chat_path(c, ch), owner)).as_object();
  EXPECT_EQ(first["messages"].as_array().size(), 25u);
  EXPECT_EQ(first["messages"].as_array()[0].at("dateCreated").as_string(), "2026-03-01T12:00:00.123456+00:00");

  struct Case {
    std::string query;
    std::string user;
    long status;
    std::string code;
  };
  // 251 and 0 are numbers outside the accepted range, while "x" is not a number and fails earlier
  // with another code. %7C is the bar between time and id, so that cursor has a time but no id. A
  // cursor of spaces only counts as none and returns a page.
  const std::vector<Case> cases = {
      {"?limit=251", owner, 400, "vostrel.chat.limit.invalid"},
      {"?limit=0", owner, 400, "vostrel.chat.limit.invalid"},
      {"?limit=x", owner, 400, "vostrel.request.parse_param"},
      {"?cursor=abc", owner, 400, "vostrel.chat.cursor.invalid"},
      {"?cursor=2026-03-01T12:00:00Z%7C", owner, 400, "vostrel.chat.cursor.invalid"},
      {"?cursor=%20%20", owner, 200, ""},
      {"?limit=251", outsider, 403, "vostrel.auth.forbidden"},  // access is decided first
  };
  for (const auto& k : cases) {
    auto r = call("GET", chat_path(c, ch) + k.query, k.user);
    EXPECT_EQ(r.status, k.status) << k.query << " " << r.body;
    // The row that succeeds has no error code to compare.
    if (!k.code.empty()) {
      EXPECT_EQ(code_of(r), k.code) << k.query;
    }
  }
  // A well-formed id that names no channel is 404; text that is not an id at all is 400.
  EXPECT_EQ(call("GET", chat_path(c, Uuid7::generate()), owner).status, 404);
  auto bad_id = call("GET", fmt::format("/api/v1/communities/not-an-id/channels/{}/chat/messages", b62(ch)), owner);
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(code_of(bad_id), "vostrel.request.parse_path_param");
}

// Two channels differ only in the last argument of `channel`. With true, membership of the
// community admits a reader and a grant does not; with false, the grant admits and membership
// alone does not.
TEST(MessagingApi, ChannelVisibilityDecidesWhoReadsHistory) {
  const auto owner = new_user("vis");
  const auto member = new_user("vismem");
  const auto viewer = new_user("visview");
  const auto c = community("vis", owner, {owner, member});
  const auto open = channel(c, "open", true);
  const auto closed = channel(c, "closed", false);
  // The viewer gets the same grant on both channels, so the different answers below come from the
  // channel and not from the grant.
  grant_channel_view(viewer, c, open);
  grant_channel_view(viewer, c, closed);
  EXPECT_EQ(call("GET", chat_path(c, open), member).status, 200);
  EXPECT_EQ(call("GET", chat_path(c, open), viewer).status, 403);  // a grant does not admit a non-member
  EXPECT_EQ(call("GET", chat_path(c, closed), member).status, 403);
  EXPECT_EQ(call("GET", chat_path(c, closed), viewer).status, 200);
}

TEST(MessagingApi, PostWithAttachmentStoresSafeNameObjectAndEvent) {
  const auto owner = new_user("post");
  const auto poster = new_user("poster");  // the grant, not membership
  const auto stranger = new_user("poststr");
  const auto c = community("post", owner, {owner});
  const auto ch = channel(c, "general", true);
  grant(poster, "channelChat", "postSelf", b62(c) + "/*");
  // Opened before the post so that the event the post publishes can be caught.
  PresenceQueue events("vostrel.events.chat");

  const std::string html = "<html><script>alert(1)</script></html>";
  // The path in the file name and the charset in the type should both be gone once stored. The
  // part named "note" is one the server does not know, and it must not make the post fail.
  auto r = post_form(chat_path(c, ch), poster,
                     {payload("see file"), Part{"note", "ignored"},
                      Part{"file", html, "../../etc/passwd", "text/html; charset=utf-8"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = std::string(json_of(r).at("messageId").as_string());
  const auto mid = *Uuid7::parse_base62(id);
  // "../../etc/passwd" is cut to "passwd" and the type to "text/html"; the size is that of the 38
  // bytes sent.
  EXPECT_EQ(one(fmt::format("SELECT attachment->>'fileName' || ' ' || (attachment->>'mimeType') || ' ' || "
                            "(attachment->>'size') FROM chat_messages WHERE id = {}",
                            hex(mid))),
            fmt::format("passwd text/html {}", html.size()));
  // The object's key is made of ids alone, so the client's file name has no say in where the bytes
  // are stored.
  const auto key = fmt::format("community/{}/channels/{}/chat/attachments/{}", b62(c), b62(ch), id);
  EXPECT_EQ(stored_object(key), html);
  // Picked by this test's own channel id, as the queue may also hold events about other channels.
  auto event = events.next_with("channel_id", b62(ch));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "ChatMessageCreated");
  EXPECT_EQ(event->headers["community_id"], b62(c));

  const auto attachment = chat_path(c, ch) + "/" + id + "/attachment";
  auto got = call("GET", attachment, owner);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, html);
  // The file is HTML with a script in it. The nosniff and attachment headers make a browser save
  // it rather than run it as a page of this site.
  EXPECT_EQ(got.content_type, "text/html");
  EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename=\"passwd\"; filename*=UTF-8''passwd");
  // A stranger gets 403 both for a real message and for an id made up on the spot, so the answer
  // does not tell which messages exist.
  EXPECT_EQ(call("GET", attachment, stranger).status, 403);
  EXPECT_EQ(call("GET", chat_path(c, ch) + "/" + b62(Uuid7::generate()) + "/attachment", stranger).status, 403);

  auto plain = post_form(chat_path(c, ch), poster, {payload("no file")});
  ASSERT_EQ(plain.status, 201) << plain.body;
  const auto plain_id = std::string(json_of(plain).at("messageId").as_string());
  EXPECT_EQ(call("GET", chat_path(c, ch) + "/" + plain_id + "/attachment", owner).status, 404);
  // The column must be SQL NULL, not a JSON null. PostgreSQL prints a boolean selected on its own
  // as "t".
  EXPECT_EQ(one(fmt::format("SELECT attachment IS NULL FROM chat_messages WHERE id = {}",
                            hex(*Uuid7::parse_base62(plain_id)))),
            "t");

  // The message belongs to the poster, so the owner needs the right to delete other people's
  // messages. It comes last because the checks above need the message in place.
  grant(owner, "channelChat", "deleteAny", "*");
  EXPECT_EQ(call("DELETE", chat_path(c, ch) + "/" + id, owner).status, 200);
  EXPECT_EQ(call("GET", attachment, owner).status, 404);
  EXPECT_EQ(stored_object(key), html);  // a soft delete keeps the bytes
}

TEST(MessagingApi, PostRefusals) {
  constexpr const char* kBadFileName = "file_name: must be UTF-8 text without control characters";
  constexpr const char* kBadMediaType = "mime_type: must be UTF-8 text without control characters";
  const auto owner = new_user("refuse");
  const auto poster = new_user("refposter");
  const auto member = new_user("refmember");  // a member without the grant
  const auto c = community("refuse", owner, {owner, member});
  const auto ch = channel(c, "general", true);
  grant(poster, "channelChat", "postSelf", b62(c) + "/" + b62(ch));
  const auto path = chat_path(c, ch);
  struct Case {
    std::string name;
    std::string user;
    std::vector<Part> parts;
    long status;
    std::string message;
  };
  // Missing or repeated fields, blank text and an empty file are 400; limits on length and
  // characters are 422. The name with a NUL is given its length of 7, since a plain literal would
  // end at the NUL. "text/pl\x7F" and "ain" are separate literals because the "a" would otherwise
  // be read as another hex digit. The last row breaks two rules, and its 403 shows that permission
  // is checked before the text.
  const std::vector<Case> cases = {
      {"no payload", poster, {Part{"file", "x", "a.txt"}}, 400, "parse multipart error: field `payload` is required"},
      {"two payloads", poster, {payload("a"), payload("b")}, 400,
       "parse multipart error: failed to parse field `payload`: repeated field"},
      {"two files", poster, {payload("a"), Part{"file", "x"}, Part{"file", "y"}}, 400,
       "parse multipart error: failed to parse field `file`: repeated field"},
      {"white space only", poster, {payload(" \t\n ")}, 400, "Message text cannot be empty."},
      {"empty file", poster, {payload("a"), Part{"file", "", "a.txt"}}, 400, "Invalid attachment size."},
      {"too long text", poster, {payload(std::string(32769, 'a')), Part{"file", "x"}}, 422, ""},
      {"long file name", poster, {payload("a"), Part{"file", "x", std::string(256, 'n')}}, 422, ""},
      // Names and types that could not be stored as text nor sent back in a header.
      {"file name not UTF-8", poster, {payload("a"), Part{"file", "x", "caf\xE9.txt"}}, 422, kBadFileName},
      {"file name with NUL", poster, {payload("a"), Part{"file", "x", std::string("a\0b.txt", 7)}}, 422, kBadFileName},
      {"file name with a control character", poster, {payload("a"), Part{"file", "x", "a\x1B[2J.txt"}}, 422,
       kBadFileName},
      {"media type not UTF-8", poster, {payload("a"), Part{"file", "x", "a.txt", "text/\xFF"}}, 422, kBadMediaType},
      {"media type with a control character", poster,
       {payload("a"), Part{"file", "x", "a.txt", "text/pl\x7F" "ain"}}, 422, kBadMediaType},
      {"no grant, invalid text", member, {payload(std::string(32769, 'a'))}, 403, kForbidden},
  };
  for (const auto& k : cases) {
    auto r = post_form(path, k.user, k.parts);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.body.substr(0, 200);
    // Rows with an empty message pin the status alone.
    if (!k.message.empty()) {
      EXPECT_EQ(message_of(r), k.message) << k.name;
    }
  }
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM chat_messages WHERE channel_id = {}", hex(ch))), "0");

  // Posting takes multipart only, even though this same JSON body is accepted for an edit.
  auto json = call("POST", path, poster, text_body("hello"));
  EXPECT_EQ(json.status, 415);
  EXPECT_EQ(message_of(json), "the `Content-Type` requested by the client is not supported: application/json");

  // White space with a file is kept as sent; a file without a type is octet-stream.
  auto kept = post_form(path, poster, {payload("   "), Part{"file", "1", " "}});
  ASSERT_EQ(kept.status, 201) << kept.body;
  const auto kept_id = *Uuid7::parse_base62(std::string(json_of(kept).at("messageId").as_string()));
  // The three spaces survive because a file comes with them; the same kind of text alone was
  // refused above. The blank file name is stored as null, and coalesce is needed because joining
  // text with NULL in SQL gives NULL.
  EXPECT_EQ(one(fmt::format("SELECT message_text || '|' || (attachment->>'mimeType') || '|' || "
                            "coalesce(attachment->>'fileName', 'null') FROM chat_messages WHERE id = {}",
                            hex(kept_id))),
            "   |application/octet-stream|null");

  // One byte over the limit is refused and writes nothing.
  auto big = post_form(path, poster, {payload("big"), Part{"file", std::string(26'214'401, 'b'), "big.bin"}});
  // The file is 25 * 1024 * 1024 + 1 = 26,214,401 bytes.
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(message_of(big), "Invalid attachment size.");
  // The one message is the white-space post kept above.
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM chat_messages WHERE channel_id = {}", hex(ch))), "1");
}

// A process's memory figure from /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes.
std::uint64_t status_bytes(pid_t pid, const std::string& key) {
  const auto status = read_file(fmt::format("/proc/{}/status", pid));
  const auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  // The line reads like "VmRSS:   12345 kB". stoull skips the blanks and stops at the unit, and
  // the kernel's kB are 1024 bytes, so this example gives 12,641,280.
  return std::stoull(status.substr(at + key.size() + 1)) * 1024;
}

// What the process's open descriptors into `dir` point at ("<dir>/name (deleted)" once unlinked).
std::vector<std::string> open_files_in(pid_t pid, const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With an error code passed in, a process that has gone yields an empty list instead of an
  // exception.
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    // A descriptor may be closed between being listed and being read, so each link has its own
    // error code and a failed one is skipped.
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    // The added slash keeps a sibling such as "<dir>2" from matching.
    if (!link_ec && target.starts_with(dir.string() + "/")) found.push_back(target);
  }
  return found;
}

// Polls `check` for up to ten seconds.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try, since the loop ends with a sleep.
  return check();
}

// Sends `body` as a multipart post but hangs up after `cut` bytes; `at_cut` runs first, while the
// server waits for the rest.
void post_and_hang_up(const std::string& path, const std::string& user, const std::string& body, std::size_t cut,
                      const std::function<void()>& at_cut) {
  // What the read callback needs. libcurl calls a plain function, which cannot capture variables,
  // so this is handed over through CURLOPT_READDATA and has to live until the transfer ends.
  struct Feed {
    const std::string* body;
    std::size_t sent = 0;
    std::size_t cut;
    const std::function<void()>* at_cut;
  } feed{&body, 0, cut, &at_cut};
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + shared_api().bearer_token(user)).c_str());
  headers = curl_slist_append(headers, (std::string("Content-Type: multipart/form-data; boundary=") + kBoundary).c_str());
  // An empty Expect header stops libcurl from announcing a large body and waiting for "100
  // Continue" before sending it.
  headers = curl_slist_append(headers, "Expect:");
  const auto url = shared_api().url(path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Announces the full length although only `cut` bytes will follow, which is why the server keeps
  // waiting for more.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_READDATA, &feed);
  // The plus sign turns the lambda into a function pointer, which a variadic call like this one
  // needs. Each call hands over what fits, up to `cut` in total. The next call finds `sent` at
  // `cut`, runs `at_cut` with the connection still open, and then aborts the transfer.
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t n, void* user) -> size_t {
    auto* f = static_cast<Feed*>(user);
    if (f->sent >= f->cut) {
      (*f->at_cut)();
      return CURL_READFUNC_ABORT;
    }
    const std::size_t take = std::min(size * n, f->cut - f->sent);
    std::memcpy(out, f->body->data() + f->sent, take);
    f->sent += take;
    return take;
  });
  // This result shows that the callback ended the transfer, not an early answer or a failed
  // connection. `cut` must therefore be less than the body's size.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_ABORTED_BY_CALLBACK);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// The file part goes to a nameless temporary file as it arrives, so neither a refused upload nor
// one cut short grows the server by its size, and nothing stays in the temporary directory on
// success, refusal or hang-up.
TEST(MessagingApi, UploadsAreSpooledNotHeldInMemory) {
  // Under AddressSanitizer freed memory waits in a quarantine and counts as resident; without it
  // the server's resident size shows what it holds. This test's process starts its own server.
  const auto asan = env_or("ASAN_OPTIONS", "");
  ::setenv("ASAN_OPTIONS", ((asan.empty() ? "" : asan + ":") + "quarantine_size_mb=0").c_str(), 1);
  const auto owner = new_user("spool");
  const auto poster = new_user("spoolposter");
  const auto c = community("spool", owner, {owner});
  const auto ch = channel(c, "general", true);
  grant(poster, "channelChat", "postSelf", b62(c) + "/" + b62(ch));
  const auto path = chat_path(c, ch);
  const pid_t pid = shared_api().pid();
  const auto tmp = shared_api().temp_dir();
  auto spooled = [&] { return open_files_in(pid, tmp); };

  // A varying pattern instead of one repeated byte, so that a lost or misplaced block would change
  // the content: the first bytes are 0, 247 and 238.
  std::string file(5'000'000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 5);
  auto ok = post_form(path, poster, {payload("five MB"), Part{"file", file, "../evil.bin"}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  const auto id = std::string(json_of(ok).at("messageId").as_string());
  const auto key = fmt::format("community/{}/channels/{}/chat/attachments/{}", b62(c), b62(ch), id);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two files of five megabytes.
  EXPECT_TRUE(stored_object(key) == file);
  // Polled because the server may close its file shortly after answering. Open descriptors reveal
  // files already unlinked, and the directory check below reveals names left behind, so both are
  // needed.
  EXPECT_TRUE(eventually([&] { return spooled().empty(); }));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // The peak is measured from here on.
  ASSERT_TRUE(std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5");
  // Writing 5 to clear_refs makes Linux reset VmHWM to the current resident size, so the upload
  // above does not count toward the peak.
  const auto resident = status_bytes(pid, "VmRSS");
  const std::string too_big(26'214'401, 'b');
  auto refused = post_form(path, poster, {payload("big"), Part{"file", too_big, "big.bin"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(message_of(refused), "Invalid attachment size.");
  const auto peak = status_bytes(pid, "VmHWM");
  // Allows growth of up to 13,107,200 bytes, half the file. A server holding the whole upload in
  // memory would go well past that.
  EXPECT_LT(peak, resident + too_big.size() / 2) << "resident " << resident << ", peak " << peak;
  EXPECT_TRUE(eventually([&] { return spooled().empty(); }));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // Half-way through the file part the server holds one unlinked file of its own naming.
  const auto body = form({payload("cut"), Part{"file", file, "client-name.bin"}});
  std::vector<std::string> mid_body;
  // The payload part is tiny, so half the body ends about 2.5 million bytes into the file part.
  post_and_hang_up(path, poster, body, body.size() / 2, [&] {
    // Created, then unlinked a moment later: wait for the unlink (or time out and show the name).
    eventually([&] {
      // Looked up afresh on each poll. Linux adds " (deleted)" to the target of a descriptor whose
      // file has been unlinked.
      const auto open = spooled();
      return open.size() == 1 && open[0].ends_with(" (deleted)");
    });
    // Taken inside the callback, while the server is still waiting; once it returns, the client
    // hangs up and the file goes away.
    mid_body = spooled();
  });
  ASSERT_EQ(mid_body.size(), 1u);
  const auto name = std::filesystem::path(mid_body[0]).filename().string();
  EXPECT_TRUE(name.starts_with("vostrel-upload-") && name.ends_with(" (deleted)")) << mid_body[0];
  EXPECT_EQ(mid_body[0].find("client-name"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return spooled().empty(); })) << fmt::format("{}", fmt::join(spooled(), ", "));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  // Only the first upload left a message; the refused one and the one cut short did not.
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM chat_messages WHERE channel_id = {}", hex(ch))), "1");
}

// With the store unreachable a post with a file answers 503 with Retry-After (as a database that
// is down does) and leaves neither the message nor its spooled file behind.
TEST(MessagingApi, AStoreFailureLeavesNoMessageAndNoFile) {
  // This test's process starts its own server, here with a store that nobody answers.
  ::setenv("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:1", 1);
  const auto owner = new_user("nostore");
  const auto c = community("nostore", owner, {owner});
  const auto ch = channel(c, "general", true);
  grant(owner, "channelChat", "postSelf", "*");
  // The post is valid and its author has the grant, so the store is the only thing left to fail.
  auto r = post_form(chat_path(c, ch), owner, {payload("lost"), Part{"file", std::string(300'000, 'x'), "a.bin"}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.retry_after, 1);
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM chat_messages WHERE channel_id = {}", hex(ch))), "0");
  // As the file is unlinked early, an empty directory alone would not show that the server has let
  // go of it; its descriptors are checked too.
  EXPECT_TRUE(eventually([&] { return open_files_in(shared_api().pid(), shared_api().temp_dir()).empty(); }));
  EXPECT_TRUE(std::filesystem::is_empty(shared_api().temp_dir()));
}

TEST(MessagingApi, EditAndDeleteChannelMessages) {
  const auto owner = new_user("edit");
  const auto author = new_user("editauth");
  const auto other = new_user("editother");
  const auto c = community("edit", owner, {owner, author, other});
  const auto ch = channel(c, "general", true);
  // A grant on one channel is written as the community's id, a slash and the channel's id.
  const auto instance = b62(c) + "/" + b62(ch);
  for (const auto& u : {author, other}) {
    grant(u, "channelChat", "editSelf", instance);
    grant(u, "channelChat", "deleteSelf", instance);
  }
  const auto mine = chat(c, ch, author);
  const auto theirs = chat(c, ch, other);
  const auto path = [&](const Uuid7& m) { return chat_path(c, ch) + "/" + b62(m); };

  // The spaces around the text must come back unchanged. An edit answers 201, like a post.
  auto edited = call("PUT", path(mine), author, text_body("  changed  "));
  ASSERT_EQ(edited.status, 201) << edited.body;
  EXPECT_EQ(json_of(edited).at("messageId").as_string(), b62(mine));
  // Joined to text, a PostgreSQL boolean reads "true", not the "t" it gives when selected alone.
  EXPECT_EQ(one(fmt::format("SELECT message_text || '|' || edited_username || '|' || (date_edited IS NOT NULL) "
                            "FROM chat_messages WHERE id = {}",
                            hex(mine))),
            "  changed  |" + author + "|true");
  EXPECT_EQ(message_of(call("PUT", path(mine), author, text_body(" \n "))), "Message text cannot be empty.");
  EXPECT_EQ(call("PUT", path(mine), author, text_body(std::string(32769, 'a'))).status, 422);
  // The author's rights cover their own messages only, so the other member's message can be
  // neither edited nor deleted.
  EXPECT_EQ(call("PUT", path(theirs), author, text_body("x")).status, 403);
  EXPECT_EQ(call("DELETE", path(theirs), author).status, 403);
  // The owner holds no edit grant here, so checking permission first would have answered 403.
  EXPECT_EQ(call("PUT", path(Uuid7::generate()), owner, text_body("x")).status, 404);  // existence first
  EXPECT_EQ(call("PUT", path(mine), author, "{}", {"Content-Type: text/plain"}).status, 415);

  auto deleted = call("DELETE", path(mine), author);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  // A deleted message counts as missing, for a second delete as well as for an edit.
  EXPECT_EQ(call("DELETE", path(mine), author).status, 404);
  EXPECT_EQ(call("PUT", path(mine), author, text_body("again")).status, 404);
  // The row stays, with its last text and the name of whoever deleted it.
  EXPECT_EQ(one(fmt::format("SELECT message_text || '|' || deleted_username FROM chat_messages WHERE id = {}",
                            hex(mine))),
            "  changed  |" + author);
  // Deletion also takes the message out of the history, leaving just the other member's.
  const auto listed = walk(chat_path(c, ch), owner, 10);
  EXPECT_EQ(listed, std::vector<std::string>{b62(theirs)});
}

// Places every member on this server's own domain and does not remove repeats, so a test can send
// the same name twice.
std::string room_body(const std::string& name, const std::vector<std::string>& members) {
  boost::json::array list;
  for (const auto& m : members) list.push_back({{"username", m}, {"homeServer", kDomain}});
  return boost::json::serialize(boost::json::object{{"name", name}, {"memberlist", list}});
}

TEST(MessagingApi, DirectMessageRooms) {
  const auto owner = new_user("room");
  const auto member = new_user("roommem");
  const auto stranger = new_user("roomstr");
  grant(owner, "directMessage", "create", "*");

  EXPECT_EQ(call("POST", "/api/v1/directmessages", stranger, room_body("x", {})).status, 403);
  // The member is listed twice but appears once in the room. The room's name is trimmed, unlike
  // the text of a message.
  auto created = call("POST", "/api/v1/directmessages", owner, room_body("  Team  ", {member, member}));
  ASSERT_EQ(created.status, 201) << created.body;
  auto room_json = json_of(created).as_object();
  EXPECT_EQ(room_json["name"].as_string(), "Team");
  ASSERT_EQ(room_json["memberlist"].as_array().size(), 1u);
  EXPECT_EQ(room_json["owner"].at("username").as_string(), owner);
  const auto id = std::string(room_json["id"].as_string());
  const auto path = "/api/v1/directmessages/" + id;

  // 25 others and the owner make 26, one too many. Replacing the last with the owner leaves 24
  // others and the owner, exactly the 25 allowed.
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back(new_user("many"));
  auto refused = call("POST", "/api/v1/directmessages", owner, room_body("big", many));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message_of(refused), "Direct message rooms support at most 25 users including the owner.");
  many.pop_back();
  many.push_back(owner);  // the owner listed does not count
  EXPECT_EQ(call("POST", "/api/v1/directmessages", owner, room_body("full", many)).status, 201);
  // A member who does not exist fails the whole request with a message about the list, and no room
  // may be left behind.
  auto ghost = call("POST", "/api/v1/directmessages", owner, room_body("ghost", {"nobody-" + owner}));
  EXPECT_EQ(ghost.status, 422) << ghost.body;
  EXPECT_NE(message_of(ghost).find("memberlist"), std::string::npos) << ghost.body;
  // Narrowed to this test's owner, so rooms of the same name from elsewhere do not count.
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM direct_message_rooms WHERE name = 'ghost' AND owner_ref = '{}'",
                            ref(owner))),
            "0");

  EXPECT_EQ(call("GET", path, member).status, 200);
  // A stranger gets 403 for a room that exists and 404 for one that does not: here existence is
  // checked before access.
  EXPECT_EQ(call("GET", path, stranger).status, 403);
  EXPECT_EQ(call("GET", "/api/v1/directmessages/" + b62(Uuid7::generate()), stranger).status, 404);
  EXPECT_EQ(call("DELETE", path, member).status, 403);
  auto removed = call("DELETE", path, owner);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(call("DELETE", path, owner).status, 404);
  // The room is already deleted by now, so 405 rather than 404 shows that the method is judged
  // before the room is looked up.
  EXPECT_EQ(call("PATCH", path + "/messages/" + b62(Uuid7::generate()), owner, "{}").status, 405);
}

TEST(MessagingApi, DirectMessagesPostEditDeleteAndDownload) {
  const auto owner = new_user("dm");
  const auto member = new_user("dmmem");
  const auto stranger = new_user("dmstr");
  const auto r = room("dm", owner, {member});
  const auto base = "/api/v1/directmessages/" + b62(r) + "/messages";
  PresenceQueue events("vostrel.events.direct_message");

  // The text is also too long, so the 403 shows that access is decided before the content is
  // checked.
  EXPECT_EQ(post_form(base, stranger, {payload(std::string(32769, 'a'))}).status, 403);
  auto posted = post_form(base, member, {payload("hello"), Part{"file", "\x89PNG", "a/b/c.png", "image/png"}});
  ASSERT_EQ(posted.status, 201) << posted.body;
  const auto id = std::string(json_of(posted).at("messageId").as_string());
  // The object's key is built from the ids of the room and the message; the name "a/b/c.png" plays
  // no part in it.
  EXPECT_EQ(stored_object(fmt::format("directmessages/{}/attachments/{}", b62(r), id)), "\x89PNG");
  auto event = events.next_with("room_id", b62(r));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "DirectMessageCreated");
  EXPECT_FALSE(event->headers.contains("user_refs"));

  auto got = call("GET", base + "/" + id + "/attachment", owner);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "\x89PNG");
  EXPECT_EQ(got.content_type, "image/png");
  // Only the last component of "a/b/c.png" is kept as the name offered for download.
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename=\"c.png\"; filename*=UTF-8''c.png");
  EXPECT_EQ(call("GET", base + "/" + id + "/attachment", stranger).status, 403);

  EXPECT_EQ(call("PUT", base + "/" + id, member, text_body("mine")).status, 403);  // the owner's right alone
  auto edited = call("PUT", base + "/" + id, owner, text_body("by owner"));
  ASSERT_EQ(edited.status, 201) << edited.body;
  auto page = json_of(call("GET", base, member)).as_object();
  ASSERT_EQ(page["messages"].as_array().size(), 1u);
  // A reference into `page`, which therefore has to stay alive and unchanged while it is used.
  const auto& listed = page["messages"].as_array()[0].as_object();
  // The edit is recorded under the room's owner although the member wrote the message, and the
  // attachment is still listed afterwards.
  EXPECT_EQ(listed.at("editedBy").at("username").as_string(), owner);
  EXPECT_EQ(listed.at("message").at("text").as_string(), "by owner");
  EXPECT_EQ(listed.at("attachment").at("fileName").as_string(), "c.png");
  EXPECT_TRUE(page["nextCursor"].is_null());
  EXPECT_EQ(code_of(call("GET", base + "?limit=251", member)), "vostrel.chat.limit.invalid");
  EXPECT_EQ(call("GET", base, stranger).status, 403);

  // Deleting follows the same rule as editing: the member may not remove even their own message,
  // and the owner may.
  EXPECT_EQ(call("DELETE", base + "/" + id, member).status, 403);
  EXPECT_EQ(call("DELETE", base + "/" + id, owner).status, 200);
  EXPECT_EQ(call("DELETE", base + "/" + id, owner).status, 404);
  EXPECT_EQ(call("GET", base + "/" + id + "/attachment", owner).status, 404);
  // The same user owns both rooms, so the 404 comes from the message not belonging to the room in
  // the path, not from a missing right.
  const auto other_room = room("other", owner, {});
  const auto foreign = direct(other_room, owner);
  EXPECT_EQ(call("PUT", base + "/" + b62(foreign), owner, text_body("x")).status, 404);
}

}  // namespace
