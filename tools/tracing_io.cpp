// tracing_io.cpp - the example host's tracing transport (see tracing_io.h).
#include "tracing_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Wraps another transport: traced_get and traced_post pass the request to t->inner, then hand the
// outcome to after, which traces it if asked and reports it to the progress line. The progress
// line is cleared before printing so that the two do not share a line on the terminal.
void trace(const tracing_io *t, const char *method, const char *url, int rc, const char *body,
           long code, const char *err) {
  // Without the plug-in's redaction the URL may carry a token: not shown.
  const char *shown = t->redact ? t->redact(url) : "(URL not shown)";
  t->progress->clear();
  if (rc == 0 && body) {
    fprintf(stderr, "lvemby-host: %s %s -> HTTP %ld, %zu bytes\n", method, shown, code,
            strlen(body));
  } else {
    fprintf(stderr, "lvemby-host: %s %s -> failed: %s\n", method, shown, err ? err : "");
  }
}

// Tracing comes first because it clears the progress line, which answer then moves on. Failed
// requests are traced but do not reach the progress line.
void after(const tracing_io *t, const char *method, const char *url, int rc, char **b, long code,
           char **e) {
  if (t->verbose) trace(t, method, url, rc, *b, code, *e);
  if (rc == 0) t->progress->answer(url, code, *b);
}

int traced_get(void *ctx, const char *url, char **b, long *code, char **e) {
  const tracing_io *t = static_cast<const tracing_io *>(ctx);
  int rc = t->inner.http_get(t->inner.ctx, url, b, code, e);
  after(t, "GET", url, rc, b, *code, e);
  return rc;
}

int traced_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
                char **e) {
  const tracing_io *t = static_cast<const tracing_io *>(ctx);
  int rc = t->inner.http_post(t->inner.ctx, url, body, ct, b, code, e);
  after(t, "POST", url, rc, b, *code, e);
  return rc;
}

// Memory goes back to the transport that allocated it, with free() standing in when that table has
// no free_buf.
void traced_free(void *ctx, void *p) {
  const tracing_io *t = static_cast<const tracing_io *>(ctx);
  if (t->inner.free_buf) {
    t->inner.free_buf(t->inner.ctx, p);
  } else {
    free(p);
  }
}

}  // namespace

corvane_io tracing_io_table(tracing_io *t) { return {t, traced_get, traced_post, traced_free}; }

// ctx must be the progress_line itself, not the tracing_io that the table functions take; the cast
// cannot detect a mix-up.
void tracing_io_note(void *ctx, const char *line) {
  static_cast<progress_line *>(ctx)->clear();
  fprintf(stderr, "lvemby-host: %s\n", line);
}
