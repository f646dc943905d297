// The fake transport's own table (lvemby_io_fake) called directly, as a
// host's transport would be: scripted answers, failures, unmatched requests,
// the counters and the recorded request; and lvemby_http on top of it. (The
// fake seen through the exports: api_fake.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "lvemby_internal.h"
#include "support.h"

namespace {

struct FakeCall {
  int rc;
  std::string body;
  bool has_body;
  long code;
  std::string error;
};

FakeCall fake_call(const char *url, const char *post_body, bool post) {
  const corvane_io *io = lvemby_io_fake();
  char *b = nullptr, *e = nullptr;
  long code = -7;
  int rc = post ? io->http_post(io->ctx, url, post_body, "application/json", &b, &code, &e)
                : io->http_get(io->ctx, url, &b, &code, &e);
  FakeCall c{rc, b ? b : "", b != nullptr, code, e ? e : ""};
  if (b) io->free_buf(io->ctx, b);
  if (e) io->free_buf(io->ctx, e);
  return c;
}

TEST(FakeTable, NullUrlFailsAndIsNotCounted) {
  support::FakeServer fake;
  fake_call("http://nas/a", nullptr, false);
  for (bool post : {false, true}) {
    FakeCall c = fake_call(nullptr, "{}", post);
    EXPECT_NE(c.rc, 0);
    EXPECT_FALSE(c.has_body);
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.error, "null url");
  }
  EXPECT_EQ(fake.total(), 1);
  EXPECT_STREQ(lvemby_fake_last_url(), "http://nas/a");
}

TEST(FakeTable, AnswersFailuresAndUnmatchedRequests) {
  support::FakeServer fake;
  fake.get("http://nas/ok", 201, "created");
  lvemby_fake_fail("GET", "http://nas/down", nullptr);

  FakeCall ok = fake_call("http://nas/ok", nullptr, false);
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.code, 201);
  EXPECT_EQ(ok.body, "created");

  FakeCall down = fake_call("http://nas/down", nullptr, false);
  EXPECT_NE(down.rc, 0);
  EXPECT_EQ(down.code, 0);
  EXPECT_FALSE(down.has_body);
  EXPECT_EQ(down.error, "connection refused");

  lvemby_fake_set("GET", "http://nas/empty", 200, nullptr);
  FakeCall empty = fake_call("http://nas/empty", nullptr, false);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_TRUE(empty.has_body);
  EXPECT_EQ(empty.body, "");

  FakeCall none = fake_call("http://nas/none", nullptr, false);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.body, support::not_found_body());

  EXPECT_EQ(fake.total(), 4);
}

TEST(FakeTable, CallsWithoutMethodAddBothMethodsOfTheUrl) {
  support::FakeServer fake;
  const char *url = "http://nas/both";
  fake.get(url, 200, "g");
  fake.post(url, 200, "p");
  fake.get("http://nas/other", 200, "o");
  fake_call(url, nullptr, false);
  fake_call(url, nullptr, false);
  fake_call(url, "{}", true);
  fake_call("http://nas/other", nullptr, false);

  EXPECT_EQ(lvemby_fake_calls("GET", url), 2);
  EXPECT_EQ(lvemby_fake_calls("POST", url), 1);
  EXPECT_EQ(lvemby_fake_calls(nullptr, url), 3);
  EXPECT_EQ(lvemby_fake_calls("POST", nullptr), 4);  // a null URL means every request
}

TEST(FakeTable, PostWithoutBodyRecordsEmptyTextAndGetRecordsNothing) {
  support::FakeServer fake;
  const char *url = "http://nas/login";
  fake.post(url, 200, "{}");
  fake.get(url, 200, "{}");
  fake_call(url, "first", true);
  fake_call(url, nullptr, false);
  EXPECT_STREQ(lvemby_fake_last_body(url), "first");
  fake_call(url, nullptr, true);
  EXPECT_STREQ(lvemby_fake_last_body(url), "");
  EXPECT_EQ(lvemby_fake_calls("POST", url), 2);
}

// lvemby_http on the fake: a failing route becomes the exchange's message,
// an unmatched URL an ordinary 404 answer.
TEST(FakeTable, ThroughTheExchange) {
  support::FakeServer fake;
  lvemby_fake_fail("POST", "http://nas/Users/AuthenticateByName?pw=abc", "no route to host");
  char msg[768] = {0};
  lvemby_resp failed{};
  EXPECT_EQ(lvemby_http(lvemby_io_fake(), "http://nas/Users/AuthenticateByName?pw=abc", "{}",
                        nullptr, &failed, msg, sizeof msg),
            -1);
  EXPECT_STREQ(msg, "POST http://nas/Users/AuthenticateByName?pw=***: no route to host");

  lvemby_resp missing{};
  ASSERT_EQ(lvemby_http(lvemby_io_fake(), "http://nas/nothing", nullptr, nullptr, &missing, msg,
                        sizeof msg),
            0)
      << msg;
  EXPECT_EQ(missing.code, 404);
  EXPECT_STREQ(missing.body, support::not_found_body());
  EXPECT_EQ(lvemby_map_status(missing.code, LVRCH_E_NOTFOUND), LVRCH_E_NOTFOUND);
  lvemby_resp_free(&missing);
}

}  // namespace
