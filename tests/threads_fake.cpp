// The fake transport under concurrent use: threads declare routes (growing
// the route array), request through the fake's table and the flat
// operations, and read the counters and recorded texts at the same time.
// Every request must be counted exactly once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lvemby_internal.h"
#include "support.h"

namespace {

// Both tests start this many threads and scale their expected totals by it. The second splits them
// by parity, which at 8 gives four API-key threads and four user-name threads.
constexpr int kThreads = 8;

// An answer without a body buffer is stored as an empty text, so `body` alone does not tell the
// two apart.
struct Reply {
  int rc;
  long code;
  std::string body;
};

// A null `post_body` selects GET, anything else POST. The transport's error text is released but
// not returned, so callers judge by `rc` and `code`.
Reply request(const std::string &url, const char *post_body) {
  const corvane_io *io = lvemby_io_fake();
  char *b = nullptr, *e = nullptr;
  long code = 0;
  int rc = post_body
               ? io->http_post(io->ctx, url.c_str(), post_body, "application/json", &b, &code, &e)
               : io->http_get(io->ctx, url.c_str(), &b, &code, &e);
  // The body is copied here because the buffer goes back to the table on the next line. Both
  // buffers must be released through the same table's `free_buf` and ctx.
  Reply r{rc, code, b ? b : ""};
  if (b) io->free_buf(io->ctx, b);
  if (e) io->free_buf(io->ctx, e);
  return r;
}

// Collects what went wrong on one thread; checked after the join, so that
// no assertion runs off the main thread.
struct Problems {
  std::vector<std::string> list;
  // Takes no lock: each thread writes only to its own element of the vector, and the main thread
  // reads after the join.
  void check(bool ok, const std::string &what) {
    if (!ok) list.push_back(what);
  }
};

// Each thread owns one URL and shares another with all the rest. Counts on the own URL can be
// checked in the middle of the run, while those on the shared one are exact only after the join.
TEST(FakeThreads, DirectRequestsAndDeclarationsAddUpExactly) {
  support::FakeServer fake;
  const int rounds = 200;
  const int extra_every = 5;  // 40 extra routes a thread: the array grows while in use
  const std::string shared = "http://nas/shared";
  fake.get(shared, 200, "shared");

  // Sized before any thread starts and never resized, so the reference each thread takes to its
  // element stays valid.
  std::vector<Problems> problems(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      Problems &p = problems[t];
      const std::string own = "http://nas/t" + std::to_string(t);
      const std::string answer = "answer " + std::to_string(t);
      lvemby_fake_set("GET", own.c_str(), 200, answer.c_str());
      lvemby_fake_set("POST", own.c_str(), 201, "{}");
      for (int r = 0; r < rounds; r++) {
        // Redeclaring the shared route keeps its count while others use it.
        lvemby_fake_set("GET", shared.c_str(), 200, "shared");
        Reply g = request(own, nullptr);
        p.check(g.rc == 0 && g.code == 200 && g.body == answer, "own GET");
        const std::string sent = own + " round " + std::to_string(r);
        Reply po = request(own, sent.c_str());
        p.check(po.rc == 0 && po.code == 201, "own POST");
        Reply s = request(shared, nullptr);
        p.check(s.rc == 0 && s.body == "shared", "shared GET");
        // A URL without a route is answered with rc 0 and code 404, not as a transport failure.
        // Such a request counts in the total but under no route, hence the 0 expected for it after
        // the join.
        Reply none = request(own + "/none", nullptr);
        p.check(none.rc == 0 && none.code == 404, "unmatched GET");
        // True for r = 0, 5, ..., 195, so each thread declares 40 extra routes and requests each
        // of them once.
        if (r % extra_every == 0) {
          const std::string extra = own + "/extra" + std::to_string(r);
          lvemby_fake_set("GET", extra.c_str(), 202, extra.c_str());
          Reply x = request(extra, nullptr);
          p.check(x.rc == 0 && x.code == 202 && x.body == extra, "extra GET");
        }
        // No other thread requests this URL, so the count is exact even now: 1 in round 0, 200 in
        // the last round.
        p.check(lvemby_fake_calls("GET", own.c_str()) == r + 1, "own GET count");
        // The requests made since the POST went to other URLs and must not replace the body
        // recorded for this one.
        p.check(lvemby_fake_last_body(own.c_str()) == sent, "own last body");
        // Another thread may have sent the latest request, so only the prefix common to all URLs
        // here can be checked.
        p.check(std::string(lvemby_fake_last_url()).rfind("http://nas/", 0) == 0, "last URL");
      }
    });
  }
  for (std::thread &th : threads) th.join();

  for (int t = 0; t < kThreads; t++) {
    SCOPED_TRACE("thread " + std::to_string(t));
    // The message is evaluated only when the expectation fails, so `front()` is not called on an
    // empty list.
    EXPECT_TRUE(problems[t].list.empty()) << problems[t].list.front();
    const std::string own = "http://nas/t" + std::to_string(t);
    EXPECT_EQ(fake.calls("GET", own), rounds);
    EXPECT_EQ(fake.calls("POST", own), rounds);
    EXPECT_EQ(fake.calls(nullptr, own + "/none"), 0);
  }
  // Division rounded up, since round 0 declares a route too: (200 + 4) / 5 = 40. With 201 rounds
  // it would give 41.
  const int extras = (rounds + extra_every - 1) / extra_every;
  EXPECT_EQ(fake.calls("GET", shared), kThreads * rounds);
  // Four requests a round (own GET, own POST, shared GET, unmatched GET) plus the extras: 8 * (200
  // * 4 + 40) = 6720.
  EXPECT_EQ(fake.total(), kThreads * (rounds * 4 + extras));
}

