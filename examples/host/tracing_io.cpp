// tracing_io.cpp - the example host's tracing transport (see tracing_io.h).
#include "tracing_io.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_output.h"
#include "host_secrets.h"

namespace {

// Remembers the string members `keys` of the JSON object `json`.
void secrets_from_json(const char *json, std::initializer_list<const char *> keys) {
  if (!json) return;
  yyjson_doc *d = yyjson_read(json, strlen(json), YYJSON_READ_NOFLAG);
  yyjson_val *root = d ? yyjson_doc_get_root(d) : nullptr;
  for (const char *key : keys) {
    yyjson_val *v = yyjson_obj_get(root, key);
    if (yyjson_is_str(v)) secret_add(std::string(yyjson_get_str(v), yyjson_get_len(v)));
  }
  yyjson_doc_free(d);
}

void before(tracing_io *t, const char *method, const char *url, const char *body) {
  secrets_from_url(url);
  secrets_from_json(body, {"Pw", "Password"});
  t->latest = std::string(method) + " " + curl_io_path(url);
}

void trace(const tracing_io *t, const char *method, const char *url, int rc, const char *body,
           long code, const char *err) {
  // Without the plug-in's redaction the URL may carry a token: not shown.
  std::string shown = t->redact ? t->redact(url) : "(URL not shown)";
  std::string line = std::string(method) + " " + shown;
  if (rc == 0 && body) {
    line += " -> HTTP " + std::to_string(code) + ", " + std::to_string(strlen(body)) + " bytes";
  } else {
    line += std::string(" -> failed: ") + (err ? err : "");
  }
  t->progress->clear();
  say(line);
}

// The longest access token taken, as the plug-in bounds it: Emby's are 32
// hex digits, signed tokens of other servers a few KiB.
const size_t kMaxToken = 8192;

// Whether the log-in answer `body` hands out an AccessToken longer than
// kMaxToken.
bool token_too_long(const char *body) {
  yyjson_doc *d = yyjson_read(body, strlen(body), YYJSON_READ_NOFLAG);
  yyjson_val *token = yyjson_obj_get(d ? yyjson_doc_get_root(d) : nullptr, "AccessToken");
  bool too_long = yyjson_is_str(token) && yyjson_get_len(token) > kMaxToken;
  yyjson_doc_free(d);
  return too_long;
}

// A log-in answer whose token no real server would send, refused as a
// failed exchange before the plug-in sees it: neither remembered (every
// line the host prints is searched for each secret it remembers) nor used.
// Returns the exchange's new status.
int refuse_answer(tracing_io *t, char **b, char **e) {
  volatile char *p = *b;  // wiped first: it held the token
  for (size_t i = 0; p[i]; i++) p[i] = 0;
  free(*b);
  *b = nullptr;
  static const char kWhy[] = "the answer's AccessToken is longer than 8 KiB, which no server sends";
  *e = static_cast<char *>(malloc(sizeof kWhy));
  if (*e) memcpy(*e, kWhy, sizeof kWhy);
  t->failure = curl_io_failure::too_big;
  return -1;
}

int after(tracing_io *t, const char *method, const char *url, int rc, char **b, long code,
          char **e) {
  // Only a log-in (a POST) is answered with a token: a listing's pages are
  // not searched through for one.
  bool post = !strcmp(method, "POST");
  if (rc == 0 && post && *b && strstr(*b, "\"AccessToken\"")) {
    if (token_too_long(*b)) {
      rc = refuse_answer(t, b, e);
    } else {
      secrets_from_json(*b, {"AccessToken"});
    }
  } else if (rc != 0) {
    t->failure = curl_io_last_failure();
  }
  if (t->verbose) trace(t, method, url, rc, *b, code, *e);
  if (rc == 0) t->progress->answer(url, code, *b);
  return rc;
}

int traced_get(void *ctx, const char *url, char **b, long *code, char **e) {
  tracing_io *t = static_cast<tracing_io *>(ctx);
  before(t, "GET", url, nullptr);
  int rc = t->inner.http_get(t->inner.ctx, url, b, code, e);
  return after(t, "GET", url, rc, b, *code, e);
}

int traced_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
                char **e) {
  tracing_io *t = static_cast<tracing_io *>(ctx);
  before(t, "POST", url, body);
  int rc = t->inner.http_post(t->inner.ctx, url, body, ct, b, code, e);
  return after(t, "POST", url, rc, b, *code, e);
}

void traced_free(void *ctx, void *p) {
  const tracing_io *t = static_cast<const tracing_io *>(ctx);
  if (t->inner.free_buf) {
    t->inner.free_buf(t->inner.ctx, p);
  } else {
    free(p);
  }
}

}  // namespace

corvane_io tracing_io_table(tracing_io *t) {
  // Without a free_buf of its own the inner table's bodies stay the plug-in's to take over.
  return {t, traced_get, traced_post, t->inner.free_buf ? traced_free : nullptr};
}

void tracing_io_note(void *ctx, const char *line) {
  static_cast<progress_line *>(ctx)->clear();
  say(line);
}
