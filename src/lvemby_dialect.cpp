// The Emby dialect: the token cache, sessions and log-in, authenticated
// requests with one token renewal, item lookup, folder listing, stream
// resolution and server validation.
#include <stdio.h>
#include <string.h>

#include "lvemby_internal.h"

// Guards g_cache and g_cache_tick below; never held with another lock of
// the library except across a fork (lvemby_exports.cpp).
lvemby_lock_t g_cache_lock = LVEMBY_LOCK_INIT;

namespace {

/* ----- token cache ------------------------------------------------------- */

struct cache_entry {
  char *base;  // NULL marks an empty slot
  char *user;
  char *password;
  char *device_id;  // a token belongs to the device that logged in
  char *token;
  char *user_id;
  uint64_t used;  // stamp of the last store or hit
};

enum { CACHE_SLOTS = 16 };

// Process-wide, guarded by g_cache_lock; never released.
cache_entry g_cache[CACHE_SLOTS];
uint64_t g_cache_tick;

inline uint64_t next_stamp() { return ++g_cache_tick; }

// True when the slot holds these credentials logged in as `device`.
bool entry_is(const cache_entry *e, const lvemby_cfg *c, const char *device) {
  return e->base && !strcmp(e->base, c->base) && !strcmp(e->user, c->user) &&
         !strcmp(e->password, c->password) && !strcmp(e->device_id, device);
}

void entry_free(cache_entry *e) {
  lvemby_free_secret(e->password);
  lvemby_free_secret(e->token);
  free(e->base);
  free(e->user);
  free(e->device_id);
  free(e->user_id);
  *e = cache_entry{};
}

// A lookup of the cache: 1 on a hit with new copies of the slot's token and
// user id, 0 on a miss, or lvemby_oom()'s status and message when the copies
// cannot be made (a fresh log-in would change what is sent).
int cache_get(const lvemby_cfg *c, char **token, char **user_id, char *msg, size_t mn) {
  char device[LVEMBY_DEVICE_ID_SIZE];
  lvemby_device_id(c, device);
  int hit = 0;
  lvemby_lock(&g_cache_lock);
  for (cache_entry &e : g_cache) {
    if (!entry_is(&e, c, device)) continue;
    char *t = lvemby_strdup(e.token);
    char *u = lvemby_strdup(e.user_id);
    e.used = next_stamp();
    if (t && u) {
      *token = t;
      *user_id = u;
      hit = 1;
    } else {
      lvemby_free_secret(t);
      free(u);
      hit = -1;
    }
    break;
  }
  lvemby_unlock(&g_cache_lock);
  return hit < 0 ? lvemby_oom(msg, mn) : hit;
}

// Empties every slot for which `drop(slot)` holds; the texts are freed
// (and wiped) after the lock is released.
template <typename Pred>
void cache_drop_where(Pred drop) {
  cache_entry gone[CACHE_SLOTS] = {};
  lvemby_lock(&g_cache_lock);
  for (int i = 0; i < CACHE_SLOTS; i++) {
    if (!drop(&g_cache[i])) continue;
    gone[i] = g_cache[i];
    g_cache[i] = cache_entry{};
  }
  lvemby_unlock(&g_cache_lock);
  for (cache_entry &e : gone) entry_free(&e);
}

// Empties every slot of these credentials.
void cache_drop(const lvemby_cfg *c) {
  char device[LVEMBY_DEVICE_ID_SIZE];
  lvemby_device_id(c, device);
  cache_drop_where([&](const cache_entry *e) { return entry_is(e, c, device); });
}

/* ----- log-in and cache (defined with the sessions below) ---------------- */

// Logs in by user name and password as the settings' device (see
// lvemby_device_id); new `token` and `user_id` on LVRCH_OK.
int authenticate(const corvane_io *io, const lvemby_cfg *c, char **token, char **user_id, char *msg,
                 size_t mn);
// Stores a token for these credentials and their device id (silently
// dropped without memory).
void cache_put(const lvemby_cfg *c, const char *token, const char *user_id);
// Drops the session's cached token, logs in afresh and takes the new token.
int relogin(lvemby_sess *s, char *msg, size_t mn);

/* ----- requests ---------------------------------------------------------- */

// Releases a request URL, wiped first: it may carry the API key or a token
// as "api_key" (nothing is appended after it, so no older block of the
// buffer held it).
void url_free(lvemby_buf *u) {
  if (u->p) lvemby_wipe(u->p, u->n);
  lvemby_buf_free(u);
}

// A request URL could not be built: releases it and reports lack of memory.
int url_oom(lvemby_buf *u, char *msg, size_t mn) {
  url_free(u);
  return lvemby_oom(msg, mn);
}

// What no message of this session may show.
inline lvemby_secrets secrets(const lvemby_sess *s) {
  return lvemby_secrets_of(s->cfg, s->token, s->old_token);
}

const char *scope_user(const lvemby_sess *s) {
  return s->cfg->tree == LVEMBY_TREE_LEGACY ? nullptr : s->user_id;
}

// Sends `u` with the session's token as "api_key": a GET, or a POST of
// `post_body` when it is not NULL (api_post() is that use by name); renews
// a refused cached token once and sends again.
// LVRCH_OK with the response in `r` (any HTTP status), LVRCH_E_NETWORK
// without an answer, the renewal's status when it failed, or
// LVRCH_E_PROTOCOL without memory for the URL; `r` is zeroed on failure.
int api_get(lvemby_sess *s, const lvemby_buf *u, const char *post_body, lvemby_resp *r, char *msg,
            size_t mn) {
  for (int sending = 1;; sending++) {
    lvemby_buf url = {};
    if (lvemby_buf_add(&url, u->p, u->n) || lvemby_buf_query(&url, "api_key", s->token)) {
      url_free(&url);
      *r = lvemby_resp{};
      return lvemby_oom(msg, mn);
    }
    lvemby_secrets sec = secrets(s);
    int failed = lvemby_http_kept(s->io, url.p, post_body, &sec, s->pages, r, msg, mn);
    url_free(&url);
    if (failed) return LVRCH_E_NETWORK;
    bool refused = r->code == 401 || r->code == 403;
    if (!refused || sending > 1 || !s->from_cache) return LVRCH_OK;
    lvemby_resp_free(r);
    int rc = relogin(s, msg, mn);
    if (rc != LVRCH_OK) return rc;
  }
}

// api_get() as a POST of `body` (not NULL): the same token, renewal and
// results.
inline int api_post(lvemby_sess *s, const lvemby_buf *u, const char *body, lvemby_resp *r,
                    char *msg, size_t mn) {
  return api_get(s, u, body, r, msg, mn);
}

// Maps the response's HTTP status; writes the "answered HTTP" message for
// anything outside 200-299.
int judge(const char *what, const lvemby_buf *u, const lvemby_resp *r, int not_found,
          const lvemby_secrets *sec, char *msg, size_t mn) {
  int rc = lvemby_map_status(r->code, not_found);
  return rc == LVRCH_OK ? rc : fail_status(rc, what, u->p, r, sec, msg, mn);
}

// Judges the answer `r` to `u` and, when it is a success, reads it with
// `parse(r)`; releases `r`. The status of the first step that fails.
template <typename Parse>
int judge_and_parse(const char *what, const lvemby_buf *u, lvemby_resp *r, int not_found,
                    const lvemby_secrets *sec, char *msg, size_t mn, Parse parse) {
  int rc = judge(what, u, r, not_found, sec, msg, mn);
  if (rc == LVRCH_OK) rc = parse(r);
  lvemby_resp_free(r);
  return rc;
}

// A session's GET of `u`, judged and parsed as judge_and_parse() does;
// releases `u`. The secrets are taken after the request, which may have
// renewed the token.
template <typename Parse>
int session_get(lvemby_sess *s, lvemby_buf *u, const char *what, int not_found, char *msg,
                size_t mn, Parse parse) {
  lvemby_resp r;
  int rc = api_get(s, u, nullptr, &r, msg, mn);
  if (rc == LVRCH_OK) {
    lvemby_secrets sec = secrets(s);
    rc = judge_and_parse(what, u, &r, not_found, &sec, msg, mn, parse);
  }
  lvemby_buf_free(u);
  return rc;
}

// A GET of `u` without a session (no token, no renewal), judged and parsed
// as judge_and_parse() does; releases `u`. *code is the HTTP status, 0 when
// no answer came.
template <typename Parse>
int bare_get(const corvane_io *io, lvemby_buf *u, const char *what, int not_found,
             const lvemby_secrets *sec, long *code, char *msg, size_t mn, Parse parse) {
  lvemby_resp r;
  int rc = LVRCH_E_NETWORK;
  *code = 0;
  if (lvemby_http(io, u->p, nullptr, sec, &r, msg, mn) == 0) {
    *code = r.code;
    rc = judge_and_parse(what, u, &r, not_found, sec, msg, mn, parse);
  }
  url_free(u);  // the API key check's carries the key
  return rc;
}

// A lookup: 1 when the server returns an item with exactly this id (copied
// into out->hit), 0 when not, or a negative status. The caller releases
// `out`.
int lookup(lvemby_sess *s, const char *id, lvemby_items *out, char *msg, size_t mn) {
  const char *uid = scope_user(s);
  lvemby_buf u = {};
  if (lvemby_buf_adds(&u, s->cfg->base) || lvemby_buf_lit(&u, "/Items") ||
      (uid && lvemby_buf_query(&u, "UserId", uid)) || lvemby_buf_query(&u, "Ids", id) ||
      lvemby_buf_query(&u, "Fields", LVEMBY_LOOKUP_FIELDS)) {
    return url_oom(&u, msg, mn);
  }
  out->want = id;
  int rc = session_get(s, &u, "lookup", LVRCH_E_NOTFOUND, msg, mn, [&](const lvemby_resp *r) {
    size_t page_n;
    long long total;
    return lvemby_parse_items_page_in_place(r->body, r->len, out, &page_n, &total, msg, mn);
  });
  if (rc != LVRCH_OK) return rc;
  return out->hit.id ? 1 : 0;
}

/* ----- listing ----------------------------------------------------------- */

int page_url(const lvemby_sess *s, const char *folder, long long start, lvemby_buf *u) {
  const char *uid = scope_user(s);
  char start_digits[LVEMBY_DIGITS_SIZE], limit_digits[LVEMBY_DIGITS_SIZE];
  const char *start_text = lvemby_decimal(start, start_digits);
  const char *limit_text = lvemby_decimal(LVEMBY_PAGE_SIZE, limit_digits);
  return (lvemby_buf_adds(u, s->cfg->base) || lvemby_buf_lit(u, "/Items") ||
          (uid && lvemby_buf_query(u, "UserId", uid)) ||
          (folder && lvemby_buf_query(u, "ParentId", folder)) ||
          lvemby_buf_query(u, "Fields", LVEMBY_LIST_FIELDS) ||
          lvemby_buf_query(u, "SortBy", "SortName") ||
          lvemby_buf_query(u, "SortOrder", "Ascending") ||
          lvemby_buf_query(u, "StartIndex", start_text) || lvemby_buf_query(u, "Limit", limit_text))
             ? -1
             : 0;
}

// Fetches one page into `out`; LVRCH_OK with its item count and total.
int fetch_page(lvemby_sess *s, const char *folder, long long start, lvemby_items *out,
               size_t *page_n, long long *total, char *msg, size_t mn) {
  lvemby_buf u = {};
  if (page_url(s, folder, start, &u)) {
    return url_oom(&u, msg, mn);
  }
  int not_found = folder ? LVRCH_E_NOTFOUND : LVRCH_E_PROTOCOL;
  return session_get(s, &u, "list", not_found, msg, mn, [&](const lvemby_resp *r) {
    return lvemby_parse_items_page_in_place(r->body, r->len, out, page_n, total, msg, mn);
  });
}

// Whether the page just read, `page_n` item objects from `start` on, ends the
// listing. A server may cap its pages below the asked size, so a known total
// decides; only without one does a short page mean the end.
bool listing_complete(long long start, size_t page_n, long long total) {
  if (page_n == 0) return true;
  if (total >= 0) return start + (long long)page_n >= total;
  return page_n < LVEMBY_PAGE_SIZE;
}

// Fetches the folder's pages, one after another, into `out`; LVRCH_OK or
// the first failure's status.
int fetch_pages(lvemby_sess *s, const char *folder, lvemby_items *out, char *msg, size_t mn) {
  long long start = 0;
  for (int pages = 0;;) {
    size_t page_n;
    long long total;
    int rc = fetch_page(s, folder, start, out, &page_n, &total, msg, mn);
    if (rc != LVRCH_OK) return rc;
    if (listing_complete(start, page_n, total)) return LVRCH_OK;
    // A full first page shows what the folder's total will take; so does a
    // longer one, from a server that sends more than it was asked for.
    if (pages == 0 && page_n >= LVEMBY_PAGE_SIZE) lvemby_items_expect(out, total);
    if (++pages >= LVEMBY_MAX_PAGES) {
      lvemby_msgf(msg, mn, "folder needs more than %d pages", LVEMBY_MAX_PAGES);
      return LVRCH_E_PROTOCOL;
    }
    start += (long long)page_n;
  }
}

// Existence check by the user's item path, a lookup: 1 (with *is_folder),
// 0 when the server answers 404 or with another item, or a negative status.
int exists_by_user(lvemby_sess *s, const char *uid, const char *id, int *is_folder, char *msg,
                   size_t mn) {
  lvemby_buf u = {};
  if (lvemby_buf_adds(&u, s->cfg->base) || lvemby_buf_lit(&u, "/Users/") ||
      lvemby_buf_adds(&u, uid) || lvemby_buf_lit(&u, "/Items/") || lvemby_buf_adds(&u, id)) {
    return url_oom(&u, msg, mn);
  }
  lvemby_resp r;
  bool same_id = false;
  int rc = api_get(s, &u, nullptr, &r, msg, mn);
  if (rc == LVRCH_OK && r.code == 404) {
    lvemby_resp_free(&r);
  } else if (rc == LVRCH_OK) {
    lvemby_secrets sec = secrets(s);
    rc = judge_and_parse("item", &u, &r, LVRCH_E_NOTFOUND, &sec, msg, mn,
                         [&](const lvemby_resp *answer) {
                           lvemby_item item;
                           int prc = lvemby_parse_item(answer->body, answer->len, &item, msg, mn);
                           if (prc != LVRCH_OK) return prc;
                           *is_folder = item.is_folder;
                           same_id = !strcmp(item.id, id);
                           lvemby_item_free(&item);
                           return prc;
                         });
  }
  lvemby_buf_free(&u);
  if (rc != LVRCH_OK) return rc;
  return same_id ? 1 : 0;
}

// Whether item `id` exists for the session: by the user's item path when
// the session has a user, else by a look-up. A lookup: 1 (with *is_folder),
// 0 or a negative status.
int exists(lvemby_sess *s, const char *id, int *is_folder, char *msg, size_t mn) {
  *is_folder = 0;
  const char *uid = scope_user(s);
  if (uid) return exists_by_user(s, uid, id, is_folder, msg, mn);
  lvemby_items found = {};
  int rc = lookup(s, id, &found, msg, mn);
  if (rc == 1) *is_folder = found.hit.is_folder;
  lvemby_items_free(&found);
  return rc;
}

/* ----- validation -------------------------------------------------------- */

// True when `base` ends in "/emby", "/Emby" or "/EMBY": the three spellings
// servers are installed under. Only these count (not any case mix), so a
// base such as "/eMby" still gets the second probe with "/emby".
bool ends_with_emby(const char *base) {
  size_t n = strlen(base);
  if (n < 5) return false;
  const char *tail = base + n - 5;
  return !strcmp(tail, "/emby") || !strcmp(tail, "/Emby") || !strcmp(tail, "/EMBY");
}

// 1 when the lower-case word `w` occurs in `s` with its ASCII capitals lowered.
bool contains_ci(const char *s, const char *w) {
  if (!s) return false;
  size_t wn = strlen(w);
  for (; *s; s++) {
    size_t i = 0;
    while (i < wn && s[i]) {
      if (lvemby_ascii_lower((unsigned char)s[i]) != (unsigned char)w[i]) break;
      i++;
    }
    if (i == wn) return true;
  }
  return false;
}

// Probes "/System/Info/Public" of `base` (no token). *code is the HTTP
// status, 0 when no answer came.
int public_info(const corvane_io *io, const char *base, const lvemby_secrets *sec,
                lvemby_info *info, long *code, char *msg, size_t mn) {
  *code = 0;
  lvemby_buf u = {};
  if (lvemby_buf_adds(&u, base) || lvemby_buf_lit(&u, "/System/Info/Public")) {
    return url_oom(&u, msg, mn);
  }
  return bare_get(
      io, &u, "server info", LVRCH_E_CONFIG, sec, code, msg, mn,
      [&](const lvemby_resp *r) { return lvemby_parse_info(r->body, r->len, info, msg, mn); });
}

// Probes `*base`; after a 404 on a base not ending in "/emby" it tries the
// base with "/emby" once, which then replaces *base. The first probe's
// status and message stand when the second fails, unless memory ran out.
int probe_server(const corvane_io *io, char **base, const lvemby_secrets *sec, lvemby_info *info,
                 char *msg, size_t mn) {
  long code;
  int rc = public_info(io, *base, sec, info, &code, msg, mn);
  if (rc == LVRCH_OK || code != 404 || ends_with_emby(*base)) return rc;
  lvemby_buf alt = {};
  if (lvemby_buf_adds(&alt, *base) || lvemby_buf_lit(&alt, "/emby")) return url_oom(&alt, msg, mn);
  char alt_msg[LVEMBY_SHORT_MSG_SIZE] = {0};
  long alt_code;
  int alt_rc = public_info(io, alt.p, sec, info, &alt_code, alt_msg, sizeof alt_msg);
  if (alt_rc != LVRCH_OK) {
    lvemby_buf_free(&alt);
    if (!lvemby_is_oom(alt_msg)) return rc;
    lvemby_msgf(msg, mn, "%s", alt_msg);
    return alt_rc;
  }
  free(*base);
  *base = lvemby_buf_take(&alt);
  return LVRCH_OK;
}

// Checks the API key against "/System/Info" (no session, no renewal).
int check_apikey(const corvane_io *io, const char *base, const char *apikey,
                 const lvemby_secrets *sec, char *msg, size_t mn) {
  lvemby_buf u = {};
  if (lvemby_buf_adds(&u, base) || lvemby_buf_lit(&u, "/System/Info") ||
      lvemby_buf_query(&u, "api_key", apikey)) {
    return url_oom(&u, msg, mn);
  }
  long code;
  return bare_get(io, &u, "APIKey check", LVRCH_E_PROTOCOL, sec, &code, msg, mn,
                  [](const lvemby_resp *) { return (int)LVRCH_OK; });
}

// A borrowed view of the settings `cfg` with another base: every text stays
// owned by `cfg`, and `base` by the caller, so the view is never released
// with lvemby_cfg_free() and must not outlive either.
lvemby_cfg borrowed_with_base(const lvemby_cfg *cfg, char *base) {
  lvemby_cfg view = *cfg;
  view.base = base;
  return view;
}

// Checks the credentials against the validated base; a user name always
// logs in afresh and the token is cached under that base.
int check_credentials(const corvane_io *io, const lvemby_cfg *work, char *msg, size_t mn) {
  lvemby_secrets sec = lvemby_secrets_of(work, nullptr, nullptr);
  if (work->apikey) return check_apikey(io, work->base, work->apikey, &sec, msg, mn);
  if (!work->user) {
    lvemby_msgf(msg, mn, "APIKey or UserName is required");
    return LVRCH_E_CONFIG;
  }
  char *token, *user_id;
  int rc = authenticate(io, work, &token, &user_id, msg, mn);
  if (rc != LVRCH_OK) return rc;
  cache_put(work, token, user_id);
  lvemby_free_secret(token);
  free(user_id);
  return LVRCH_OK;
}

}  // namespace

