// Shared helpers of the test suite: settings documents, the request URLs the
// library sends (log-in, listing page, look-up, PlaybackInfo, probe, key
// check), the answers and envelopes it reads and writes, a generator of
// hostile URL-ish texts, the fake server as a fixture (with its log-in
// count), a filler of the thread's slots, the flat operations with a roomy
// buffer, and a counting transport that records every call and every
// release. Each spelling lives here once; a test file binds its own
// base or user in a thin wrapper where that reads better.
#ifndef LVEMBY_TESTS_SUPPORT_H
#define LVEMBY_TESTS_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-io.h"
// The wire constants (page size, Fields lists) only: the api tests link the
// plug-in, whose internal functions they never call.
#include "lvemby_internal.h"
#include "lvrch.h"

namespace support {

// The server base URL that most tests talk to.
inline const std::string kBase = "http://nas:8096";

// The user name that most tests log in as.
inline const char *default_user() { return "alice"; }

// The password that most tests log in with.
inline const char *default_password() { return "s3cret"; }

// `s` as a JSON string literal (quotation marks and backslashes escaped,
// control characters as "\u00XX").
inline std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if ((unsigned char)c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", (unsigned)c);
      out += u;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Settings of `user` with `password` at `base`; `extra` holds further
// members as they follow in the object (",\"Key\":value...").
inline std::string user_settings(const std::string &base, const std::string &user = default_user(),
                                 const std::string &password = default_password(),
                                 const std::string &extra = "") {
  return "{\"FullUrl\":" + json_string(base) + ",\"UserName\":" + json_string(user) +
         ",\"Password\":" + json_string(password) + extra + "}";
}

// Settings with the API key `key` at `base`; `extra` as above.
inline std::string key_settings(const std::string &base, const std::string &key,
                                const std::string &extra = "") {
  return "{\"FullUrl\":" + json_string(base) + ",\"APIKey\":" + json_string(key) + extra + "}";
}

// The "EmbyTree" member for `extra`, or nothing when `tree` is empty.
inline std::string tree_member(const std::string &tree) {
  return tree.empty() ? "" : ",\"EmbyTree\":" + json_string(tree);
}

// 64-bit FNV-1a of the bytes of `s`, written here on its own so that the
// tests do not take the library's word for it.
inline uint64_t fnv1a64(const std::string &s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The device id that a log-in without "DeviceId" carries: "lv-" and the
// hash of the base URL, one LF and the user name as 16 lower-case hex digits.
inline std::string derived_device_id(const std::string &base, const std::string &user) {
  char out[24];
  snprintf(out, sizeof out, "lv-%016llx", (unsigned long long)fnv1a64(base + "\n" + user));
  return out;
}

// The query that a log-in request carries after "/Users/AuthenticateByName";
// `device_name` as it appears in the URL (percent-encoded).
inline std::string login_query(const std::string &device_id,
                               const std::string &device_name = "NativeClient") {
  return "?X-Emby-Client=com.corvaneinc.lumiview&X-Emby-Device-Name=" + device_name +
         "&X-Emby-Device-Id=" + device_id + "&X-Emby-Client-Version=1.0";
}

// The log-in URL at `base` of the device `device_id` named `device_name`
// (percent-encoded).
inline std::string device_login_url(const std::string &base, const std::string &device_id,
                                    const std::string &device_name = "NativeClient") {
  return base + "/Users/AuthenticateByName" + login_query(device_id, device_name);
}

// The log-in URL of `user` at `base` without "DeviceId" or "DeviceName".
inline std::string login_url(const std::string &base, const std::string &user = default_user()) {
  return device_login_url(base, derived_device_id(base, user));
}

// `url` with "api_key" appended as its last query parameter.
inline std::string with_token(const std::string &url, const std::string &token) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "api_key=" + token;
}

// A "Fields" list as a query value: its commas percent-encoded (the field
// names are letters only).
inline std::string fields_query(const char *fields) {
  std::string out;
  for (const char *p = fields; *p; p++) {
    if (*p == ',')
      out += "%2C";
    else
      out += *p;
  }
  return out;
}

// One listing page as the library requests it; an empty `uid`, `folder` or
// `token` leaves that parameter out (without the token it is the form that
// failure messages show).
inline std::string page_url(const std::string &base, const std::string &uid,
                            const std::string &folder, long long start, const std::string &token) {
  std::string u = base + "/Items?";
  if (!uid.empty()) u += "UserId=" + uid + "&";
  if (!folder.empty()) u += "ParentId=" + folder + "&";
  u += "Fields=" + fields_query(LVEMBY_LIST_FIELDS) +
       "&SortBy=SortName&SortOrder=Ascending&StartIndex=" + std::to_string(start) +
       "&Limit=" + std::to_string(LVEMBY_PAGE_SIZE);
  return token.empty() ? u : with_token(u, token);
}

// The public-information probe of `base`.
inline std::string info_url(const std::string &base) { return base + "/System/Info/Public"; }

// The request that checks the API key `key` at `base`.
inline std::string key_check_url(const std::string &base, const std::string &key) {
  return base + "/System/Info?api_key=" + key;
}

// The look-up of item `id` that a stream resolution starts with; an empty
// `uid` or `token` leaves that parameter out.
inline std::string lookup_url(const std::string &base, const std::string &uid,
                              const std::string &id, const std::string &token = "") {
  std::string u = base + "/Items?" + (uid.empty() ? "" : "UserId=" + uid + "&") + "Ids=" + id +
                  "&Fields=" + fields_query(LVEMBY_LOOKUP_FIELDS);
  return token.empty() ? u : with_token(u, token);
}

// The PlaybackInfo request of item `id`; empty `uid` or `token` as above.
inline std::string playback_url(const std::string &base, const std::string &uid,
                                const std::string &id, const std::string &token = "") {
  std::string u = base + "/Items/" + id + "/PlaybackInfo" + (uid.empty() ? "" : "?UserId=" + uid);
  return token.empty() ? u : with_token(u, token);
}

// The error envelope that a failed operation leaves in the caller's buffer,
// for a message whose only bytes to escape are quotation marks and backslashes.
inline std::string envelope(const std::string &message) {
  return "{\"error\":" + json_string(message) + "}";
}

// An "/Items" answer holding the JSON objects `items`, with
// "TotalRecordCount" unless `total` is negative.
inline std::string items_page(const std::vector<std::string> &items, long long total = -1) {
  std::string s = "{\"Items\":[";
  for (size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i];
  s += "]";
  if (total >= 0) s += ",\"TotalRecordCount\":" + std::to_string(total);
  return s + "}";
}

// A /System/Info/Public answer of the Emby server `id`; `extra` holds
// further members as they follow in the object (",\"Key\":value...").
inline std::string info_answer(const std::string &id, const std::string &extra = "") {
  return "{\"Id\":" + json_string(id) + ",\"Version\":\"4.8.0.0\",\"ProductName\":\"Emby Server\"" +
         extra + "}";
}

// The document that a validation of the server at `base` writes after
// info_answer(id): the base to use and, when the settings carry no "ID"
// (`id` given), the server's id.
inline std::string validated(const std::string &base, const std::string &id = "") {
  return "{\"FullUrl\":" + json_string(base) + (id.empty() ? "" : ",\"ID\":" + json_string(id)) +
         "}";
}

// One member of an item of the list: its key and what it holds when the
// answer gives nothing for it (as JSON; NULL for a member that always
// comes from the answer).
struct ItemMember {
  const char *key;
  const char *absent;
};

// The members of an item of the list in the order they are written: the
// field table of docs/hosts.md.
inline const std::vector<ItemMember> &item_members() {
  static const std::vector<ItemMember> members = {
      {"name", nullptr},     {"path", nullptr},  {"folder", "false"}, {"kind", "\"file\""},
      {"size", "-1"},        {"mtime_ms", "-1"}, {"id", nullptr},     {"parent_id", "null"},
      {"title", "null"},     {"year", "null"},   {"type", "null"},    {"media_type", "null"},
      {"container", "null"}, {"imdb", "null"},   {"tmdb", "null"},    {"available", "false"},
  };
  return members;
}

// An item of the list with the members of item_members(), in order: the
// JSON value that `values` gives for a key, else what the member holds
// when the answer gives nothing. A value for no member fails the test.
inline std::string item_json(const std::vector<std::pair<std::string, std::string>> &values) {
  std::string s = "{";
  size_t used = 0;
  for (const ItemMember &m : item_members()) {
    const std::string *v = nullptr;
    for (const auto &kv : values)
      if (kv.first == m.key) v = &kv.second;
    used += v ? 1 : 0;
    if (!v && !m.absent) ADD_FAILURE() << "no value for the item member " << m.key;
    s += std::string(s.size() > 1 ? "," : "") + json_string(m.key) + ":" +
         (v ? *v : std::string(m.absent ? m.absent : ""));
  }
  if (used != values.size()) ADD_FAILURE() << "a value for no item member";
  return s + "}";
}

// The answer of the film that the item tests serve: "Film", id 123, a
// Movie (Video) of 2001 in mkv of 1024 bytes with both provider ids, in the
// folder `parent_id`.
inline std::string film_answer(const std::string &parent_id) {
  return "{\"Name\":\"Film\",\"Id\":\"123\",\"ParentId\":" + json_string(parent_id) +
         ",\"Type\":\"Movie\",\"MediaType\":\"Video\",\"Container\":\"mkv\",\"Size\":1024,"
         "\"ProductionYear\":2001,\"IsFolder\":false,"
         "\"ProviderIds\":{\"Imdb\":\"tt0000001\",\"Tmdb\":\"42\"}}";
}

// The item of the list that film_answer(parent_id) becomes.
inline std::string film_item(const std::string &parent_id) {
  return item_json({{"name", json_string("Film")},
                    {"path", json_string("123")},
                    {"size", "1024"},
                    {"id", json_string("123")},
                    {"parent_id", json_string(parent_id)},
                    {"title", json_string("Film")},
                    {"year", "2001"},
                    {"type", json_string("Movie")},
                    {"media_type", json_string("Video")},
                    {"container", json_string("mkv")},
                    {"imdb", json_string("tt0000001")},
                    {"tmdb", json_string("42")},
                    {"available", "true"}});
}

// The body of the fake's answer to a request that no route matches.
inline const char *not_found_body() { return "The requested resource could not be found."; }

inline std::string login_answer(const std::string &token, const std::string &user_id) {
  return "{\"AccessToken\":\"" + token + "\",\"User\":{\"Id\":\"" + user_id + "\"}}";
}

// How hostile_text builds a text of URL-ish pieces for a run of hostile
// input: first one of `heads` (nothing is drawn when there are none), then
// `pieces`, each replaced one time in `byte_one_in` by a random byte (NUL
// included, which ends the C string early). One text in eight is long
// (`long_min` and up to `long_span` more pieces), the others have up to 23;
// with `blanks`, one text in four is wrapped in " \t" and "\r\n".
struct HostileRecipe {
  std::vector<const char *> heads;
  std::vector<const char *> pieces;
  unsigned byte_one_in = 16;
  size_t long_min = 500, long_span = 1500;
  bool blanks = false;
};

// One text of `recipe` drawn from `rng` (the same seed gives the same texts).
inline std::string hostile_text(std::mt19937 &rng, const HostileRecipe &recipe) {
  std::string s = recipe.heads.empty() ? "" : recipe.heads[rng() % recipe.heads.size()];
  size_t count = rng() % 8 == 0 ? recipe.long_min + rng() % recipe.long_span : rng() % 24;
  for (size_t i = 0; i < count; i++) {
    if (rng() % recipe.byte_one_in == 0)
      s += (char)(rng() % 256);
    else
      s += recipe.pieces[rng() % recipe.pieces.size()];
  }
  if (recipe.blanks && rng() % 4 == 0) s = " \t" + s + "\r\n";
  return s;
}

// Resets the fake transport and the token cache and selects the fake for the
// flat exports; undoes all of it when it goes out of scope.
struct FakeServer {
  FakeServer() {
    lvemby_fake_reset();
    lvemby_forget_tokens();
    lvemby_use_fake();
  }
  ~FakeServer() {
    lvemby_fake_reset();
    lvemby_forget_tokens();
    lvemby_set_io(nullptr);
  }
  FakeServer(const FakeServer &) = delete;
  FakeServer &operator=(const FakeServer &) = delete;

  void get(const std::string &url, int code, const std::string &body) {
    lvemby_fake_set("GET", url.c_str(), code, body.c_str());
  }
  void post(const std::string &url, int code, const std::string &body) {
    lvemby_fake_set("POST", url.c_str(), code, body.c_str());
  }
  // Scripts a successful log-in of `user` at `base`.
  void login(const std::string &base, const std::string &token, const std::string &user_id,
             const std::string &user = default_user()) {
    post(login_url(base, user), 200, login_answer(token, user_id));
  }
  int calls(const char *method, const std::string &url) const {
    return lvemby_fake_calls(method, url.c_str());
  }
  int total() const { return lvemby_fake_calls(nullptr, nullptr); }
  // How many times `user` has logged in at `base`.
  int logins(const std::string &base, const std::string &user = default_user()) const {
    return calls("POST", login_url(base, user));
  }
};

// Leaves non-empty texts in both slots of this thread, so that a test sees
// each one replaced: a success that did not fit leaves its JSON in the
// result and "output buffer too small" as the error.
inline void dirty_slots() {
  char tiny[1];
  ASSERT_EQ(LVRCH_E_BUFFER, lvemby_parse_items("{\"Items\":[]}", tiny, 1));
  ASSERT_STRNE("", lvemby_result_json());
  ASSERT_STRNE("", lvemby_last_error());
}

// What a flat operation left: its status, the buffer, and the thread's slots.
struct Answer {
  int rc;
  std::string json;
  std::string error;
  std::string result;
};

inline Answer capture(int rc, const std::vector<char> &out) {
  return Answer{rc, std::string(out.data()), lvemby_last_error(), lvemby_result_json()};
}

inline Answer validate(const std::string &settings) {
  std::vector<char> out(1 << 20);
  int rc = lvemby_validate(settings.c_str(), out.data(), (int)out.size());
  return capture(rc, out);
}

inline Answer list(const std::string &settings, const char *folder) {
  std::vector<char> out(64 << 20);
  int rc = lvemby_list(settings.c_str(), folder, out.data(), (int)out.size());
  return capture(rc, out);
}

inline Answer stream(const std::string &settings, const std::string &entry) {
  std::vector<char> out(1 << 20);
  int rc = lvemby_stream_url(settings.c_str(), entry.c_str(), out.data(), (int)out.size());
  return capture(rc, out);
}

// A transport that answers every request with one scripted outcome, records
// each request, hands out malloc()ed texts and counts their releases.
struct CountingTransport {
  struct Call {
    std::string method, url, body, content_type;
  };

  // The scripted outcome.
  int rc = 0;
  long code = 200;
  const char *body = "{}";  // NULL: hand out no body
  const char *error = nullptr;
  bool with_free_buf = true;

  std::mutex lock;
  std::vector<Call> calls;
  int handed_out = 0;
  int released = 0;

  corvane_io table() {
    corvane_io io = {this, &CountingTransport::get, &CountingTransport::post,
                     with_free_buf ? &CountingTransport::release : nullptr};
    return io;
  }

 private:
  char *hand_out(const char *text) {
    if (!text) return nullptr;
    handed_out++;
    return strdup(text);
  }
  int answer(const char *method, const char *url, const char *req, const char *ct, char **b,
             long *c, char **e) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(Call{method, url, req ? req : "", ct ? ct : ""});
    *b = hand_out(body);
    *e = hand_out(error);
    *c = code;
    return rc;
  }
  static int get(void *ctx, const char *url, char **b, long *c, char **e) {
    return static_cast<CountingTransport *>(ctx)->answer("GET", url, nullptr, nullptr, b, c, e);
  }
  static int post(void *ctx, const char *url, const char *req, const char *ct, char **b, long *c,
                  char **e) {
    return static_cast<CountingTransport *>(ctx)->answer("POST", url, req, ct, b, c, e);
  }
  static void release(void *ctx, void *p) {
    auto *t = static_cast<CountingTransport *>(ctx);
    {
      std::lock_guard<std::mutex> g(t->lock);
      t->released++;
    }
    free(p);
  }
};

}  // namespace support

#endif  // LVEMBY_TESTS_SUPPORT_H
