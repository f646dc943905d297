// The built plug-in through its 24 exports and nothing else (only the public
// headers are included, and the wire constants of lvemby_internal.h; the
// target links the shared library). The input is
// read up front into a plan: a few settings documents that share their
// server and credentials, and for each of 2 to 4 threads a list of calls
// (the operations, flat and through the handler table, the tools, the
// transport selection and the fake's control functions) with the answers
// that this target's scripted transport gives that thread's requests. The
// threads then run their calls at once, sharing the token cache, the
// selection and the fake.
//
// What must hold for every call: a status code from the documented set; an
// output buffer that holds a whole JSON text or the empty text, and a
// failure's envelope that is {"error":<the last error>}; a result slot that
// is JSON or empty; no password, API key or token that the call held, in a
// message or an envelope, in any spelling (each byte plain or "%XX" in
// either case); request URLs that are URL-safe and at most 8192 bytes, POST
// bodies that are JSON.
#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <mutex>
#include <thread>

#include "fuzz_check.h"
#include "lvemby_internal.h"  // the page size only
#include "lvrch.h"

using namespace fuzzcheck;

namespace {

const char k_base[] = "http://emby.example:8096";

// Secrets from a table, so that no text the library writes of its own can
// pass for one: the short one is below the length that is masked.
const char *const k_passwords[] = {"s3cr*t Pass/&=?q", "Zq9x", "ab1", ""};
const char *const k_apikeys[] = {"K3y+/=Zq9~ab&c", "Wv7Yk2Hs", "k9"};
const char *const k_users[] = {"fuzz user", "ann"};

enum { MAX_THREADS = 4, MAX_CALLS = 6, MAX_ANSWERS = 12, MAX_RAW = 600 };

/* ----- the plan ---------------------------------------------------------- */

struct Settings {
  std::string json;
  std::string password;  // "" when the document carries none
  std::string apikey;    // "" when the document carries none
};

// One scripted answer; its body is made when the request arrives, from the
// request's path, so that it fits what was asked.
struct Answer {
  uint8_t how;      // low 4 bits: the status; high 4 bits: the kind of answer
  uint8_t items;    // a listing's item count (255: a full page)
  bool flag;        // a product, a folder, an empty media list...
  int32_t number;   // a size
  std::string raw;  // a name, a raw body or a transport error
};

enum CallKind {
  C_LIST,
  C_LIST_TOP,
  C_VALIDATE,
  C_STREAM,
  C_DOWNLOAD,
  C_TABLE_LIST,
  C_TABLE_VALIDATE,
  C_TABLE_STREAM,
  C_TABLE_DOWNLOAD,
  C_FULL_URL,
  C_REDACT,
  C_PARSE_ITEMS,
  C_ALLOW_WRITES,
  C_FORGET,
  C_SELECT,
  C_FAKE_ROUTE,
  C_FAKE_READ,
  C_CONSTANTS,
  C_KINDS
};

struct Call {
  CallKind kind;
  int settings;  // index into Plan::settings
  int cap;       // buffer size, 0 for none
  int choice;    // what the kind does with its free parameter
  std::string text;
};

struct Plan {
  std::vector<Settings> settings;
  std::vector<std::vector<Call>> calls;      // per thread
  std::vector<std::vector<Answer>> answers;  // per thread
};

// Raw text from the input; "\x01" and a letter stand for a text of the run,
// so that the fuzzer can echo secrets without guessing them.
std::string raw_text(FuzzedDataProvider *in, size_t max) {
  std::string s = in->ConsumeRandomLengthString(max);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\x01' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 'P':
        out += k_passwords[0];
        break;
      case 'p':
        out += pct(k_passwords[0]);
        break;
      case 'K':
        out += k_apikeys[0];
        break;
      case 'k':
        out += pct(k_apikeys[0]);
        break;
      case 'Z':
        out += k_passwords[1];
        break;
      case 'L':
        out += std::string(170, 'L');
        break;
      case 'T':  // the thread's last token, put in when the answer is made
        out += "\x01T";
        break;
      default:
        out += s[i];
        break;
    }
  }
  return out;
}

