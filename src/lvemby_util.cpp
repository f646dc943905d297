// Text utilities: the growable buffer and its encoders, validators, URL
// redaction and message scrubbing, server URL normalisation, the settings
// document and the HTTP exchange.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <yyjson.h>

#include "lvemby_internal.h"

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// 1 when `s` begins with `pre`, ASCII letters compared without case.
int ci_prefix(const char *s, const char *pre) {
  for (; *pre; s++, pre++) {
    if (fold((unsigned char)*s) != fold((unsigned char)*pre)) return 0;
  }
  return 1;
}

// Makes room for `add` more bytes and the NUL; the one growth rule.
int reserve(lvemby_buf *b, size_t add) {
  if (add > SIZE_MAX - b->n - 1) return -1;
  size_t need = b->n + add + 1;
  if (need <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) return -1;
    cap *= 2;
  }
  char *p = (char *)realloc(b->p, cap);
  if (!p) return -1;
  b->p = p;
  b->cap = cap;
  return 0;
}

}  // namespace

/* ----- buffer ------------------------------------------------------------ */

int lvemby_buf_add(lvemby_buf *b, const void *s, size_t n) {
  // Most appends fit: test that first, without the overflow-safe arithmetic.
  bool fits = b->cap - b->n > n;
  if (!fits && reserve(b, n)) return -1;
  if (n) memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = '\0';
  return 0;
}

int lvemby_buf_reserve(lvemby_buf *b, size_t n) {
  if (reserve(b, n)) return -1;
  b->p[b->n] = '\0';
  return 0;
}

int lvemby_buf_adds(lvemby_buf *b, const char *s) { return lvemby_buf_add(b, s, strlen(s)); }

int lvemby_buf_addf(lvemby_buf *b, const char *fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (len < 0) return -1;
  if ((size_t)len < sizeof small) return lvemby_buf_add(b, small, (size_t)len);

  char *big = (char *)malloc((size_t)len + 1);
  if (!big) return -1;
  va_start(ap, fmt);
  vsnprintf(big, (size_t)len + 1, fmt, ap);
  va_end(ap);
  int rc = lvemby_buf_add(b, big, (size_t)len);
  free(big);
  return rc;
}

