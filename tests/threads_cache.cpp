// The token cache under concurrent sessions: worker threads validate and list
// with credentials of their own and with credentials they share (more than
// the cache's 16 slots, so slots are replaced while in use) while another
// thread forgets every token again and again. Each call must answer exactly
// what it answers alone; a token served to the wrong credentials would miss
// the fake's exact routes and fail the call.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lvemby_internal.h"
#include "support.h"

namespace {

constexpr int kServers = 6;
constexpr int kUsersPerServer = 3;
constexpr int kWorkers = 8;
constexpr int kRounds = 400;

std::string base_of(int s) { return "http://nas" + std::to_string(s) + ":8096"; }

std::string page_url(int s, const std::string &user_id, const std::string &token) {
  return support::page_url(base_of(s), user_id, "", 0, token);
}

struct Credential {
  std::string settings;
  std::string validated;  // the validation answer
  std::string listed;     // the listing answer, taken from a call made alone
};

// Every server logs its users in with a token of its own and lists one film
// of its own; the last credential of each server is an API key.
std::vector<Credential> declare_servers(support::FakeServer &fake) {
  std::vector<Credential> creds;
  for (int s = 0; s < kServers; s++) {
    const std::string n = std::to_string(s);
    const std::string base = base_of(s), token = "tok" + n + "abcdef", uid = "10" + n;
    const std::string key = "key" + n + "abcdef";
    const std::string page =
        "{\"Items\":[{\"Id\":\"" + n + "1\",\"Name\":\"Film " + n + "\"}],\"TotalRecordCount\":1}";
    fake.get(support::info_url(base), 200, support::info_answer("srv" + n));
    for (int u = 0; u < kUsersPerServer; u++)
      fake.login(base, token, uid, "user" + std::to_string(u));
    fake.get(page_url(s, uid, token), 200, page);
    fake.get(support::key_check_url(base, key), 200, "{}");
    fake.get(page_url(s, "", key), 200, page);

    const std::string validated = support::validated(base, "srv" + n);
    for (int u = 0; u < kUsersPerServer; u++) {
      creds.push_back({support::user_settings(base, "user" + std::to_string(u), "pw" + n + "x"),
                       validated, ""});
    }
    creds.push_back({support::key_settings(base, key), validated, ""});
  }
  return creds;
}

struct Call {
  int rc;
  std::string json;
  std::string error;
};

Call call(bool validate, const std::string &settings) {
  char out[4096];
  const corvane_io *io = lvemby_io_fake();
  int rc = validate ? lvemby_handler.validate(io, settings.c_str(), out, sizeof out)
                    : lvemby_handler.list(io, settings.c_str(), nullptr, out, sizeof out);
  return Call{rc, out, lvemby_last_error()};
}

TEST(CacheThreads, ConcurrentSessionsGetTheirOwnTokensWhileTokensAreForgotten) {
  support::FakeServer fake;
  std::vector<Credential> creds = declare_servers(fake);
  ASSERT_GT(creds.size() - kServers, 16u) << "more user-name credentials than cache slots";
  for (Credential &c : creds) {
    Call alone = call(false, c.settings);
    ASSERT_EQ(alone.rc, LVRCH_OK) << c.settings << ": " << alone.error;
    ASSERT_NE(alone.json.find("\"name\":\"Film "), std::string::npos) << alone.json;
    c.listed = alone.json;
  }
  lvemby_forget_tokens();

  std::atomic<bool> done{false};
  std::thread forgetter([&] {
    while (!done.load()) {
      lvemby_forget_tokens();
      std::this_thread::yield();
    }
  });

  // Failures are collected per thread and reported after the join.
  std::vector<std::vector<std::string>> problems(kWorkers);
  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int t = 0; t < kWorkers; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Neighbouring threads walk the credentials at different strides,
        // so the same credentials are often in use on several threads.
        const Credential &c = creds[(t * 7 + i * (t % 3 + 1)) % creds.size()];
        bool validate = i % 3 == 0;
        Call r = call(validate, c.settings);
        const std::string &want = validate ? c.validated : c.listed;
        if (r.rc != LVRCH_OK || r.json != want || !r.error.empty()) {
          problems[t].push_back((validate ? "validate " : "list ") + c.settings + ": rc " +
                                std::to_string(r.rc) + " " + r.error + " " + r.json);
        }
      }
    });
  }
  for (std::thread &w : workers) w.join();
  done = true;
  forgetter.join();

  for (int t = 0; t < kWorkers; t++) {
    for (const std::string &p : problems[t]) ADD_FAILURE() << "thread " << t << ": " << p;
  }
  // Every call sends at least its page or its probe.
  EXPECT_GE(fake.total(), (int)creds.size() + kWorkers * kRounds);
}

}  // namespace
