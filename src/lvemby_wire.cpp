// The Emby wire model: reading Emby's answers and the host's entry documents
// into records, writing the item-list JSON, and mapping HTTP statuses.
#include <stdio.h>
#include <string.h>

#include <yyjson.h>

#include "lvemby_internal.h"

namespace {

/* ----- field readers ----------------------------------------------------- */

// Strict parse of exactly `len` bytes; NULL without a body or for bad JSON.
yyjson_doc *read_json(const char *body, size_t len) {
  return body ? yyjson_read_opts((char *)body, len, 0, nullptr, nullptr) : nullptr;
}

// The text of a string value up to its first NUL; NULL when empty or not a string.
const char *str_text(yyjson_val *v, size_t *len) {
  if (!yyjson_is_str(v)) return nullptr;
  const char *s = yyjson_get_str(v);
  *len = strnlen(s, yyjson_get_len(v));
  return *len ? s : nullptr;
}

char *str_val(yyjson_val *v) {
  size_t len;
  const char *s = str_text(v, &len);
  return s ? lvemby_strndup(s, len) : nullptr;
}

long long int_val(yyjson_val *v) {
  return yyjson_is_sint(v) ? (long long)yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
}

// The id text of a value: a non-empty string, or an integer in decimal
// written into `scratch`. NULL otherwise. Nothing is copied.
const char *id_text(yyjson_val *v, char scratch[32]) {
  if (yyjson_is_int(v)) {
    snprintf(scratch, 32, "%lld", int_val(v));
    return scratch;
  }
  size_t len;
  return str_text(v, &len);
}

char *id_val(yyjson_val *v) {
  char scratch[32];
  return lvemby_strdup(id_text(v, scratch));
}

long long num_val(yyjson_val *v, long long dflt) {
  if (yyjson_is_int(v)) return int_val(v);
  if (yyjson_is_real(v)) {
    double d = yyjson_get_real(v);
    if (d >= 0 && d < 9.2e18) return (long long)d;
  }
  return dflt;
}

inline long long num_of(yyjson_val *o, const char *k, long long dflt) {
  return num_val(yyjson_obj_get(o, k), dflt);
}

// True when the `n` bytes of `key` equal the lower-case `word` once ASCII
// capitals of the key are lowered.
bool key_is(const char *key, size_t n, const char *word) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)key[i];
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c + 32);
    if (!word[i] || c != (unsigned char)word[i]) return false;
  }
  return word[n] == '\0';
}

/* ----- items ------------------------------------------------------------- */

// The first occurrence of each item field that the reader uses, found in
// one walk over the object's members.
struct item_fields {
  yyjson_val *id, *name, *is_folder, *parent_id, *type, *media_type, *container, *size, *year,
      *providers;
};

#define KEY_IS(lit) (klen == sizeof(lit) - 1 && !memcmp(k, lit, sizeof(lit) - 1))

yyjson_val **field_slot(item_fields *f, const char *k, size_t klen) {
  switch (klen) {
    case 2:
      return KEY_IS("Id") ? &f->id : nullptr;
    case 4:
      if (KEY_IS("Name")) return &f->name;
      if (KEY_IS("Type")) return &f->type;
      if (KEY_IS("Size")) return &f->size;
      return nullptr;
    case 8:
      if (KEY_IS("IsFolder")) return &f->is_folder;
      if (KEY_IS("ParentId")) return &f->parent_id;
      return nullptr;
    case 9:
      if (KEY_IS("MediaType")) return &f->media_type;
      if (KEY_IS("Container")) return &f->container;
      return nullptr;
    case 11:
      return KEY_IS("ProviderIds") ? &f->providers : nullptr;
    case 14:
      return KEY_IS("ProductionYear") ? &f->year : nullptr;
    default:
      return nullptr;
  }
}

#undef KEY_IS

void collect(yyjson_val *obj, item_fields *f) {
  *f = item_fields{};
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  yyjson_val *key;
  while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
    yyjson_val **slot = field_slot(f, yyjson_get_str(key), yyjson_get_len(key));
    if (slot && !*slot) *slot = yyjson_obj_iter_get_val(key);
  }
}

