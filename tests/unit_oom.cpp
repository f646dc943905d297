// Out-of-memory paths: every allocation of an operation is failed in turn,
// alone and together with every later one. Each run must end either in a
// failure that says "out of memory" (or says nothing, where not even that
// text could be kept) with that envelope or the empty text in the buffer,
// or exactly as the run without failures ended; and it must leave as many
// blocks allocated as that run.
//
// The hook is the linker's: this program is linked with --wrap for the
// malloc family (see CMakeLists.txt), so only calls made from the library's
// own objects (and yyjson's reads, which allocate through the library) reach
// __wrap_malloc and friends, while the real allocator stays in place. It
// therefore runs under AddressSanitizer too, which then also sees any use
// of freed memory on a failure path.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "lvemby_internal.h"
#include "support.h"

// The names of the linker's --wrap: every call of malloc() in the library's
// objects goes to __wrap_malloc, which reaches the real one as __real_malloc.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
void __real_free(void *p);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<long> g_live{0};        // blocks handed out through the hook and not yet freed
std::atomic<long> g_countdown{-1};  // allocations left before the first that fails; -1 off
std::atomic<bool> g_sticky{false};  // whether every allocation after that one fails too
std::atomic<bool> g_failed{false};  // whether an armed failure happened
// Bytes in the blocks handed out through the hook (as malloc_usable_size
// counts them) and their highest point since it was last reset.
std::atomic<long long> g_bytes{0};
std::atomic<long long> g_peak_bytes{0};
// The largest block asked for since it was last reset.
std::atomic<size_t> g_largest{0};
// New blocks of at least kBigBlock bytes asked for (malloc, calloc, or
// realloc of NULL): the size of a page's body or document.
constexpr size_t kBigBlock = 8192;
std::atomic<long> g_big_blocks{0};

void note_size(size_t n, bool fresh = true) {
  if (fresh && n >= kBigBlock) g_big_blocks++;
  size_t seen = g_largest.load();
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
}

