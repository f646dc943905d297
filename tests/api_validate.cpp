// Server validation through the flat export: the public-information probe
// with its single "/emby" retry, the refusal of Jellyfin servers, the API-key
// check, the fresh log-in whose token is cached under the validated base,
// and the answer document with "FullUrl" and, when the settings have none,
// the server's "ID".
#include <gtest/gtest.h>

#include <string>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
const std::string kInfo = support::info_answer("srv", ",\"ServerName\":\"nas\"");

using support::info_url;
using support::key_check_url;

// Pastes both parts in unescaped, so `base` must hold no quotation mark or backslash.
// `credentials` is a run of members without a leading or trailing comma, which lets a caller join
// two sets with ",".
std::string settings_for(const std::string &base, const std::string &credentials) {
  return "{\"FullUrl\":\"" + base + "\"," + credentials + "}";
}
// The name must equal support::default_user(): the scripted log-in URL carries a device id hashed
// from the base and the user name, so another name would miss the route. The password shows up
// again in the expected log-in body.
const char kUser[] = "\"UserName\":\"alice\",\"Password\":\"pw12\"";
// The key's value is repeated as a literal wherever a key-check URL is scripted, so both must
// change together.
const char kKey[] = "\"APIKey\":\"k3yVal99\"";

// The first top-level page of user 7.
std::string top_url(const std::string &base, const std::string &token) {
  // The empty folder leaves "ParentId" out of the URL. The user id "7" has to match the one given
  // to fake.login, since the list request takes it from the log-in answer.
  return support::page_url(base, "7", "", 0, token);
}

// Where the probe retries under "/emby", the credentials are checked there
// and "FullUrl" names it.
TEST(Validate, NotFoundBaseIsRetriedUnderEmby) {
  // Both kinds of credentials run against the plain base, then two bases whose endings do not stop
  // the retry: "/eMby" is retried as "/eMby/emby" and "/media" as "/media/emby".
  struct Case {
    std::string base;
    const char *credentials;
  } cases[] = {
      {kBase, kUser},
      {kBase, kKey},
      {kBase + "/eMby", kUser},  // none of the three accepted endings
      {kBase + "/media", kKey},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base + " " + c.credentials);
    // Constructed inside the loop so that routes, call counts and cached tokens are reset for each
    // case; the counts below would otherwise add up across cases.
    support::FakeServer fake;
    const std::string emby = c.base + "/emby";
    fake.get(info_url(c.base), 404, "not here");
    fake.get(info_url(emby), 200, kInfo);
    // Log-in and key check are scripted to succeed at both bases. Credentials sent to the wrong
    // one would therefore not fail the validation, and the call counts are what catches it.
    fake.login(c.base, "tokA1", "7");
    fake.login(emby, "tokA1", "7");
    fake.get(key_check_url(c.base, "k3yVal99"), 200, "{}");
    fake.get(key_check_url(emby, "k3yVal99"), 200, "{}");

    support::Answer a = support::validate(settings_for(c.base, c.credentials));
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, support::validated(emby, "srv"));
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(fake.calls("GET", info_url(c.base)), 1);
    EXPECT_EQ(fake.calls("GET", info_url(emby)), 1);
    // Adding log-ins and key checks lets one assertion serve both kinds of credentials: none may
    // reach the first base, and exactly one request of either kind must reach the retried one.
    EXPECT_EQ(fake.logins(c.base) + fake.calls("GET", key_check_url(c.base, "k3yVal99")), 0);
    EXPECT_EQ(fake.logins(emby) + fake.calls("GET", key_check_url(emby, "k3yVal99")), 1);
    // The failed probe, the retried probe and one credential check.
    EXPECT_EQ(fake.total(), 3);
  }
}