// "IsFolder": the boolean true, or a string "true" in any ASCII case.
int bool_of(yyjson_val *v) {
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? 1 : 0;
  size_t len;
  const char *s = str_text(v, &len);
  return (s && key_is(s, len, "true")) ? 1 : 0;
}

// Provider id `want` ("imdb" or "tmdb"): the first member whose lowered key
// matches and whose value is a non-empty string.
char *provider(yyjson_val *ids, const char *want) {
  if (!yyjson_is_obj(ids)) return nullptr;
  yyjson_obj_iter it = yyjson_obj_iter_with(ids);
  yyjson_val *key;
  while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
    if (!key_is(yyjson_get_str(key), yyjson_get_len(key), want)) continue;
    char *v = str_val(yyjson_obj_iter_get_val(key));
    if (v) return v;
  }
  return nullptr;
}

// True when `name` passes unchanged through lvemby_name_clean().
bool name_needs_nothing(const char *name) {
  size_t n = strnlen(name, 1025);
  if (n > 1024 || !strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  return lvemby_utf8_ok(name, n);
}

// The display name: a copy of the title when it needs no cleaning, else the
// cleaned name (or the id) in a block of exactly its size.
char *display_name(const char *title, const char *id) {
  if (title && name_needs_nothing(title)) return lvemby_strdup(title);
  lvemby_buf b = {};
  if (lvemby_name_clean(&b, title, id) || !b.n) {
    lvemby_buf_free(&b);
    return nullptr;
  }
  char *exact = (char *)realloc(b.p, b.n + 1);
  return exact ? exact : b.p;
}

// Fills `e` from the collected fields and the already checked id text.
int fill_item(const item_fields *f, const char *id, lvemby_item *e) {
  *e = lvemby_item{};
  e->id = lvemby_strdup(id);
  e->title = str_val(f->name);
  e->is_folder = bool_of(f->is_folder);
  e->parent_id = id_val(f->parent_id);
  e->type = str_val(f->type);
  e->media_type = str_val(f->media_type);
  e->container = str_val(f->container);
  long long size = e->is_folder ? -1 : num_val(f->size, -1);
  e->size = size < 0 ? -1 : size;
  long long year = num_val(f->year, 0);
  e->year = (year >= 1800 && year <= 9999) ? (int)year : 0;
  e->imdb = provider(f->providers, "imdb");
  e->tmdb = provider(f->providers, "tmdb");
  if (e->id) e->name = display_name(e->title, e->id);
  if (!e->name) {
    lvemby_item_free(e);
    return -1;
  }
  return 0;
}

uint64_t fnv1a(const char *s) {
  uint64_t h = 14695981039346656037ULL;
  for (; *s; s++) {
    h ^= (unsigned char)*s;
    h *= 1099511628211ULL;
  }
  return h;
}

void enter(size_t *h, size_t hcap, const lvemby_item *v, size_t idx) {
  size_t mask = hcap - 1;
  size_t i = (size_t)fnv1a(v[idx].id) & mask;
  while (h[i]) i = (i + 1) & mask;
  h[i] = idx + 1;
}

// Grows `v` and the id table so that one more item fits; 0 or -1.
int make_room(lvemby_items *it) {
  if (it->n == it->cap) {
    size_t cap = it->cap ? 2 * it->cap : 64;
    lvemby_item *v = (lvemby_item *)realloc(it->v, cap * sizeof *v);
    if (!v) return -1;
    it->v = v;
    it->cap = cap;
  }
  if (2 * it->n + 2 > it->hcap) {
    size_t hcap = it->hcap ? 2 * it->hcap : 128;
    size_t *h = (size_t *)calloc(hcap, sizeof *h);
    if (!h) return -1;
    free(it->h);
    it->h = h;
    it->hcap = hcap;
    for (size_t i = 0; i < it->n; i++) enter(h, hcap, it->v, i);
  }
  return 0;
}

enum page_step { STEP_NEXT, STEP_FULL, STEP_OOM };

// Adds one element of an "Items" array to `acc` unless it has no valid id
// or repeats one already held.
page_step add_element(yyjson_val *obj, lvemby_items *acc) {
  item_fields f;
  collect(obj, &f);
  char scratch[32];
  const char *id = id_text(f.id, scratch);
  if (!lvemby_id_ok(id) || lvemby_items_find(acc, id) >= 0) return STEP_NEXT;
  if (acc->n >= LVEMBY_MAX_ITEMS) return STEP_FULL;
  lvemby_item e;
  if (fill_item(&f, id, &e)) return STEP_OOM;
  if (make_room(acc)) {
    lvemby_item_free(&e);
    return STEP_OOM;
  }
  acc->v[acc->n] = e;
  enter(acc->h, acc->hcap, acc->v, acc->n);
  acc->n++;
  return STEP_NEXT;
}

}  // namespace

