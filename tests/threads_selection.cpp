// The process-wide transport selection under concurrency: calls in flight
// run on one consistent copy of the selected table while another thread
// keeps selecting, and the result and error slots stay per thread.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lvemby_internal.h"
#include "support.h"

namespace {

// One of two transports. Each table's functions are instantiated for their
// own table and check that the ctx they are handed is that table's.
struct Server {
  const char *id;    // the server id its public information reports
  const char *page;  // its top level: one folder
  std::atomic<int> foreign_ctx{0};
  std::atomic<int> unexpected{0};
};

Server g_servers[2] = {
    {"A", "{\"Items\":[{\"Id\":\"101\",\"Name\":\"A\",\"IsFolder\":true}],\"TotalRecordCount\":1}"},
    {"B", "{\"Items\":[{\"Id\":\"202\",\"Name\":\"B\",\"IsFolder\":true}],\"TotalRecordCount\":1}"},
};

// Which table served each request of the calling thread's current operation.
thread_local std::vector<int> t_served;

bool ends_with(const std::string &s, const char *tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

template <int W>
int http_get(void *ctx, const char *url, char **b, long *code, char **e) {
  Server *self = &g_servers[W];
  if (ctx != self) self->foreign_ctx++;
  t_served.push_back(W);
  std::string u = url;
  std::string body;
  *code = 200;
  if (ends_with(u, "/System/Info/Public")) {
    body = support::info_answer(self->id);
  } else if (u.find("/System/Info?api_key=") != std::string::npos) {
    body = "{}";
  } else if (u.find("/Items?") != std::string::npos) {
    body = self->page;
  } else {
    self->unexpected++;
    *code = 404;
  }
  *b = strdup(body.c_str());
  *e = nullptr;
  return 0;
}

template <int W>
int http_post(void *ctx, const char *, const char *, const char *, char **b, long *code, char **e) {
  Server *self = &g_servers[W];
  if (ctx != self) self->foreign_ctx++;
  self->unexpected++;  // API-key operations send no POST
  *b = nullptr;
  *code = 0;
  *e = strdup("no POST expected");
  return -1;
}

template <int W>
void release(void *ctx, void *p) {
  if (ctx != &g_servers[W]) g_servers[W].foreign_ctx++;
  free(p);
}

template <int W>
corvane_io table_of() {
  return corvane_io{&g_servers[W], &http_get<W>, &http_post<W>, &release<W>};
}

corvane_io table(int w) { return w ? table_of<1>() : table_of<0>(); }

// Which of the two tables `io` is, or -1 when it pairs one table's ctx with
// the other's functions.
int which(const corvane_io &io) {
  for (int w = 0; w < 2; w++) {
    corvane_io t = table(w);
    if (io.ctx == t.ctx && io.http_get == t.http_get && io.http_post == t.http_post &&
        io.free_buf == t.free_buf)
      return w;
  }
  return -1;
}

void reset_servers() {
  for (Server &s : g_servers) {
    s.foreign_ctx = 0;
    s.unexpected = 0;
  }
}

// Starts every thread at once and stops the selector when the rest are done.
struct Race {
  // Gives up on meeting every selection after this many switches, so that
  // a broken selection cannot hang the test.
  static constexpr unsigned kMaxSwitches = 1000000;

  std::atomic<bool> go{false};
  std::atomic<int> running{0};
  std::atomic<unsigned> switches{0};

  void wait_for_start() const {
    while (!go.load()) std::this_thread::yield();
  }
  // A worker goes on for at least `min` rounds, then until it has met every
  // selection; bounded by the selector's progress, not by a round count, so
  // that a selector that the scheduler starves for a while is waited for.
  bool keep_going(int round, int min, bool covered) const {
    return round < min || (!covered && switches.load() < kMaxSwitches);
  }
};

// Keeps switching between the two tables, each built afresh in local
// storage, and now and then clears the selection.
void keep_selecting(Race &race) {
  race.wait_for_start();
  for (unsigned k = 0; race.running.load() > 0; k++) {
    if (k % 5 == 4) {
      lvemby_set_io(nullptr);
    } else {
      corvane_io local = table((int)(k & 1));
      lvemby_set_io(&local);
    }
    race.switches++;
    std::this_thread::yield();
  }
}

// What the workers saw, and the first inconsistency in words.
struct Tally {
  std::atomic<int> served_by[2] = {{0}, {0}};
  std::atomic<int> without_transport{0};
  std::atomic<int> bad{0};
  std::mutex lock;
  std::string first_bad;

  void fail(const std::string &why) {
    if (bad++ == 0) {
      std::lock_guard<std::mutex> g(lock);
      first_bad = why;
    }
  }
  bool saw_every_selection() const {
    return served_by[0] > 0 && served_by[1] > 0 && without_transport > 0;
  }
};

struct Expected {
  std::string validated[2];  // validation document of each server
  std::string listed[2];     // item-list JSON of each server's top level
};

// Checks one finished operation against the table that served it (or none).
void judge(Tally &tally, const Expected &want, bool listing, int rc, const char *out) {
  std::string result = lvemby_result_json(), error = lvemby_last_error();
  std::vector<int> served = t_served;
  size_t requests = listing ? 1 : 2;
  if (rc == LVRCH_E_NETWORK && served.empty() && error == "no transport" && result.empty()) {
    tally.without_transport++;
    return;
  }
  if (rc != LVRCH_OK || served.size() != requests) {
    tally.fail("rc " + std::to_string(rc) + " after " + std::to_string(served.size()) +
               " requests: " + error);
    return;
  }
  int w = served[0];
  for (int s : served) {
    if (s != w) {
      tally.fail("one operation used both tables");
      return;
    }
  }
  const std::string &doc = listing ? want.listed[w] : want.validated[w];
  if (doc != out || doc != result || !error.empty()) {
    tally.fail("answer not that of table " + std::to_string(w) + ": " + out);
    return;
  }
  tally.served_by[w]++;
}

std::string settings_for(int worker) {
  return support::key_settings("http://host" + std::to_string(worker) + ":8096", "key12345");
}

std::string item_list(const char *page) {
  lvemby_buf b = {};
  char msg[256] = {0};
  lvemby_items items = {};
  size_t n;
  long long total;
  std::string json;
  if (lvemby_parse_items_page(page, strlen(page), &items, &n, &total, msg, sizeof msg) ==
          LVRCH_OK &&
      lvemby_items_finish(&items, &b) == 0)
    json = b.p;
  lvemby_items_free(&items);
  lvemby_buf_free(&b);
  return json;
}

// Validates and lists, alternately, on this worker's own server URL until it
// has done `calls` operations and every kind of selection has been met.
void run_operations(int worker, int calls, Race &race, Tally &tally) {
  const std::string settings = settings_for(worker);
  Expected want;
  for (int w = 0; w < 2; w++) {
    want.validated[w] =
        support::validated("http://host" + std::to_string(worker) + ":8096", g_servers[w].id);
    want.listed[w] = item_list(g_servers[w].page);
  }
  std::vector<char> out(4096);
  race.wait_for_start();
  for (int i = 0; race.keep_going(i, calls, tally.saw_every_selection()); i++) {
    bool listing = i % 2;
    t_served.clear();
    int rc = listing ? lvemby_list(settings.c_str(), nullptr, out.data(), (int)out.size())
                     : lvemby_validate(settings.c_str(), out.data(), (int)out.size());
    judge(tally, want, listing, rc, out.data());
  }
  race.running--;
}

TEST(TransportSnapshot, CopiesTheSelectedTableIntoTheCallersRecord) {
  corvane_io a = table(0), b = table(1);
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&a));
  corvane_io snap = {};
  ASSERT_EQ(&snap, lvemby_io_current(&snap));
  EXPECT_EQ(0, which(snap));

