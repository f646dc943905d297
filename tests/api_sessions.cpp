// Sessions seen from outside: API keys used as they are, log-ins by user
// name and password remembered in the 16-slot token cache (keyed by server,
// user name and password, least recently stamped slot replaced), forgetting
// the tokens, failed log-ins, the order of the settings and transport checks,
// and where the password travels. Top-level listings are the operation run
// inside each session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
const char kEmptyPage[] = "{\"Items\":[],\"TotalRecordCount\":0}";
const char kEmptyList[] = "{\"items\":[]}";

using support::key_settings;
using support::user_settings;

// The first page of a top-level listing; `user_id` empty for API-key sessions.
std::string top_url(const std::string &base, const std::string &user_id, const std::string &token) {
  return support::page_url(base, user_id, "", 0, token);
}

// A server at `base` that logs each of `users` in as user 7 with token
// `token` and lists an empty top level for it.
void serve(support::FakeServer &fake, const std::string &base, const std::string &token,
           const std::vector<std::string> &users = {"alice"}) {
  for (const std::string &user : users) fake.login(base, token, "7", user);
  fake.get(top_url(base, "7", token), 200, kEmptyPage);
}

// Lists the top level with `settings`; true when that sent a log-in of
// `user` to `base`.
bool lists_with_login(const support::FakeServer &fake, const std::string &settings,
                      const std::string &base = kBase, const std::string &user = "alice") {
  const std::string login = support::login_url(base, user);
  int before = fake.calls("POST", login);
  char out[256] = {0};  // the answers here are tiny; no need for support::list's roomy buffer
  EXPECT_EQ(lvemby_list(settings.c_str(), nullptr, out, sizeof out), LVRCH_OK)
      << lvemby_last_error();
  EXPECT_STREQ(out, kEmptyList);
  return fake.calls("POST", login) != before;
}

TEST(Sessions, ApiKeyIsTheTokenAndNothingIsSentToOpen) {
  const char *with_user =
      "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"k3yVal99\",\"UserName\":\"alice\"}";
  for (const std::string &settings : {key_settings(kBase, "k3yVal99"), std::string(with_user)}) {
    SCOPED_TRACE(settings);
    support::FakeServer fake;
    serve(fake, kBase, "tokA1");
    fake.get(top_url(kBase, "", "k3yVal99"), 200, kEmptyPage);
    support::Answer a = support::list(settings, nullptr);
    EXPECT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, kEmptyList);
    EXPECT_EQ(fake.logins(kBase), 0);
    EXPECT_EQ(fake.total(), 1);
  }
}

TEST(Sessions, ApiKeySessionNeitherReadsNorWritesTheCache) {
  support::FakeServer fake;
  serve(fake, kBase, "tokA1");
  fake.get(top_url(kBase, "", "k3yVal99"), 200, kEmptyPage);
  const std::string user_only = user_settings(kBase, "alice", "pw12");
  const std::string key_and_user =
      "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"alice\",\"Password\":\"pw12\","
      "\"APIKey\":\"k3yVal99\"}";

  // A cached token for the same user is not used: the listing goes out with
  // the key and without "UserId".
  EXPECT_TRUE(lists_with_login(fake, user_only));
  EXPECT_FALSE(lists_with_login(fake, key_and_user));
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "", "k3yVal99")), 1);

  // Nor does the key session leave a token behind for the user name.
  lvemby_forget_tokens();
  EXPECT_FALSE(lists_with_login(fake, key_and_user));
  EXPECT_TRUE(lists_with_login(fake, user_only));
}

TEST(Sessions, SameCredentialsReuseTheCachedToken) {
  support::FakeServer fake;
  serve(fake, kBase, "tokA1");
  const std::string settings = user_settings(kBase, "alice", "pw12");
  EXPECT_TRUE(lists_with_login(fake, settings));
  EXPECT_FALSE(lists_with_login(fake, settings));
  EXPECT_FALSE(lists_with_login(fake, settings));
  EXPECT_EQ(fake.logins(kBase), 1);
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "7", "tokA1")), 3);
}