// The first three rows have the right status but an ending that rules the retry out; the others
// have a base that could be retried but a different status. A 410 maps to the same code as a 404
// and still gets no second probe.
TEST(Validate, OnlyANotFoundOnABaseWithoutEmbyEndingIsRetried) {
  struct Case {
    std::string base;
    int http;
    int rc;
  } cases[] = {
      {kBase + "/emby", 404, LVRCH_E_CONFIG}, {kBase + "/Emby", 404, LVRCH_E_CONFIG},
      {kBase + "/EMBY", 404, LVRCH_E_CONFIG}, {kBase, 410, LVRCH_E_CONFIG},
      {kBase, 500, LVRCH_E_NETWORK},          {kBase, 401, LVRCH_E_AUTH},
      {kBase, 405, LVRCH_E_PROTOCOL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.http));
    support::FakeServer fake;
    fake.get(info_url(c.base), c.http, "Go away");
    fake.get(info_url(c.base + "/emby"), 200, kInfo);  // would answer, if asked
    fake.login(c.base, "tokA1", "7");

    support::Answer a = support::validate(settings_for(c.base, kUser));
    const std::string msg = "server info: " + info_url(c.base) + " answered HTTP " +
                            std::to_string(c.http) + ": Go away";
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, msg);
    // A failure puts the error envelope in the caller's buffer, while the thread's result slot is
    // left empty.
    EXPECT_EQ(a.json, support::envelope(msg));
    EXPECT_EQ(a.result, "");
    EXPECT_EQ(fake.total(), 1);
  }
}

// However the retry fails, the first probe's status and message stand.
TEST(Validate, FailedRetryReportsTheFirstProbe) {
  const std::string emby = kBase + "/emby";
  struct Case {
    const char *name;
    // Scripts how the retry ends. A plain function pointer is enough because the lambdas capture
    // nothing; the fake and the URL are passed in.
    void (*second)(support::FakeServer &, const std::string &url);
  } cases[] = {
      {"404", [](support::FakeServer &f, const std::string &u) { f.get(u, 404, "second"); }},
      {"500", [](support::FakeServer &f, const std::string &u) { f.get(u, 500, "second"); }},
      {"transport failure",
       [](support::FakeServer &, const std::string &u) {
         lvemby_fake_fail("GET", u.c_str(), "second");
       }},
      {"no Id", [](support::FakeServer &f, const std::string &u) { f.get(u, 200, "{}"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.get(info_url(kBase), 404, "first");
    c.second(fake, info_url(emby));
    fake.login(kBase, "tokA1", "7");
    fake.login(emby, "tokA1", "7");

    support::Answer a = support::validate(settings_for(kBase, kUser));
    EXPECT_EQ(a.rc, LVRCH_E_CONFIG);
    // The bodies "first" and "second" tell the two probes apart, so a message taken from the retry
    // would fail here even where its status is also 404.
    EXPECT_EQ(a.error, "server info: " + info_url(kBase) + " answered HTTP 404: first");
    EXPECT_EQ(fake.calls("GET", info_url(emby)), 1);
    EXPECT_EQ(fake.total(), 2) << "no credentials are checked";
  }
}

// The product name is matched without regard to case and anywhere in the text, so "My jellyFin
// box" is refused. "Jelly fin" with its space passes, and so does an answer without the member.
TEST(Validate, JellyfinIsRefusedBeforeAnyCredentialIsSent) {
  struct Case {
    const char *product;  // nullptr: no "ProductName"
    bool jellyfin;
  } cases[] = {
      {"Jellyfin Server", true}, {"JELLYFIN", true},   {"My jellyFin box", true},
      {"Emby Server", false},    {"Jelly fin", false}, {nullptr, false},
  };
  const char *msg = "the server at FullUrl is Jellyfin, not Emby: use the JELLYFIN handler";
  for (const char *credentials : {kUser, kKey}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.product ? c.product : "(none)") + " " + credentials);
      support::FakeServer fake;
      // Put together by hand because support::info_answer always writes a "ProductName", which the
      // nullptr case must leave out. The closing brace is added when the route is scripted.
      std::string info = "{\"Id\":\"srv\",\"Version\":\"10.8.0\"";
      if (c.product) info += std::string(",\"ProductName\":\"") + c.product + "\"";
      fake.get(info_url(kBase), 200, info + "}");
      fake.login(kBase, "tokA1", "7");
      fake.get(key_check_url(kBase, "k3yVal99"), 200, "{}");

      support::Answer a = support::validate(settings_for(kBase, credentials));
      if (c.jellyfin) {
        EXPECT_EQ(a.rc, LVRCH_E_CONFIG);
        EXPECT_EQ(a.error, msg);
        // Just the probe: both credential routes would have answered, so a count of 2 would mean
        // that a password or key had gone out.
        EXPECT_EQ(fake.total(), 1);
      } else {
        EXPECT_EQ(a.rc, LVRCH_OK) << a.error;
        EXPECT_EQ(fake.total(), 2);
      }
    }
  }
}