  // A record already taken is not touched by a later selection.
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&b));
  EXPECT_EQ(0, which(snap));
  corvane_io now = {};
  ASSERT_EQ(&now, lvemby_io_current(&now));
  EXPECT_EQ(1, which(now));

  ASSERT_EQ(LVRCH_OK, lvemby_use_fake());
  ASSERT_EQ(&now, lvemby_io_current(&now));
  EXPECT_EQ(lvemby_io_fake()->http_get, now.http_get);
  EXPECT_EQ(lvemby_io_fake()->ctx, now.ctx);

  ASSERT_EQ(LVRCH_OK, lvemby_set_io(nullptr));
  EXPECT_EQ(nullptr, lvemby_io_current(&now));
}

TEST(TransportSnapshot, ReadersNeverSeeATableHalfWritten) {
  Race race;
  std::atomic<int> torn{0}, seen[2] = {{0}, {0}};
  const int kReaders = 4;
  race.running = kReaders;
  std::vector<std::thread> threads;
  threads.reserve(kReaders);
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&] {
      race.wait_for_start();
      for (int i = 0; race.keep_going(i, 20000, seen[0] > 0 && seen[1] > 0); i++) {
        corvane_io snap;
        if (!lvemby_io_current(&snap)) continue;
        int w = which(snap);
        if (w < 0)
          torn++;
        else
          seen[w]++;
      }
      race.running--;
    });
  }
  threads.emplace_back(keep_selecting, std::ref(race));
  race.go = true;
  for (std::thread &t : threads) t.join();
  lvemby_set_io(nullptr);
  EXPECT_EQ(0, torn.load());
  EXPECT_GT(seen[0].load(), 0);
  EXPECT_GT(seen[1].load(), 0);
}