// After alice/pw12 at kBase is cached, a second document either names the
// same credentials (the base compared in its canonical form, the user name
// trimmed) or different ones, which log in and take a slot of their own.
TEST(Sessions, CacheKeyIsCanonicalBaseUserNameAndExactPassword) {
  const std::string upper = "http://NAS:8096";
  struct Case {
    const char *name;
    std::string settings;
    std::string base;  // where its log-in goes
    const char *user;  // as it logs in
    bool logs_in;
  } cases[] = {
      {"same document", user_settings(kBase, "alice", "pw12"), kBase, "alice", false},
      {"base written differently", user_settings("HTTP://nas:8096/", "alice", "pw12"), kBase,
       "alice", false},
      {"base from HostName", "{\"HostName\":\"nas\",\"UserName\":\"alice\",\"Password\":\"pw12\"}",
       kBase, "alice", false},
      {"user name with blanks", user_settings(kBase, "  alice ", "pw12"), kBase, "alice", false},
      {"password with a trailing space", user_settings(kBase, "alice", "pw12 "), kBase, "alice",
       true},
      {"user name in another case", user_settings(kBase, "Alice", "pw12"), kBase, "Alice", true},
      {"host in another case", user_settings(upper, "alice", "pw12"), upper, "alice", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    serve(fake, kBase, "tokA1", {"alice", "Alice"});
    serve(fake, upper, "tokB2");
    const std::string first = user_settings(kBase, "alice", "pw12");
    ASSERT_TRUE(lists_with_login(fake, first));
    EXPECT_EQ(lists_with_login(fake, c.settings, c.base, c.user), c.logs_in);
    // Both credentials now hit: the second did not take the first one's slot.
    EXPECT_FALSE(lists_with_login(fake, first));
    EXPECT_FALSE(lists_with_login(fake, c.settings, c.base, c.user));
  }
}

TEST(Sessions, SeventeenthCredentialEvictsTheLeastRecentlyStampedSlot) {
  support::FakeServer fake;
  std::vector<std::string> names;
  for (int i = 0; i <= 16; i++) names.push_back("user" + std::to_string(i));
  serve(fake, kBase, "tokA1", names);
  // Lists as user i; true when that logged in.
  auto logs_in = [&](int i) {
    return lists_with_login(fake, user_settings(kBase, names[i], "pw12"), kBase, names[i]);
  };

  for (int i = 0; i < 16; i++) ASSERT_TRUE(logs_in(i)) << i;
  // The hit moves user0 to the newest stamp, which leaves user1 the oldest.
  ASSERT_FALSE(logs_in(0));
  ASSERT_TRUE(logs_in(16));

  // Hits restamp but store nothing, so the survivors can be checked in any
  // order before the one evicted credential logs in again.
  for (int i = 0; i <= 16; i++) {
    if (i == 1) continue;
    EXPECT_FALSE(logs_in(i)) << "user" << i;
  }
  EXPECT_TRUE(logs_in(1));
  int logins = 0;
  for (const std::string &name : names) logins += fake.logins(kBase, name);
  EXPECT_EQ(logins, 18);
}

// The same credentials can hold two slots: a validation logs in afresh and
// stores into the first slot that is empty or matches, which may lie before
// the slot they already hold.
TEST(Sessions, TwoSlotsOfTheSameCredentials) {
  support::FakeServer fake;
  const std::string a = user_settings(kBase, "ann", "pw12");
  const std::string x = user_settings(kBase, "xavier", "pw34");
  const std::string login_a = support::login_url(kBase, "ann");
  const std::string login = support::login_url(kBase, "xavier");
  fake.get(support::info_url(kBase), 200, support::info_answer("srv"));
  // ann takes slot 0, xavier slot 1.
  fake.login(kBase, "tokA1", "7", "ann");
  ASSERT_EQ(support::validate(a).rc, LVRCH_OK);
  fake.login(kBase, "tokX1", "7", "xavier");
  ASSERT_EQ(support::validate(x).rc, LVRCH_OK);
  // ann's token is refused and her renewal fails: slot 0 is empty.
  fake.get(top_url(kBase, "7", "tokA1"), 401, "");
  fake.post(login_a, 401, "");
  ASSERT_EQ(support::list(a, nullptr).rc, LVRCH_E_AUTH);
  // xavier validates again: his new token goes into slot 0.
  fake.login(kBase, "tokX0", "7", "xavier");
  ASSERT_EQ(support::validate(x).rc, LVRCH_OK);

  // A lookup takes the lowest-index match.
  fake.get(top_url(kBase, "7", "tokX0"), 200, kEmptyPage);
  fake.get(top_url(kBase, "7", "tokX1"), 200, kEmptyPage);
  const int logins = fake.calls("POST", login);
  EXPECT_EQ(support::list(x, nullptr).rc, LVRCH_OK);
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "7", "tokX0")), 1);
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "7", "tokX1")), 0);
  EXPECT_EQ(fake.calls("POST", login), logins);

  // Dropping the refused token empties both slots: with the renewal failing,
  // the next session finds no token at all and logs in.
  fake.get(top_url(kBase, "7", "tokX0"), 401, "");
  fake.post(login, 401, "");
  EXPECT_EQ(support::list(x, nullptr).rc, LVRCH_E_AUTH);
  EXPECT_EQ(fake.calls("POST", login), logins + 1);
  EXPECT_EQ(support::list(x, nullptr).rc, LVRCH_E_AUTH);
  EXPECT_EQ(fake.calls("POST", login), logins + 2);
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "7", "tokX1")), 0);
}