/* ----- status message ---------------------------------------------------- */

int fail_status(int rc, const char *what, const char *url, const lvemby_resp *r,
                const lvemby_secrets *sec, char *msg, size_t mn) {
  char red[LVEMBY_REDACTED_URL_SIZE], line[LVEMBY_LINE_SIZE];
  // Without memory for the message the failure is one of memory.
  if (lvemby_redact_masked_into(url, sec, red, sizeof red) ||
      lvemby_line(r->body, sec, line, sizeof line))
    return lvemby_oom(msg, mn);
  lvemby_msgf(msg, mn, "%s: %s answered HTTP %ld%s%s", what, red, r->code, *line ? ": " : "", line);
  return rc;
}

/* ----- cache ------------------------------------------------------------- */

namespace {

void cache_put(const lvemby_cfg *c, const char *token, const char *user_id) {
  char device[LVEMBY_DEVICE_ID_SIZE];
  lvemby_device_id(c, device);
  cache_entry fresh = {lvemby_strdup(c->base),
                       lvemby_strdup(c->user),
                       lvemby_strdup(c->password),
                       lvemby_strdup(device),
                       lvemby_strdup(token),
                       lvemby_strdup(user_id),
                       0};
  if (!fresh.base || !fresh.user || !fresh.password || !fresh.device_id || !fresh.token ||
      !fresh.user_id) {
    entry_free(&fresh);
    return;
  }
  lvemby_lock(&g_cache_lock);
  int pick = -1;
  for (int i = 0; i < CACHE_SLOTS && pick < 0; i++)
    if (!g_cache[i].base || entry_is(&g_cache[i], c, device)) pick = i;
  if (pick < 0) {
    pick = 0;
    for (int i = 1; i < CACHE_SLOTS; i++)
      if (g_cache[i].used < g_cache[pick].used) pick = i;
  }
  cache_entry old = g_cache[pick];
  fresh.used = next_stamp();
  g_cache[pick] = fresh;
  lvemby_unlock(&g_cache_lock);
  entry_free(&old);
}

}  // namespace

