// The flat exports: the per-thread slots and their readers, the four
// operations on the process-wide transport, the transport selection and the
// small tools.
#include <string.h>

#include "lvemby_internal.h"
#include "lvemby_version.h"

// Guards g_io and g_user_io below.
lvemby_lock_t g_io_lock = LVEMBY_LOCK_INIT;

namespace {

// Every thread's slots live in one block that the library allocates and
// checks itself; a thread_local object with a destructor would make the C
// library register that destructor on a thread's first call, and glibc
// aborts the process when that registration runs out of memory.
struct thread_slots {
  lvemby_slot v[4];
};

pthread_once_t g_slots_once = PTHREAD_ONCE_INIT;
pthread_key_t g_slots_key;
bool g_slots_ok;

// Frees a thread's slots when it ends.
void slots_release(void *p) {
  thread_slots *t = (thread_slots *)p;
  for (lvemby_slot &s : t->v) free(s.p);
  free(t);
}

void slots_make_key() { g_slots_ok = pthread_key_create(&g_slots_key, slots_release) == 0; }

// Stores a copy of `text` in the slot and returns it (NULL when `text` is
// NULL or the copy fails; a NULL slot stores nothing).
const char *slot_set(lvemby_slot *s, const char *text) {
  return s ? lvemby_slot_take(s, lvemby_strdup(text)) : nullptr;
}

// The calling thread's slot `which`, made on first use (NULL without memory).
inline lvemby_slot *slot(int which) { return lvemby_thread_slot(which, 1); }
// The text of slot `which`, without making the thread's slots.
inline const char *slot_text(int which) { return lvemby_slot_text(lvemby_thread_slot(which, 0)); }

// The selection of the flat exports. g_io is NULL (the built-in transport,
// which does not exist), &g_user_io, or the fake's table. Readers copy the
// table under the lock, so a call in flight never sees a half-written one.
const corvane_io *g_io;
corvane_io g_user_io;

typedef int (*flat_fn)(const corvane_io *io, const char *settings, const char *arg, char *out,
                       int cap);

inline int flat_validate(const corvane_io *io, const char *settings, const char *, char *out,
                         int cap) {
  return lvemby_handler.validate(io, settings, out, cap);
}
inline int flat_list(const corvane_io *io, const char *settings, const char *arg, char *out,
                     int cap) {
  return lvemby_handler.list(io, settings, arg, out, cap);
}
inline int flat_stream(const corvane_io *io, const char *settings, const char *arg, char *out,
                       int cap) {
  return lvemby_handler.stream_url(io, settings, arg, out, cap);
}
inline int flat_download(const corvane_io *io, const char *settings, const char *arg, char *out,
                         int cap) {
  return lvemby_handler.download(io, settings, arg, out, cap);
}

// Runs an entry on the process-wide transport. Without a buffer it probes:
// a success that only lacked room is reported as LVRCH_OK, its JSON left in
// the result slot.
int flat(flat_fn fn, const char *settings, const char *arg, char *out, int cap) {
  corvane_io snap;
  const corvane_io *io = lvemby_io_current(&snap);
  if (out && cap > 0) return fn(io, settings, arg, out, cap);
  int rc = fn(io, settings, arg, nullptr, 0);
  if (rc == LVRCH_E_BUFFER && *slot_text(LVEMBY_SLOT_RESULT)) {
    slot_set(slot(LVEMBY_SLOT_ERROR), "");
    return LVRCH_OK;
  }
  return rc;
}

void select_io(const corvane_io *io) {
  lvemby_lock(&g_io_lock);
  g_io = io;
  lvemby_unlock(&g_io_lock);
}

/* ----- fork -------------------------------------------------------------- */

// A child of fork has only the thread that forked: a lock that another
// thread held at that moment would stay taken in the child for ever. The
// forking thread therefore takes all three locks, in one fixed order, just
// before the fork and releases them in both processes after it. Since no
// thread ever holds two of them, the fixed order cannot deadlock; a thread
// that holds one only works in memory and soon releases it.
void fork_prepare() {
  lvemby_lock(&g_io_lock);
  lvemby_lock(&g_cache_lock);
  lvemby_lock(&g_fl);
}

void fork_release() {
  lvemby_unlock(&g_fl);
  lvemby_unlock(&g_cache_lock);
  lvemby_unlock(&g_io_lock);
}

// Runs once each time the object is loaded; the plug-in, linked with
// -z nodelete, is loaded at most once per process and stays mapped, so the
// handlers are registered once and never outlive their code (without
// nodelete, glibc would drop them at dlclose). A constructor rather than a
// registration on first use: it needs no check on every call, and a lock
// can only be held after it ran. When registration fails for lack of
// memory the library still works, only not in a child forked mid-call.
__attribute__((constructor)) void register_fork_handlers() {
  pthread_atfork(fork_prepare, fork_release, fork_release);
}

}  // namespace