// A settings document: our server or a fuzzed one, credentials from the
// tables, and now and then a fuzzed member or fuzzed bytes at the end.
Settings make_settings(FuzzedDataProvider *in) {
  uint16_t m = in->ConsumeIntegral<uint16_t>();
  Settings s;
  std::string base = k_base;
  if ((m & 3) == 1) base += raw_text(in, 80);
  if ((m & 3) == 2) base = raw_text(in, 120);
  s.json = "{\"FullUrl\":" + json_str(base);
  if (m & 4) {
    s.apikey = k_apikeys[(m >> 8) % 3];
    s.json += ",\"APIKey\":" + json_str(s.apikey);
  }
  if (m & 8) s.json += ",\"UserName\":" + json_str(k_users[(m >> 10) & 1]);
  if (m & 16) {
    s.password = k_passwords[(m >> 11) & 3];
    s.json += ",\"Password\":" + json_str(s.password);
  }
  if (m & 32) s.json += ",\"EmbyTree\":\"" + std::string(m & 64 ? "legacy" : "user") + "\"";
  if (m & 128) s.json += ",\"DeviceId\":\"fuzz-device.1\"";
  if (m & 0x2000) s.json += ",\"ID\":\"7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d\"";
  if (m & 0x4000) s.json += ",\"DeviceName\":" + json_str(raw_text(in, 40));
  if (m & 0x8000) s.json += raw_text(in, 60);
  s.json += "}";
  return s;
}

Answer make_answer(FuzzedDataProvider *in) {
  Answer a;
  a.how = in->ConsumeIntegral<uint8_t>();
  a.items = in->ConsumeIntegral<uint8_t>();
  a.flag = in->ConsumeBool();
  a.number = in->ConsumeIntegral<int32_t>();
  a.raw = raw_text(in, MAX_RAW);
  return a;
}

Call make_call(FuzzedDataProvider *in, int n_settings) {
  Call c;
  c.kind = (CallKind)in->ConsumeIntegralInRange<int>(0, C_KINDS - 1);
  c.settings = in->ConsumeIntegralInRange<int>(0, n_settings - 1);
  static const int caps[] = {0, 1, 40, 300, 1 << 16};
  c.cap = caps[in->ConsumeIntegralInRange<int>(0, 4)];
  c.choice = in->ConsumeIntegral<uint8_t>();
  c.text = raw_text(in, MAX_RAW);
  return c;
}

Plan make_plan(FuzzedDataProvider *in) {
  Plan p;
  int n_settings = in->ConsumeIntegralInRange<int>(1, 3);
  for (int i = 0; i < n_settings; i++) p.settings.push_back(make_settings(in));
  int threads = in->ConsumeIntegralInRange<int>(2, MAX_THREADS);
  p.calls.resize(threads);
  p.answers.resize(threads);
  for (int t = 0; t < threads; t++) {
    int calls = in->ConsumeIntegralInRange<int>(1, MAX_CALLS);
    for (int i = 0; i < calls; i++) p.calls[t].push_back(make_call(in, n_settings));
    int answers = in->ConsumeIntegralInRange<int>(0, MAX_ANSWERS);
    for (int i = 0; i < answers; i++) p.answers[t].push_back(make_answer(in));
  }
  return p;
}

/* ----- the scripted transport -------------------------------------------- */

// What the transport knows of the thread it serves.
struct Served {
  const std::vector<Answer> *answers = nullptr;
  size_t next = 0;
  int thread = 0;
  int serial = 0;                 // tokens handed out
  std::vector<std::string> held;  // tokens the running call held
  std::string last_token;
};

thread_local Served t_served;

// The request's own checks, and every token its query carries is one the
// call holds (one that a session took from the cache, which another thread
// filled, included).
void check_request(const char *url, const char *body, const char *ct) {
  require_request(url, body, ct);
  std::vector<std::string> tokens = api_key_values(url);
  t_served.held.insert(t_served.held.end(), tokens.begin(), tokens.end());
}

