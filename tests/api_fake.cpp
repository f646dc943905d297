// The scripted fake transport seen through the exports: route matching,
// redeclaration, failures, counters and the recorded request, driven by
// validations (a GET of "/System/Info/Public", then the API-key check or the
// log-in POST). (The fake's table called directly: unit_fake.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lvrch.h"
#include "support.h"

namespace {

// A base ending in "/emby" gets a single probe, even after a 404.
const std::string kBase = "http://nas/emby";
const std::string kInfo = support::info_answer("srv1");
const char *kInfoBody = kInfo.c_str();
const char *kNotFound = support::not_found_body();

using support::info_url;
// The second request of an API-key validation, sent only after the server info answered well. Its
// key "k123" must equal the one in key_settings, or the declared route would not match the
// request.
std::string key_url(const std::string &base) { return support::key_check_url(base, "k123"); }

std::string key_settings(const std::string &base) { return support::key_settings(base, "k123"); }

// What a validation reports when its first request has no route. The 404 arrives as
// LVRCH_E_CONFIG, whereas the tests below get LVRCH_E_NETWORK for a 500 or 503 at the same URL.
std::string not_found_message(const std::string &base) {
  return "server info: " + info_url(base) + " answered HTTP 404: " + kNotFound;
}

TEST(FakeRoutes, DeclaredRoutesServeAnOperation) {
  support::FakeServer fake;
  fake.get(info_url(kBase), 200, kInfoBody);
  fake.get(key_url(kBase), 200, "{}");

  support::Answer a = support::validate(key_settings(kBase));
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(a.json, support::validated(kBase, "srv1"));
  EXPECT_EQ(fake.calls("GET", info_url(kBase)), 1);
  EXPECT_EQ(fake.calls("GET", key_url(kBase)), 1);
  EXPECT_EQ(fake.total(), 2);
  EXPECT_EQ(std::string(lvemby_fake_last_url()), key_url(kBase));
}

TEST(FakeRoutes, MatchingIsExactAndUnmatchedRequestsAreAnswered404) {
  const std::string url = info_url(kBase);
  struct Case {
    const char *name;
    const char *method;
    std::string url;
  } near_misses[] = {
      {"another query string", "GET", url + "?format=json"},
      {"another case", "GET", kBase + "/system/info/public"},
      {"trailing slash", "GET", url + "/"},
      {"another method", "POST", url},
  };
  // Each near miss is declared with a good answer, so a looser match would let the probe through
  // and change the error text checked below.
  for (const Case &c : near_misses) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    ASSERT_EQ(lvemby_fake_set(c.method, c.url.c_str(), 200, kInfoBody), LVRCH_OK);

    support::Answer a = support::validate(key_settings(kBase));
    EXPECT_EQ(a.rc, LVRCH_E_CONFIG);
    EXPECT_EQ(a.error, not_found_message(kBase));
    // An unmatched request shows only in the total.
    EXPECT_EQ(fake.total(), 1);
    EXPECT_EQ(fake.calls(nullptr, c.url), 0);
    EXPECT_EQ(fake.calls(nullptr, url), 0);
    // The last URL is recorded for unmatched requests too, although no route counts them.
    EXPECT_EQ(std::string(lvemby_fake_last_url()), url);
  }
}

TEST(FakeRoutes, SecondDeclarationReplacesTheAnswerAndKeepsTheCount) {
  support::FakeServer fake;
  const std::string url = info_url(kBase);
  // A 500 ends the validation at the first request. The first run therefore adds one request and
  // the second adds two, which gives the total of 3 below.
  fake.get(url, 500, "first answer");
  fake.get(key_url(kBase), 200, "{}");
  support::Answer first = support::validate(key_settings(kBase));
  EXPECT_EQ(first.rc, LVRCH_E_NETWORK);
  EXPECT_EQ(first.error, "server info: " + url + " answered HTTP 500: first answer");

  fake.get(url, 200, kInfoBody);
  support::Answer second = support::validate(key_settings(kBase));
  EXPECT_EQ(second.rc, LVRCH_OK) << second.error;
  EXPECT_EQ(fake.calls("GET", url), 2);
  EXPECT_EQ(fake.total(), 3);
}

