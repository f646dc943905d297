// Authenticated requests: the token travels as the last query parameter
// "api_key", and a cached token that the server refuses (401 or 403) is
// renewed once per session by a fresh log-in, after which the request is sent
// again. Driven through lvemby_list and lvemby_stream_url on the fake
// transport, and through the handler table on a counting transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
const char *kUid = "42";
const char *kOld = "tokold";
const char *kNew = "toknew";
constexpr int kPage = LVEMBY_PAGE_SIZE;
const char *kSettings =
    "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"alice\",\"Password\":\"s3cret\"}";

std::string page_url(long long start, const std::string &token, const std::string &uid = kUid) {
  return support::page_url(kBase, uid, "", start, token);
}

// Items `first` .. `first + n - 1` as one "/Items" answer.
std::string page(int first, int n) {
  std::vector<std::string> items;
  for (int i = first; i < first + n; i++) items.push_back("{\"Id\":\"" + std::to_string(i) + "\"}");
  return support::items_page(items);
}

std::string expected_list(int first, int n) {
  std::vector<char> out(1 << 20);
  lvemby_parse_items(page(first, n).c_str(), out.data(), (int)out.size());
  return out.data();
}

// Runs one successful top-level listing, which logs in and caches `kOld`,
// then forgets the fake's routes and counters (the token cache stays).
void cache_old_token(support::FakeServer &fake) {
  fake.login(kBase, kOld, kUid);
  fake.get(page_url(0, kOld), 200, page(1, 1));
  ASSERT_EQ(support::list(kSettings, "").rc, LVRCH_OK);
  lvemby_fake_reset();
}

TEST(TokenRenewal, RefusedCachedTokenIsRenewedOnceAndTheRequestResent) {
  for (int refusal : {401, 403}) {
    SCOPED_TRACE(refusal);
    support::FakeServer fake;
    ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
    fake.get(page_url(0, kOld), refusal, "Access token is invalid or expired.");
    fake.login(kBase, kNew, kUid);
    fake.get(page_url(0, kNew), 200, page(10, 2));

    support::Answer a = support::list(kSettings, "");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, expected_list(10, 2));
    EXPECT_EQ(fake.calls("GET", page_url(0, kOld)), 1);
    EXPECT_EQ(fake.logins(kBase), 1);
    EXPECT_EQ(fake.calls("GET", page_url(0, kNew)), 1);
    EXPECT_EQ(fake.total(), 3);

    // The cache now holds the renewed token: the next listing uses it
    // without logging in.
    lvemby_fake_reset();
    fake.login(kBase, "tokthird", kUid);
    fake.get(page_url(0, kNew), 200, page(20, 1));
    a = support::list(kSettings, "");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, expected_list(20, 1));
    EXPECT_EQ(fake.logins(kBase), 0);
    EXPECT_EQ(fake.total(), 1);
  }
}

TEST(TokenRenewal, RenewalMidListingKeepsEarlierPagesAndLaterPagesUseTheNewToken) {
  support::FakeServer fake;
  ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
  fake.get(page_url(0, kOld), 200, page(1, kPage));
  fake.get(page_url(kPage, kOld), 401, "");
  fake.login(kBase, kNew, kUid);
  fake.get(page_url(kPage, kNew), 200, page(kPage + 1, kPage));
  fake.get(page_url(2LL * kPage, kNew), 200, page(2 * kPage + 1, 3));

  support::Answer a = support::list(kSettings, "");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(a.json, expected_list(1, 2 * kPage + 3));
  EXPECT_EQ(fake.logins(kBase), 1);
  EXPECT_EQ(fake.calls("GET", page_url(2LL * kPage, kOld)), 0);
  EXPECT_EQ(fake.total(), 5);
}