/* ----- slots ------------------------------------------------------------- */

lvemby_slot *lvemby_thread_slot(int which, int create) {
  pthread_once(&g_slots_once, slots_make_key);
  if (!g_slots_ok) return nullptr;
  thread_slots *t = (thread_slots *)pthread_getspecific(g_slots_key);
  if (!t && create) {
    t = (thread_slots *)calloc(1, sizeof *t);
    if (t && pthread_setspecific(g_slots_key, t) != 0) {
      free(t);
      t = nullptr;
    }
  }
  return t ? &t->v[which] : nullptr;
}

const char *lvemby_slot_take(lvemby_slot *s, char *owned) {
  if (!s) {
    free(owned);
    return nullptr;
  }
  free(s->p);
  s->p = owned;
  return owned;
}

void lvemby_publish(int rc, const char *err, const char *json) {
  slot_set(slot(LVEMBY_SLOT_ERROR), (rc != LVRCH_OK && err) ? err : "");
  slot_set(slot(LVEMBY_SLOT_RESULT), json ? json : "");
}

void lvemby_publish_owned(int rc, const char *err, char *json) {
  slot_set(slot(LVEMBY_SLOT_ERROR), (rc != LVRCH_OK && err) ? err : "");
  lvemby_slot_take(slot(LVEMBY_SLOT_RESULT), json);
}

const char *lvemby_result_json(void) { return slot_text(LVEMBY_SLOT_RESULT); }
const char *lvemby_last_error(void) { return slot_text(LVEMBY_SLOT_ERROR); }

/* ----- constants --------------------------------------------------------- */

const char *lvemby_version(void) { return LVEMBY_VERSION; }
const char *lvemby_runtime_type(void) { return "EMBY"; }
int lvemby_caps(void) { return (int)lvemby_handler.caps; }

/* ----- operations -------------------------------------------------------- */

int lvemby_validate(const char *settings_json, char *out_json, int cap) {
  return flat(flat_validate, settings_json, nullptr, out_json, cap);
}

int lvemby_list(const char *settings_json, const char *folder_id, char *out_json, int cap) {
  return flat(flat_list, settings_json, folder_id, out_json, cap);
}

int lvemby_stream_url(const char *settings_json, const char *entry_json, char *out_json, int cap) {
  return flat(flat_stream, settings_json, entry_json, out_json, cap);
}

int lvemby_download(const char *settings_json, const char *config_json, char *out_json, int cap) {
  return flat(flat_download, settings_json, config_json, out_json, cap);
}

int lvemby_allow_writes(int enable) {
  if (enable) {
    lvemby_publish(LVRCH_E_NOTSUPPORTED, "EMBY has no write operations", "");
    return LVRCH_E_NOTSUPPORTED;
  }
  lvemby_publish(LVRCH_OK, nullptr, "");
  return LVRCH_OK;
}

/* ----- transport selection ----------------------------------------------- */

const corvane_io *lvemby_io_current(corvane_io *snap) {
  lvemby_lock(&g_io_lock);
  const corvane_io *sel = g_io ? g_io : lvemby_io_curl();
  if (sel) *snap = *sel;
  lvemby_unlock(&g_io_lock);
  return sel ? snap : nullptr;
}