std::string item_id(const Answer &a, int i) {
  switch ((a.items + i) % 4) {
    case 0:
      return "101";
    case 1:
      return "4e1a0c8f2b9d4f6e8a7c3b2d1e0f9a8b";
    case 2:
      return std::to_string(1000 + i);
    default:
      return a.raw.substr(0, 24);
  }
}

std::string items_body(const Answer &a) {
  bool full = a.items == 255;
  int n = full ? (int)LVEMBY_PAGE_SIZE : a.items % 6;
  std::string s = "{\"Items\":[";
  for (int i = 0; i < n; i++) {
    std::string id = full ? std::to_string(200000 + i) : item_id(a, i);
    s += std::string(i ? "," : "") + "{\"Id\":" + json_str(id) + ",\"Name\":" + json_str(a.raw) +
         ",\"IsFolder\":" + (a.flag ? "true" : "false") +
         ",\"ParentId\":\"11\",\"Type\":\"Movie\",\"Size\":" + std::to_string(a.number) +
         ",\"Container\":\"mkv\"}";
  }
  return s + "],\"TotalRecordCount\":" + std::to_string(full ? 100000 : n) + "}";
}

// An answer that fits the request, as a working server would send it. A
// log-in hands over a token of this thread's own.
std::string fitting_body(const Answer &a, const std::string &url, bool success) {
  std::string path = url.substr(0, url.find('?'));
  if (path.find("/Users/AuthenticateByName") != std::string::npos) {
    std::string token = "tk" + std::to_string(t_served.thread) + "n" +
                        std::to_string(++t_served.serial) + "Qx7Lm2Rv9e";
    t_served.last_token = token;
    if (success) t_served.held.push_back(token);
    return "{\"AccessToken\":\"" + token + "\",\"User\":{\"Id\":\"" +
           (a.flag ? "42" : "5f2c1e0d9b8a7f6e5d4c3b2a1f0e9d8c") + "\"}}";
  }
  if (path.find("/System/Info/Public") != std::string::npos) {
    return std::string("{\"Id\":\"7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d\",\"Version\":\"4.8.0\",") +
           "\"ProductName\":\"" + (a.flag ? "Emby Server" : "Jellyfin Server") +
           "\",\"ServerName\":" + json_str(a.raw) + "}";
  }
  if (path.find("/PlaybackInfo") != std::string::npos) {
    if (a.flag) return "{\"MediaSources\":[]}";
    return "{\"MediaSources\":[{\"Id\":\"ms1\",\"Size\":" + std::to_string(a.number) +
           ",\"Container\":\"mkv\"}]}";
  }
  if (path.find("/Items") != std::string::npos) return items_body(a);
  return "{}";
}

// The raw text with "\x01T" replaced by the last token this thread handed out.
std::string echo_token(const std::string &raw) {
  std::string out = raw;
  for (size_t at = out.find("\x01T"); at != std::string::npos; at = out.find("\x01T", at)) {
    out.replace(at, 2, t_served.last_token);
    at += t_served.last_token.size();
  }
  return out;
}

const long k_statuses[] = {200, 200, 200, 204, 301, 400, 401, 403,
                           404, 408, 410, 429, 500, 503, 200, 0};

int answer(const std::string &url, char **b, long *code, char **e) {
  Served &s = t_served;
  if (!s.answers || s.next >= s.answers->size()) {
    *e = heap_copy("connection refused");
    return 1;
  }
  const Answer &a = (*s.answers)[s.next++];
  long status = k_statuses[a.how & 15];
  bool success = status >= 200 && status <= 299;
  switch (reply_of(a.how >> 4, 9)) {
    case R_FITTING:
      *b = heap_copy(fitting_body(a, url, success));
      break;
    case R_RAW:  // with the last token put in
      *b = heap_copy(echo_token(a.raw));
      break;
    case R_EMPTY:
      *b = heap_copy("");
      break;
    case R_FAIL_TEXT:  // a failure with a text of the transport's own
      *e = heap_copy(echo_token(a.raw));
      return 1;
    case R_FAIL_BODY:  // a failure with a body and no text
      *b = heap_copy(a.raw);
      return 1;
    case R_NO_BODY:  // a "success" without a body
      *code = status;
      return 0;
  }
  *code = status;
  return 0;
}