/* ----- status mapping ---------------------------------------------------- */

int lvemby_map_status(long code, int not_found_code) {
  if (code >= 200 && code <= 299) return LVRCH_OK;
  if (code == 401 || code == 403) return LVRCH_E_AUTH;
  if (code == 404 || code == 410) return not_found_code;
  if (code == 429) return LVRCH_E_RATE;
  if (code >= 500 || code == 0 || code == 408) return LVRCH_E_NETWORK;
  return LVRCH_E_PROTOCOL;
}

/* ----- items ------------------------------------------------------------- */

void lvemby_item_free(lvemby_item *e) {
  free(e->id);
  free(e->name);
  free(e->title);
  free(e->parent_id);
  free(e->type);
  free(e->media_type);
  free(e->container);
  free(e->imdb);
  free(e->tmdb);
  *e = lvemby_item{};
}

int lvemby_parse_item(const char *body, size_t len, lvemby_item *out, char *msg, size_t mn) {
  *out = lvemby_item{};
  yyjson_doc *doc = read_json(body, len);
  yyjson_val *root = yyjson_doc_get_root(doc);
  int rc = LVRCH_E_PROTOCOL;
  if (!yyjson_is_obj(root)) {
    lvemby_msgf(msg, mn, "item answer is not a JSON object");
  } else {
    item_fields f;
    collect(root, &f);
    char scratch[32];
    const char *id = id_text(f.id, scratch);
    if (!lvemby_id_ok(id))
      lvemby_msgf(msg, mn, "item answer has no valid Id");
    else if (fill_item(&f, id, out))
      lvemby_msgf(msg, mn, "out of memory");
    else
      rc = LVRCH_OK;
  }
  yyjson_doc_free(doc);
  return rc;
}

int lvemby_parse_items_page(const char *body, size_t len, lvemby_items *acc, size_t *page_n,
                            long long *total, char *msg, size_t mn) {
  *page_n = 0;
  *total = -1;
  yyjson_doc *doc = read_json(body, len);
  yyjson_val *root = yyjson_doc_get_root(doc);
  int rc = LVRCH_E_PROTOCOL;
  yyjson_val *items = yyjson_obj_get(root, "Items");
  if (!yyjson_is_obj(root)) {
    lvemby_msgf(msg, mn, "/Items answered something that is not a JSON object");
  } else if (!yyjson_is_arr(items)) {
    lvemby_msgf(msg, mn, "/Items answer has no Items array");
  } else {
    *total = num_of(root, "TotalRecordCount", -1);
    rc = LVRCH_OK;
    yyjson_arr_iter it = yyjson_arr_iter_with(items);
    yyjson_val *el;
    while (rc == LVRCH_OK && (el = yyjson_arr_iter_next(&it)) != nullptr) {
      if (!yyjson_is_obj(el)) continue;
      ++*page_n;
      page_step step = add_element(el, acc);
      if (step == STEP_FULL) {
        lvemby_msgf(msg, mn, "folder has more than %u items", LVEMBY_MAX_ITEMS);
        rc = LVRCH_E_PROTOCOL;
      } else if (step == STEP_OOM) {
        lvemby_msgf(msg, mn, "out of memory");
        rc = LVRCH_E_PROTOCOL;
      }
    }
  }
  yyjson_doc_free(doc);
  return rc;
}