int lvemby_buf_ll(lvemby_buf *b, long long v) {
  char digits[24];
  char *end = digits + sizeof digits;
  char *p = end;
  unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
  do {
    *--p = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  return lvemby_buf_add(b, p, (size_t)(end - p));
}

namespace {

// Escape classes of the JSON string encoder: 0 copy, 1 short escape, 2 \u00XX.
struct json_escapes {
  unsigned char cls[256];
  char short_form[256];
  constexpr json_escapes() : cls(), short_form() {
    for (int c = 0; c < 0x20; c++) cls[c] = 2;
    cls[0x7F] = 2;
    set_short(0x09, 't');
    set_short(0x0A, 'n');
    set_short(0x0D, 'r');
    set_short(0x22, '"');
    set_short(0x5C, '\\');
  }
  constexpr void set_short(unsigned char c, char form) {
    cls[c] = 1;
    short_form[c] = form;
  }
};
constexpr json_escapes k_json;
const char k_hex_lower[] = "0123456789abcdef";

}  // namespace

int lvemby_buf_json_str(lvemby_buf *b, const char *s) {
  if (!s) return lvemby_buf_add(b, "null", 4);
  if (lvemby_buf_add(b, "\"", 1)) return -1;
  const char *run = s;
  const char *p = s;
  for (; *p; p++) {
    unsigned char c = (unsigned char)*p;
    unsigned cls = k_json.cls[c];
    if (!cls) continue;
    char esc[6] = {'\\', k_json.short_form[c], 0, 0, 0, 0};
    size_t elen = 2;
    if (cls == 2) {
      esc[1] = 'u', esc[2] = '0', esc[3] = '0';
      esc[4] = k_hex_lower[c >> 4], esc[5] = k_hex_lower[c & 15];
      elen = 6;
    }
    if (lvemby_buf_add(b, run, (size_t)(p - run)) || lvemby_buf_add(b, esc, elen)) return -1;
    run = p + 1;
  }
  if (lvemby_buf_add(b, run, (size_t)(p - run))) return -1;
  return lvemby_buf_add(b, "\"", 1);
}

int lvemby_buf_query(lvemby_buf *b, const char *key, const char *val) {
  char *enc = corvane_percent_encode(val ? val : "");
  if (!enc) return -1;
  const char *sep = (b->p && memchr(b->p, '?', b->n)) ? "&" : "?";
  int rc = (lvemby_buf_add(b, sep, 1) || lvemby_buf_adds(b, key) || lvemby_buf_add(b, "=", 1) ||
            lvemby_buf_adds(b, enc))
               ? -1
               : 0;
  free(enc);
  return rc;
}

void lvemby_buf_free(lvemby_buf *b) {
  free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
}

char *lvemby_strndup(const char *s, size_t n) {
  if (!s || n == SIZE_MAX) return nullptr;
  char *p = (char *)malloc(n + 1);
  if (!p) return nullptr;
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

char *lvemby_strdup(const char *s) { return s ? lvemby_strndup(s, strlen(s)) : nullptr; }

void lvemby_wipe(void *p, size_t n) {
  volatile unsigned char *v = (volatile unsigned char *)p;
  while (n--) *v++ = 0;
}

void lvemby_wipe_text(char *s) {
  if (s) lvemby_wipe(s, strlen(s));
}

void lvemby_msgf(char *msg, size_t mn, const char *fmt, ...) {
  if (!msg || !mn) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, mn, fmt, ap);
  va_end(ap);
}

namespace {

// The JSON reader's allocator: the malloc family, so that every allocation
// of the library goes through the same functions.
void *json_malloc(void *, size_t n) { return malloc(n); }
void *json_realloc(void *, void *p, size_t, size_t n) { return realloc(p, n); }
void json_free(void *, void *p) { free(p); }
const yyjson_alc k_json_alc = {json_malloc, json_realloc, json_free, nullptr};

}  // namespace

yyjson_doc *lvemby_json_read(const char *text, size_t len, int *oom) {
  *oom = 0;
  if (!text) return nullptr;
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts((char *)text, len, 0, &k_json_alc, &err);
  if (!doc) *oom = err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  return doc;
}

/* ----- validators -------------------------------------------------------- */

int lvemby_utf8_ok(const char *s, size_t n) {
  const unsigned char *p = (const unsigned char *)s;
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t v, min;
    if (c >= 0xC0 && c <= 0xDF) {
      len = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF7) {
      len = 4, v = c & 0x07, min = 0x10000;
    } else {
      return 0;
    }
    if (len > n - i) return 0;
    for (size_t k = 1; k < len; k++) {
      unsigned d = p[i + k];
      if ((d & 0xC0) != 0x80) return 0;
      v = (v << 6) | (d & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    i += len;
  }
  return 1;
}

int lvemby_id_ok(const char *id) {
  if (!id) return 0;
  size_t n = strnlen(id, 37);
  const unsigned char *p = (const unsigned char *)id;
  if (n >= 1 && n <= 20) {
    for (size_t i = 0; i < n; i++)
      if (!is_digit(p[i])) return 0;
    return 1;
  }
  if (n == 32) {
    for (size_t i = 0; i < n; i++)
      if (!is_hex(p[i])) return 0;
    return 1;
  }
  if (n == 36) {
    for (size_t i = 0; i < n; i++) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos ? p[i] != '-' : !is_hex(p[i])) return 0;
    }
    return 1;
  }
  return 0;
}

int lvemby_name_clean(lvemby_buf *out, const char *name, const char *fallback) {
  size_t n = name ? strnlen(name, 1025) : 0;
  bool usable = name && n >= 1 && n <= 1024 && lvemby_utf8_ok(name, n) && strcmp(name, ".") != 0 &&
                strcmp(name, "..") != 0;
  if (!usable) return lvemby_buf_adds(out, (fallback && *fallback) ? fallback : "item");

  const char *run = name;
  const char *p = name;
  for (; *p; p++) {
    unsigned char c = (unsigned char)*p;
    const char *sub;
    if (c == '/')
      sub = "\xE2\x88\x95";  // U+2215 DIVISION SLASH
    else if (c < 0x20 || c == 0x7F)
      sub = "_";
    else
      continue;
    if (lvemby_buf_add(out, run, (size_t)(p - run)) || lvemby_buf_adds(out, sub)) return -1;
    run = p + 1;
  }
  return lvemby_buf_add(out, run, (size_t)(p - run));
}