int scripted_get(void *, const char *url, char **b, long *code, char **e) {
  check_request(url, nullptr, nullptr);
  return answer(url, b, code, e);
}

int scripted_post(void *, const char *url, const char *body, const char *ct, char **b, long *code,
                  char **e) {
  check_request(url, body, ct);
  return answer(url, b, code, e);
}

void scripted_free(void *, void *p) { free(p); }

const corvane_io k_scripted = {nullptr, scripted_get, scripted_post, scripted_free};

/* ----- checks ------------------------------------------------------------ */

bool documented(int rc) {
  static const int codes[] = {
      LVRCH_OK,         LVRCH_E_AUTH,         LVRCH_E_NOTFOUND, LVRCH_E_RATE,  LVRCH_E_NETWORK,
      LVRCH_E_PROTOCOL, LVRCH_E_NOTSUPPORTED, LVRCH_E_CONFIG,   LVRCH_E_BUFFER};
  for (int c : codes)
    if (c == rc) return true;
  return false;
}

// The secrets a call on `s` may have held: the document's password and key,
// and the tokens its requests carried or its log-ins received.
std::vector<std::string> secrets_of(const Settings *s) {
  std::vector<std::string> out = t_served.held;
  if (s && !s->password.empty()) out.push_back(s->password);
  if (s && !s->apikey.empty()) out.push_back(s->apikey);
  return out;
}

// A call that answers JSON: its status, buffer, slots and message. A
// failure writes its envelope, except in lvemby_parse_items (`envelope`
// false), whose failures leave the buffer as it was.
void check_answer(const char *what, int rc, const char *out, int cap, const Settings *s,
                  bool envelope = true) {
  require(documented(rc), "an undocumented status code", what);
  std::string err = lvemby_last_error();
  std::string result = lvemby_result_json();
  std::vector<std::string> secrets = secrets_of(s);
  require(utf8_ok(err), "the last error is not UTF-8", err);
  require_no_secret("a secret in the last error", err, secrets);
  if (!result.empty()) require_json("a result that is not JSON", result);
  if (rc == LVRCH_OK) require(err.empty(), "a success with a message", err);
  if (rc != LVRCH_OK) require(!err.empty(), "a failure without a message", what);
  if (rc != LVRCH_OK && rc != LVRCH_E_BUFFER)
    require(result.empty(), "a failure leaves a result", result);
  if (!out || cap <= 0 || !out[0]) return;
  if (!envelope && rc != LVRCH_OK && rc != LVRCH_E_BUFFER) {
    require(strspn(out, "x") == (size_t)cap, "a failure of parse_items wrote the buffer", out);
    return;
  }
  std::string got = out;
  Doc d(got);
  require(d.doc != nullptr, "a buffer that holds neither JSON nor the empty text", got);
  // A stream's result carries the token by design; only envelopes are checked.
  if (rc == LVRCH_OK) {
    require(got == result, "a success whose buffer is not its result", got);
    return;
  }
  require_envelope(got, err, secrets);
}

/* ----- the calls --------------------------------------------------------- */

std::string folder_of(const Call &c) {
  switch (c.choice % 4) {
    case 0:
      return "11";
    case 1:
      return "4e1a0c8f2b9d4f6e8a7c3b2d1e0f9a8b";
    case 2:
      return c.text.substr(0, 40);
    default:
      return "";
  }
}

std::string entry_of(const Call &c) {
  switch (c.choice % 4) {
    case 0:
      return "{\"id\":\"101\"}";
    case 1:
      return "{\"path\":\"4e1a0c8f2b9d4f6e8a7c3b2d1e0f9a8b\"}";
    case 2:
      return "{\"id\":102,\"name\":\"Film\"}";
    default:
      return c.text;
  }
}