// The settings' "ID" is never compared with the server's; it only decides
// whether the answer carries the server's "ID". The documents are spelled
// out byte for byte here, where their exact form is the point; every other
// test takes them from support::validated.
TEST(Validate, ServerIdIsReportedOnlyWhenTheSettingsHaveNone) {
  struct Case {
    // Follows the credentials in the settings object, hence the leading comma. An "ID" that is
    // empty or holds nothing but blanks counts as none, so those rows expect the server's id in
    // the answer.
    const char *id_member;
    const char *json;
  } cases[] = {
      {"", "{\"FullUrl\":\"http://nas:8096\",\"ID\":\"srv\"}"},
      {",\"ID\":\"\"", "{\"FullUrl\":\"http://nas:8096\",\"ID\":\"srv\"}"},
      {",\"ID\":\"   \"", "{\"FullUrl\":\"http://nas:8096\",\"ID\":\"srv\"}"},
      {",\"ID\":\"srv\"", "{\"FullUrl\":\"http://nas:8096\"}"},
      {",\"ID\":\"another\"", "{\"FullUrl\":\"http://nas:8096\"}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id_member);
    support::FakeServer fake;
    fake.get(info_url(kBase), 200, kInfo);
    fake.login(kBase, "tokA1", "7");
    support::Answer a = support::validate("{\"FullUrl\":\"http://nas:8096\"," + std::string(kUser) +
                                          c.id_member + "}");
    EXPECT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, c.json);
    // On success the thread's result slot holds the same document as the caller's buffer.
    EXPECT_EQ(a.result, c.json);
  }
}

TEST(Validate, ApiKeyIsCheckedOnSystemInfoWithoutALogIn) {
  struct Case {
    int http;
    int rc;
  } cases[] = {
      {200, LVRCH_OK},         {204, LVRCH_OK},     {401, LVRCH_E_AUTH},    {403, LVRCH_E_AUTH},
      {404, LVRCH_E_PROTOCOL}, {429, LVRCH_E_RATE}, {500, LVRCH_E_NETWORK},
  };
  const std::string check = key_check_url(kBase, "k3yVal99");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.http);
    support::FakeServer fake;
    fake.get(info_url(kBase), 200, kInfo);
    // The same body is served for each status, successes included, so the 200 and 204 rows also
    // show that the check goes by the status and does not parse the body.
    fake.get(check, c.http, "Unauthorized");
    fake.login(kBase, "tokA1", "7");

    // Both kinds of credentials are present, and the key takes precedence: the log-in route is
    // scripted but must stay unused.
    support::Answer a = support::validate(settings_for(kBase, std::string(kKey) + "," + kUser));
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(fake.calls("GET", check), 1);
    EXPECT_EQ(fake.logins(kBase), 0);
    if (c.rc == LVRCH_OK) {
      EXPECT_EQ(a.json, support::validated(kBase, "srv"));
      continue;
    }
    // The URL in the message has the key replaced by "***". The search after it states the rule on
    // its own, so it still holds if the wording above is changed.
    EXPECT_EQ(a.error, "APIKey check: " + key_check_url(kBase, "***") + " answered HTTP " +
                           std::to_string(c.http) + ": Unauthorized");
    EXPECT_EQ(a.error.find("k3yVal99"), std::string::npos);
  }
}

TEST(Validate, ApiKeyCheckThatGetsNoAnswerIsANetworkFailure) {
  support::FakeServer fake;
  fake.get(info_url(kBase), 200, kInfo);
  lvemby_fake_fail("GET", key_check_url(kBase, "k3yVal99").c_str(), "connection reset");
  support::Answer a = support::validate(settings_for(kBase, kKey));
  EXPECT_EQ(a.rc, LVRCH_E_NETWORK);
  // A failed exchange is reported as method, URL and transport error, without the "APIKey check:"
  // prefix that an HTTP status gets. The key is masked here too.
  EXPECT_EQ(a.error, "GET " + key_check_url(kBase, "***") + ": connection reset");
}