void lvemby_cache_clear(void) {
  cache_drop_where([](const cache_entry *) { return true; });
}

/* ----- log-in and sessions ----------------------------------------------- */

namespace {

// authenticate() with the secrets `sec` masked in its messages (a renewal
// adds the session's tokens to those of the settings).
int log_in(const corvane_io *io, const lvemby_cfg *c, const lvemby_secrets *sec, char **token,
           char **user_id, char *msg, size_t mn) {
  *token = *user_id = nullptr;
  char device[LVEMBY_DEVICE_ID_SIZE];
  lvemby_device_id(c, device);
  lvemby_buf url = {}, body = {};
  // Room for the worst-case escaping up front, so that no reallocation
  // leaves a copy of the password behind in freed memory.
  size_t room = 32 + 6 * (strlen(c->user) + strlen(c->password));
  int rc;
  if (lvemby_buf_adds(&url, c->base) || lvemby_buf_lit(&url, "/Users/AuthenticateByName") ||
      lvemby_buf_query(&url, "X-Emby-Client", "com.corvaneinc.lumiview") ||
      lvemby_buf_query(&url, "X-Emby-Device-Name",
                       c->device_name ? c->device_name : "NativeClient") ||
      lvemby_buf_query(&url, "X-Emby-Device-Id", device) ||
      // The client version the log-in declares: a value of the protocol,
      // not the library's version.
      lvemby_buf_query(&url, "X-Emby-Client-Version", "1.0") || lvemby_buf_reserve(&body, room) ||
      lvemby_buf_lit(&body, "{\"Username\":") || lvemby_buf_json_str(&body, c->user) ||
      lvemby_buf_lit(&body, ",\"Pw\":") || lvemby_buf_json_str(&body, c->password) ||
      lvemby_buf_lit(&body, "}")) {
    rc = lvemby_oom(msg, mn);
  } else {
    lvemby_resp r;
    if (lvemby_http_secret(io, url.p, body.p, sec, &r, msg, mn) != 0) {
      rc = LVRCH_E_NETWORK;
    } else {
      rc = lvemby_map_status(r.code, LVRCH_E_PROTOCOL);
      if (rc != LVRCH_OK)
        rc = fail_status(rc, "login", url.p, &r, sec, msg, mn);
      else
        rc = lvemby_parse_auth(r.body, r.len, token, user_id, msg, mn);
      if (r.body) lvemby_wipe(r.body, r.len);
      lvemby_resp_free(&r);
    }
  }
  if (body.p) lvemby_wipe(body.p, body.cap);
  lvemby_buf_free(&body);
  lvemby_buf_free(&url);
  return rc;
}

int authenticate(const corvane_io *io, const lvemby_cfg *c, char **token, char **user_id, char *msg,
                 size_t mn) {
  lvemby_secrets sec = lvemby_secrets_of(c, nullptr, nullptr);
  return log_in(io, c, &sec, token, user_id, msg, mn);
}

}  // namespace