// The transport that a call through the handler table brings along.
const corvane_io *table_io(const Call &c) {
  static const corvane_io no_free = {nullptr, scripted_get, scripted_post, nullptr};
  return c.choice & 16 ? &no_free : &k_scripted;
}

// The operations, flat and through the handler table.
void run_operation(const Call &c, const Settings &s, char *out) {
  char *buf = c.cap ? out : nullptr;
  const lvrch_handler *h = lvrch_get();
  const char *cfg = s.json.c_str();
  std::string folder = folder_of(c), entry = entry_of(c);
  int rc = 0;
  switch (c.kind) {
    case C_LIST:
      rc = lvemby_list(cfg, folder.c_str(), buf, c.cap);
      break;
    case C_LIST_TOP:
      rc = lvemby_list(cfg, nullptr, buf, c.cap);
      break;
    case C_VALIDATE:
      rc = lvemby_validate(cfg, buf, c.cap);
      break;
    case C_STREAM:
      rc = lvemby_stream_url(cfg, entry.c_str(), buf, c.cap);
      break;
    case C_DOWNLOAD:
      rc = lvemby_download(cfg, entry.c_str(), buf, c.cap);
      require(rc == LVRCH_E_NOTSUPPORTED, "a download that is not refused");
      break;
    case C_TABLE_LIST:
      rc = h->list(table_io(c), cfg, folder.c_str(), buf, c.cap);
      break;
    case C_TABLE_VALIDATE:
      rc = h->validate(table_io(c), cfg, buf, c.cap);
      break;
    case C_TABLE_STREAM:
      rc = h->stream_url(table_io(c), cfg, entry.c_str(), buf, c.cap);
      break;
    default:
      rc = h->download(table_io(c), cfg, entry.c_str(), buf, c.cap);
      require(rc == LVRCH_E_NOTSUPPORTED, "a download that is not refused");
      break;
  }
  check_answer("an operation", rc, buf, c.cap, &s);
}

void run_tool(const Call &c, const Settings &s, char *out) {
  char *buf = c.cap ? out : nullptr;
  switch (c.kind) {
    case C_FULL_URL: {
      const char *url = lvemby_full_url(s.json.c_str());
      std::string err = lvemby_last_error();
      require_no_secret("a secret in the last error of full_url", err, secrets_of(&s));
      if (url)
        require(url_safe(url) && !strncmp(url, "http", 4), "a base URL that is not canonical", url);
      break;
    }
    case C_REDACT:
      require(lvemby_redact(c.choice & 1 ? c.text.c_str() : nullptr) != nullptr,
              "redact returned NULL");
      break;
    case C_PARSE_ITEMS: {
      Answer a = {0, (uint8_t)c.choice, (c.choice & 8) != 0, c.cap, c.text};
      std::string body = c.choice & 128 ? c.text : items_body(a);
      check_answer("parse_items", lvemby_parse_items(body.c_str(), buf, c.cap), buf, c.cap, nullptr,
                   false);
      break;
    }
    case C_ALLOW_WRITES: {
      int rc = lvemby_allow_writes(c.choice % 3 - 1);
      require(rc == (c.choice % 3 == 1 ? LVRCH_OK : LVRCH_E_NOTSUPPORTED), "allow_writes");
      check_answer("allow_writes", rc, nullptr, 0, nullptr);
      break;
    }
    default:
      lvemby_forget_tokens();
      break;
  }
}

// The selection of the flat exports: the scripted table, none, a table
// without POST (refused), the built-in (refused) or the fake.
void run_select(const Call &c) {
  static const corvane_io no_post = {nullptr, scripted_get, nullptr, nullptr};
  int rc;
  switch (c.choice % 5) {
    case 0:
      rc = lvemby_set_io(&k_scripted);
      require(rc == LVRCH_OK, "set_io refused a whole table");
      break;
    case 1:
      rc = lvemby_set_io(nullptr);
      require(rc == LVRCH_OK, "set_io refused NULL");
      break;
    case 2:
      rc = lvemby_set_io(&no_post);
      require(rc == LVRCH_E_CONFIG, "set_io took a table without http_post");
      break;
    case 3:
      rc = lvemby_use_curl();
      require(rc == LVRCH_E_NOTSUPPORTED, "use_curl did not refuse");
      break;
    default:
      rc = lvemby_use_fake();
      require(rc == LVRCH_OK, "use_fake failed");
      break;
  }
}