TEST(TokenRenewal, ResendKeepsTheUserIdOfTheUrlAsBuilt) {
  // The renewed log-in names another user: the request that is sent again
  // keeps the URL it was built with, only the token changes; the pages
  // built afterwards name the new user.
  support::FakeServer fake;
  ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
  fake.get(page_url(0, kOld), 401, "");
  fake.login(kBase, kNew, "43");
  fake.get(page_url(0, kNew, kUid), 200, page(1, kPage));
  fake.get(page_url(kPage, kNew, "43"), 200, page(kPage + 1, 1));

  support::Answer a = support::list(kSettings, "");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(a.json, expected_list(1, kPage + 1));
  EXPECT_EQ(fake.total(), 4);
}

TEST(TokenRenewal, SessionRenewsAtMostOnce) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, int>> pages;  // URL and status
    std::string refused_url;                         // as the message shows it
  } cases[] = {
      {"the resend is refused too",
       {{page_url(0, kOld), 401}, {page_url(0, kNew), 401}},
       page_url(0, "")},
      {"a later page is refused",
       {{page_url(0, kOld), 401}, {page_url(0, kNew), 200}, {page_url(kPage, kNew), 401}},
       page_url(kPage, "")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
    fake.login(kBase, kNew, kUid);
    for (const auto &p : c.pages)
      fake.get(p.first, p.second, p.second == 200 ? page(1, kPage) : "Unauthorized");

    support::Answer a = support::list(kSettings, "");
    EXPECT_EQ(a.rc, LVRCH_E_AUTH);
    EXPECT_EQ(a.error, "list: " + c.refused_url + " answered HTTP 401: Unauthorized");
    EXPECT_EQ(fake.logins(kBase), 1);
    EXPECT_EQ(fake.total(), (int)c.pages.size() + 1);
  }
}