TEST(FakeRoutes, SetAfterFailClearsTheFailureAndFailAfterSetClearsTheAnswer) {
  support::FakeServer fake;
  const std::string url = info_url(kBase);
  fake.get(key_url(kBase), 200, "{}");
  // The steps share one fake and one route and must run in this order: each starts from what the
  // step before it declared.
  struct Step {
    const char *name;
    bool fail;
    const char *error;  // for a failing route; NULL: the default text
    int rc;
    // Empty for success. For a failure only the text before the newline is expected, so "\nat
    // record 2" must not appear.
    std::string message;
  } steps[] = {
      {"fail with the default text", true, nullptr, LVRCH_E_NETWORK,
       "GET " + url + ": connection refused"},
      {"set after fail", false, nullptr, LVRCH_OK, ""},
      {"fail after set, first line only", true, "TLS handshake failed\nat record 2",
       LVRCH_E_NETWORK, "GET " + url + ": TLS handshake failed"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    int declared = s.fail ? lvemby_fake_fail("GET", url.c_str(), s.error)
                          : lvemby_fake_set("GET", url.c_str(), 200, kInfoBody);
    ASSERT_EQ(declared, LVRCH_OK);
    support::Answer a = support::validate(key_settings(kBase));
    EXPECT_EQ(a.rc, s.rc);
    EXPECT_EQ(a.error, s.message);
  }
  // One request per step: failed requests count as well, and switching between answer and failure
  // does not restart the counter.
  EXPECT_EQ(fake.calls("GET", url), 3);
}

TEST(FakeRoutes, RedeclaredPostRouteKeepsItsLastBody) {
  support::FakeServer fake;
  const std::string login = support::login_url(kBase);
  const std::string posted = "{\"Username\":\"alice\",\"Pw\":\"s3cret\"}";
  fake.get(info_url(kBase), 200, kInfoBody);
  fake.login(kBase, "tok-1", "42");
  ASSERT_EQ(support::validate(support::user_settings(kBase)).rc, LVRCH_OK);
  // An assertion, because the comparison after the redeclaration means nothing unless the first
  // log-in body was recorded.
  ASSERT_EQ(std::string(lvemby_fake_last_body(login.c_str())), posted);

  fake.post(login, 401, "Invalid username or password.");
  // Read before any new request, so the body and the count can only have survived the
  // redeclaration itself.
  EXPECT_EQ(std::string(lvemby_fake_last_body(login.c_str())), posted);
  EXPECT_EQ(fake.calls("POST", login), 1);

  support::Answer refused = support::validate(support::user_settings(kBase));
  EXPECT_EQ(refused.rc, LVRCH_E_AUTH);
  EXPECT_EQ(refused.error, "login: " + login + " answered HTTP 401: Invalid username or password.");
  // The refused log-in continues the old count: 1 from the accepted one plus 1.
  EXPECT_EQ(fake.calls("POST", login), 2);
}

TEST(FakeRoutes, BadDeclarationsAreConfigErrors) {
  support::FakeServer fake;
  const std::string url = info_url(kBase);
  struct Case {
    const char *method;
    const char *url;
  } cases[] = {
      {"get", url.c_str()}, {nullptr, url.c_str()}, {"PUT", url.c_str()}, {"GET", nullptr}};
  // Both declaring calls must refuse the same pairs, since either one could otherwise leave a
  // route behind.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method ? c.method : "(null method)");
    EXPECT_EQ(lvemby_fake_set(c.method, c.url, 200, kInfoBody), LVRCH_E_CONFIG);
    EXPECT_EQ(lvemby_fake_fail(c.method, c.url, "refused"), LVRCH_E_CONFIG);
  }
  // Three of the refused pairs named this URL. The plain 404 shows that none of them left an
  // answer or a failure.
  support::Answer a = support::validate(key_settings(kBase));
  EXPECT_EQ(a.rc, LVRCH_E_CONFIG);
  EXPECT_EQ(a.error, not_found_message(kBase));
}

// The route array starts with room for 32 and grows; every route declared
// before a growth must keep its own answer.
TEST(FakeRoutes, RoutesBeyondTheFirst32KeepAnswering) {
  support::FakeServer fake;
  // More than twice 32, so an array that doubles would have to grow two times, to 64 and then to
  // 128.
  const int n = 70;
  auto base = [](int i) { return "http://nas" + std::to_string(i) + "/emby"; };
  for (int i = 0; i < n; i++) fake.get(info_url(base(i)), 503, "route " + std::to_string(i));
  // Requests start only after all routes are declared, so the early routes have been through every
  // growth. Each 503 ends its validation after one request, hence a total of n.
  for (int i = 0; i < n; i++) {
    support::Answer a = support::validate(key_settings(base(i)));
    EXPECT_EQ(a.rc, LVRCH_E_NETWORK);
    EXPECT_EQ(a.error, "server info: " + info_url(base(i)) + " answered HTTP 503: route " +
                           std::to_string(i));
  }
  for (int i = 0; i < n; i++) EXPECT_EQ(fake.calls("GET", info_url(base(i))), 1) << i;
  EXPECT_EQ(fake.total(), n);
}