int lvemby_sess_open(lvemby_sess *s, const corvane_io *io, const lvemby_cfg *cfg, char *msg,
                     size_t mn) {
  *s = lvemby_sess{io, cfg, nullptr, nullptr, 0, nullptr, nullptr};
  if (cfg->apikey) {
    s->token = lvemby_strdup(cfg->apikey);
    if (s->token) return LVRCH_OK;
    return lvemby_oom(msg, mn);
  }
  if (!cfg->user) {
    lvemby_msgf(msg, mn, "APIKey or UserName is required");
    return LVRCH_E_CONFIG;
  }
  int hit = cache_get(cfg, &s->token, &s->user_id, msg, mn);
  if (hit < 0) return hit;
  if (hit) {
    s->from_cache = 1;
    return LVRCH_OK;
  }
  int rc = authenticate(io, cfg, &s->token, &s->user_id, msg, mn);
  if (rc != LVRCH_OK) return rc;
  cache_put(cfg, s->token, s->user_id);
  return LVRCH_OK;
}

void lvemby_sess_close(lvemby_sess *s) {
  lvemby_free_secret(s->token);
  lvemby_free_secret(s->old_token);
  free(s->user_id);
  *s = lvemby_sess{};
}

namespace {

int relogin(lvemby_sess *s, char *msg, size_t mn) {
  cache_drop(s->cfg);
  char *token, *user_id;
  lvemby_secrets sec = secrets(s);
  int rc = log_in(s->io, s->cfg, &sec, &token, &user_id, msg, mn);
  if (rc != LVRCH_OK) return rc;
  cache_put(s->cfg, token, user_id);
  // The refused token stays with the session, so that a later answer that
  // echoes it is masked too.
  lvemby_free_secret(s->old_token);
  s->old_token = s->token;
  free(s->user_id);
  s->token = token;
  s->user_id = user_id;
  s->from_cache = 0;
  return LVRCH_OK;
}

}  // namespace