TEST(TokenRenewal, TokenNotFromTheCacheIsNeverRenewed) {
  struct Case {
    const char *name;
    std::string settings;
    std::string url;
    int logins;
  } cases[] = {
      // An API key wins over the user name beside it.
      {"API key", "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"k3y9\",\"UserName\":\"alice\"}",
       page_url(0, "k3y9", ""), 0},
      {"token fresh from this call's log-in", kSettings, page_url(0, kOld), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.login(kBase, kOld, kUid);
    fake.get(c.url, 401, "");

    support::Answer a = support::list(c.settings, "");
    EXPECT_EQ(a.rc, LVRCH_E_AUTH);
    EXPECT_EQ(a.error.rfind("list: ", 0), 0u) << a.error;
    EXPECT_EQ(fake.logins(kBase), c.logins);
    EXPECT_EQ(fake.total(), c.logins + 1);
  }
}

TEST(TokenRenewal, RefusedRenewalLogInFailsWithTheLoginLabelAndLeavesNoCachedToken) {
  support::FakeServer fake;
  ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
  fake.get(page_url(0, kOld), 401, "");
  fake.post(support::login_url(kBase), 401, "Invalid user or password.");

  support::Answer a = support::list(kSettings, "");
  EXPECT_EQ(a.rc, LVRCH_E_AUTH);
  EXPECT_EQ(a.error, "login: " + support::login_url(kBase) +
                         " answered HTTP 401: Invalid user or password.");
  EXPECT_EQ(a.json, support::envelope(a.error));
  EXPECT_EQ(fake.total(), 2);

  // The refused token was dropped before the log-in: the next call logs in.
  lvemby_fake_reset();
  fake.login(kBase, kNew, kUid);
  fake.get(page_url(0, kNew), 200, page(1, 1));
  ASSERT_EQ(support::list(kSettings, "").rc, LVRCH_OK);
  EXPECT_EQ(fake.logins(kBase), 1);
}

TEST(TokenRenewal, TransportFailureOfTheResendIsANetworkError) {
  support::FakeServer fake;
  ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
  fake.get(page_url(0, kOld), 401, "");
  fake.login(kBase, kNew, kUid);
  lvemby_fake_fail("GET", page_url(0, kNew).c_str(), "connection reset by peer");

  support::Answer a = support::list(kSettings, "");
  EXPECT_EQ(a.rc, LVRCH_E_NETWORK);
  EXPECT_EQ(a.error, "GET " + page_url(0, "***") + ": connection reset by peer");
  EXPECT_EQ(fake.calls("GET", page_url(0, kNew)), 1);
}

TEST(TokenRenewal, RenewalDuringStreamResolutionAppliesToEveryLaterRequest) {
  const std::string lookup = support::lookup_url(kBase, kUid, "123");
  const std::string playback = support::playback_url(kBase, kUid, "123");
  support::FakeServer fake;
  ASSERT_NO_FATAL_FAILURE(cache_old_token(fake));
  fake.get(lookup + "&api_key=" + kOld, 403, "");
  fake.login(kBase, kNew, kUid);
  fake.get(lookup + "&api_key=" + kNew, 200, "{\"Items\":[{\"Id\":\"123\",\"Name\":\"Film\"}]}");
  fake.get(playback + "&api_key=" + kNew, 405, "");
  fake.post(playback + "&api_key=" + kNew, 200, "{\"MediaSources\":[{\"Id\":\"ms1\"}]}");

  support::Answer a = support::stream(kSettings, "{\"id\":\"123\"}");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(a.json,
            "{\"url\":\"http://nas:8096/videos/123/stream?static=true&api_key=toknew\","
            "\"headers\":{\"X-Emby-Token\":\"toknew\"},\"id\":\"123\",\"name\":\"Film\","
            "\"size\":-1,\"container\":null,\"media_source_id\":\"ms1\"}");
  EXPECT_EQ(fake.logins(kBase), 1);
  EXPECT_EQ(fake.total(), 5);
}

TEST(AuthenticatedRequests, EveryRequestCarriesTheTokenAsItsLastQueryParameter) {
  // One answer that serves every request of a listing with an existence
  // check and of a stream resolution: a log-in answer, an item page, a
  // single folder item and playback information at once.
  support::CountingTransport t;
  t.body =
      "{\"AccessToken\":\"tok-9.x_Z\",\"User\":{\"Id\":\"42\"},\"Items\":[{\"Id\":\"77\"}],"
      "\"Id\":\"77\",\"IsFolder\":true,\"MediaSources\":[{\"Id\":\"ms1\"}]}";
  corvane_io io = t.table();
  const lvrch_handler *h = lvrch_get();
  std::vector<char> out(1 << 16);
  lvemby_forget_tokens();

  ASSERT_EQ(h->list(&io, kSettings, "77", out.data(), (int)out.size()), LVRCH_OK)
      << lvemby_last_error();
  ASSERT_EQ(h->stream_url(&io, kSettings, "{\"id\":\"77\"}", out.data(), (int)out.size()), LVRCH_OK)
      << lvemby_last_error();
  lvemby_forget_tokens();

  const std::vector<std::string> paths = {"/Users/AuthenticateByName?", "/Items?UserId=42&",
                                          "/Users/42/Items/77?", "/Items?UserId=42&Ids=77&",
                                          "/Items/77/PlaybackInfo?UserId=42&"};
  ASSERT_EQ(t.calls.size(), paths.size());
  for (size_t i = 0; i < paths.size(); i++) {
    const std::string &url = t.calls[i].url;
    SCOPED_TRACE(url);
    EXPECT_EQ(url.find(kBase + paths[i]), 0u);
    if (i == 0) {
      EXPECT_EQ(url.find("api_key"), std::string::npos);
      continue;
    }
    const std::string tail = "api_key=tok-9.x_Z";
    ASSERT_GT(url.size(), tail.size());
    EXPECT_EQ(url.compare(url.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_TRUE(strchr("?&", url[url.size() - tail.size() - 1]));
    EXPECT_EQ(url.find("api_key"), url.size() - tail.size());
  }
  EXPECT_EQ(t.released, t.handed_out);
}

}  // namespace