TEST(FakeThreads, FlatOperationsOnManyThreadsAreEachServedOnce) {
  support::FakeServer fake;
  const int rounds = 25;
  const std::string info = support::info_answer("srv1");
  auto base = [](int t) { return "http://nas" + std::to_string(t) + "/emby"; };
  for (int t = 0; t < kThreads; t++) {
    fake.get(support::info_url(base(t)), 200, info);
    fake.get(support::key_check_url(base(t), "k123"), 200, "{}");
    fake.login(base(t), "token" + std::to_string(t), "42", "user" + std::to_string(t));
  }

  // Even threads validate with an API key (two GETs), odd ones with a user
  // name (a GET and the log-in POST).
  std::vector<Problems> problems(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const std::string settings =
          t % 2 ? support::user_settings(base(t), "user" + std::to_string(t), "pw")
                : support::key_settings(base(t), "k123");
      for (int r = 0; r < rounds; r++) {
        support::Answer a = support::validate(settings);
        problems[t].check(a.rc == LVRCH_OK, "validate: " + a.error);
        problems[t].check(a.json == support::validated(base(t), "srv1"), "result " + a.json);
        lvemby_fake_calls(nullptr, nullptr);
        lvemby_fake_last_url();
      }
    });
  }
  for (std::thread &th : threads) th.join();

  for (int t = 0; t < kThreads; t++) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_TRUE(problems[t].list.empty()) << problems[t].list.front();
    const std::string login = support::login_url(base(t), "user" + std::to_string(t));
    EXPECT_EQ(fake.calls("GET", support::info_url(base(t))), rounds);
    EXPECT_EQ(fake.calls("GET", support::key_check_url(base(t), "k123")), t % 2 ? 0 : rounds);
    EXPECT_EQ(fake.calls("POST", login), t % 2 ? rounds : 0);
    if (t % 2) {
      EXPECT_EQ(std::string(lvemby_fake_last_body(login.c_str())),
                "{\"Username\":\"user" + std::to_string(t) + "\",\"Pw\":\"pw\"}");
    }
  }
  EXPECT_EQ(fake.total(), kThreads * rounds * 2);
}

}  // namespace