TEST(FakeRecording, LastBodyIsWhatWasPostedToThePostRoute) {
  support::FakeServer fake;
  const std::string login = support::login_url(kBase);
  fake.get(info_url(kBase), 200, kInfoBody);
  fake.get(key_url(kBase), 200, "{}");
  fake.login(kBase, "tok-1", "42");
  // Uses the two GET routes but not the log-in, which leaves the POST route declared and unused.
  ASSERT_EQ(support::validate(key_settings(kBase)).rc, LVRCH_OK);

  // A URL with only a GET route (requested), and a POST route not yet used.
  EXPECT_STREQ(lvemby_fake_last_body(info_url(kBase).c_str()), "");
  EXPECT_STREQ(lvemby_fake_last_body(login.c_str()), "");
  // A null URL gives an empty text, not a null pointer: EXPECT_STREQ would fail on null.
  EXPECT_STREQ(lvemby_fake_last_body(nullptr), "");

  ASSERT_EQ(support::validate(support::user_settings(kBase)).rc, LVRCH_OK);
  EXPECT_STREQ(lvemby_fake_last_body(login.c_str()), "{\"Username\":\"alice\",\"Pw\":\"s3cret\"}");
  EXPECT_EQ(std::string(lvemby_fake_last_url()), login);
}

TEST(FakeRecording, ResetForgetsRoutesCountersAndLastUrlButNotTheSelection) {
  support::FakeServer fake;
  fake.get(info_url(kBase), 200, kInfoBody);
  fake.get(key_url(kBase), 200, "{}");
  ASSERT_EQ(support::validate(key_settings(kBase)).rc, LVRCH_OK);
  ASSERT_STRNE(lvemby_fake_last_url(), "");

  // Called while the FakeServer object is still alive, so the transport stays selected. The next
  // validation still reaches the fake and gets its 404.
  lvemby_fake_reset();
  EXPECT_STREQ(lvemby_fake_last_url(), "");
  EXPECT_EQ(fake.total(), 0);
  EXPECT_EQ(fake.calls(nullptr, info_url(kBase)), 0);

  support::Answer a = support::validate(key_settings(kBase));
  EXPECT_EQ(a.rc, LVRCH_E_CONFIG);
  EXPECT_EQ(a.error, not_found_message(kBase));
  EXPECT_EQ(fake.total(), 1);
}

TEST(FakeRecording, ReaderTextsArePerThreadAndLastUntilTheThreadsNextReaderCall) {
  support::FakeServer fake;
  const std::string other = "http://other/emby";
  fake.get(info_url(kBase), 200, kInfoBody);
  fake.get(key_url(kBase), 200, "{}");
  ASSERT_EQ(support::validate(key_settings(kBase)).rc, LVRCH_OK);
  // Kept as a raw pointer on purpose. Copying it into a string here would hide a later overwrite.
  const char *mine = lvemby_fake_last_url();
  ASSERT_EQ(std::string(mine), key_url(kBase));

  std::string seen_there;
  // Joined at once, so seen_there is complete before this thread reads it and the two threads'
  // calls do not overlap with the checks.
  std::thread([&] {
    support::validate(key_settings(other));  // unmatched: only the probe
    seen_there = lvemby_fake_last_url();
    // A second reader call in this thread, made after its text was copied. A buffer shared between
    // threads would now no longer hold the main thread's URL.
    lvemby_fake_last_body(other.c_str());
  }).join();
  EXPECT_EQ(seen_there, info_url(other));

  // Neither the other thread nor this thread's other calls touch the text.
  support::validate(key_settings(kBase));
  lvemby_redact("http://nas/x?api_key=1");
  lvemby_result_json();
  lvemby_last_error();
  // Must stay ahead of the next lvemby_fake_last_url call, which is allowed to replace the text
  // behind this pointer.
  EXPECT_EQ(std::string(mine), key_url(kBase));

  EXPECT_EQ(std::string(lvemby_fake_last_url()), key_url(kBase));
}

}  // namespace