void lvemby_items_free(lvemby_items *it) {
  for (size_t i = 0; i < it->n; i++) lvemby_item_free(&it->v[i]);
  free(it->v);
  free(it->h);
  *it = lvemby_items{};
}

long lvemby_items_find(const lvemby_items *it, const char *id) {
  if (!it->hcap || !id) return -1;
  size_t mask = it->hcap - 1;
  size_t i = (size_t)fnv1a(id) & mask;
  while (it->h[i]) {
    size_t idx = it->h[i] - 1;
    if (!strcmp(it->v[idx].id, id)) return (long)idx;
    i = (i + 1) & mask;
  }
  return -1;
}

int lvemby_item_json(lvemby_buf *b, const lvemby_item *e) {
  bool available = e->title && e->year;
  bool failed =
      lvemby_buf_lit(b, "{\"name\":") || lvemby_buf_json_str(b, e->name) ||
      lvemby_buf_lit(b, ",\"path\":") || lvemby_buf_json_str(b, e->id) ||
      (e->is_folder ? lvemby_buf_lit(b, ",\"folder\":true,\"kind\":\"dir\"")
                    : lvemby_buf_lit(b, ",\"folder\":false,\"kind\":\"file\"")) ||
      lvemby_buf_lit(b, ",\"size\":") || lvemby_buf_ll(b, e->size) ||
      lvemby_buf_lit(b, ",\"mtime_ms\":-1") || lvemby_buf_lit(b, ",\"id\":") ||
      lvemby_buf_json_str(b, e->id) || lvemby_buf_lit(b, ",\"parent_id\":") ||
      lvemby_buf_json_str(b, e->parent_id) || lvemby_buf_lit(b, ",\"title\":") ||
      lvemby_buf_json_str(b, e->title) ||
      (e->year ? (lvemby_buf_lit(b, ",\"year\":") || lvemby_buf_ll(b, e->year))
               : lvemby_buf_lit(b, ",\"year\":null")) ||
      lvemby_buf_lit(b, ",\"type\":") || lvemby_buf_json_str(b, e->type) ||
      lvemby_buf_lit(b, ",\"media_type\":") || lvemby_buf_json_str(b, e->media_type) ||
      lvemby_buf_lit(b, ",\"container\":") || lvemby_buf_json_str(b, e->container) ||
      lvemby_buf_lit(b, ",\"imdb\":") || lvemby_buf_json_str(b, e->imdb) ||
      lvemby_buf_lit(b, ",\"tmdb\":") || lvemby_buf_json_str(b, e->tmdb) ||
      (available ? lvemby_buf_lit(b, ",\"available\":true}")
                 : lvemby_buf_lit(b, ",\"available\":false}"));
  return failed ? -1 : 0;
}

int lvemby_items_json(lvemby_buf *b, const lvemby_items *it) {
  if (lvemby_buf_lit(b, "{\"items\":[")) return -1;
  for (size_t i = 0; i < it->n; i++) {
    if ((i && lvemby_buf_lit(b, ",")) || lvemby_item_json(b, &it->v[i])) return -1;
  }
  return lvemby_buf_lit(b, "]}");
}

/* ----- log-in, server information, playback, entries --------------------- */

