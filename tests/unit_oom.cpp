// Out-of-memory paths: every allocation of an operation is failed in turn,
// one per run. Each run must end in a clean status, never in a cut JSON
// text, and must leave exactly as many blocks allocated as a run without
// failure.
//
// The allocator is interposed for the whole test program, so this file holds
// no test in sanitizer builds (their runtimes own malloc).
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>

#include <yyjson.h>

#include "lvemby_internal.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LVEMBY_OOM_TESTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LVEMBY_OOM_TESTS 0
#endif
#endif
#ifndef LVEMBY_OOM_TESTS
#define LVEMBY_OOM_TESTS 1
#endif

#if LVEMBY_OOM_TESTS

extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
}

namespace {

std::atomic<long> g_live{0};       // blocks handed out and not yet freed
std::atomic<long> g_countdown{-1};  // allocations left before the one that fails; -1 off
std::atomic<bool> g_failed{false};  // whether the armed failure happened

bool fail_now() {
  long left = g_countdown.load();
  if (left < 0) return false;
  g_countdown.store(left - 1);
  if (left != 0) return false;
  g_failed.store(true);
  return true;
}

}  // namespace

extern "C" void *malloc(size_t n) {
  if (fail_now()) return nullptr;
  void *p = __libc_malloc(n);
  if (p) g_live++;
  return p;
}

extern "C" void *calloc(size_t n, size_t size) {
  if (fail_now()) return nullptr;
  void *p = __libc_calloc(n, size);
  if (p) g_live++;
  return p;
}

extern "C" void *realloc(void *p, size_t n) {
  if (fail_now()) return nullptr;
  void *q = __libc_realloc(p, n);
  if (!p && q) g_live++;
  return q;
}

extern "C" void free(void *p) {
  if (p) g_live--;
  __libc_free(p);
}

