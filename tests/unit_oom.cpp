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
const char *const k_device_settings =
    "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"ann\",\"Password\":\"pw-1234\","
    "\"DeviceId\":\"tv-1\",\"DeviceName\":\"Ann's TV\"}";
const char *const k_key_settings = "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"key-5678\"}";

// The log-in URL of k_device_settings.
std::string device_login() {
  return std::string(k_base) + "/Users/AuthenticateByName" +
         support::login_query("tv-1", "Ann%27s%20TV");
}

// A folder of 501 items (two pages, the second holding one item with another
// parent, so that the existence check runs), one film and its PlaybackInfo.
void script_server(support::FakeServer &fake) {
  fake.get(std::string(k_base) + "/System/Info/Public", 200,
           "{\"Id\":\"srv\",\"Version\":\"4.8\",\"ProductName\":\"Emby Server\"}");
  fake.login(k_base, "tok-9999", "42", "ann");
  fake.post(device_login(), 200, support::login_answer("tok-9999", "42"));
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
  for (const std::string &login : {support::login_url(k_base, "ann"), device_login()}) {
    io->http_post(io->ctx, login.c_str(), "{}", "application/json", &b, &code, &e);
    io->free_buf(io->ctx, b);
    io->free_buf(io->ctx, e);
  }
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
int op_list_device(char *out, int cap) { return lvemby_list(k_device_settings, "7", out, cap); }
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
                                           Case{"list_device", op_list_device},
                                           Case{"stream", op_stream}, Case{"parse_items", op_parse},
                                           Case{"full_url", op_full_url}),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace

#endif