TEST(Validate, ApiKeyValidationCachesNothingForTheUserName) {
  support::FakeServer fake;
  fake.get(info_url(kBase), 200, kInfo);
  fake.get(key_check_url(kBase, "k3yVal99"), 200, "{}");
  fake.login(kBase, "tokA1", "7");
  fake.get(top_url(kBase, "tokA1"), 200, "{\"Items\":[]}");
  ASSERT_EQ(support::validate(settings_for(kBase, std::string(kKey) + "," + kUser)).rc, LVRCH_OK);
  EXPECT_EQ(support::list(settings_for(kBase, kUser), nullptr).rc, LVRCH_OK);
  // The one log-in comes from the list call. A count of 0 would mean that the key validation had
  // left a token behind for alice.
  EXPECT_EQ(fake.logins(kBase), 1);
}

// Validation always logs in, and the list calls that follow use the token it
// stored instead of the one cached before.
TEST(Validate, UserNameIsLoggedInAfreshAndTheNewTokenServesLaterCalls) {
  support::FakeServer fake;
  const std::string settings = settings_for(kBase, kUser);
  fake.get(info_url(kBase), 200, kInfo);
  fake.login(kBase, "tokOld1", "7");
  fake.get(top_url(kBase, "tokOld1"), 200, "{\"Items\":[]}");
  fake.get(top_url(kBase, "tokNew2"), 200, "{\"Items\":[]}");
  // Fills the cache with tokOld1, so that the validation below has a cached token it could wrongly
  // reuse.
  ASSERT_EQ(support::list(settings, nullptr).rc, LVRCH_OK);
  ASSERT_EQ(fake.logins(kBase), 1);

  // Replaces the scripted answer for the same URL while the call count runs on, which is why 2
  // log-ins are expected after the validation.
  fake.login(kBase, "tokNew2", "7");
  support::Answer v = support::validate(settings);
  ASSERT_EQ(v.rc, LVRCH_OK) << v.error;
  EXPECT_EQ(fake.logins(kBase), 2);
  // The request names its members "Username" and "Pw", unlike the "UserName" and "Password" of the
  // settings.
  EXPECT_EQ(lvemby_fake_last_body(support::login_url(kBase).c_str()),
            std::string("{\"Username\":\"alice\",\"Pw\":\"pw12\"}"));

  support::Answer l = support::list(settings, nullptr);
  EXPECT_EQ(l.rc, LVRCH_OK) << l.error;
  EXPECT_EQ(fake.logins(kBase), 2);
  // One page request per token: the old one dates from before the validation, and the list call
  // after it used the new one.
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "tokOld1")), 1);
  EXPECT_EQ(fake.calls("GET", top_url(kBase, "tokNew2")), 1);
}

// The token is cached under the base that validation settled on, so list
// calls with that base need no log-in.
TEST(Validate, TokenIsCachedUnderTheValidatedBase) {
  support::FakeServer fake;
  const std::string emby = kBase + "/emby";
  fake.get(info_url(kBase), 404, "");
  fake.get(info_url(emby), 200, kInfo);
  fake.login(emby, "tokA1", "7");
  // Each base hands out its own token, and each page route accepts one of them, so a token used at
  // the wrong base would find no route.
  fake.login(kBase, "tokB2", "7");
  fake.get(top_url(emby, "tokA1"), 200, "{\"Items\":[]}");
  fake.get(top_url(kBase, "tokB2"), 200, "{\"Items\":[]}");
  ASSERT_EQ(support::validate(settings_for(kBase, kUser)).rc, LVRCH_OK);

  EXPECT_EQ(support::list(settings_for(emby, kUser), nullptr).rc, LVRCH_OK);
  // Still the validation's own log-in; the list call added none.
  EXPECT_EQ(fake.logins(emby), 1);
  // The base as configured was not what got validated: it logs in.
  EXPECT_EQ(support::list(settings_for(kBase, kUser), nullptr).rc, LVRCH_OK);
  EXPECT_EQ(fake.logins(kBase), 1);
}