TEST(Sessions, ForgetTokensMakesEveryUserLogInAgain) {
  support::FakeServer fake;
  serve(fake, kBase, "tokA1", {"alice", "bob"});
  const std::vector<std::pair<std::string, std::string>> users = {
      {"alice", user_settings(kBase, "alice", "pw12")},
      {"bob", user_settings(kBase, "bob", "pw34")}};
  for (const auto &u : users) ASSERT_TRUE(lists_with_login(fake, u.second, kBase, u.first));
  for (const auto &u : users) ASSERT_FALSE(lists_with_login(fake, u.second, kBase, u.first));
  lvemby_forget_tokens();
  for (const auto &u : users) EXPECT_TRUE(lists_with_login(fake, u.second, kBase, u.first));
  for (const auto &u : users) EXPECT_FALSE(lists_with_login(fake, u.second, kBase, u.first));
}

TEST(Sessions, LogInRefusedByStatusFailsAndCachesNothing) {
  struct Case {
    int http;
    int rc;
  } cases[] = {
      {401, LVRCH_E_AUTH},     {403, LVRCH_E_AUTH}, {404, LVRCH_E_PROTOCOL},
      {410, LVRCH_E_PROTOCOL}, {429, LVRCH_E_RATE}, {503, LVRCH_E_NETWORK},
  };
  const std::string settings = user_settings(kBase, "alice", "pw12");
  const std::string login = support::login_url(kBase);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.http);
    support::FakeServer fake;
    fake.post(login, c.http, "\r\nNo luck today\nsecond line");
    fake.get(top_url(kBase, "7", "tokA1"), 200, kEmptyPage);

    support::Answer a = support::list(settings, nullptr);
    const std::string msg =
        "login: " + login + " answered HTTP " + std::to_string(c.http) + ": No luck today";
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, msg);
    EXPECT_EQ(a.json, support::envelope(msg));
    EXPECT_EQ(a.result, "");
    EXPECT_EQ(fake.total(), 1) << "nothing is listed after a failed log-in";

    // The failure stored no token: the next call logs in again.
    fake.login(kBase, "tokA1", "7");
    EXPECT_TRUE(lists_with_login(fake, settings));
  }
}

