// A host that forks while other threads are inside the library: the child
// inherits the library's locks in whatever state the other threads left
// them, and must still be able to list. Threads list through the fake
// transport (taking the selection's, the token cache's and the fake's locks
// many times a second) while the test forks again and again; every child
// lists once and exits, and one that does not exit within its deadline has
// hung on a lock and is killed. A second test holds each lock in turn
// across a fork, so that each one's hand-over is shown on every run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lvemby_internal.h"
#include "support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LVEMBY_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define LVEMBY_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LVEMBY_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(LVEMBY_TEST_ASAN)
// Each fork copies the page tables of the whole heap, and the listers fill
// AddressSanitizer's default quarantine of 256 MB within a moment: with it
// every fork takes several times longer. A smaller one keeps the run short.
// The sanitizer runtime looks this hook up by its name.
extern "C" const char *__asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "quarantine_size_mb=16";
}
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(LVEMBY_TEST_ASAN) || defined(LVEMBY_TEST_TSAN)
// A child forked while other threads allocate can hang inside the
// sanitizer runtime's own allocator, whose locks no fork handler of ours
// can reach (about one fork in 20 under AddressSanitizer, one in 60 under
// ThreadSanitizer, with two dozen threads); the plain build carries that
// load, the sanitizer builds the locks held one at a time.
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

constexpr int kListers = 24;
constexpr int kForks = 300;
// Far beyond what one listing takes, even under a sanitizer on a busy
// machine; a child still running then waits on a lock that nobody holds.
constexpr int kChildDeadlineMs = 5000;

const char kBase[] = "http://nas:8096";

// The top level of a user-name session: the log-in goes through the token
// cache, and the page is served by the fake.
std::string settings() { return support::user_settings(kBase); }

void declare_server(support::FakeServer &fake) {
  fake.login(kBase, "tok4fork1", "42");
  fake.get(support::page_url(kBase, "42", "", 0, "tok4fork1"), 200,
           support::items_page({"{\"Id\":\"7\",\"Name\":\"Film\"}"}, 1));
}

// One listing with a buffer of the caller's; true when it answered the film.
bool lists_the_film(const std::string &s) {
  char out[4096];
  int rc = lvemby_list(s.c_str(), nullptr, out, sizeof out);
  return rc == LVRCH_OK && strstr(out, "\"name\":\"Film\"") != nullptr;
}

// How a child ended.
enum class Child { exited_ok, failed, hung };

std::ostream &operator<<(std::ostream &os, Child c) {
  return os << (c == Child::exited_ok ? "exited" : c == Child::failed ? "failed" : "hung");
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Waits for `pid` until the deadline; a child still running is killed.
Child reap(pid_t pid) {
  const double deadline = now_ms() + kChildDeadlineMs;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0) return Child::failed;
    if (now_ms() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Child::hung;
    }
    usleep(200);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Child::exited_ok : Child::failed;
}

TEST(ForkThreads, EveryChildListsAndExitsWhileOtherThreadsList) {
  if (kSanitizerAllocator)
    GTEST_SKIP() << "forking while threads allocate can hang in the sanitizer's allocator; "
                    "the plain build runs this case";
  support::FakeServer fake;
  declare_server(fake);
  const std::string s = settings();
  ASSERT_TRUE(lists_the_film(s)) << lvemby_last_error();

  std::atomic<bool> stop{false};
  std::atomic<int> lister_failures{0};
  std::vector<std::thread> listers;
  listers.reserve(kListers);
  for (int t = 0; t < kListers; t++) {
    listers.emplace_back([&] {
      while (!stop.load())
        if (!lists_the_film(s)) lister_failures++;
    });
  }

  int hung = 0, failed = 0;
  for (int i = 0; i < kForks; i++) {
    pid_t pid = fork();
    if (pid == 0) _exit(lists_the_film(s) ? 0 : 1);
    if (pid < 0) {
      failed++;
      continue;
    }
    Child c = reap(pid);
    if (c == Child::hung) hung++;
    if (c == Child::failed) failed++;
  }
  stop = true;
  for (std::thread &t : listers) t.join();

  EXPECT_EQ(hung, 0) << hung << " of " << kForks << " children hung";
  EXPECT_EQ(failed, 0) << failed << " of " << kForks << " children did not list";
  EXPECT_EQ(lister_failures.load(), 0);
}

// One thread takes a lock of the library and holds it while the test forks:
// the fork waits for the lock, and the child finds it free. A lock the fork
// did not wait for would stay taken in the child, which then hangs.
TEST(ForkThreads, AChildForkedWhileALockIsHeldStillLists) {
  support::FakeServer fake;
  declare_server(fake);
  const std::string s = settings();
  ASSERT_TRUE(lists_the_film(s)) << lvemby_last_error();
  const struct {
    const char *name;
    lvemby_lock_t *lock;
  } locks[] = {
      {"the transport selection's", &g_io_lock},
      {"the token cache's", &g_cache_lock},
      {"the fake transport's", &g_fl},
  };
  for (const auto &l : locks) {
    SCOPED_TRACE(l.name);
    std::atomic<bool> held{false}, forked{false};
    // The holder only sleeps, and stays alive until the fork is over: a
    // thread that allocates or ends as the fork happens is the other test's.
    std::thread holder([&] {
      lvemby_lock(l.lock);
      held = true;
      usleep(50 * 1000);
      lvemby_unlock(l.lock);
      while (!forked.load()) usleep(1000);
    });
    while (!held.load()) usleep(100);
    pid_t pid = fork();
    if (pid == 0) _exit(lists_the_film(s) ? 0 : 1);
    forked = true;
    holder.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Child::exited_ok, reap(pid));
  }
}

}  // namespace