/* ----- operations -------------------------------------------------------- */

int lvemby_do_list(lvemby_sess *s, const char *folder_id, lvemby_items *out, char *msg, size_t mn) {
  const char *folder = (folder_id && *folder_id) ? folder_id : nullptr;
  if (folder && !lvemby_id_ok(folder)) {
    lvemby_msgf(msg, mn, "folder id is not an Emby item id");
    return LVRCH_E_NOTFOUND;
  }
  out->parent = folder;  // the reader notes any item with another parent
  // The pages' bodies and documents reuse the same two blocks, which are
  // released once the last page is read.
  lvemby_page_mem mem = {};
  s->pages = &mem;
  out->mem = &mem;
  int rc = fetch_pages(s, folder, out, msg, mn);
  s->pages = nullptr;
  out->mem = nullptr;
  lvemby_page_mem_free(&mem);
  if (rc != LVRCH_OK) return rc;
  if (!folder || (out->n && !out->foreign)) return LVRCH_OK;

  int is_folder;
  int found = exists(s, folder, &is_folder, msg, mn);
  if (found < 0) return found;
  if (found == 1 && is_folder) return LVRCH_OK;
  lvemby_items_free(out);
  lvemby_msgf(msg, mn, "folder %s does not exist%s", folder, found == 1 ? " (it is a file)" : "");
  return LVRCH_E_NOTFOUND;
}

