// Login's side of the identity store against the real PostgreSQL: the credential check, and a
// refresh-token rotation that its caller finishes or abandons before the commit.
#include <argon2.h>
#include <gtest/gtest.h>

#include <array>

#include "db/password.hpp"
#include "db/refresh_token.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/user.hpp"

namespace vostrel_db {
namespace {

using testing::run;

// Cuts the clock to whole microseconds, the resolution of a PostgreSQL timestamp, so the database
// has no finer digits to round away.
Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The accepted rows show how much of a PHC string may be absent: the version, the hash, the salt,
// even the parameters. The refused rows each break one point: no leading dollar sign, a capital in
// the id, a version that is not a number, a parameter without a value, a space in the salt, or a
// further field after the hash.
TEST(PhcString, ReadsIdAndSalt) {
  struct Case {
    const char* text;
    bool parses;
    const char* id;
    const char* salt;  // nullptr: none
  } cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA", true, "argon2id", "c2FsdHNhbHRzYWx0"},
      {"$argon2i$m=4096,t=3,p=1$c2FsdA", true, "argon2i", "c2FsdA"},
      {"$argon2id$v=19$m=19456,t=2,p=1", true, "argon2id", nullptr},
      {"$scrypt", true, "scrypt", nullptr},
      {"argon2id$v=19$m=1,t=1,p=1$c2FsdA$aGFzaA", false, "", nullptr},
      {"$Argon2id$v=19", false, "", nullptr},
      {"$argon2id$v=x$m=1,t=1,p=1$c2FsdA$aGFzaA", false, "", nullptr},
      {"$argon2id$v=19$m=,t=1$c2FsdA$aGFzaA", false, "", nullptr},
      {"$argon2id$v=19$m=1,t=1,p=1$c2Fs dA$aGFzaA", false, "", nullptr},
      {"$argon2id$v=19$m=1,t=1,p=1$c2FsdA$aGFzaA$more", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_phc(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    // A refused text has no id or salt to compare. Parsing reports it as an empty optional, so the
    // table's empty id is never looked at.
    if (!parsed) continue;
    EXPECT_EQ(parsed->id, c.id) << c.text;
    EXPECT_EQ(parsed->salt.has_value(), c.salt != nullptr) << c.text;
    if (c.salt) {
      EXPECT_EQ(*parsed->salt, c.salt) << c.text;
    }
  }
}

// Three outcomes are told apart: the user, a successful but empty result for a refused login, and
// an error for a stored hash that cannot be read. Alice is hashed by insert_user itself, while the
// other accounts are written by SQL to reach states that call would not be asked for.
TEST(VerifyLogin, AcceptsOnlyTheStoredPasswordOfALocalAccount) {
  const std::string home = "login.test";
  auto created =
      run(user::insert_user(testing::pool(), home, {"alice", "correct horse", "alice@login.test"}));
  ASSERT_TRUE(created) << created.error().text();
  // This row leaves email, hash and salt unset. Its case below tries the empty password, which
  // must not match a missing hash.
  testing::sql(
      "INSERT INTO users (username, home_server, date_created) VALUES ('peer', 'login.test', now())");
  // An account hashed with other Argon2 parameters: they are read from its PHC string.
  std::array<std::uint8_t, 16> salt{};
  // A fixed salt gives the same encoded string on each run.
  salt.fill(7);
  // argon2_encodedlen takes iterations, memory in KiB, lanes, salt length and hash length, and its
  // result includes the terminating NUL.
  std::string encoded(argon2_encodedlen(3, 4096, 1, salt.size(), 32, Argon2_i), '\0');
  // The 10 is the byte length of "old secret". The null pointer says that the raw 32-byte hash is
  // not wanted, just the encoded text.
  ASSERT_EQ(argon2_hash(3, 4096, 1, "old secret", 10, salt.data(), salt.size(), nullptr, 32, encoded.data(),
                        encoded.size(), Argon2_i, ARGON2_VERSION_13),
            ARGON2_OK);
  // The buffer still holds the NUL that the C library wrote. Cut there, or the zero byte would end
  // up inside the SQL text built below.
  encoded.resize(encoded.find('\0'));
  // The salt is taken as it is spelled in the encoded string, so bob's salt column agrees with his
  // hash. Carol gets the same hash with another salt, and dave the same salt with a hash text that
  // ends before it.
  const auto old_salt = *parse_phc(encoded)->salt;
  testing::sql(
      "INSERT INTO users (username, home_server, email, password_hash, password_salt, date_created) VALUES "
      "('bob', 'login.test', 'bob@login.test', '" +
      encoded + "', '" + old_salt +
      "', now()), "
      "('carol', 'login.test', 'carol@login.test', '" +
      encoded +
      "', 'AAAAAAAAAAAAAAAAAAAAAA', now()), "
      "('dave', 'login.test', 'dave@login.test', '$argon2i$m=4096,t=3,p=1', '" +
      old_salt +
      "', now()), "
      "('erin', 'login.test', 'erin@login.test', 'plain text', 'x', now())");

  struct Case {
    const char* username;
    const char* password;
    const char* home;
    const char* found;  // nullptr: none
    bool error;
  } cases[] = {
      {"alice", "correct horse", "login.test", "alice", false},
      {"alice", "correct horse ", "login.test", nullptr, false},
      {"alice", "correct horse", "other.test", nullptr, false},
      {"ALICE", "correct horse", "login.test", nullptr, false},
      {"nobody", "correct horse", "login.test", nullptr, false},
      {"peer", "", "login.test", nullptr, false},
      {"bob", "old secret", "login.test", "bob", false},
      {"bob", "correct horse", "login.test", nullptr, false},
      {"carol", "old secret", "login.test", nullptr, false},  // the stored salt is not the hash's
      {"dave", "old secret", "login.test", nullptr, false},   // a PHC string without salt
      {"erin", "plain text", "login.test", nullptr, true},
  };
  for (const auto& c : cases) {
    auto got = run(user::verify_login(testing::pool(), c.username, c.password, c.home));
    // The outer result says whether the check could be made at all, the inner optional whether it
    // found a user. A wrong password, a wrong home server and an unknown name must all pass here
    // and come out empty below.
    ASSERT_EQ(!got, c.error) << c.username;
    if (!got) {
      // Erin's password equals her stored text, yet that text is no PHC string. It is reported as
      // a hash error and is not compared as plain text.
      EXPECT_EQ(got.error().kind, user::UserRepoErrorKind::PasswordHash) << c.username;
      continue;
    }
    ASSERT_EQ(got->has_value(), c.found != nullptr) << c.username << " / " << c.password;
    if (c.found) {
      EXPECT_EQ((*got)->username, c.found);
    }
  }
}

TEST(PendingRotation, SpendsTheTokenOnlyWhenCommitted) {
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('rot', 'login.test', now())");
  // One time serves for issuing and for all rotations, so the token does not age between the
  // steps.
  const Timestamp t = now();
  auto issued = run(refresh_token::issue_refresh_token(testing::pool(), "rot@login.test", t));
  ASSERT_TRUE(issued) << issued.error().text();

  // Abandoned after its own work inside the transaction: nothing happened.
  auto abandoned = run([](std::string token, Timestamp at) -> boost::asio::awaitable<std::string> {
    auto pending = co_await refresh_token::begin_rotation(testing::pool(), std::move(token), at);
    EXPECT_TRUE(pending);
    // GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain. Hence an
    // EXPECT and then an explicit co_return.
    if (!pending) co_return std::string();
    // The query runs on the rotation's own transaction, which shows that a caller can do further
    // work between begin and commit.
    auto owner = co_await user::get_user_by_user_ref(pending->tx, pending->rotated.user_ref);
    EXPECT_TRUE(owner && *owner);
    // Copied out before the rollback, so that the test can look for the successor's row
    // afterwards.
    std::string successor = pending->rotated.token;
    co_await pending->tx.rollback();
    co_return successor;
  }(issued->first, t));
  // Rows are found by the SHA-256 of the token, since the table keeps the hash and not the token
  // itself.
  auto count = [](const std::string& token) {
    return *testing::sql("SELECT count(*) AS c FROM refresh_tokens WHERE token_hash = sha256('" + token +
                         "'::bytea)")
                .row(0)
                .integer("c");
  };
  EXPECT_EQ(count(issued->first), 1);
  EXPECT_EQ(count(abandoned), 0);

  auto committed =
      run([](std::string token, Timestamp at)
              -> boost::asio::awaitable<
                  std::expected<refresh_token::RotatedRefreshToken, refresh_token::RefreshTokenError>> {
        auto pending = co_await refresh_token::begin_rotation(testing::pool(), std::move(token), at);
        if (!pending) co_return std::unexpected(pending.error());
        // The pending rotation is moved in: commit_rotation takes over the open transaction and
        // hands back the rotated token.
        co_return co_await refresh_token::commit_rotation(std::move(*pending));
      }(issued->first, t));
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->user_ref, "rot@login.test");
  // The spent token's row is gone after the commit, not kept with a mark.
  EXPECT_EQ(count(issued->first), 0);
  EXPECT_EQ(count(committed->token), 1);
  auto spent =
      run([](std::string token,
             Timestamp at) -> boost::asio::awaitable<std::optional<refresh_token::RefreshTokenErrorKind>> {
        auto pending = co_await refresh_token::begin_rotation(testing::pool(), std::move(token), at);
        // A rotation that wrongly began yields nullopt, which cannot equal the expected kind, so
        // the comparison below fails.
        if (pending) co_return std::nullopt;
        co_return pending.error().kind;
      }(issued->first, t));
  EXPECT_EQ(spent, refresh_token::RefreshTokenErrorKind::InvalidToken);
}

}  // namespace
}  // namespace vostrel_db
