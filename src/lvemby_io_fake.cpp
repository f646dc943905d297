// The fake transport: scripted routes (method and exact URL) that answer
// with a status and a body or fail like a broken connection, with counters
// and the last request recorded for inspection.
#include <string.h>

#include "lvemby_internal.h"

// Guards all of the fake's state below.
lvemby_lock_t g_fl = LVEMBY_LOCK_INIT;

namespace {

struct route {
  char *method;
  char *url;
  char *body;       // answer body, or NULL
  char *err;        // transport error; when set the route fails
  char *last_body;  // body of the most recent request that carried one
  long code;
  int calls;
};

// All of the fake's state, guarded by g_fl.
route *g_r;
int g_n;
int g_cap;
int g_total;
char *g_last_url;

inline bool is_method(const char *m) { return m && (!strcmp(m, "GET") || !strcmp(m, "POST")); }

inline route *find(const char *method, const char *url) {
  for (int i = 0; i < g_n; i++)
    if (!strcmp(g_r[i].method, method) && !strcmp(g_r[i].url, url)) return &g_r[i];
  return nullptr;
}

void route_free(route *r) {
  free(r->method);
  free(r->url);
  free(r->body);
  free(r->err);
  lvemby_free_secret(r->last_body);
  *r = route{};
}

// Finds or adds the route for the pair, its old answer cleared (g_fl held).
route *upsert(const char *method, const char *url) {
  route *r = find(method, url);
  if (r) {
    free(r->body);
    free(r->err);
    r->body = r->err = nullptr;
    return r;
  }
  if (g_n == g_cap) {
    int cap = g_n == 0 ? 32 : 2 * g_n;
    route *grown = (route *)realloc(g_r, (size_t)cap * sizeof *grown);
    if (!grown) return nullptr;
    g_r = grown;
    g_cap = cap;
  }
  r = &g_r[g_n];
  *r = route{};
  r->method = lvemby_strdup(method);
  r->url = lvemby_strdup(url);
  if (!r->method || !r->url) {
    route_free(r);
    return nullptr;
  }
  g_n++;
  return r;
}

// Serves one request; 0 with a body and status, or -1 with an error text.
int fake_do(const char *method, const char *url, const char *body, char **out_body, long *http_code,
            char **out_err) {
  *out_body = nullptr;
  *http_code = 0;
  *out_err = nullptr;
  if (!url) {
    *out_err = lvemby_strdup("null url");
    return -1;
  }
  char *answer;
  lvemby_lock(&g_fl);
  g_total++;
  // The fake's records of requests are wiped: a URL may carry "api_key", a
  // body the log-in's password.
  lvemby_free_secret(g_last_url);
  g_last_url = lvemby_strdup(url);
  route *r = find(method, url);
  if (!r) {
    *http_code = 404;
    answer = lvemby_strdup("The requested resource could not be found.");
  } else {
    r->calls++;
    if (body) {
      lvemby_free_secret(r->last_body);
      r->last_body = lvemby_strdup(body);
    }
    if (r->err) {
      *out_err = lvemby_strdup(r->err);
      lvemby_unlock(&g_fl);
      return -1;
    }
    *http_code = r->code;
    answer = lvemby_strdup(r->body);
  }
  lvemby_unlock(&g_fl);
  if (answer) {
    *out_body = answer;
    return 0;
  }
  *out_err = lvemby_strdup(LVEMBY_OOM_MSG);
  return -1;
}

int fake_get(void *, const char *url, char **b, long *code, char **e) {
  return fake_do("GET", url, nullptr, b, code, e);
}

int fake_post(void *, const char *url, const char *body, const char *, char **b, long *code,
              char **e) {
  return fake_do("POST", url, body ? body : "", b, code, e);
}

void fake_free(void *, void *p) { free(p); }

const corvane_io g_fake = {nullptr, fake_get, fake_post, fake_free};

// Declares the answer of a route: a body, or a transport error.
int declare(const char *method, const char *url, long code, const char *body, const char *err) {
  if (!is_method(method) || !url) return LVRCH_E_CONFIG;
  int rc = LVRCH_E_BUFFER;
  lvemby_lock(&g_fl);
  route *r = upsert(method, url);
  if (r) {
    r->code = code;
    char *text = lvemby_strdup(err ? err : body);
    if (err)
      r->err = text;
    else
      r->body = text;
    if (text) rc = LVRCH_OK;
  }
  lvemby_unlock(&g_fl);
  return rc;
}

// Stores `copy` (may be NULL) in the thread's slot for the fake's texts and
// returns the slot's text: "" when the copy or the slot could not be made.
const char *keep_for_thread(char *copy) {
  lvemby_slot *ret = lvemby_thread_slot(LVEMBY_SLOT_RET, 1);
  lvemby_slot_take(ret, copy);
  return lvemby_slot_text(ret);
}

}  // namespace

const corvane_io *lvemby_io_fake(void) { return &g_fake; }

void lvemby_fake_reset(void) {
  lvemby_lock(&g_fl);
  for (int i = 0; i < g_n; i++) route_free(&g_r[i]);
  free(g_r);
  g_r = nullptr;
  g_n = g_cap = g_total = 0;
  lvemby_free_secret(g_last_url);
  g_last_url = nullptr;
  lvemby_unlock(&g_fl);
}

int lvemby_fake_set(const char *method, const char *url, int http_code, const char *body) {
  return declare(method, url, http_code, body ? body : "", nullptr);
}

int lvemby_fake_fail(const char *method, const char *url, const char *transport_error) {
  return declare(method, url, 0, nullptr, transport_error ? transport_error : "connection refused");
}

int lvemby_fake_calls(const char *method, const char *url) {
  lvemby_lock(&g_fl);
  int n = 0;
  if (!url) {
    n = g_total;
  } else {
    for (int i = 0; i < g_n; i++)
      if (!strcmp(g_r[i].url, url) && (!method || !strcmp(g_r[i].method, method)))
        n += g_r[i].calls;
  }
  lvemby_unlock(&g_fl);
  return n;
}

const char *lvemby_fake_last_body(const char *url) {
  char *copy = nullptr;
  lvemby_lock(&g_fl);
  if (url) {
    route *r = find("POST", url);
    if (r && r->last_body) copy = lvemby_strdup(r->last_body);
  }
  lvemby_unlock(&g_fl);
  return keep_for_thread(copy);
}

const char *lvemby_fake_last_url(void) {
  lvemby_lock(&g_fl);
  char *copy = lvemby_strdup(g_last_url ? g_last_url : "");
  lvemby_unlock(&g_fl);
  return keep_for_thread(copy);
}