namespace {

// Fetches PlaybackInfo: a GET, and once more as a POST of "{}" after 404 or
// 405. LVRCH_OK with the summary in `pb`.
int playback_info(lvemby_sess *s, const char *id, lvemby_playback *pb, char *msg, size_t mn) {
  const char *uid = scope_user(s);
  lvemby_buf u = {};
  if (lvemby_buf_adds(&u, s->cfg->base) || lvemby_buf_lit(&u, "/Items/") ||
      lvemby_buf_adds(&u, id) || lvemby_buf_lit(&u, "/PlaybackInfo") ||
      (uid && lvemby_buf_query(&u, "UserId", uid))) {
    return url_oom(&u, msg, mn);
  }
  lvemby_resp r;
  int rc = api_get(s, &u, nullptr, &r, msg, mn);
  if (rc == LVRCH_OK && (r.code == 404 || r.code == 405)) {
    lvemby_resp_free(&r);
    rc = api_post(s, &u, "{}", &r, msg, mn);
  }
  if (rc == LVRCH_OK) {
    lvemby_secrets sec = secrets(s);
    rc = judge_and_parse("PlaybackInfo", &u, &r, LVRCH_E_NOTFOUND, &sec, msg, mn,
                         [&](const lvemby_resp *answer) {
                           return lvemby_parse_playback(answer->body, answer->len, pb, msg, mn);
                         });
  }
  lvemby_buf_free(&u);
  return rc;
}

int stream_document(const lvemby_sess *s, const char *id, const lvemby_item *item,
                    const lvemby_playback *pb, lvemby_buf *out) {
  long long size = pb->size >= 0 ? pb->size : item->size;
  const char *container = pb->container ? pb->container : item->container;
  lvemby_buf url = {};
  bool failed =
      lvemby_buf_adds(&url, s->cfg->base) || lvemby_buf_lit(&url, "/videos/") ||
      lvemby_buf_adds(&url, id) || lvemby_buf_lit(&url, "/stream") ||
      lvemby_buf_query(&url, "static", "true") || lvemby_buf_query(&url, "api_key", s->token) ||
      lvemby_buf_lit(out, "{\"url\":") || lvemby_buf_json_str(out, url.p) ||
      lvemby_buf_lit(out, ",\"headers\":{\"X-Emby-Token\":") ||
      lvemby_buf_json_str(out, s->token) || lvemby_buf_lit(out, "},\"id\":") ||
      lvemby_buf_json_str(out, id) || lvemby_buf_lit(out, ",\"name\":") ||
      lvemby_buf_json_str(out, item->name) || lvemby_buf_lit(out, ",\"size\":") ||
      lvemby_buf_ll(out, size) || lvemby_buf_lit(out, ",\"container\":") ||
      lvemby_buf_json_str(out, container) || lvemby_buf_lit(out, ",\"media_source_id\":") ||
      lvemby_buf_json_str(out, pb->source_id) || lvemby_buf_lit(out, "}");
  url_free(&url);
  return failed ? -1 : 0;
}

// Confirms the item, fetches its playback information and writes the
// stream document; `found` and `pb` are released by the caller.
int resolve_stream(lvemby_sess *s, const char *id, lvemby_items *found, lvemby_playback *pb,
                   lvemby_buf *out, char *msg, size_t mn) {
  int rc = lookup(s, id, found, msg, mn);
  if (rc < 0) return rc;
  if (rc == 0) {
    lvemby_msgf(msg, mn, "item %s does not exist", id);
    return LVRCH_E_NOTFOUND;
  }
  const lvemby_item *item = &found->hit;
  if (item->is_folder) {
    lvemby_msgf(msg, mn, "item %s is a folder, not a playable file", id);
    return LVRCH_E_NOTFOUND;
  }
  rc = playback_info(s, id, pb, msg, mn);
  if (rc != LVRCH_OK) return rc;
  if (pb->sources <= 0) {
    lvemby_msgf(msg, mn, "item %s has no media source", id);
    return LVRCH_E_NOTSUPPORTED;
  }
  if (stream_document(s, id, item, pb, out)) {
    return lvemby_oom(msg, mn);
  }
  return LVRCH_OK;
}

}  // namespace