void count_bytes(long long delta) {
  long long now = g_bytes.fetch_add(delta) + delta;
  long long peak = g_peak_bytes.load();
  while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

long long usable(void *p) { return p ? (long long)malloc_usable_size(p) : 0; }

// The free hook also looks into every block it releases for a secret that
// should have been wiped: a copy of it alone (the settings' or a cache
// slot's) or a text that carries it after the marker `g_carrier` (the
// log-in request's "Pw", the log-in answer's "AccessToken", the settings'
// "Password" and "APIKey", a request URL's "api_key="), as written or as a
// reader leaves it in place (its quotes turned into NULs). While a secret is
// watched, every new block is filled first, so that what the hook finds was
// written by the library and not left over from an earlier block, and every
// realloc() moves the block, as an allocator may, so that the old copy is
// released through the hook too.
std::atomic<const char *> g_watched{nullptr};
std::atomic<const char *> g_carrier{"\"Pw"};
std::atomic<int> g_unwiped{0};

bool holds_secret(const void *p, const char *secret) {
  size_t n = malloc_usable_size(const_cast<void *>(p));
  size_t len = strlen(secret);
  if (n > len && !memcmp(p, secret, len + 1)) return true;
  const char *marker = g_carrier.load();
  return memmem(p, n, marker, strlen(marker)) && memmem(p, n, secret, len);
}

void *filled(void *p) {
  if (p && g_watched.load()) memset(p, 0xa5, malloc_usable_size(p));
  return p;
}

bool fail_now() {
  long left = g_countdown.load();
  if (left < 0) return false;
  if (left == 0) {
    g_failed.store(true);
    if (!g_sticky.load()) g_countdown.store(-1);
    return true;
  }
  g_countdown.store(left - 1);
  return false;
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the hooks that --wrap names.
extern "C" void *__wrap_malloc(size_t n) {
  note_size(n);
  if (fail_now()) return nullptr;
  void *p = filled(__real_malloc(n));
  if (p) g_live++;
  count_bytes(usable(p));
  return p;
}

extern "C" void *__wrap_calloc(size_t n, size_t size) {
  note_size(n * size);
  if (fail_now()) return nullptr;
  void *p = __real_calloc(n, size);
  if (p) g_live++;
  count_bytes(usable(p));
  return p;
}

extern "C" void __wrap_free(void *p);

extern "C" void *__wrap_realloc(void *p, size_t n) {
  note_size(n, !p);
  if (fail_now()) return nullptr;
  if (p && n && g_watched.load()) {
    void *q = filled(__real_malloc(n));
    if (!q) return nullptr;
    g_live++;
    count_bytes(usable(q));
    memcpy(q, p, std::min((size_t)usable(p), n));
    __wrap_free(p);
    return q;
  }
  long long before = usable(p);
  void *q = __real_realloc(p, n);
  if (!p) filled(q);
  if (!p && q) g_live++;
  if (q) count_bytes(usable(q) - before);
  return q;
}

extern "C" void __wrap_free(void *p) {
  const char *pw = g_watched.load();
  if (p && pw && holds_secret(p, pw)) g_unwiped++;
  if (p) g_live--;
  count_bytes(-usable(p));
  __real_free(p);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using support::kBase;
const char kUserSettings[] =
    "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"ann\",\"Password\":\"pw-1234\"}";
const char kDeviceSettings[] =
    "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"ann\",\"Password\":\"pw-1234\","
    "\"DeviceId\":\"tv-1\",\"DeviceName\":\"Ann's TV\"}";
const char kKeySettings[] = "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"key-5678\"}";
const std::string kInfo = support::info_answer("srv");

// A scripted server whose texts come from the real allocator, which no
// failure reaches, so that the transport never fails for lack of memory.
// With its free_buf the texts are its own; without one they come from
// malloc and are the library's to release, so they count as live blocks.
struct Server {
  std::mutex lock;
  std::map<std::string, std::pair<long, std::string>> routes;  // "METHOD url"
  bool with_free_buf = true;

  // A `code` below 0 makes the route fail with `body` as the transport's
  // text; kFailWithBody hands out `body` as a half-read answer beside the
  // failure, as a transport may.
  static constexpr long kFailWithBody = -2;
  void set(const std::string &method, const std::string &url, long code, const std::string &body) {
    routes[method + " " + url] = {code, body};
  }
  int answer(const char *method, const char *url, char **b, long *c, char **e) {
    std::lock_guard<std::mutex> g(lock);
    auto it = routes.find(std::string(method) + " " + url);
    if (it != routes.end() && it->second.first < 0) {  // a broken connection
      bool with_body = it->second.first == kFailWithBody;
      *e = text(with_body ? "connection reset" : it->second.second);
      if (with_body) *b = text(it->second.second);
      return -1;
    }
    *c = it == routes.end() ? 404 : it->second.first;
    *b = text(it == routes.end() ? "not found" : it->second.second);
    return 0;
  }
  char *text(const std::string &s) const {
    if (with_free_buf) return strdup(s.c_str());
    char *p = static_cast<char *>(__real_malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    g_live++;
    count_bytes(usable(p));
    return p;
  }
  static int get(void *ctx, const char *url, char **b, long *c, char **e) {
    return static_cast<Server *>(ctx)->answer("GET", url, b, c, e);
  }
  static int post(void *ctx, const char *url, const char *, const char *, char **b, long *c,
                  char **e) {
    return static_cast<Server *>(ctx)->answer("POST", url, b, c, e);
  }
  // The transport's own blocks are looked into as the library's are.
  static void release(void *, void *p) {
    const char *secret = g_watched.load();
    if (secret && holds_secret(p, secret)) g_unwiped++;
    __real_free(p);
  }
  corvane_io table() { return corvane_io{this, get, post, with_free_buf ? release : nullptr}; }
};

// A folder of a full page and one item (two pages, the second holding one item with another
// parent, so that the existence check runs), one film and its PlaybackInfo
// (the film's own texts are only those that the stream document does not
// take from PlaybackInfo, so that its stream is compared whole).
void script(Server &srv) {
  srv.set("GET", support::info_url(kBase), 200, kInfo);
  srv.set("GET", support::key_check_url(kBase, "key-5678"), 200, "{}");
  srv.set("POST", support::login_url(kBase, "ann"), 200, support::login_answer("tok-9999", "42"));
  srv.set("POST", support::device_login_url(kBase, "tv-1", "Ann%27s%20TV"), 200,
          support::login_answer("tok-9999", "42"));
  std::vector<std::string> films;
  for (int i = 1; i <= LVEMBY_PAGE_SIZE; i++) {
    films.push_back("{\"Id\":\"" + std::to_string(1000 + i) + "\",\"Name\":\"Film/" +
                    std::to_string(i) +
                    "\",\"ParentId\":\"7\",\"Type\":\"Movie\",\"Size\":1024,"
                    "\"ProductionYear\":2001,\"ProviderIds\":{\"Imdb\":\"tt1\",\"Tmdb\":\"55\"}}");
  }
  const std::string page = support::items_page(films, LVEMBY_PAGE_SIZE + 1);
  srv.set("GET", support::page_url(kBase, "42", "7", 0, "tok-9999"), 200, page);
  srv.set("GET", support::page_url(kBase, "42", "7", LVEMBY_PAGE_SIZE, "tok-9999"), 200,
          support::items_page({"{\"Id\":\"3\",\"Name\":\"x\"}"}, LVEMBY_PAGE_SIZE + 1));
  srv.set("GET", kBase + "/Users/42/Items/7?api_key=tok-9999", 200,
          "{\"Id\":\"7\",\"Name\":\"Films\",\"IsFolder\":true}");
  srv.set("GET", support::lookup_url(kBase, "", "123", "key-5678"), 200,
          "{\"Items\":[{\"Id\":\"123\",\"Size\":10,\"Container\":\"mkv\"}]}");
  srv.set("GET", support::playback_url(kBase, "", "123", "key-5678"), 405, "");
  srv.set("POST", support::playback_url(kBase, "", "123", "key-5678"), 200,
          "{\"MediaSources\":[{\"Id\":\"ms1\",\"Size\":2048,\"Container\":\"mkv\"}]}");
  // Folder 8: three pages, the second longer than the first and so full of
  // values that the reader grows its document while reading it, the third
  // short again.
  std::vector<std::string> small, dense;
  for (int i = 1; i <= LVEMBY_PAGE_SIZE; i++) {
    small.push_back("{\"Id\":\"" + std::to_string(2000 + i) + "\",\"ParentId\":\"8\"}");
    dense.push_back("{\"Id\":\"" + std::to_string(3000 + i) + "\",\"ParentId\":\"8\"}");
  }
  std::string zeros = "0";
  for (int i = 0; i < 20000; i++) zeros += ",0";
  dense[0] = "{\"Id\":\"3000\",\"ParentId\":\"8\",\"Tags\":[" + zeros + "]}";
  constexpr long long kFolder8 = 2LL * LVEMBY_PAGE_SIZE + 1;
  srv.set("GET", support::page_url(kBase, "42", "8", 0, "tok-9999"), 200,
          support::items_page(small, kFolder8));
  srv.set("GET", support::page_url(kBase, "42", "8", LVEMBY_PAGE_SIZE, "tok-9999"), 200,
          support::items_page(dense, kFolder8));
  srv.set("GET", support::page_url(kBase, "42", "8", 2LL * LVEMBY_PAGE_SIZE, "tok-9999"), 200,
          support::items_page({"{\"Id\":\"9000\",\"ParentId\":\"8\"}"}, kFolder8));
  srv.set("GET", support::info_url("http://nas:8097"), 404, "no");
  srv.set("GET", support::info_url("http://nas:8097/emby"), 200, kInfo);
  srv.set("POST", support::login_url("http://nas:8097/emby", "ann"), 200,
          support::login_answer("tok-9999", "42"));
  srv.set("GET", support::page_url(kBase, "", "", 0, "key-5678"), 503,
          "busy, try key-5678 later\nsecond line");
  srv.set("GET", support::info_url("http://nas:8099"), -1,
          "proxy http://ann:pw-1234@proxy:3128/ refused GET http://nas:8099/?api_key=key-5678");
  srv.set("GET", support::info_url("http://nas:8098"), 200,
          "{\"Id\":\"srv\",\"Version\":\"10.8\",\"ProductName\":\"Jellyfin Server\"}");
}

// Brings every process-wide text that an operation may replace back to a
// freshly allocated state, so that runs compare by block counts.
void settle() {
  lvemby_forget_tokens();
  lvemby_allow_writes(0);
  lvemby_redact("");
}

typedef int (*operation)(char *out, int cap);

int op_validate(char *out, int cap) { return lvemby_validate(kUserSettings, out, cap); }
int op_validate_key(char *out, int cap) {
  return lvemby_validate("{\"HostName\":\"nas\",\"APIKey\":\"key-5678\",\"ID\":\"srv\"}", out, cap);
}
int op_validate_emby(char *out, int cap) {
  return lvemby_validate(
      "{\"ServerUrl\":\"nas:8097\",\"UserName\":\"ann\",\"Password\":\"pw-1234\"}", out, cap);
}
int op_validate_jellyfin(char *out, int cap) {
  return lvemby_validate("{\"ServerUrl\":\"nas:8098\",\"UserName\":\"ann\",\"Password\":\"pw\"}",
                         out, cap);
}
int op_validate_broken(char *out, int cap) {
  return lvemby_validate(
      "{\"ServerUrl\":\"nas:8099\",\"UserName\":\"ann\",\"Password\":\"pw-1234\"}", out, cap);
}
int op_list_refused(char *out, int cap) { return lvemby_list(kKeySettings, nullptr, out, cap); }
int op_list(char *out, int cap) { return lvemby_list(kUserSettings, "7", out, cap); }
int op_list_device(char *out, int cap) { return lvemby_list(kDeviceSettings, "7", out, cap); }
int op_list_growing(char *out, int cap) { return lvemby_list(kUserSettings, "8", out, cap); }
// Caches the token of kUserSettings, so that a listing takes the cache hit's copies.
void log_in_first() { lvemby_validate(kUserSettings, nullptr, 0); }
int op_stream(char *out, int cap) {
  return lvemby_stream_url(kKeySettings, "{\"id\":\"123\"}", out, cap);
}
int op_bad_entry(char *out, int cap) {
  return lvemby_stream_url(kKeySettings, "{\"id\":\"x\",\"path\":\"12\\u0000\"}", out, cap);
}
int op_parse(char *out, int cap) {
  return lvemby_parse_items(
      "{\"Items\":[{\"Id\":\"1\",\"Name\":\"a\\u0001b\",\"ParentId\":\"9\",\"Type\":\"Movie\"},"
      "{\"Id\":\"2\",\"ProviderIds\":{\"imdb\":\"tt2\"}}]}",
      out, cap);
}
int op_full_url(char *out, int cap) {
  const char *url = lvemby_full_url("{\"ServerUrl\":\"n\xC3\xA4s/emby\",\"UseHttps\":true}");
  if (!url) {
    return LVRCH_E_CONFIG;
  }
  snprintf(out, (size_t)cap, "{\"url\":\"%s\"}", url);
  return LVRCH_OK;
}
// The redactor answers "" when it cannot build the whole redacted text.
int op_redact(char *out, int cap) {
  const char *red = lvemby_redact("http://u:p@nas/Items?api_key=k&x=1&pw=2&Fields=a%2Cb#f");
  if (!*red) return LVRCH_E_PROTOCOL;
  snprintf(out, (size_t)cap, "%s", red);
  return LVRCH_OK;
}
int op_bad_settings(char *out, int cap) {
  return lvemby_validate("{\"FullUrl\":\"ftp://nas\",\"APIKey\":\"k\"}", out, cap);
}

struct Case {
  const char *name;
  operation op;
  void (*prepare)();  // run before the failures are armed, or NULL
  // The tools report a failure through the slots only and leave the buffer.
  bool tool;
};

// Shows a case by its name in test listings; the default would print the
// record's bytes, whose addresses and padding change from run to run and so
// renamed the CTest tests of every build.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Outcome {
  int rc;
  std::string out, error;
};

enum Mode { SINGLE, FROM_N_ON };

const char kStale[] = "#stale answer";

// Runs `op` with allocation `n` failing (and, FROM_N_ON, every later one);
// *injected tells whether a failure happened.
Outcome run_failing(const Case &c, long n, Mode mode, bool *injected) {
  static char out[1 << 20];
  if (c.prepare) c.prepare();
  strcpy(out, kStale);
  g_failed.store(false);
  g_sticky.store(mode == FROM_N_ON);
  g_countdown.store(n);
  int rc = c.op(out, sizeof out);
  g_countdown.store(-1);
  *injected = g_failed.load();
  return Outcome{rc, out, lvemby_last_error()};
}

// What a run with failures may end in: the clean run's outcome, or a failure
// that says "out of memory" (or the clean run's own failure) in the slot and
// in the buffer, where either may be empty when its text could not be made.
void expect_sound(const Case &c, const Outcome &got, const Outcome &want, long n, Mode mode) {
  if (got.rc == want.rc && got.out == want.out && got.error == want.error) return;
  const std::string where =
      "allocation " + std::to_string(n) +
      (mode == SINGLE ? " failing alone: " : " failing with every later one: ");
  const std::string shown = got.out.substr(0, 160);
  ASSERT_NE(got.rc, LVRCH_OK) << where << "a success changed: " << shown;
  bool own = got.rc == want.rc && want.rc != LVRCH_OK;
  // Lack of memory is reported under the status of the step it hit: the
  // settings (LVRCH_E_CONFIG), the exchange (LVRCH_E_NETWORK), or building a
  // request or a result and reading an answer (LVRCH_E_PROTOCOL).
  if (!own) {
    EXPECT_TRUE(got.rc == LVRCH_E_CONFIG || got.rc == LVRCH_E_NETWORK || got.rc == LVRCH_E_PROTOCOL)
        << where << got.rc;
  }
  EXPECT_TRUE(got.error == "out of memory" || got.error.empty() || (own && got.error == want.error))
      << where << got.error;
  bool out_ok = got.out.empty() || got.out == support::envelope("out of memory") ||
                (own && got.out == want.out) || (c.tool && got.out == kStale);
  EXPECT_TRUE(out_ok) << where << shown;
  if (!got.error.empty() && !got.out.empty() && got.out != kStale) {
    EXPECT_EQ(got.out, support::envelope(got.error)) << where << "slot and buffer disagree";
  }
}

// Sweeps every allocation index of `op` in `mode`; returns how many were swept.
long sweep(const Case &c, const Outcome &want, Mode mode) {
  for (long n = 0;; n++) {
    long before = g_live.load();
    bool injected;
    Outcome got = run_failing(c, n, mode, &injected);
    settle();
    EXPECT_EQ(g_live.load(), before) << "blocks left behind after failing allocation " << n;
    if (!injected) {
      EXPECT_EQ(got.rc, want.rc);
      EXPECT_EQ(got.out, want.out);
      return n;
    }
    expect_sound(c, got, want, n, mode);
    if (::testing::Test::HasFailure()) return n;
  }
}

class OutOfMemory : public ::testing::TestWithParam<Case> {};

// Through a transport with its own free_buf, and through one without, whose
// bodies the library takes over (and must release on every path).
TEST_P(OutOfMemory, EveryFailingAllocationEndsInOutOfMemoryOrTheSameAnswer) {
  const Case &c = GetParam();
  for (bool with_free_buf : {true, false}) {
    SCOPED_TRACE(with_free_buf ? "a transport with free_buf" : "a transport without free_buf");
    Server srv;
    srv.with_free_buf = with_free_buf;
    script(srv);
    corvane_io io = srv.table();
    ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
    settle();
    bool injected;
    Outcome want = run_failing(c, -1, SINGLE, &injected);
    settle();
    long single = sweep(c, want, SINGLE);
    long from_n = HasFailure() ? 0 : sweep(c, want, FROM_N_ON);
    printf(
        "%s, %s free_buf: allocations 0-%ld failed alone and 0-%ld failed with every later "
        "one\n",
        c.name, with_free_buf ? "with" : "without", single - 1, from_n - 1);
    lvemby_set_io(nullptr);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OutOfMemory,
    ::testing::Values(
        Case{"validate", op_validate, nullptr, false},
        Case{"validate_key", op_validate_key, nullptr, false},
        Case{"validate_emby", op_validate_emby, nullptr, false},
        Case{"validate_jellyfin", op_validate_jellyfin, nullptr, false},
        Case{"validate_broken", op_validate_broken, nullptr, false},
        Case{"list", op_list, nullptr, false}, Case{"list_device", op_list_device, nullptr, false},
        Case{"list_refused", op_list_refused, nullptr, false},
        Case{"list_cached", op_list, log_in_first, false},
        Case{"list_growing", op_list_growing, log_in_first, false},
        Case{"stream", op_stream, nullptr, false}, Case{"bad_entry", op_bad_entry, nullptr, false},
        Case{"parse_items", op_parse, nullptr, true}, Case{"full_url", op_full_url, nullptr, true},
        Case{"redact", op_redact, nullptr, true},
        Case{"bad_settings", op_bad_settings, nullptr, false}),
    [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// The log-in request and answer, the settings document, the request URLs
// and every copy of the password, of the API key and of the access token
// are wiped before they are released, on success and on failure, whatever
// allocation fails, through a transport with free_buf and through one whose
// bodies are exact-size blocks of malloc() that the library takes over.
TEST(Wipes, SecretsLeaveNoCopyInFreedMemory) {
  const struct {
    const char *secret, *carrier;
    std::vector<operation> ops;
  } cases[] = {
      {"pw-1234", "\"Pw", {op_validate, op_list, op_validate_emby}},
      {"pw-1234", "\"Password", {op_validate, op_list}},
      {"key-5678", "\"APIKey", {op_validate_key, op_list_refused, op_stream}},
      {"key-5678", "api_key=", {op_validate_key, op_list_refused}},
      {"tok-9999", "\"AccessToken", {op_validate, op_list, op_list_device}},
      {"tok-9999", "api_key=", {op_list, op_list_device}},
  };
  for (bool with_free_buf : {true, false}) {
    Server srv;
    srv.with_free_buf = with_free_buf;
    script(srv);
    corvane_io io = srv.table();
    ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
    for (const auto &c : cases) {
      g_carrier.store(c.carrier);
      for (operation op : c.ops) {
        for (long n = -1; n < 40; n++) {
          SCOPED_TRACE(std::string(c.secret) + " after " + c.carrier + ", allocation " +
                       std::to_string(n) + (with_free_buf ? ", with free_buf" : ", without"));
          static char out[1 << 20];
          settle();
          g_unwiped.store(0);
          g_watched.store(c.secret);
          g_sticky.store(false);
          g_countdown.store(n);
          op(out, sizeof out);
          g_countdown.store(-1);
          settle();  // the cached copies go too
          g_watched.store(nullptr);
          EXPECT_EQ(0, g_unwiped.load());
        }
      }
    }
  }
  // The hook sees a copy or an answer that is not wiped, also one that a
  // realloc() leaves behind.
  g_watched.store("tok-9999");
  g_carrier.store("\"AccessToken");
  g_unwiped.store(0);
  free(lvemby_strdup("tok-9999"));
  free(lvemby_strdup(support::login_answer("tok-9999", "42").c_str()));
  lvemby_buf grown = {};
  ASSERT_EQ(0, lvemby_buf_adds(&grown, support::login_answer("tok-9999", "42").c_str()));
  ASSERT_EQ(0, lvemby_buf_reserve(&grown, 4096));
  lvemby_wipe(grown.p, grown.cap);
  lvemby_buf_free(&grown);
  g_watched.store(nullptr);
  g_carrier.store("\"Pw");
  EXPECT_EQ(3, g_unwiped.load());
  lvemby_set_io(nullptr);
}

// A log-in whose transport fails after handing out part of the answer:
// that body is the transport's to free, and it is wiped first.
TEST(Wipes, AFailedLogInsHalfReadAnswerIsWiped) {
  for (bool with_free_buf : {true, false}) {
    SCOPED_TRACE(with_free_buf ? "with free_buf" : "without");
    Server srv;
    srv.with_free_buf = with_free_buf;
    script(srv);
    srv.set("POST", support::login_url(kBase, "ann"), Server::kFailWithBody,
            support::login_answer("tok-9999", "42"));
    corvane_io io = srv.table();
    ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
    static char out[1 << 16];
    settle();
    g_carrier.store("\"AccessToken");
    g_unwiped.store(0);
    g_watched.store("tok-9999");
    EXPECT_EQ(LVRCH_E_NETWORK, op_validate(out, sizeof out));
    settle();
    g_watched.store(nullptr);
    EXPECT_EQ(0, g_unwiped.load());
    lvemby_set_io(nullptr);
  }
}

// The fake transport's records of the requests it was sent (the last URL,
// the last body of a route) are wiped when they are replaced: one carries
// the token as "api_key", the other the log-in's password. Its routes are
// the script's, and are left out by not resetting it while watching.
TEST(Wipes, TheFakeTransportsRecordsOfRequestsAreWiped) {
  lvemby_fake_reset();
  ASSERT_EQ(LVRCH_OK, lvemby_use_fake());
  const std::string login = support::login_answer("tok-9999", "42");
  ASSERT_EQ(LVRCH_OK, lvemby_fake_set("GET", support::info_url(kBase).c_str(), 200, kInfo.c_str()));
  ASSERT_EQ(LVRCH_OK,
            lvemby_fake_set("POST", support::login_url(kBase, "ann").c_str(), 200, login.c_str()));
  ASSERT_EQ(
      LVRCH_OK,
      lvemby_fake_set("GET", support::page_url(kBase, "42", "7", 0, "tok-9999").c_str(), 200,
                      support::items_page({"{\"Id\":\"1001\",\"ParentId\":\"7\"}"}, 1).c_str()));
  const struct {
    const char *secret, *carrier;
  } cases[] = {{"tok-9999", "api_key="}, {"pw-1234", "\"Pw"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.carrier);
    settle();
    g_carrier.store(c.carrier);
    g_unwiped.store(0);
    g_watched.store(c.secret);
    // Each operation's requests replace the records of the one before.
    EXPECT_EQ(LVRCH_OK, op_validate(nullptr, 0));
    EXPECT_EQ(LVRCH_OK, op_list(nullptr, 0));
    EXPECT_EQ(LVRCH_OK, op_validate(nullptr, 0));
    g_watched.store(nullptr);
    EXPECT_EQ(0, g_unwiped.load());
  }
  g_carrier.store("\"Pw");
  lvemby_fake_reset();
  lvemby_set_io(nullptr);
}

// A secret of 1 KiB or more needs room to be followed; without it nothing of
// the text is shown, rather than a text that might hold the secret.
TEST(OutOfMemoryMask, LongSecretWithoutRoomHidesTheWholeText) {
  const std::string secret(2000, 'k');
  const lvemby_secrets sec = {{secret.c_str(), nullptr, nullptr, nullptr}};
  char msg[64] = "bad key kkkk";
  char line[64];
  g_sticky.store(false);
  g_countdown.store(0);
  lvemby_mask(msg, &sec);
  g_countdown.store(0);
  lvemby_line("refused: kkkk", &sec, line, sizeof line);
  g_countdown.store(-1);
  EXPECT_STREQ("***", msg);
  EXPECT_STREQ("***", line);
}

// A thread's first call sets up its slots; with every allocation failing from
// any point on it still ends cleanly, and the slots go when the thread ends.
TEST(OutOfMemoryOnANewThread, FirstCallNeverAbortsAndLeavesNothingBehind) {
  Server srv;
  script(srv);
  corvane_io io = srv.table();
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
  for (long n = 0; n < 80; n++) {
    settle();
    long before = g_live.load();
    std::string error;
    int rc = 0;
    std::thread t([&] {
      char out[512];
      g_failed.store(false);
      g_sticky.store(true);
      g_countdown.store(n);
      rc = lvemby_validate(kUserSettings, out, sizeof out);
      g_countdown.store(-1);
      error = lvemby_last_error();
    });
    t.join();
    settle();
    EXPECT_EQ(g_live.load(), before) << "allocation " << n;
    EXPECT_TRUE(rc == LVRCH_OK || error == "out of memory" || error.empty()) << n << ": " << error;
  }
  lvemby_set_io(nullptr);
}

TEST(OutOfMemoryItems, ItemTextsAreWholeOrTheReadFails) {
  const std::string film =
      "{\"Id\":\"123\",\"Name\":\"Film/1\",\"ParentId\":\"45\",\"Type\":\"Movie\","
      "\"MediaType\":\"Video\",\"Container\":\"mkv\",\"Size\":1024,\"ProductionYear\":2001,"
      "\"ProviderIds\":{\"Imdb\":\"tt1\",\"Tmdb\":\"42\"}}";
  // The total makes the reader reserve room, a hint whose failure must not show.
  const std::string page =
      "{\"Items\":[" + film + ",{\"Id\":\"9\",\"Name\":\"x\"}],\"TotalRecordCount\":1000}";
  long fail_at = -1;  // armed around the library's calls only
  // Each reader gives its JSON, or "" with the message in `msg`.
  auto read_item = [&](std::string *msg) {
    lvemby_item e;
    char m[128] = {0};
    std::string json;
    g_countdown.store(fail_at);
    int rc = lvemby_parse_item(film.data(), film.size(), &e, m, sizeof m);
    g_countdown.store(-1);
    if (rc == LVRCH_OK) {
      json = std::string(e.id) + "/" + e.name + "/" + (e.container ? e.container : "no container") +
             "/" + std::to_string(e.size) + (e.is_folder ? "+" : "-");
      lvemby_item_free(&e);
    }
    *msg = m;
    return json;
  };
  auto read_page = [&](std::string *msg) {
    lvemby_items it = {};
    it.want = "123";
    it.parent = "45";
    char m[128] = {0};
    size_t page_n;
    long long total;
    std::string json;
    g_countdown.store(fail_at);
    int rc = lvemby_parse_items_page(page.data(), page.size(), &it, &page_n, &total, m, sizeof m);
    g_countdown.store(-1);
    if (rc == LVRCH_OK) {
      json = std::string(it.json.p) + (it.hit.name ? it.hit.name : "no name") +
             (it.hit.container ? it.hit.container : "no container") + (it.foreign ? "+" : "-");
    }
    lvemby_items_free(&it);
    *msg = m;
    return json;
  };
  for (const auto &read : {std::function<std::string(std::string *)>(read_item),
                           std::function<std::string(std::string *)>(read_page)}) {
    std::string msg;
    const std::string want = read(&msg);
    ASSERT_NE(want, "") << msg;
    for (long n = 0;; n++) {
      long before = g_live.load();
      g_failed.store(false);
      g_sticky.store(false);
      fail_at = n;
      bool whole = read(&msg) == want;
      fail_at = -1;
      EXPECT_EQ(g_live.load(), before) << "allocation " << n;
      if (!g_failed.load()) break;
      EXPECT_TRUE(whole || msg == "out of memory") << "allocation " << n << ": " << msg;
    }
  }
}

}  // namespace

namespace {

// The most bytes held at once while `run` runs, beyond those held before.
long long peak_during(const std::function<void()> &run) {
  long long start = g_bytes.load();
  g_peak_bytes.store(start);
  run();
  return g_peak_bytes.load() - start;
}

// `count` films of folder 7 whose ids start after `first`.
std::vector<std::string> films_of_7(int first, int count) {
  std::vector<std::string> films;
  for (int i = first + 1; i <= first + count; i++) {
    films.push_back("{\"Id\":\"" + std::to_string(1000 + i) + "\",\"Name\":\"Film " +
                    std::to_string(i) + "\",\"ParentId\":\"7\",\"Size\":1024}");
  }
  return films;
}

}  // namespace

// A "TotalRecordCount" is the server's word: one page read alone never
// reserves room for the folder it names, and a total that no listing can
// hold reserves nothing. Each run's peak stays near that of the true total.
TEST(Reservations, TotalRecordCountReservesNoMoreThanTheListingCanHold) {
  const long long kTotals[] = {100000, 1000000000};
  const std::vector<std::string> films = films_of_7(0, LVEMBY_PAGE_SIZE);
  auto parse_peak = [&](long long total) {
    const std::string page = support::items_page(films, total);
    return peak_during([&] { lvemby_parse_items(page.c_str(), nullptr, 0); });
  };
  const long long page_alone = parse_peak(LVEMBY_PAGE_SIZE);
  for (long long total : kTotals)
    EXPECT_LE(parse_peak(total), page_alone * 3 / 2) << "one page of a folder of " << total;

  // A listing of two full pages, the third empty; only the lying total
  // reserves nothing beyond what their items take.
  constexpr long long kTwoPages = 2LL * LVEMBY_PAGE_SIZE;
  Server srv;
  script(srv);
  corvane_io io = srv.table();
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
  auto list_peak = [&](long long total) {
    for (long long page = 0; page < 2; page++) {
      srv.set(
          "GET", support::page_url(kBase, "42", "7", page * LVEMBY_PAGE_SIZE, "tok-9999"), 200,
          support::items_page(films_of_7((int)page * LVEMBY_PAGE_SIZE, LVEMBY_PAGE_SIZE), total));
    }
    srv.set("GET", support::page_url(kBase, "42", "7", kTwoPages, "tok-9999"), 200,
            support::items_page({}, total));
    settle();
    int rc = LVRCH_OK;
    long long peak = peak_during([&] { rc = lvemby_list(kUserSettings, "7", nullptr, 0); });
    EXPECT_EQ(LVRCH_OK, rc) << lvemby_last_error();
    return peak;
  };
  const long long true_total = list_peak(kTwoPages);
  EXPECT_LE(list_peak(1000000000), true_total * 3 / 2);
  lvemby_set_io(nullptr);
  lvemby_parse_items("{\"Items\":[]}", nullptr, 0);
}

namespace {

// The largest block asked for while `run` runs.
size_t largest_during(const std::function<void()> &run) {
  g_largest.store(0);
  run();
  return g_largest.load();
}

}  // namespace

// A page's first item and the length of its array are the server's to
// choose: whatever they claim, no block that reading the page asks for
// (as a listing's first page, or alone) is larger than a small multiple of
// the page's own bytes.
TEST(Reservations, NoPageMakesTheReaderAskForMoreThanItsBytesCanFill) {
  auto film = [](int id, size_t name_bytes) {
    return "{\"Id\":\"" + std::to_string(id) + "\",\"Name\":\"" + std::string(name_bytes, 'n') +
           "\",\"ParentId\":\"7\"}";
  };
  std::string zeros;
  for (int i = 0; i < 99999; i++) zeros += ",0";
  std::vector<std::string> many = {film(1, 8 << 20)};
  for (int i = 2; i <= LVEMBY_PAGE_SIZE; i++) many.push_back(film(i, 8));
  const struct {
    const char *name;
    std::string page;
  } cases[] = {
      {"one long item and 99999 zeros",
       "{\"Items\":[" + film(1, 100000) + zeros + "],\"TotalRecordCount\":1}"},
      {"a full page, its first item of 8 MB", support::items_page(many, LVEMBY_PAGE_SIZE)},
  };
  Server srv;
  script(srv);
  corvane_io io = srv.table();
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    srv.set("GET", support::page_url(kBase, "42", "7", 0, "tok-9999"), 200, c.page);
    settle();
    int listed = LVRCH_E_PROTOCOL, parsed = LVRCH_E_PROTOCOL;
    size_t listing = largest_during([&] { listed = lvemby_list(kUserSettings, "7", nullptr, 0); });
    size_t alone = largest_during([&] { parsed = lvemby_parse_items(c.page.c_str(), nullptr, 0); });
    EXPECT_EQ(LVRCH_OK, listed) << lvemby_last_error();
    EXPECT_EQ(LVRCH_OK, parsed) << lvemby_last_error();
    EXPECT_LE(listing, 12 * c.page.size());
    EXPECT_LE(alone, 12 * c.page.size());
  }
  lvemby_set_io(nullptr);
  lvemby_parse_items("{\"Items\":[]}", nullptr, 0);
}

// A listing's first page reserves the list and the id table for the items
// it can add, as its first item shows their size: an element that is not
// an object adds none, and the page's bytes spell no more ids than one for
// each 8 bytes ({"Id":1} is the shortest item). So a page of one film and
// filler reserves what the film alone does, or an id table for 8-byte
// items at most (a power of two at most half full: under a slot for every
// 2 bytes of the page).
TEST(Reservations, AFirstPageReservesForTheItemsItCanAdd) {
  const std::string film = films_of_7(0, 1)[0];
  auto read = [](const std::string &page) {
    lvemby_items it = {};
    size_t page_n;
    long long total;
    char msg[128] = {0};
    EXPECT_EQ(LVRCH_OK, lvemby_parse_items_page(page.data(), page.size(), &it, &page_n, &total, msg,
                                                sizeof msg))
        << msg;
    EXPECT_EQ(1u, it.n);
    return it;
  };
  lvemby_items alone = read(support::items_page({film}, 1));
  const std::vector<std::string> fillers(20000, "0"), empties(20000, "{}");
  std::vector<std::string> with_numbers = {film}, with_empties = {film};
  with_numbers.insert(with_numbers.end(), fillers.begin(), fillers.end());
  with_empties.insert(with_empties.end(), empties.begin(), empties.end());
  {
    SCOPED_TRACE("one film and 20000 numbers");
    lvemby_items it = read(support::items_page(with_numbers, 20001));
    EXPECT_EQ(alone.json.cap, it.json.cap);
    EXPECT_EQ(alone.hcap, it.hcap);
    lvemby_items_free(&it);
  }
  {
    SCOPED_TRACE("one film and 20000 empty objects");
    const std::string page = support::items_page(with_empties, 20001);
    lvemby_items it = read(page);
    EXPECT_LT(it.hcap, page.size() / 2 + 4);
    lvemby_items_free(&it);
  }
  lvemby_items_free(&alone);
}

// The pages of one listing share their blocks: a listing of 12 pages asks
// for no more page-sized blocks than one of 3 pages, through either kind of
// transport, a page longer than the kept blocks gets larger ones, and no
// block is left once the listing has returned.
TEST(PageMemory, TheBlocksOfAListingsPagesAreReusedAndReleased) {
  const struct {
    const char *name;
    std::vector<size_t> item_bytes;  // the length of one item's name on each page
  } cases[] = {
      {"3 pages", {8, 8, 8}},
      {"12 pages", std::vector<size_t>(12, 8)},
      {"a longer page in the middle", {8, 8, 200, 8}},
  };
  for (bool with_free_buf : {true, false}) {
    long big_of_three = -1;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_free_buf ? ", with free_buf" : ", without"));
      Server srv;
      srv.with_free_buf = with_free_buf;
      script(srv);
      const long long total = LVEMBY_PAGE_SIZE * (long long)c.item_bytes.size();
      std::string want = "{\"items\":[";
      for (size_t page = 0; page < c.item_bytes.size(); page++) {
        std::vector<std::string> films;
        for (int i = 1; i <= LVEMBY_PAGE_SIZE; i++) {
          std::string id = std::to_string(10000 + page * LVEMBY_PAGE_SIZE + i);
          films.push_back("{\"Id\":\"" + id + "\",\"Name\":\"" +
                          std::string(c.item_bytes[page], 'n') + "\",\"ParentId\":\"7\"}");
        }
        srv.set("GET",
                support::page_url(kBase, "42", "7", (long long)page * LVEMBY_PAGE_SIZE, "tok-9999"),
                200, support::items_page(films, total));
      }
      corvane_io io = srv.table();
      ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
      settle();
      log_in_first();
      long live = g_live.load();
      g_big_blocks.store(0);
      int rc = lvemby_list(kUserSettings, "7", nullptr, 0);
      long big = g_big_blocks.load();
      EXPECT_EQ(LVRCH_OK, rc) << lvemby_last_error();
      EXPECT_EQ(total,
                (long long)std::count(lvemby_result_json(),
                                      lvemby_result_json() + strlen(lvemby_result_json()), '{') -
                    1);
      lvemby_set_io(nullptr);
      lvemby_parse_items("{\"Items\":[]}", nullptr, 0);  // the result slot's text goes
      EXPECT_EQ(live, g_live.load()) << "blocks held after the listing";
      if (big_of_three < 0) big_of_three = big;
      if (c.item_bytes.size() == 12) {
        EXPECT_EQ(big_of_three, big);
      }
    }
  }
}