TEST(TransportSelectionRace, EveryOperationRunsOnOneTableOrNone) {
  reset_servers();
  lvemby_set_io(nullptr);
  Race race;
  Tally tally;
  const int kWorkers = 4;
  race.running = kWorkers;
  std::vector<std::thread> threads;
  threads.reserve(kWorkers + 1);
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back(run_operations, w, 200, std::ref(race), std::ref(tally));
  threads.emplace_back(keep_selecting, std::ref(race));
  race.go = true;
  for (std::thread &t : threads) t.join();
  lvemby_set_io(nullptr);

  EXPECT_EQ(0, tally.bad.load()) << tally.first_bad;
  for (const Server &s : g_servers) {
    EXPECT_EQ(0, s.foreign_ctx.load()) << "table " << s.id << " got the other's ctx";
    EXPECT_EQ(0, s.unexpected.load()) << "table " << s.id << " got an unexpected request";
  }
  // Both tables and the empty selection each served some operations.
  EXPECT_GT(tally.served_by[0].load(), 0);
  EXPECT_GT(tally.served_by[1].load(), 0);
  EXPECT_GT(tally.without_transport.load(), 0);
}

TEST(ThreadSlotsRace, EachThreadReadsBackOnlyWhatItLeft) {
  Race race;
  std::atomic<int> mixed{0};
  const int kThreads = 6;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const std::string settings = settings_for(t);
      const std::string url = "http://host" + std::to_string(t) + ":8096";
      race.wait_for_start();
      for (int i = 0; i < 2000; i++) {
        std::string err = "error " + std::to_string(t) + "/" + std::to_string(i);
        std::string res = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        lvemby_publish(LVRCH_E_NETWORK, err.c_str(), res.c_str());
        if (err != lvemby_last_error() || res != lvemby_result_json()) mixed++;
        // An export that sets the slots itself.
        const char *full = lvemby_full_url(settings.c_str());
        if (!full || url != full || url != lvemby_result_json() || *lvemby_last_error()) mixed++;
      }
    });
  }
  race.go = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(0, mixed.load());
}

}  // namespace