int lvemby_do_stream(lvemby_sess *s, const char *id, lvemby_buf *out, char *msg, size_t mn) {
  lvemby_items found = {};
  lvemby_playback pb = {0, -1, nullptr, nullptr};
  int rc = resolve_stream(s, id, &found, &pb, out, msg, mn);
  lvemby_playback_free(&pb);
  lvemby_items_free(&found);
  return rc;
}

int lvemby_do_validate(const corvane_io *io, const lvemby_cfg *cfg, const char *settings_id,
                       lvemby_buf *out, char *msg, size_t mn) {
  lvemby_info info = {};
  char *base = lvemby_strdup(cfg->base);
  if (!base) {
    return lvemby_oom(msg, mn);
  }
  lvemby_secrets sec = lvemby_secrets_of(cfg, nullptr, nullptr);
  int rc = probe_server(io, &base, &sec, &info, msg, mn);
  if (rc == LVRCH_OK && contains_ci(info.product, "jellyfin")) {
    lvemby_msgf(msg, mn, "the server at FullUrl is Jellyfin, not Emby: use the JELLYFIN handler");
    rc = LVRCH_E_CONFIG;
  }
  if (rc == LVRCH_OK) {
    const lvemby_cfg work = borrowed_with_base(cfg, base);
    rc = check_credentials(io, &work, msg, mn);
  }
  if (rc == LVRCH_OK) {
    bool report_id = !settings_id || !*settings_id;
    if (lvemby_buf_lit(out, "{\"FullUrl\":") || lvemby_buf_json_str(out, base) ||
        (report_id && (lvemby_buf_lit(out, ",\"ID\":") || lvemby_buf_json_str(out, info.id))) ||
        lvemby_buf_lit(out, "}")) {
      rc = lvemby_oom(msg, mn);
    }
  }
  lvemby_info_free(&info);
  free(base);
  return rc;
}