TEST(Validate, FailedLogInIsReportedAndCachesNothing) {
  support::FakeServer fake;
  const std::string login = support::login_url(kBase);
  fake.get(info_url(kBase), 200, kInfo);
  fake.post(login, 401, "Invalid username or password");
  support::Answer a = support::validate(settings_for(kBase, kUser));
  EXPECT_EQ(a.rc, LVRCH_E_AUTH);
  EXPECT_EQ(a.error, "login: " + login + " answered HTTP 401: Invalid username or password");

  // Overwrites the 401 on the same URL, so the next attempt can succeed.
  fake.login(kBase, "tokA1", "7");
  fake.get(top_url(kBase, "tokA1"), 200, "{\"Items\":[]}");
  EXPECT_EQ(support::list(settings_for(kBase, kUser), nullptr).rc, LVRCH_OK);
  // The refused attempt and the list call's own log-in, which shows that the failure left no
  // usable token.
  EXPECT_EQ(fake.logins(kBase), 2);
}

// "Id" and "Version" must both be non-empty strings: a number is treated like a missing member.
// "[]" is valid JSON but gets the other message, because the top level has to be an object.
TEST(Validate, PublicInformationThatIsNotEmbysIsAProtocolFailure) {
  struct Case {
    const char *body;
    const char *msg;
  } cases[] = {
      {"{\"Version\":\"4.8.0.0\"}", "System/Info/Public has no Id / Version: not an Emby server"},
      {"{\"Id\":\"srv\"}", "System/Info/Public has no Id / Version: not an Emby server"},
      {"{\"Id\":42,\"Version\":\"4.8.0.0\"}",
       "System/Info/Public has no Id / Version: not an Emby server"},
      {"{\"Id\":\"srv\",\"Version\":\"\"}",
       "System/Info/Public has no Id / Version: not an Emby server"},
      {"<html></html>", "System/Info/Public answered something that is not a JSON object"},
      {"[]", "System/Info/Public answered something that is not a JSON object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    support::FakeServer fake;
    fake.get(info_url(kBase), 200, c.body);
    fake.login(kBase, "tokA1", "7");
    support::Answer a = support::validate(settings_for(kBase, kUser));
    EXPECT_EQ(a.rc, LVRCH_E_PROTOCOL);
    EXPECT_EQ(a.error, c.msg);
    EXPECT_EQ(fake.total(), 1);
  }
}

// The server's Id is taken up to LVEMBY_SERVER_ID_MAX bytes and written
// into the document; a longer one is no server's and is refused as a
// missing one is, before any credential is sent.
TEST(Validate, ServerIdIsTakenUpToItsBound) {
  const char kNotEmby[] = "System/Info/Public has no Id / Version: not an Emby server";
  // The bound is inclusive, so the two rows sit on either side of it: an id of exactly the maximum
  // passes and one byte more is refused.
  const struct {
    size_t bytes;
    int rc;
  } cases[] = {{LVEMBY_SERVER_ID_MAX, LVRCH_OK}, {LVEMBY_SERVER_ID_MAX + 1, LVRCH_E_PROTOCOL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string id(c.bytes, 'f');
    support::FakeServer fake;
    fake.get(info_url(kBase), 200, support::info_answer(id));
    fake.login(kBase, "tokA1", "7");
    support::Answer a = support::validate(settings_for(kBase, kUser));
    const bool ok = c.rc == LVRCH_OK;
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, ok ? "" : kNotEmby);
    EXPECT_EQ(a.json, ok ? support::validated(kBase, id) : support::envelope(kNotEmby));
    // The log-in route is scripted for both rows, so 0 for the oversized id means that validation
    // stopped after the probe.
    EXPECT_EQ(fake.logins(kBase), ok ? 1 : 0);
  }
}

TEST(Validate, UnreachableServerIsANetworkFailure) {
  support::FakeServer fake;
  // No error text is scripted here, and the message then ends in "connection refused".
  lvemby_fake_fail("GET", info_url(kBase).c_str(), nullptr);
  support::Answer a = support::validate(settings_for(kBase, kUser));
  EXPECT_EQ(a.rc, LVRCH_E_NETWORK);
  EXPECT_EQ(a.error, "GET " + info_url(kBase) + ": connection refused");
  EXPECT_EQ(fake.total(), 1) << "a failed exchange is not retried under /emby";
}

}  // namespace