// Scripts the fake: the URL it was last asked for (or a fuzzed one) answers
// a fuzzed status and a body that fits it, or fails.
void run_fake_route(const Call &c) {
  static const char *const methods[] = {"GET", "POST", "get", nullptr};
  const char *method = methods[c.choice & 3];
  std::string url = c.choice & 4 ? c.text : std::string(lvemby_fake_last_url());
  int rc;
  if (c.choice & 8) {
    rc = lvemby_fake_fail(method, url.c_str(), c.choice & 16 ? nullptr : c.text.c_str());
  } else {
    Answer a = {(uint8_t)c.choice, (uint8_t)c.cap, (c.choice & 32) != 0, c.cap, c.text};
    std::string body = fitting_body(a, url, true);
    rc = lvemby_fake_set(method, url.c_str(), (int)k_statuses[(c.choice >> 4) & 15], body.c_str());
  }
  bool good_method = method && (!strcmp(method, "GET") || !strcmp(method, "POST"));
  require(good_method ? rc == LVRCH_OK || rc == LVRCH_E_BUFFER : rc == LVRCH_E_CONFIG,
          "a fake route's status");
}

void run_fake_read(const Call &c) {
  switch (c.choice % 5) {
    case 0:
      require(lvemby_fake_calls(nullptr, nullptr) >= 0, "a negative request count");
      break;
    case 1:
      require(lvemby_fake_calls(c.choice & 8 ? "GET" : nullptr, lvemby_fake_last_url()) >= 0,
              "a negative route count");
      break;
    case 2:
      require(lvemby_fake_last_body(c.text.c_str()) != nullptr, "fake_last_body returned NULL");
      break;
    case 3:
      require(lvemby_fake_last_url() != nullptr, "fake_last_url returned NULL");
      break;
    default:
      lvemby_fake_reset();
      break;
  }
}

void run_constants() {
  const lvrch_handler *h = lvrch_get();
  require(h && h == lvrch_get() && !strcmp(h->runtime_type, "EMBY") && h->caps == 0x33,
          "the handler table");
  require(!strcmp(lvemby_version(), "1.0.1") && !strcmp(lvemby_runtime_type(), "EMBY") &&
              lvemby_caps() == 51,
          "the constant exports");
}

// `out` has room for the largest capacity and a NUL after it, so that a
// buffer the library left untouched reads as the text "xx...".
void run_call(const Call &c, const Settings &s, char *out) {
  memset(out, 'x', (size_t)c.cap);
  out[c.cap] = '\0';
  t_served.held.clear();
  if (c.kind <= C_TABLE_DOWNLOAD)
    run_operation(c, s, out);
  else if (c.kind <= C_FORGET)
    run_tool(c, s, out);
  else if (c.kind == C_SELECT)
    run_select(c);
  else if (c.kind == C_FAKE_ROUTE)
    run_fake_route(c);
  else if (c.kind == C_FAKE_READ)
    run_fake_read(c);
  else
    run_constants();
}

void run_thread(const Plan &p, int t) {
  t_served = Served{};
  t_served.answers = &p.answers[t];
  t_served.thread = t;
  std::vector<char> out((1 << 16) + 1);
  for (const Call &c : p.calls[t]) run_call(c, p.settings[c.settings], out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Plan plan = make_plan(&in);
  lvemby_forget_tokens();
  lvemby_fake_reset();
  lvemby_set_io(&k_scripted);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < plan.calls.size(); t++)
    threads.emplace_back(run_thread, std::cref(plan), t);
  for (std::thread &t : threads) t.join();
  lvemby_set_io(nullptr);
  lvemby_fake_reset();
  lvemby_forget_tokens();
  return 0;
}