TEST(Sessions, UnusableLogInAnswerFailsWithTheReadersMessage) {
  struct Case {
    const char *body;
    const char *msg;
  } cases[] = {
      {"{\"User\":{\"Id\":\"7\"}}", "AuthenticateByName answer has no AccessToken / User.Id"},
      {"{\"AccessToken\":\"tokA1\"}", "AuthenticateByName answer has no AccessToken / User.Id"},
      {"{\"AccessToken\":\"tok/A1\",\"User\":{\"Id\":\"7\"}}",
       "AuthenticateByName returned a malformed AccessToken"},
      {"<html>", "AuthenticateByName answered something that is not a JSON object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    support::FakeServer fake;
    fake.post(support::login_url(kBase), 200, c.body);
    support::Answer a = support::list(user_settings(kBase, "alice", "pw12"), nullptr);
    EXPECT_EQ(a.rc, LVRCH_E_PROTOCOL);
    EXPECT_EQ(a.error, c.msg);
    EXPECT_EQ(fake.total(), 1);
  }
}

// A log-in answer's AccessToken is taken up to LVEMBY_TOKEN_MAX bytes and
// cached; one byte more is a malformed token, neither used nor cached, so
// the next call logs in again. The validation's log-in sends no token; the
// listing after it sends the cached one, which at the bound leaves no room
// in a request URL beside it.
TEST(Sessions, AccessTokenIsTakenUpToItsBound) {
  const char kMalformed[] = "AuthenticateByName returned a malformed AccessToken";
  const char kLongUrl[] = "request URL longer than 8 KiB";
  const struct {
    size_t bytes;
    int validated;
    const char *validate_msg;
    const char *list_msg;
    int logins;  // after the validation and the listing
  } cases[] = {
      {LVEMBY_TOKEN_MAX, LVRCH_OK, "", kLongUrl, 1},
      {LVEMBY_TOKEN_MAX + 1, LVRCH_E_PROTOCOL, kMalformed, kMalformed, 2},
  };
  const std::string settings = user_settings(kBase, "alice", "pw12");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    support::FakeServer fake;
    fake.get(support::info_url(kBase), 200, support::info_answer("srv"));
    serve(fake, kBase, std::string(c.bytes, 'a'));
    support::Answer v = support::validate(settings);
    EXPECT_EQ(v.rc, c.validated);
    EXPECT_EQ(v.error, c.validate_msg);
    support::Answer l = support::list(settings, nullptr);
    EXPECT_NE(l.rc, LVRCH_OK);
    EXPECT_EQ(l.error, c.list_msg);
    EXPECT_EQ(fake.logins(kBase), c.logins);
  }
}

// Without a transport the settings are still read first, so a bad document
// reports itself rather than the missing transport.
TEST(Sessions, SettingsAreCheckedBeforeTheMissingTransport) {
  struct Case {
    std::string settings;
    int rc;
    const char *msg;
  } cases[] = {
      {user_settings(kBase, "alice", "pw12"), LVRCH_E_NETWORK, "no transport"},
      {key_settings(kBase, "k3yVal99"), LVRCH_E_NETWORK, "no transport"},
      {"[1,2]", LVRCH_E_CONFIG, "settings are not a JSON object"},
      {"{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"  \"}", LVRCH_E_CONFIG,
       "APIKey or UserName is required"},
      {"{\"FullUrl\":\"ftp://nas\",\"UserName\":\"alice\"}", LVRCH_E_CONFIG,
       "FullUrl scheme is not http or https"},
  };
  support::FakeServer fake;
  serve(fake, kBase, "tokA1");
  lvemby_set_io(nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    support::Answer l = support::list(c.settings, nullptr);
    EXPECT_EQ(l.rc, c.rc);
    EXPECT_EQ(l.error, c.msg);
    EXPECT_EQ(l.json, support::envelope(c.msg));
    support::Answer v = support::validate(c.settings);
    EXPECT_EQ(v.rc, c.rc);
    EXPECT_EQ(v.error, c.msg);
  }
  EXPECT_EQ(fake.total(), 0);
}

TEST(Sessions, PasswordTravelsOnlyInTheLogInBody) {
  struct Case {
    std::string settings;
    std::string body;
  } cases[] = {
      {user_settings(kBase, "alice", "p\"w\\d 9%"),
       "{\"Username\":\"alice\",\"Pw\":\"p\\\"w\\\\d 9%\"}"},
      {user_settings(kBase, "alice", " pw12 "), "{\"Username\":\"alice\",\"Pw\":\" pw12 \"}"},
      {"{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"alice\"}",
       "{\"Username\":\"alice\",\"Pw\":\"\"}"},
  };
  const std::string login = support::login_url(kBase);
  const std::string page = top_url(kBase, "7", "tokA1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    support::FakeServer fake;
    serve(fake, kBase, "tokA1");
    ASSERT_TRUE(lists_with_login(fake, c.settings));
    EXPECT_EQ(lvemby_fake_last_body(login.c_str()), c.body);
    // Routes match exact URLs and nothing else was sent, so the log-in URL
    // and the page URL, neither of which holds a password, are all that
    // went out.
    EXPECT_EQ(fake.calls("POST", login), 1);
    EXPECT_EQ(fake.calls("GET", page), 1);
    EXPECT_EQ(fake.total(), 2);
    EXPECT_EQ(lvemby_fake_last_url(), page);
  }
}

}  // namespace