namespace {

bool token_ok(const char *t) {
  for (const unsigned char *p = (const unsigned char *)t; *p; p++) {
    unsigned char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Outcome of copying one text out of an answer.
enum take_rc { TAKE_OK = 0, TAKE_NUL = 1, TAKE_OOM = -1 };

// The whole text of a string value, or NULL when it is empty, not a string
// or holds U+0000 (*nul set): such a text is never read cut.
const char *whole_text(yyjson_val *v, size_t *len, bool *nul) {
  *nul = false;
  if (!yyjson_is_str(v)) return nullptr;
  const char *s = yyjson_get_str(v);
  *len = yyjson_get_len(v);
  if (memchr(s, 0, *len)) {
    *nul = true;
    return nullptr;
  }
  return *len ? s : nullptr;
}

// A copy of string member `k` of `o` into *out (NULL when absent or empty).
take_rc take_str(yyjson_val *o, const char *k, char **out) {
  *out = nullptr;
  size_t len;
  bool nul;
  const char *s = whole_text(yyjson_obj_get(o, k), &len, &nul);
  if (nul) return TAKE_NUL;
  if (!s) return TAKE_OK;
  *out = lvemby_strndup(s, len);
  return *out ? TAKE_OK : TAKE_OOM;
}

// Like take_str, and an integer member gives its decimal text.
take_rc take_id(yyjson_val *o, const char *k, char **out) {
  yyjson_val *v = yyjson_obj_get(o, k);
  if (!yyjson_is_int(v)) return take_str(o, k, out);
  char scratch[32];
  snprintf(scratch, sizeof scratch, "%lld", int_val(v));
  *out = lvemby_strdup(scratch);
  return *out ? TAKE_OK : TAKE_OOM;
}

// The worse of two outcomes: lack of memory first, then a NUL.
inline take_rc worse(take_rc a, take_rc b) {
  if (a == TAKE_OOM || b == TAKE_OOM) return TAKE_OOM;
  return a == TAKE_NUL ? a : b;
}

// Reads `body` as a JSON object: the document with its root in *root, or
// NULL after writing "out of memory" or "<what> answered something that is
// not a JSON object".
yyjson_doc *read_object(const char *body, size_t len, const char *what, yyjson_val **root,
                        char *msg, size_t mn) {
  int oom;
  yyjson_doc *doc = lvemby_json_read(body, len, &oom);
  *root = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(*root)) return doc;
  yyjson_doc_free(doc);
  if (oom)
    lvemby_msgf(msg, mn, "out of memory");
  else
    lvemby_msgf(msg, mn, "%s answered something that is not a JSON object", what);
  return nullptr;
}

}  // namespace

int lvemby_parse_auth(const char *body, size_t len, char **token, char **user_id, char *msg,
                      size_t mn) {
  *token = *user_id = nullptr;
  yyjson_val *root;
  yyjson_doc *doc = read_object(body, len, "AuthenticateByName", &root, msg, mn);
  if (!doc) return LVRCH_E_PROTOCOL;
  char *t, *u;
  take_rc trc = take_str(root, "AccessToken", &t);
  take_rc urc = take_id(yyjson_obj_get(root, "User"), "Id", &u);
  yyjson_doc_free(doc);
  const char *why = nullptr;
  if (worse(trc, urc) == TAKE_OOM)
    why = "out of memory";
  else if (trc == TAKE_NUL)
    why = "AuthenticateByName returned a malformed AccessToken";
  else if (urc == TAKE_NUL || !t || !u || !lvemby_id_ok(u))
    why = "AuthenticateByName answer has no AccessToken / User.Id";
  else if (!token_ok(t))
    why = "AuthenticateByName returned a malformed AccessToken";
  if (why) {
    lvemby_wipe_text(t);
    free(t);
    free(u);
    lvemby_msgf(msg, mn, "%s", why);
    return LVRCH_E_PROTOCOL;
  }
  *token = t;
  *user_id = u;
  return LVRCH_OK;
}

int lvemby_parse_info(const char *body, size_t len, lvemby_info *out, char *msg, size_t mn) {
  *out = lvemby_info{};
  yyjson_val *root;
  yyjson_doc *doc = read_object(body, len, "System/Info/Public", &root, msg, mn);
  if (!doc) return LVRCH_E_PROTOCOL;
  take_rc rc = take_str(root, "Id", &out->id);
  rc = worse(rc, take_str(root, "ServerName", &out->name));
  rc = worse(rc, take_str(root, "Version", &out->version));
  rc = worse(rc, take_str(root, "ProductName", &out->product));
  yyjson_doc_free(doc);
  const char *why = nullptr;
  if (rc == TAKE_OOM)
    why = "out of memory";
  else if (rc == TAKE_NUL)
    why = "System/Info/Public answer holds a malformed text";
  else if (!out->id || !out->version)
    why = "System/Info/Public has no Id / Version: not an Emby server";
  if (why) {
    lvemby_info_free(out);
    lvemby_msgf(msg, mn, "%s", why);
    return LVRCH_E_PROTOCOL;
  }
  return LVRCH_OK;
}

void lvemby_info_free(lvemby_info *i) {
  free(i->id);
  free(i->name);
  free(i->version);
  free(i->product);
  *i = lvemby_info{};
}

int lvemby_parse_playback(const char *body, size_t len, lvemby_playback *out, char *msg,
                          size_t mn) {
  *out = lvemby_playback{0, -1, nullptr, nullptr};
  yyjson_val *root;
  yyjson_doc *doc = read_object(body, len, "PlaybackInfo", &root, msg, mn);
  if (!doc) return LVRCH_E_PROTOCOL;
  int rc = LVRCH_OK;
  yyjson_val *sources = yyjson_obj_get(root, "MediaSources");
  if (sources && !yyjson_is_arr(sources)) {
    lvemby_msgf(msg, mn, "PlaybackInfo MediaSources is not an array");
    rc = LVRCH_E_PROTOCOL;
  } else if (sources) {
    size_t count = yyjson_arr_size(sources);
    out->sources = count > 0x7FFFFFFF ? 0x7FFFFFFF : (int)count;
    yyjson_val *first = yyjson_arr_get_first(sources);
    if (yyjson_is_obj(first)) {
      long long size = num_of(first, "Size", -1);
      out->size = size < 0 ? -1 : size;
      take_rc t = worse(take_str(first, "Container", &out->container),
                        take_str(first, "Id", &out->source_id));
      if (t != TAKE_OK) {
        lvemby_msgf(msg, mn, "%s",
                    t == TAKE_OOM ? "out of memory" : "PlaybackInfo media source is malformed");
        rc = LVRCH_E_PROTOCOL;
      }
    }
  }
  yyjson_doc_free(doc);
  if (rc != LVRCH_OK) {
    lvemby_playback_free(out);
    *out = lvemby_playback{0, -1, nullptr, nullptr};
  }
  return rc;
}

void lvemby_playback_free(lvemby_playback *p) {
  free(p->container);
  free(p->source_id);
  *p = lvemby_playback{};
}

namespace {

// The id text of an entry value (a whole string or an integer written into
// `scratch`) when it is an Emby item id, else NULL.
const char *entry_id_text(yyjson_val *v, char scratch[32]) {
  const char *text;
  if (yyjson_is_int(v)) {
    snprintf(scratch, 32, "%lld", int_val(v));
    text = scratch;
  } else {
    size_t len;
    bool nul;
    text = whole_text(v, &len, &nul);
  }
  return lvemby_id_ok(text) ? text : nullptr;
}

// The first accepted id of an entry document's root, or NULL.
const char *entry_root_id(yyjson_val *root, char scratch[32]) {
  if (yyjson_is_str(root)) return entry_id_text(root, scratch);
  if (!yyjson_is_obj(root)) return nullptr;
  static const char *const keys[] = {"id", "path", "Key", "key", "backend_id"};
  for (const char *k : keys) {
    const char *text = entry_id_text(yyjson_obj_get(root, k), scratch);
    if (text) return text;
  }
  return nullptr;
}

}  // namespace

int lvemby_entry_id(const char *entry_json, char **id, char *msg, size_t mn) {
  *id = nullptr;
  if (!entry_json) {
    lvemby_msgf(msg, mn, "entry is NULL");
    return LVRCH_E_NOTFOUND;
  }
  int oom;
  yyjson_doc *doc = lvemby_json_read(entry_json, strlen(entry_json), &oom);
  char scratch[32];
  const char *text = entry_root_id(yyjson_doc_get_root(doc), scratch);
  if (text) {
    *id = lvemby_strdup(text);
    oom = !*id;
  }
  yyjson_doc_free(doc);
  if (oom) {
    lvemby_msgf(msg, mn, "out of memory");
    return LVRCH_E_PROTOCOL;
  }
  if (!*id) {
    lvemby_msgf(msg, mn, "entry has no Emby item id (\"id\", \"path\" or \"Key\")");
    return LVRCH_E_NOTFOUND;
  }
  return LVRCH_OK;
}
