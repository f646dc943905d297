// curl_io.cpp - the libcurl transport of the example host (see curl_io.h).
#include "curl_io.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// libcurl's global set-up runs once through this flag, and its result stays in g_init_rc. A
// failure is kept and not tried again, so each later request reports the same error.
std::once_flag g_init_once;
CURLcode g_init_rc = CURLE_FAILED_INIT;

// The calling thread's easy handle; released when the thread ends.
struct thread_handle {
  // Made on a thread's first request and then reused, so connections can outlive a single request.
  // Nulling it in release() lets the destructor run harmlessly after an explicit clean-up, and
  // lets thread_curl() make a new one.
  CURL *h = nullptr;
  ~thread_handle() { release(); }
  void release() {
    if (h) curl_easy_cleanup(h);
    h = nullptr;
  }
};
thread_local thread_handle t_handle;

// A response body being received, kept as a malloc'ed text for the caller.
struct body_sink {
  // Null until the first write; from then on p holds n bytes plus a NUL, so n + 1 <= cap. n never
  // passes max.
  char *p = nullptr;
  size_t n = 0;
  size_t cap = 0;
  size_t max = 0;
  bool too_big = false;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
  body_sink *b = static_cast<body_sink *>(user);
  size_t len = size * count;
  // Subtracting keeps the test from overflowing, as n + len might. With max 10 and n 8, a chunk of
  // 2 is taken and one of 3 is refused.
  if (len > b->max - b->n) {
    b->too_big = true;
    return 0;  // anything but len aborts the transfer
  }
  // The extra byte is for the NUL. Capacity doubles from 16384, so a first chunk of 20000 bytes
  // allocates 32768.
  if (b->n + len + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 16384;
    while (cap < b->n + len + 1) cap *= 2;
    char *p = static_cast<char *>(realloc(b->p, cap));
    // A failed realloc leaves the old block in b->p, and perform() frees it once the transfer has
    // failed.
    if (!p) return 0;
    b->p = p;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, len);
  b->n += len;
  b->p[b->n] = '\0';
  return len;
}

char *dup_text(const char *s) {
  size_t n = strlen(s);
  char *p = static_cast<char *>(malloc(n + 1));
  if (p) memcpy(p, s, n + 1);
  return p;
}

// The error text handed to the plug-in: one line, malloc'ed.
char *error_text(CURLcode rc, const char *errbuf, const body_sink &body) {
  char line[CURL_ERROR_SIZE + 96];
  // Tested first because libcurl sees only a refused write and would report that instead of the
  // size limit.
  if (body.too_big) {
    snprintf(line, sizeof line, "response body larger than %zu bytes", body.max);
  } else if (errbuf && *errbuf) {
    snprintf(line, sizeof line, "%s", errbuf);
  } else {
    snprintf(line, sizeof line, "%s", curl_easy_strerror(rc));
  }
  // Line breaks become spaces and trailing spaces are then cut, so "bad\r\n" ends as "bad".
  for (char *c = line; *c; c++) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
  size_t n = strlen(line);
  while (n > 0 && line[n - 1] == ' ') line[--n] = '\0';
  return dup_text(line);
}

CURL *thread_curl() {
  if (!t_handle.h) t_handle.h = curl_easy_init();
  return t_handle.h;
}

// One request; `post_body` null means GET.
int perform(void *ctx, const char *url, const char *post_body, const char *ct, char **b,
            long *code, char **e) {
  // Success returns 0 with *b set and *e null; failure returns -1 with *b null and the text in *e,
  // which is itself null if its allocation failed. An HTTP status such as 404 counts as success
  // and is passed on in *code.
  const curl_io_options *o = static_cast<const curl_io_options *>(ctx);
  *b = nullptr;
  *code = 0;
  *e = nullptr;
  std::string init_err;
  if (!curl_io_init(&init_err)) {
    *e = dup_text(init_err.c_str());
    return -1;
  }
  CURL *h = thread_curl();
  if (!h) {
    *e = dup_text("curl_easy_init failed");
    return -1;
  }
  curl_easy_reset(h);  // keeps the connection cache, forgets the options

  char errbuf[CURL_ERROR_SIZE];
  // An empty buffer after a failure makes error_text() fall back to curl_easy_strerror().
  errbuf[0] = '\0';
  body_sink body;
  body.max = o->max_body;
  curl_slist *headers = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "lvemby-host/1.0");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o->connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o->timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Otherwise a 3xx answer is returned to the caller like any other response.
  if (o->follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // A log-in redirected with 301 or 302 stays a POST with its body.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, (long)(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  }
  if (o->insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o->ca_file.c_str());
  }
  if (post_body) {
    std::string type = std::string("Content-Type: ") + (ct && *ct ? ct : "application/json");
    headers = curl_slist_append(headers, type.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so post_body must stay valid until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(post_body));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle must not point at this frame's buffers once it returns.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Freed only after the handle has let go of the list.
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    *e = error_text(rc, errbuf, body);
    free(body.p);
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  *b = body.p ? body.p : dup_text("");
  // An empty response yields an allocated "", so null here means that allocation failed.
  if (!*b) {
    *e = dup_text("out of memory");
    return -1;
  }
  *code = status;
  return 0;
}

int io_get(void *ctx, const char *url, char **b, long *code, char **e) {
  return perform(ctx, url, nullptr, nullptr, b, code, e);
}

int io_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
            char **e) {
  // A null body becomes "" because perform() would take null as a GET.
  return perform(ctx, url, body ? body : "", ct, b, code, e);
}

void io_free(void *, void *p) { free(p); }

}  // namespace

bool curl_io_init(std::string *err) {
  std::call_once(g_init_once, [] { g_init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_rc != CURLE_OK && err) {
    *err = std::string("curl_global_init failed: ") + curl_easy_strerror(g_init_rc);
  }
  return g_init_rc == CURLE_OK;
}

corvane_io curl_io_table(const curl_io_options *opts) {
  corvane_io io;
  // Only the pointer is stored, so the options must outlive every request made through the table.
  // perform() casts it back to const.
  io.ctx = const_cast<curl_io_options *>(opts);
  io.http_get = io_get;
  io.http_post = io_post;
  io.free_buf = io_free;
  return io;
}

// Affects the calling thread only; a later request there opens a new handle.
void curl_io_thread_cleanup() { t_handle.release(); }