namespace {

const char *const k_base = "http://nas:8096";
const char *const k_user_settings = "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"ann\",\"Password\":\"pw-1234\"}";
const char *const k_key_settings = "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"key-5678\"}";

// A folder of 501 items (two pages, the second holding one item with another
// parent, so that the existence check runs), one film and its PlaybackInfo.
void script_server(support::FakeServer &fake) {
  fake.get(std::string(k_base) + "/System/Info/Public", 200,
           "{\"Id\":\"srv\",\"Version\":\"4.8\",\"ProductName\":\"Emby Server\"}");
  fake.login(k_base, "tok-9999", "42");
  std::string page = "{\"Items\":[";
  for (int i = 1; i <= 500; i++) {
    page += (i > 1 ? "," : "") + std::string("{\"Id\":\"") + std::to_string(1000 + i) +
            "\",\"Name\":\"Film/" + std::to_string(i) +
            "\",\"ParentId\":\"7\",\"Size\":1024,\"ProductionYear\":2001,"
            "\"ProviderIds\":{\"Imdb\":\"tt1\"}}";
  }
  page += "],\"TotalRecordCount\":501}";
  fake.get(support::page_url(k_base, "42", "7", 0, "tok-9999"), 200, page);
  fake.get(support::page_url(k_base, "42", "7", 500, "tok-9999"), 200,
           "{\"Items\":[{\"Id\":\"3\",\"Name\":\"x\"}],\"TotalRecordCount\":501}");
  fake.get(std::string(k_base) + "/Users/42/Items/7?api_key=tok-9999", 200,
           "{\"Id\":\"7\",\"Name\":\"Films\",\"IsFolder\":true}");
  fake.get(std::string(k_base) + "/Items?Ids=123&Fields=ParentId%2CSize%2CContainer&api_key=key-5678",
           200, "{\"Items\":[{\"Id\":\"123\",\"Name\":\"Film\",\"Size\":10,\"Container\":\"mkv\"}]}");
  fake.get(std::string(k_base) + "/Items/123/PlaybackInfo?api_key=key-5678", 405, "");
  fake.post(std::string(k_base) + "/Items/123/PlaybackInfo?api_key=key-5678", 200,
            "{\"MediaSources\":[{\"Id\":\"ms1\",\"Size\":2048}]}");
}

// Brings every process-wide text that an operation may replace back to a
// freshly allocated state, so that runs compare by block counts.
void settle() {
  lvemby_forget_tokens();
  lvemby_allow_writes(0);
  lvemby_redact("");
  const corvane_io *io = lvemby_io_fake();
  char *b, *e;
  long code;
  io->http_post(io->ctx, support::login_url(k_base).c_str(), "{}", "application/json", &b, &code, &e);
  io->free_buf(io->ctx, b);
  io->free_buf(io->ctx, e);
  io->http_post(io->ctx, (std::string(k_base) + "/Items/123/PlaybackInfo?api_key=key-5678").c_str(),
                "{}", "application/json", &b, &code, &e);
  io->free_buf(io->ctx, b);
  io->free_buf(io->ctx, e);
}

bool is_json_object(const char *text) {
  yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
  bool ok = yyjson_is_obj(yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  return ok;
}

typedef int (*operation)(char *out, int cap);

int op_validate(char *out, int cap) { return lvemby_validate(k_user_settings, out, cap); }
int op_list(char *out, int cap) { return lvemby_list(k_user_settings, "7", out, cap); }
int op_stream(char *out, int cap) {
  return lvemby_stream_url(k_key_settings, "{\"id\":\"123\"}", out, cap);
}
int op_parse(char *out, int cap) {
  return lvemby_parse_items("{\"Items\":[{\"Id\":\"1\",\"Name\":\"a\\u0001b\"},{\"Id\":\"2\"}]}", out,
                            cap);
}
int op_full_url(char *out, int cap) {
  const char *url = lvemby_full_url("{\"ServerUrl\":\"nas/emby\",\"UseHttps\":true}");
  if (!url) return LVRCH_E_CONFIG;
  snprintf(out, (size_t)cap, "{\"url\":\"%s\"}", url);
  return LVRCH_OK;
}

struct Case {
  const char *name;
  operation op;
};

class OutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(OutOfMemory, EveryFailedAllocationEndsCleanlyWithoutLeaks) {
  support::FakeServer fake;
  script_server(fake);
  static char out[1 << 20];
  const operation op = GetParam().op;

  settle();
  int want_rc = op(out, sizeof out);
  ASSERT_EQ(want_rc, LVRCH_OK) << lvemby_last_error();
  const std::string want = out;
  settle();

  for (long n = 0;; n++) {
    long before = g_live.load();
    g_failed.store(false);
    strcpy(out, "#");  // stays when a failure writes nothing
    g_countdown.store(n);
    int rc = op(out, sizeof out);
    g_countdown.store(-1);
    bool injected = g_failed.load();
    settle();
    long after = g_live.load();
    EXPECT_EQ(after, before) << "blocks left behind after failing allocation " << n;
    // A text that cannot be copied leaves its field absent, so a success
    // may carry less; but what reaches the buffer is always whole.
    if (rc == LVRCH_OK && injected)
      EXPECT_TRUE(is_json_object(out)) << "allocation " << n << ": " << out;
    else if (rc == LVRCH_OK)
      EXPECT_EQ(std::string(out), want);
    else
      EXPECT_TRUE(!strcmp(out, "#") || out[0] == '\0' ||
                  (!strncmp(out, "{\"error\":", 9) && is_json_object(out)))
          << "allocation " << n << ": " << out;
    if (!injected) {
      EXPECT_EQ(rc, LVRCH_OK);
      break;
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, OutOfMemory,
                         ::testing::Values(Case{"validate", op_validate}, Case{"list", op_list},
                                           Case{"stream", op_stream}, Case{"parse_items", op_parse},
                                           Case{"full_url", op_full_url}),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// The item readers under every failing allocation: the record or list is
// whole and the same as without failure, or the reader says "out of memory";
// no text is ever left out.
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
      lvemby_buf b = {};
      json = lvemby_item_json(&b, &e) ? "write failed" : b.p;
      lvemby_buf_free(&b);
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
      json = std::string(it.json.p) + (it.hit.title ? it.hit.title : "no title") +
             (it.hit.parent_id ? it.hit.parent_id : "no parent") + (it.foreign ? "+" : "-");
    }
    lvemby_items_free(&it);
    *msg = m;
    return json;
  };
  for (auto read : {std::function<std::string(std::string *)>(read_item),
                    std::function<std::string(std::string *)>(read_page)}) {
    std::string msg;
    const std::string want = read(&msg);
    ASSERT_NE(want, "") << msg;
    for (long n = 0;; n++) {
      long before = g_live.load();
      g_failed.store(false);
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

#endif