/* ----- redaction and scrubbing ------------------------------------------- */

namespace {

const char *const k_secret_keys[] = {"x-emby-token=", "api_key=", "apikey=",
                                     "accesstoken=",  "pw=",      "password="};

// Length of the secret key (with its "=") that `s` begins with, or 0.
size_t secret_key_len(const char *s) {
  for (const char *k : k_secret_keys)
    if (ci_prefix(s, k)) return strlen(k);
  return 0;
}

// True when url[0 .. end) is an RFC 3986 scheme.
bool is_scheme(const char *url, const char *end) {
  if (end == url || !is_alpha((unsigned char)url[0])) return false;
  for (const char *p = url; p < end; p++) {
    unsigned char c = (unsigned char)*p;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Builds the redacted form of `url` into `b`; stops at the first failed
// append, which leaves a prefix that never holds a secret.
void redact_to_buf(const char *url, lvemby_buf *b) {
  const char *p = url;
  const char *sch = strstr(url, "://");
  if (sch && is_scheme(url, sch)) {
    const char *auth = sch + 3;
    const char *auth_end = auth + strcspn(auth, "/?#");
    const char *host = auth;
    for (const char *q = auth; q < auth_end; q++)
      if (*q == '@') host = q + 1;
    if (lvemby_buf_add(b, url, (size_t)(auth - url))) return;
    p = host;
  }
  for (;;) {
    size_t plain = strcspn(p, "?&");
    if (lvemby_buf_add(b, p, plain)) return;
    p += plain;
    if (!*p) return;
    if (lvemby_buf_add(b, p, 1)) return;
    p++;
    size_t klen = secret_key_len(p);
    if (klen) {
      if (lvemby_buf_add(b, p, klen) || lvemby_buf_add(b, "***", 3)) return;
      p += klen;
      p += strcspn(p, "&#");
    }
    if (!*p) return;
  }
}

// Replaces every occurrence of `secret` (4 bytes or more) in `s` by "***",
// searching again from the start after each replacement.
void mask(char *s, const char *secret) {
  if (!s || !secret) return;
  size_t sl = strlen(secret);
  if (sl < 4) return;
  char *hit;
  while ((hit = strstr(s, secret)) != nullptr) {
    size_t tail = strlen(hit + sl);
    memcpy(hit, "***", 3);
    memmove(hit + 3, hit + sl, tail + 1);
  }
}

}  // namespace

void lvemby_redact_into(const char *url, char *out, size_t n) {
  if (!n) return;
  out[0] = '\0';
  if (!url) return;
  lvemby_buf b = {};
  redact_to_buf(url, &b);
  size_t len = b.n < n - 1 ? b.n : n - 1;
  if (len) memcpy(out, b.p, len);
  out[len] = '\0';
  lvemby_buf_free(&b);
}

void lvemby_scrub(char *s, const lvemby_cfg *c, const char *token) {
  if (c) {
    mask(s, c->password);
    mask(s, c->apikey);
  }
  mask(s, token);
}

/* ----- server URL normalisation ------------------------------------------ */

namespace {

// Bounds of `s` without leading and trailing space, TAB, LF and CR.
void trim_bounds(const char *s, const char **start, size_t *len) {
  while (is_blank((unsigned char)*s)) s++;
  size_t n = strlen(s);
  while (n && is_blank((unsigned char)s[n - 1])) n--;
  *start = s;
  *len = n;
}

bool url_char_ok(unsigned char c) {
  return c >= 0x21 && c != 0x7F && c != '"' && c != '<' && c != '>' && c != '\\';
}

bool host_char_ok(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
         c >= 0x80;
}

// Checks a port text: NULL when it is 1-5 digits valued 1-65535, else the message.
const char *port_problem(const char *port, size_t len) {
  if (len < 1 || len > 5) return "FullUrl port is invalid";
  unsigned value = 0;
  for (size_t i = 0; i < len; i++) {
    if (!is_digit((unsigned char)port[i])) return "FullUrl port is invalid";
    value = value * 10 + (unsigned)(port[i] - '0');
  }
  if (value < 1 || value > 65535) return "FullUrl port is out of range";
  return nullptr;
}

// Checks the host part (host and optional port, no user-info).
const char *host_problem(const char *hp, size_t hlen) {
  if (hlen == 0 || hp[0] == ':') return "FullUrl has no host";
  const char *port = nullptr;
  size_t plen = 0;
  if (hp[0] == '[') {
    const char *rb = (const char *)memchr(hp, ']', hlen);
    if (!rb) return "FullUrl has an unterminated IPv6 literal";
    if (rb != hp + hlen - 1) {
      if (rb[1] != ':') return "FullUrl host is malformed";
      port = rb + 2;
      plen = (size_t)(hp + hlen - port);
    }
  } else {
    const char *colon = (const char *)memchr(hp, ':', hlen);
    const char *name_end = colon ? colon : hp + hlen;
    for (const char *q = hp; q < name_end; q++)
      if (!host_char_ok((unsigned char)*q)) return "FullUrl host contains an invalid character";
    if (colon) {
      port = colon + 1;
      plen = (size_t)(hp + hlen - port);
    }
  }
  return port ? port_problem(port, plen) : nullptr;
}

// Normalises the trimmed, NUL-terminated text `t` into `r`; NULL or the message.
const char *normalise(const char *t, lvemby_buf *r) {
  const char *rest;
  if (ci_prefix(t, "http://")) {
    if (lvemby_buf_adds(r, "http://")) return "out of memory";
    rest = t + 7;
  } else if (ci_prefix(t, "https://")) {
    if (lvemby_buf_adds(r, "https://")) return "out of memory";
    rest = t + 8;
  } else if (strstr(t, "://")) {
    return "FullUrl scheme is not http or https";
  } else {
    if (lvemby_buf_adds(r, "http://")) return "out of memory";
    rest = t;
  }

  const char *auth_end = rest + strcspn(rest, "/?#");
  const char *hp = rest;
  for (const char *q = rest; q < auth_end; q++)
    if (*q == '@') hp = q + 1;  // user-info is dropped silently
  size_t hlen = (size_t)(auth_end - hp);
  if (const char *why = host_problem(hp, hlen)) return why;
  if (lvemby_buf_add(r, hp, hlen)) return "out of memory";

  const char *path = auth_end;
  if (strpbrk(path, "?#")) return "FullUrl must not carry a query or a fragment";
  if (strchr(path, '@')) return "FullUrl path must not contain '@'";
  size_t pl = strlen(path);
  while (pl && path[pl - 1] == '/') pl--;
  if (lvemby_buf_add(r, path, pl)) return "out of memory";
  return nullptr;
}

}  // namespace

char *lvemby_norm_base(const char *full_url, char *msg, size_t mn) {
  const char *start = "";
  size_t len = 0;
  if (full_url) trim_bounds(full_url, &start, &len);
  if (len == 0) {
    lvemby_msgf(msg, mn, "FullUrl is empty");
    return nullptr;
  }
  if (len > 2048) {
    lvemby_msgf(msg, mn, "FullUrl is longer than 2048 bytes");
    return nullptr;
  }
  for (size_t i = 0; i < len; i++) {
    if (!url_char_ok((unsigned char)start[i])) {
      lvemby_msgf(msg, mn, "FullUrl contains a space or a control character");
      return nullptr;
    }
  }
  char *t = lvemby_strndup(start, len);
  if (!t) {
    lvemby_msgf(msg, mn, "out of memory");
    return nullptr;
  }
  lvemby_buf r = {};
  const char *why = normalise(t, &r);
  free(t);
  if (why) {
    lvemby_buf_free(&r);
    lvemby_msgf(msg, mn, "%s", why);
    return nullptr;
  }
  return r.p;
}

/* ----- settings document ------------------------------------------------- */

namespace {

// The value of `key` under the value rule: a string, an integer as "%lld",
// or a boolean as "true"/"false"; NULL for anything else or a missing key.
// Integers are written into `scratch`, which must outlive the result.
const char *sval(yyjson_val *root, const char *key, char scratch[32]) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (yyjson_is_str(v)) return yyjson_get_str(v);
  if (yyjson_is_int(v)) {
    long long n = yyjson_is_sint(v) ? (long long)yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
    snprintf(scratch, 32, "%lld", n);
    return scratch;
  }
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "true" : "false";
  return nullptr;
}

// A trimmed copy of `s`, or NULL when `s` is NULL, blank or cannot be copied.
char *trimdup(const char *s) {
  if (!s) return nullptr;
  const char *start;
  size_t len;
  trim_bounds(s, &start, &len);
  return len ? lvemby_strndup(start, len) : nullptr;
}

bool truthy(const char *s) {
  return s && (strcmp(s, "1") == 0 || ci_prefix(s, "true") || ci_prefix(s, "yes") ||
               ci_prefix(s, "on"));
}

// The ":" that starts the port in the authority of the normalised URL
// `norm` (searched from the "]" of a bracketed host), or NULL; *auth_end is
// where the authority ends.
const char *port_colon(const char *norm, const char **auth_end) {
  const char *auth = strstr(norm, "://") + 3;
  *auth_end = auth + strcspn(auth, "/");
  const char *from = auth;
  if (auth[0] == '[') {
    const char *rb = (const char *)memchr(auth, ']', (size_t)(*auth_end - auth));
    if (rb) from = rb;
  }
  return (const char *)memchr(from, ':', (size_t)(*auth_end - from));
}

// Replaces the port of the normalised URL `norm` by `port` (a checked port
// text) and normalises the result again.
char *splice_port(const char *norm, const char *port, char *msg, size_t mn) {
  const char *auth_end;
  const char *colon = port_colon(norm, &auth_end);
  const char *cut = colon ? colon : auth_end;
  lvemby_buf b = {};
  if (lvemby_buf_add(&b, norm, (size_t)(cut - norm)) || lvemby_buf_addf(&b, ":%s", port) ||
      lvemby_buf_adds(&b, auth_end)) {
    lvemby_buf_free(&b);
    lvemby_msgf(msg, mn, "out of memory");
    return nullptr;
  }
  char *base = lvemby_norm_base(b.p, msg, mn);
  lvemby_buf_free(&b);
  return base;
}

// Base URL from "ServerUrl" or "HostName" with "ServerPort" and "UseHttps".
char *base_from_host(yyjson_val *root, char *msg, size_t mn) {
  char sc[32];
  char *host = trimdup(sval(root, "ServerUrl", sc));
  if (!host) host = trimdup(sval(root, "HostName", sc));
  if (!host) {
    lvemby_msgf(msg, mn, "FullUrl (or ServerUrl / HostName) is required");
    return nullptr;
  }
  char *port = trimdup(sval(root, "ServerPort", sc));
  bool https = truthy(sval(root, "UseHttps", sc));

  char *base = nullptr;
  lvemby_buf cand = {};
  if ((!strstr(host, "://") && lvemby_buf_adds(&cand, https ? "https://" : "http://")) ||
      lvemby_buf_adds(&cand, host)) {
    lvemby_msgf(msg, mn, "out of memory");
    goto done;
  }
  {
    char *norm = lvemby_norm_base(cand.p, msg, mn);
    if (!norm) goto done;
    const char *auth_end;
    if (!port && port_colon(norm, &auth_end)) {
      base = norm;
      goto done;
    }
    // The port text is checked before it is spliced in, so that text such as
    // "1@other" can never turn into user-info and change the host.
    const char *why = port ? port_problem(port, strlen(port)) : nullptr;
    if (why)
      lvemby_msgf(msg, mn, "%s", why);
    else
      base = splice_port(norm, port ? port : "8096", msg, mn);
    free(norm);
  }
done:
  lvemby_buf_free(&cand);
  free(host);
  free(port);
  return base;
}

char *base_from_settings(yyjson_val *root, char *msg, size_t mn) {
  char sc[32];
  char *full = trimdup(sval(root, "FullUrl", sc));
  if (!full) return base_from_host(root, msg, mn);
  char *base = lvemby_norm_base(full, msg, mn);
  free(full);
  return base;
}

// Reads every field of the settings object into `c`; NULL or the message
// (a NULL message with c->base NULL means the normaliser wrote it).
const char *read_settings(yyjson_val *root, int creds, lvemby_cfg *c, char *msg, size_t mn) {
  char sc[32];
  const char *rt = sval(root, "RuntimeType", sc);
  if (rt && *rt && strcmp(rt, "EMBY") != 0) return "RuntimeType is not EMBY";
  c->base = base_from_settings(root, msg, mn);
  if (!c->base) return nullptr;
  c->user = trimdup(sval(root, "UserName", sc));
  const char *pw = sval(root, "Password", sc);
  c->password = lvemby_strdup(pw ? pw : "");
  c->apikey = trimdup(sval(root, "APIKey", sc));
  c->id = trimdup(sval(root, "ID", sc));
  const char *tree = sval(root, "EmbyTree", sc);
  if (tree && *tree) {
    if (strcmp(tree, "legacy") == 0)
      c->tree = LVEMBY_TREE_LEGACY;
    else if (strcmp(tree, "user") == 0)
      c->tree = LVEMBY_TREE_USER;
    else
      return "EmbyTree must be \"legacy\" or \"user\"";
  }
  if (!c->password) return "out of memory";
  if (creds && !c->user && !c->apikey) return "APIKey or UserName is required";
  return nullptr;
}

}  // namespace

int lvemby_cfg_parse(const char *settings_json, int creds, lvemby_cfg *c, char *msg, size_t mn) {
  *c = lvemby_cfg{};
  if (!settings_json) {
    lvemby_msgf(msg, mn, "settings are NULL");
    return LVRCH_E_CONFIG;
  }
  size_t len = strnlen(settings_json, 1048577);
  if (len > 1048576) {
    lvemby_msgf(msg, mn, "settings are larger than 1 MiB");
    return LVRCH_E_CONFIG;
  }
  yyjson_doc *doc = yyjson_read_opts((char *)settings_json, len, 0, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    lvemby_msgf(msg, mn, "settings are not a JSON object");
    return LVRCH_E_CONFIG;
  }
  const char *why = read_settings(root, creds, c, msg, mn);
  yyjson_doc_free(doc);
  if (why || !c->base) {
    if (why) lvemby_msgf(msg, mn, "%s", why);
    lvemby_cfg_free(c);
    return LVRCH_E_CONFIG;
  }
  return LVRCH_OK;
}

void lvemby_cfg_free(lvemby_cfg *c) {
  lvemby_wipe_text(c->password);
  lvemby_wipe_text(c->apikey);
  free(c->base);
  free(c->user);
  free(c->password);
  free(c->apikey);
  free(c->id);
  *c = lvemby_cfg{};
}

/* ----- HTTP exchange ----------------------------------------------------- */

namespace {

void io_release(const corvane_io *io, char *p) {
  if (!p) return;
  if (io->free_buf)
    io->free_buf(io->ctx, p);
  else
    free(p);
}

}  // namespace

int lvemby_http(const corvane_io *io, const char *url, const char *body_json, lvemby_resp *r,
                char *msg, size_t mn) {
  *r = lvemby_resp{};
  if (!io || !io->http_get || !io->http_post) {
    lvemby_msgf(msg, mn, "no transport");
    return -1;
  }
  if (strnlen(url, 8193) > 8192) {
    lvemby_msgf(msg, mn, "request URL longer than 8 KiB");
    return -1;
  }
  char *b = nullptr, *e = nullptr;
  long code = 0;
  int rc = body_json ? io->http_post(io->ctx, url, body_json, "application/json", &b, &code, &e)
                     : io->http_get(io->ctx, url, &b, &code, &e);
  if (rc != 0 || !b) {
    char red[512], line[200];
    lvemby_redact_into(url, red, sizeof red);
    lvemby_body_line(e ? e : "transport failure", line, sizeof line);
    lvemby_msgf(msg, mn, "%s %s: %s", body_json ? "POST" : "GET", red, line);
    io_release(io, b);
    io_release(io, e);
    return -1;
  }
  io_release(io, e);
  size_t len = strlen(b);
  char *copy = (char *)malloc(len + 1);
  if (copy) memcpy(copy, b, len + 1);
  io_release(io, b);
  if (!copy) {
    lvemby_msgf(msg, mn, "out of memory");
    return -1;
  }
  r->code = code;
  r->body = copy;
  r->len = len;
  return 0;
}

void lvemby_resp_free(lvemby_resp *r) {
  free(r->body);
  *r = lvemby_resp{};
}

void lvemby_body_line(const char *body, char *out, size_t n) {
  if (!n) return;
  const unsigned char *p = (const unsigned char *)(body ? body : "");
  size_t o = 0;
  for (; *p; p++) {
    if (o == 160 || o + 1 >= n) break;
    if (*p == '\r' || *p == '\n') {
      if (o == 0) continue;
      break;
    }
    out[o++] = (*p >= 0x20 && *p <= 0x7E) ? (char)*p : ' ';
  }
  while (o && out[o - 1] == ' ') o--;
  out[o] = '\0';
}