int lvemby_set_io(const corvane_io *io) {
  if (!io) {
    select_io(nullptr);
    return LVRCH_OK;
  }
  if (!io->http_get || !io->http_post) return LVRCH_E_CONFIG;
  lvemby_lock(&g_io_lock);
  g_user_io = *io;
  g_io = &g_user_io;
  lvemby_unlock(&g_io_lock);
  return LVRCH_OK;
}

int lvemby_use_curl(void) {
  if (!lvemby_io_curl()) return LVRCH_E_NOTSUPPORTED;
  select_io(nullptr);
  return LVRCH_OK;
}

int lvemby_use_fake(void) {
  select_io(lvemby_io_fake());
  return LVRCH_OK;
}

/* ----- tools ------------------------------------------------------------- */

const char *lvemby_full_url(const char *settings_json) {
  char msg[LVEMBY_TOOL_MSG_SIZE] = {0};
  lvemby_cfg cfg;
  if (lvemby_cfg_parse(settings_json, LVEMBY_CREDS_OPTIONAL, &cfg, msg, sizeof msg) != LVRCH_OK) {
    lvemby_publish(LVRCH_E_CONFIG, msg, nullptr);
    return nullptr;
  }
  const char *url = slot_set(slot(LVEMBY_SLOT_SCRATCH), cfg.base);
  if (!url) {
    lvemby_cfg_free(&cfg);
    lvemby_publish(LVRCH_E_CONFIG, LVEMBY_OOM_MSG, nullptr);
    return nullptr;
  }
  lvemby_publish(LVRCH_OK, nullptr, cfg.base);
  lvemby_cfg_free(&cfg);
  return url;
}

namespace {

// Room for the redacted form of a URL of `len` bytes: redaction only drops
// bytes, except that each secret value becomes "***", which adds at most 3
// bytes after a key of at least 3 ("pw=") and its separator, so twice the
// length and a margin always hold it and lvemby_redact_into never has to
// cut. 0 when that size would not fit in a size_t (a 32-bit size_t and a
// URL of 2 GiB): the text is then refused as memory that cannot be had.
size_t redact_room(size_t len) { return len > (SIZE_MAX - 16) / 2 ? 0 : 2 * len + 16; }

}  // namespace

const char *lvemby_redact(const char *url) {
  size_t n = url ? redact_room(strlen(url)) : 1;
  char *out = n ? (char *)malloc(n) : nullptr;
  if (!out) return "";
  if (lvemby_redact_into(url, out, n)) {
    // A part of the URL would pass for its redacted form.
    free(out);
    return "";
  }
  const char *kept = lvemby_slot_take(slot(LVEMBY_SLOT_SCRATCH), out);
  return kept ? kept : "";
}

int lvemby_parse_items(const char *body, char *out_json, int cap) {
  if (!body) {
    lvemby_publish(LVRCH_E_PROTOCOL, "body is NULL", nullptr);
    return LVRCH_E_PROTOCOL;
  }
  char msg[LVEMBY_SHORT_MSG_SIZE] = {0};
  lvemby_items items = {};
  size_t page_n;
  long long total;
  int rc = lvemby_parse_items_page(body, strlen(body), &items, &page_n, &total, msg, sizeof msg);
  if (rc != LVRCH_OK) {
    lvemby_items_free(&items);
    lvemby_publish(rc, msg, nullptr);
    return rc;
  }
  lvemby_buf json = {};
  int failed = lvemby_items_finish(&items, &json);
  lvemby_items_free(&items);
  if (failed) {
    lvemby_buf_free(&json);
    lvemby_publish(LVRCH_E_PROTOCOL, LVEMBY_OOM_MSG, nullptr);
    return LVRCH_E_PROTOCOL;
  }
  const char *err = nullptr;
  if (out_json && cap > 0 && !lvemby_deliver(json.p, json.n, out_json, cap)) {
    rc = LVRCH_E_BUFFER;
    err = "output buffer too small";
  }
  // The result slot takes the text over, as the handlers' results do.
  lvemby_publish_owned(rc, err, lvemby_buf_take(&json));
  return rc;
}

void lvemby_forget_tokens(void) { lvemby_cache_clear(); }
