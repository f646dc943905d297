// Text utilities: the growable buffer and its encoders, validators, URL
// redaction and message scrubbing, server URL normalisation, the settings
// document and the HTTP exchange.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <yyjson.h>

#include "lvemby_internal.h"

namespace {

// 1 when `s` begins with `pre`, ASCII letters compared without case. Only
// the beginning counts: the secret keys, the schemes and the truth words
// are all matched this way.
int ci_prefix(const char *s, const char *pre) {
  for (; *pre; s++, pre++)
    if (lvemby_ascii_lower((unsigned char)*s) != lvemby_ascii_lower((unsigned char)*pre)) return 0;
  return 1;
}

// The first block of a buffer, and the stack area of a formatted append.
enum { BUF_FIRST_SIZE = 256, ADDF_STACK_SIZE = 512 };

}  // namespace

/* ----- buffer ------------------------------------------------------------ */

// The buffer's one growth rule: every append and every reservation comes
// here when the block is too small, and nothing else reallocates a buffer's
// block to make it larger.
int lvemby_buf_reserve(lvemby_buf *b, size_t n) {
  if (n > SIZE_MAX - b->n - 1) return -1;
  size_t need = b->n + n + 1;
  if (need > b->cap) {
    size_t cap = b->cap ? b->cap : (size_t)BUF_FIRST_SIZE;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return -1;
      cap *= 2;
    }
    char *p = (char *)realloc(b->p, cap);
    if (!p) return -1;
    b->p = p;
    b->cap = cap;
  }
  b->p[b->n] = '\0';
  return 0;
}

int lvemby_buf_add(lvemby_buf *b, const void *s, size_t n) {
  // Most appends fit: test that first, without the overflow-safe arithmetic.
  bool fits = b->cap - b->n > n;
  if (!fits && lvemby_buf_reserve(b, n)) return -1;
  if (n) memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = '\0';
  return 0;
}

int lvemby_buf_adds(lvemby_buf *b, const char *s) { return lvemby_buf_add(b, s, strlen(s)); }

int lvemby_buf_addf(lvemby_buf *b, const char *fmt, ...) {
  char small[ADDF_STACK_SIZE];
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
  char digits[LVEMBY_DIGITS_SIZE];
  const char *p = lvemby_decimal(v, digits);
  return lvemby_buf_add(b, p, (size_t)(digits + sizeof digits - 1 - p));
}

int lvemby_buf_json_str(lvemby_buf *b, const char *s) {
  if (!s) return lvemby_buf_add(b, "null", 4);
  if (lvemby_buf_add(b, "\"", 1)) return -1;
  const char *run = s;
  const char *p = s;
  for (; *p; p++) {
    unsigned char c = (unsigned char)*p;
    unsigned cls = lvemby_json_esc.cls[c];
    if (cls == LVEMBY_ESC_PLAIN) continue;
    char esc[6] = {'\\', lvemby_json_esc.short_form[c], 0, 0, 0, 0};
    size_t elen = 2;
    if (cls == LVEMBY_ESC_HEX) {
      esc[1] = 'u', esc[2] = '0', esc[3] = '0';
      esc[4] = lvemby_hex_lower[c >> 4], esc[5] = lvemby_hex_lower[c & 15];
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
  lvemby_free_secret(enc);  // the value may be the API key or a token
  return rc;
}

void lvemby_buf_free(lvemby_buf *b) {
  free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
}

char *lvemby_buf_take(lvemby_buf *b) {
  char *p = b->p;
  if (p && b->cap > b->n + 1) {
    char *fitted = (char *)realloc(p, b->n + 1);
    if (fitted) p = fitted;
  }
  *b = lvemby_buf{};
  return p;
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

void lvemby_free_secret(char *s) {
  lvemby_wipe_text(s);
  free(s);
}

size_t lvemby_utf8_cut(const char *s, size_t len) {
  const unsigned char *p = (const unsigned char *)s;
  size_t start = len;
  while (start > 0 && len - start < 4 && (p[start - 1] & 0xC0) == 0x80) start--;
  if (start == 0 || p[start - 1] < 0xC2 || p[start - 1] > 0xF4) return len;
  unsigned lead = p[start - 1];
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return len - (start - 1) < need ? start - 1 : len;
}

void lvemby_msgf(char *msg, size_t mn, const char *fmt, ...) {
  if (!msg || !mn) return;
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(msg, mn, fmt, ap);
  va_end(ap);
  // A cut text ends on a character boundary, never inside a UTF-8 sequence.
  if (len >= 0 && (size_t)len >= mn) msg[lvemby_utf8_cut(msg, mn - 1)] = '\0';
}

int lvemby_oom(char *msg, size_t mn) {
  lvemby_msgf(msg, mn, "%s", LVEMBY_OOM_MSG);
  return LVRCH_E_PROTOCOL;
}

bool lvemby_is_oom(const char *msg) { return msg && strcmp(msg, LVEMBY_OOM_MSG) == 0; }

/* ----- JSON reading ------------------------------------------------------ */

namespace {

// yyjson allocates through these, so its blocks come from the library's own
// allocation calls like every other block (and fail like them).
void *alc_malloc(void *, size_t size) { return malloc(size); }
void *alc_realloc(void *, void *ptr, size_t, size_t size) { return realloc(ptr, size); }
void alc_free(void *, void *ptr) { free(ptr); }
const yyjson_alc JSON_ALLOCATOR = {alc_malloc, alc_realloc, alc_free, nullptr};

// The allocator of a document that holds a secret: each block carries its
// size in front of it, so that it is wiped before it is freed, and a block
// that grows moves into a new one, the old one wiped.
constexpr size_t WIPED_HEAD = alignof(max_align_t);

void *wiped_malloc(void *, size_t size) {
  if (size > SIZE_MAX - WIPED_HEAD) return nullptr;
  unsigned char *p = (unsigned char *)malloc(size + WIPED_HEAD);
  if (!p) return nullptr;
  memcpy(p, &size, sizeof size);
  return p + WIPED_HEAD;
}

void wiped_free(void *, void *ptr) {
  if (!ptr) return;
  unsigned char *p = (unsigned char *)ptr - WIPED_HEAD;
  size_t size;
  memcpy(&size, p, sizeof size);
  lvemby_wipe(p, size + WIPED_HEAD);
  free(p);
}

void *wiped_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
  void *grown = wiped_malloc(ctx, size);
  if (!grown || !ptr) return grown;
  memcpy(grown, ptr, old_size < size ? old_size : size);
  wiped_free(ctx, ptr);
  return grown;
}

const yyjson_alc WIPED_ALLOCATOR = {wiped_malloc, wiped_realloc, wiped_free, nullptr};

}  // namespace

namespace {

int json_read(char *text, size_t len, yyjson_read_flag flags, yyjson_doc **doc,
              const yyjson_alc *alc, char *msg, size_t mn) {
  *doc = nullptr;
  if (!text) return 0;
  yyjson_read_err err;
  *doc = yyjson_read_opts(text, len, flags, alc, &err);
  if (*doc) return 1;
  return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? lvemby_oom(msg, mn) : 0;
}

}  // namespace

int lvemby_json_read(const char *text, size_t len, yyjson_doc **doc, char *msg, size_t mn) {
  // Without YYJSON_READ_INSITU yyjson reads a copy of its own.
  return json_read(const_cast<char *>(text), len, 0, doc, &JSON_ALLOCATOR, msg, mn);
}

int lvemby_json_read_secret(const char *text, size_t len, yyjson_doc **doc, char *msg, size_t mn) {
  return json_read(const_cast<char *>(text), len, 0, doc, &WIPED_ALLOCATOR, msg, mn);
}

static_assert(LVEMBY_READ_PADDING == YYJSON_PADDING_SIZE, "the padding that yyjson reads past");

int lvemby_json_read_in_place(char *text, size_t len, yyjson_doc **doc, char *msg, size_t mn) {
  return json_read(text, len, YYJSON_READ_INSITU, doc, &JSON_ALLOCATOR, msg, mn);
}

/* ----- memory kept across a listing's pages ------------------------------ */

namespace {

// The size a kept block is made for `size` bytes: a sixteenth more, so that
// the slightly longer pages of a listing (longer ids, longer totals) still
// fit, up to a 4 KiB page.
size_t roomy(size_t size) {
  size_t more = size / 16 + 4096;
  return size > SIZE_MAX - more ? size : (size + more) & ~(size_t)4095;
}

// A block of at least `size` bytes from the kept slot (*kept, *cap), which
// is then busy; NULL out of memory (the slot then empty). A kept block too
// small is freed first, not grown: its bytes are of no use any more.
void *kept_block(void **kept, size_t *cap, int *busy, size_t size) {
  if (*busy) return malloc(size);
  if (!*kept || *cap < size) {
    free(*kept);
    size_t want = roomy(size);
    *kept = malloc(want);
    *cap = *kept ? want : 0;
    if (!*kept) return nullptr;
  }
  *busy = 1;
  return *kept;
}

void *doc_malloc(void *ctx, size_t size) {
  lvemby_page_mem *m = (lvemby_page_mem *)ctx;
  return kept_block(&m->doc, &m->doc_cap, &m->doc_busy, size);
}

// yyjson grows its values as it reads; the kept block grows with them (its
// bytes moved, which a read in progress needs).
void *doc_realloc(void *ctx, void *ptr, size_t, size_t size) {
  lvemby_page_mem *m = (lvemby_page_mem *)ctx;
  if (!ptr || ptr != m->doc) return realloc(ptr, size);
  if (size <= m->doc_cap) return ptr;
  size_t want = roomy(size);
  void *p = realloc(ptr, want);
  if (!p) return nullptr;  // the old block stays kept, and yyjson frees it
  m->doc = p;
  m->doc_cap = want;
  return p;
}

void doc_free(void *ctx, void *ptr) {
  lvemby_page_mem *m = (lvemby_page_mem *)ctx;
  if (ptr && ptr == m->doc)
    m->doc_busy = 0;
  else
    free(ptr);
}

}  // namespace

void lvemby_page_mem_free(lvemby_page_mem *m) {
  free(m->doc);
  free(m->body);
  *m = lvemby_page_mem{};
}

int lvemby_json_read_kept(char *text, size_t len, lvemby_page_mem *mem, yyjson_doc **doc, char *msg,
                          size_t mn) {
  if (!mem) return lvemby_json_read_in_place(text, len, doc, msg, mn);
  // The document keeps a copy of the allocator, whose context is `mem`.
  const yyjson_alc kept = {doc_malloc, doc_realloc, doc_free, mem};
  return json_read(text, len, YYJSON_READ_INSITU, doc, &kept, msg, mn);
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
  // An id has at most 36 bytes: a longer text is refused by its first 37.
  return id ? lvemby_id_bytes_ok(id, strnlen(id, 37)) : 0;
}

int lvemby_name_clean(lvemby_buf *out, const char *name, const char *fallback) {
  size_t n = name ? strnlen(name, LVEMBY_NAME_MAX + 1) : 0;
  bool usable = name && lvemby_name_shape_ok(name, n) && lvemby_utf8_ok(name, n);
  if (!usable) return lvemby_buf_adds(out, (fallback && *fallback) ? fallback : "item");

  const char *run = name;
  const char *p = name;
  for (; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (!lvemby_name_replaces(c)) continue;
    const char *sub = c == '/' ? "\xE2\x88\x95" : "_";  // U+2215 DIVISION SLASH
    if (lvemby_buf_add(out, run, (size_t)(p - run)) || lvemby_buf_adds(out, sub)) return -1;
    run = p + 1;
  }
  return lvemby_buf_add(out, run, (size_t)(p - run));
}

/* ----- redaction and scrubbing ------------------------------------------- */

namespace {

const char *const SECRET_KEYS[] = {
    "x-emby-token=", "api_key=", "apikey=", "accesstoken=", "pw=", "password="};

// Length of the secret key (with its "=") that `s` begins with, or 0.
size_t secret_key_len(const char *s) {
  for (const char *k : SECRET_KEYS)
    if (ci_prefix(s, k)) return strlen(k);
  return 0;
}

// A byte of an RFC 3986 scheme after its first letter.
inline bool is_scheme_char(unsigned char c) {
  return lvemby_is_alnum(c) || c == '+' || c == '-' || c == '.';
}

// True when url[0 .. end) is an RFC 3986 scheme.
bool is_scheme(const char *url, const char *end) {
  if (end == url || !lvemby_is_alpha((unsigned char)url[0])) return false;
  for (const char *p = url; p < end; p++)
    if (!is_scheme_char((unsigned char)*p)) return false;
  return true;
}

// Builds the redacted form of `url` into `b`; stops at the first failed
// append (-1), which leaves a prefix that never holds a secret.
int redact_to_buf(const char *url, lvemby_buf *b) {
  const char *p = url;
  const char *sch = strstr(url, "://");
  if (sch && is_scheme(url, sch)) {
    const char *auth = sch + 3;
    const char *auth_end = auth + strcspn(auth, "/?#");
    const char *host = auth;
    for (const char *q = auth; q < auth_end; q++)
      if (*q == '@') host = q + 1;
    if (lvemby_buf_add(b, url, (size_t)(auth - url))) return -1;
    p = host;
  }
  for (;;) {
    size_t plain = strcspn(p, "?&");
    if (lvemby_buf_add(b, p, plain)) return -1;
    p += plain;
    if (!*p) return 0;
    if (lvemby_buf_add(b, p, 1)) return -1;
    p++;
    size_t klen = secret_key_len(p);
    if (klen) {
      if (lvemby_buf_add(b, p, klen) || lvemby_buf_add(b, "***", 3)) return -1;
      p += klen;
      p += strcspn(p, "&#");
    }
    if (!*p) return 0;
  }
}

// Copies `text` into `b` without the user-info of any URL in it (wherever a
// scheme and "://" stand). 0, or -1 out of memory.
int drop_user_info(const char *text, lvemby_buf *b) {
  const char *p = text;
  for (const char *sch; (sch = strstr(p, "://")) != nullptr;) {
    const char *start = sch;
    while (start > p && is_scheme_char((unsigned char)start[-1])) start--;
    while (start < sch && !lvemby_is_alpha((unsigned char)*start)) start++;
    const char *auth = sch + 3;
    const char *auth_end = auth + strcspn(auth, "/?# \t\r\n\"'<>");
    const char *host = auth;
    if (start < sch)
      for (const char *q = auth; q < auth_end; q++)
        if (*q == '@') host = q + 1;
    if (lvemby_buf_add(b, p, (size_t)(auth - p))) return -1;
    p = host;
  }
  return lvemby_buf_adds(b, p);
}

// Value of the hex digit `c` (either case).
inline unsigned hex_value(unsigned char c) {
  return lvemby_is_digit(c) ? (unsigned)(c - '0') : (unsigned)(lvemby_ascii_lower(c) - 'a' + 10);
}

// An escape found in a text: `len` bytes of the text that stand for the `n`
// bytes of `bytes` (a character of up to four UTF-8 bytes).
struct escape {
  size_t len;
  size_t n;
  unsigned char bytes[4];
};

// The longest escape the decoder reads: a surrogate pair, "\uD83D\uDE00",
// or a reference such as "&#x0010FFFF;".
constexpr size_t LONGEST_ESCAPE = 12;

// Sets `e` to the `len` text bytes that spell the code point `cp` in UTF-8;
// false for a surrogate, NUL or a value past U+10FFFF, which no secret holds.
bool escape_of(unsigned long cp, size_t len, escape *e) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  unsigned char *b = e->bytes;
  if (cp < 0x80) {
    b[0] = (unsigned char)cp;
    e->n = 1;
  } else if (cp < 0x800) {
    b[0] = (unsigned char)(0xC0 | cp >> 6);
    b[1] = (unsigned char)(0x80 | (cp & 0x3F));
    e->n = 2;
  } else if (cp < 0x10000) {
    b[0] = (unsigned char)(0xE0 | cp >> 12);
    b[1] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
    b[2] = (unsigned char)(0x80 | (cp & 0x3F));
    e->n = 3;
  } else {
    b[0] = (unsigned char)(0xF0 | cp >> 18);
    b[1] = (unsigned char)(0x80 | (cp >> 12 & 0x3F));
    b[2] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
    b[3] = (unsigned char)(0x80 | (cp & 0x3F));
    e->n = 4;
  }
  e->len = len;
  return true;
}

// The value of the `n` hex digits at `t` (either case), or -1 when one of
// them is not a hex digit (the text's NUL among them).
long hex_digits(const unsigned char *t, size_t n) {
  long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!lvemby_is_hex(t[i])) return -1;
    v = v * 16 + (long)hex_value(t[i]);
  }
  return v;
}

// A percent-encoded byte: "%XX".
bool percent_escape(const unsigned char *t, escape *e) {
  long b = hex_digits(t + 1, 2);
  if (b < 0) return false;
  e->len = 3;
  e->n = 1;
  e->bytes[0] = (unsigned char)b;
  return true;
}

// A JSON string escape: "\"", "\\", "\/", the five of control characters,
// "\uXXXX", or a surrogate pair spelling one character beyond U+FFFF.
bool json_escape(const unsigned char *t, escape *e) {
  static const char shorts[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
  for (const char *s = shorts; *s; s += 2)
    if (t[1] == (unsigned char)s[0]) return escape_of((unsigned char)s[1], 2, e);
  if (t[1] != 'u') return false;
  long cp = hex_digits(t + 2, 4);
  if (cp >= 0xD800 && cp <= 0xDBFF && t[6] == '\\' && t[7] == 'u') {
    long low = hex_digits(t + 8, 4);
    if (low >= 0xDC00 && low <= 0xDFFF)
      return escape_of(
          0x10000 + ((unsigned long)(cp - 0xD800) << 10) + (unsigned long)(low - 0xDC00), 12, e);
  }
  return cp > 0 && escape_of((unsigned long)cp, 6, e);
}

// An HTML character reference: "&#NNN" or "&#xHHH" (at most eight digits)
// with its ";" or, as HTML readers take it, without, or one of the five
// named ones an HTML writer uses for ASCII.
bool html_escape(const unsigned char *t, escape *e) {
  static const struct {
    const char *name;
    unsigned char byte;
  } named[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
  for (const auto &n : named) {
    size_t len = strlen(n.name);
    if (!strncmp((const char *)t, n.name, len)) return escape_of(n.byte, len, e);
  }
  if (t[1] != '#') return false;
  bool hex = t[2] == 'x' || t[2] == 'X';
  size_t i = hex ? 3 : 2;
  unsigned long cp = 0;
  for (size_t start = i; i - start < 8; i++) {
    unsigned char c = t[i];
    if (hex ? !lvemby_is_hex(c) : !lvemby_is_digit(c)) break;
    cp = cp * (hex ? 16 : 10) + hex_value(c);
  }
  if (i == (hex ? 3u : 2u)) return false;
  return escape_of(cp, t[i] == ';' ? i + 1 : i, e);
}

// True, with `e` set, when an escape of one of the spellings that URLs,
// JSON writers and HTML writers give a text begins at `t`.
bool escape_at(const unsigned char *t, escape *e) {
  switch (t[0]) {
    case '%':
      return percent_escape(t, e);
    case '\\':
      return json_escape(t, e);
    case '&':
      return html_escape(t, e);
    default:
      return false;
  }
}

// True when the `k` bytes at `t` could be the start of a longer escape: what
// a text that was cut there may have been going to spell.
bool escape_prefix(const unsigned char *t, size_t k) {
  auto hex_run = [](const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (!lvemby_is_hex(p[i])) return false;
    return true;
  };
  switch (t[0]) {
    case '%':
      return k <= 2 && hex_run(t + 1, k - 1);
    case '\\': {
      if (k == 1) return true;
      if (t[1] != 'u' || !hex_run(t + 2, k - 2 < 4 ? k - 2 : 4)) return false;
      if (k < 6) return true;
      // A high surrogate can still be followed by its low half.
      long hi = hex_digits(t + 2, 4);
      if (hi < 0xD800 || hi > 0xDBFF || k > 11) return false;
      if (k == 6) return true;
      return t[6] == '\\' && (k < 8 || t[7] == 'u') && (k < 9 || hex_run(t + 8, k - 8));
    }
    case '&': {
      static const char *const names[] = {"&quot;", "&amp;", "&lt;", "&gt;", "&apos;"};
      for (const char *name : names)
        if (k < strlen(name) && !memcmp(t, name, k)) return true;
      if (k < 2 || t[1] != '#') return false;
      bool hex = k > 2 && (t[2] == 'x' || t[2] == 'X');
      size_t from = hex ? 3 : 2;
      if (k - from > 8) return false;
      for (size_t i = from; i < k; i++)
        if (hex ? !lvemby_is_hex(t[i]) : !lvemby_is_digit(t[i])) return false;
      return true;
    }
    default:
      return false;
  }
}

// Layer 0, the received text, and three decoded ones.
constexpr size_t LAYERS_MAX = 4;

// The text as one layer of decoding reads it: layer 0 is the text as it was
// received; each further layer decodes the escapes of the one below. Every
// decoded byte remembers where in the received text the escape (or plain
// byte) it came from begins; the escapes of a layer tile the received text,
// so a byte's span ends where the next one's begins.
struct layer {
  unsigned char *text;  // NUL-terminated; a decoded "%00" may stand inside
  uint32_t *from;       // NULL for layer 0, whose bytes stand where they are
  size_t len;
  // Where the known bytes may end: the layer's end, and before each piece
  // that a cut may have shortened (in this layer or a lower one).
  size_t ends[2 * LAYERS_MAX];
  size_t n_ends;
};

inline size_t raw_at(const layer *l, size_t d) { return l->from ? l->from[d] : d; }

// Where, in the received text of `n` bytes, the escape that gave byte `d`
// of `l` ends.
size_t raw_end(const layer *l, size_t d, size_t n) {
  if (!l->from) return d + 1;
  size_t j = d + 1;
  while (j < l->len && l->from[j] == l->from[d]) j++;
  return j < l->len ? l->from[j] : n;
}

// The offset at which a trailing piece of the first `end` bytes of `l`
// begins that could be the start of an escape (cut short there), or `end`
// when none does.
size_t trailing_piece(const layer *l, size_t end) {
  for (size_t i = end > LONGEST_ESCAPE ? end - LONGEST_ESCAPE : 0; i < end; i++)
    if (escape_prefix(l->text + i, end - i)) return i;
  return end;
}

// The received offsets where the layers below end in a piece cut short,
// latest first.
struct cuts {
  size_t at[LAYERS_MAX];
  size_t n;
};

// Sets the ends of `l` and adds its own piece cut short to `c`. The bytes
// that a lower layer's piece gave are unknown; what stands before them ("&"
// of "%26%" decoded once) may be cut short too.
void set_ends(layer *l, cuts *c) {
  l->ends[0] = l->len;
  l->n_ends = 1;
  size_t d = l->len;
  for (size_t j = 0; j < c->n; j++) {
    while (d > 0 && raw_at(l, d - 1) >= c->at[j]) d--;
    l->ends[l->n_ends++] = d;
  }
  size_t piece = trailing_piece(l, d);
  if (piece < d) {
    l->ends[l->n_ends++] = piece;
    c->at[c->n++] = raw_at(l, piece);
  }
}

// True when the escape `e` at `t` spells the first byte of an escape that
// the bytes after it go on with ("%25" before "41"): an escaped "%", "\"
// or "&" of a text that was itself escaped.
bool begins_escape(const unsigned char *t, const escape *e) {
  unsigned char b[LONGEST_ESCAPE + 1] = {e->bytes[0]};
  for (size_t i = 1; i < LONGEST_ESCAPE && t[e->len + i - 1]; i++) b[i] = t[e->len + i - 1];
  escape inner;
  return e->n == 1 && escape_at(b, &inner);
}

// Decodes `src` one step into `dst` (room for src->len + 1 bytes): each
// escape (escape_at()) that begins where the one before it ended becomes
// its bytes, every other byte stays. An escape whose spelling occurs in
// `keep` (NULL: none) stays as it stands, unless it begins an escape with
// what follows it. True when any escape was decoded.
bool decode(const layer *src, const char *keep, size_t keep_len, layer *dst) {
  const unsigned char *t = src->text;
  size_t o = 0;
  bool any = false;
  for (size_t i = 0; i < src->len;) {
    uint32_t at = (uint32_t)raw_at(src, i);
    escape e;
    // No escape reads past the layer's NUL: none holds one.
    if (escape_at(t + i, &e) &&
        !(keep && memmem(keep, keep_len, t + i, e.len) && !begins_escape(t + i, &e))) {
      memcpy(dst->text + o, e.bytes, e.n);
      for (size_t k = 0; k < e.n; k++) dst->from[o + k] = at;
      o += e.n;
      i += e.len;
      any = true;
    } else {
      dst->text[o] = t[i];
      dst->from[o++] = at;
      i++;
    }
  }
  dst->text[o] = '\0';
  dst->len = o;
  return any;
}

// A secret as the masker looks for it, with the table of its borders
// (KMP's failure function): pi[i], the longest proper prefix of its first
// i + 1 bytes that ends them too.
struct needle {
  const char *s;
  size_t len;
  uint32_t *pi;
  bool star;   // holds "*": a replacement can form it again
  bool holds;  // holds a byte that begins an escape: a spelling may leave
               // the escapes of the secret's own text as they stand
};

constexpr size_t NEEDLE_LOCAL = 256;

// Sets up `nd` for `secret` (`len` bytes, 4 or more), its table in `local`
// (NEEDLE_LOCAL entries) when it fits; false out of memory.
bool needle_init(needle *nd, const char *secret, size_t len, uint32_t *local) {
  nd->s = secret;
  nd->len = len;
  nd->pi = len <= NEEDLE_LOCAL ? local : (uint32_t *)malloc(len * sizeof(uint32_t));
  if (!nd->pi) return false;
  nd->pi[0] = 0;
  for (size_t i = 1, q = 0; i < len; i++) {
    while (q && secret[i] != secret[q]) q = nd->pi[q - 1];
    if (secret[i] == secret[q]) q++;
    nd->pi[i] = (uint32_t)q;
  }
  nd->star = memchr(secret, '*', len) != nullptr;
  // Any byte that begins an escape: an escape of the text may be spelled
  // inside the secret ("&#X6" of "&#X666e666") where the secret itself
  // reads none.
  nd->holds = strpbrk(secret, "%\\&") != nullptr;
  return true;
}

void needle_free(needle *nd, const uint32_t *local) {
  if (nd->pi != local) free(nd->pi);
}

// The length of the longest start of the secret, shorter than it, with
// which the first `end` bytes of `l` end, beginning at `from` or later.
size_t start_at_end(const layer *l, size_t end, const needle *nd, size_t from = 0) {
  size_t q = 0;
  size_t i = end > nd->len - 1 ? end - (nd->len - 1) : 0;
  for (i = i > from ? i : from; i < end; i++) {
    unsigned char c = l->text[i];
    while (q && (q == nd->len || (unsigned char)nd->s[q] != c)) q = nd->pi[q - 1];
    if ((unsigned char)nd->s[q] == c) q++;
  }
  return q < nd->len ? q : 0;
}

// Where a text that ends in the start of the secret (4 bytes or more, in
// layer `l`, also before a trailing piece cut short) has that start begin
// in the received text, from its byte `from` of `l` on; SIZE_MAX when it
// does not.
size_t start_of_cut_secret(const layer *l, const needle *nd, size_t from) {
  size_t best = SIZE_MAX;
  for (size_t i = 0; i < l->n_ends; i++) {
    size_t end = l->ends[i];
    size_t m = start_at_end(l, end, nd, from);
    if (m >= 4 && raw_at(l, end - m) < best) best = raw_at(l, end - m);
  }
  return best;
}

// The layers of one text, kept while no replacement changes it.
constexpr size_t LAYERS = LAYERS_MAX;

struct masker {
  char *s;
  size_t n;
  layer lay[LAYERS];  // received, decoded once, twice, once with the secret's own escapes kept
  bool in_use[LAYERS];
  bool escaped;  // the text holds a byte that may begin an escape
  bool fresh;    // layers 1 and 2 match the text
  bool once;     // layer 1 decoded an escape
  bool twice;    // so did layer 2
  unsigned char *block;
  size_t room;  // bytes of text each decoded layer has room for
};

void masker_free(masker *m) {
  if (m->block) {
    for (size_t k = 1; k < LAYERS; k++) lvemby_wipe(m->lay[k].text, m->room);
    free(m->block);
  }
}

// Adds to the ends of `l` those that `view` (a layer of the same text, `l`
// itself among them) has after the cuts `c`, to which its own piece goes.
void merge_ends(layer *l, const layer *view, cuts *c) {
  layer same = *view;
  set_ends(&same, c);
  for (size_t i = 0; i < same.n_ends; i++) {
    bool known = false;
    for (size_t j = 0; j < l->n_ends; j++) known = known || l->ends[j] == same.ends[i];
    if (!known && l->n_ends < 2 * LAYERS_MAX) l->ends[l->n_ends++] = same.ends[i];
  }
}

// Decodes the layers that `nd` is looked for in; false out of memory. A
// layer in which nothing was decoded is the one below it: it is not
// searched again, but its pieces cut short still count, with the ends they
// give, in the one below.
bool masker_layers(masker *m, const needle *nd) {
  layer *l = m->lay;
  l[0].text = (unsigned char *)m->s;
  l[0].from = nullptr;
  l[0].len = m->n;
  cuts raw = {};
  set_ends(&l[0], &raw);
  m->in_use[0] = true;
  m->in_use[1] = m->in_use[2] = m->in_use[3] = false;
  if (!m->escaped) return true;
  if (!m->block) {
    if (m->n >= UINT32_MAX) return false;
    m->room = m->n + 1;
    m->block = (unsigned char *)malloc((LAYERS - 1) * m->room * (1 + sizeof(uint32_t)));
    if (!m->block) return false;
    // The offsets first, so that each stands aligned.
    unsigned char *texts = m->block + (LAYERS - 1) * m->room * sizeof(uint32_t);
    for (size_t k = 1; k < LAYERS; k++) {
      l[k].from = (uint32_t *)(void *)(m->block + (k - 1) * m->room * sizeof(uint32_t));
      l[k].text = texts + (k - 1) * m->room;
    }
  }
  if (!m->fresh) {
    m->once = decode(&l[0], nullptr, 0, &l[1]);
    m->twice = m->once && decode(&l[1], nullptr, 0, &l[2]);
    m->fresh = true;
  }
  cuts c = raw;
  if (m->once) {
    set_ends(&l[1], &c);
    m->in_use[1] = true;
  } else {
    merge_ends(&l[0], &l[0], &c);
  }
  layer *below = m->once ? &l[1] : &l[0];
  if (m->twice) {
    set_ends(&l[2], &c);
    m->in_use[2] = true;
  } else {
    merge_ends(below, below, &c);
  }
  // The secret's own escapes may stand as they are while other bytes of it
  // are escaped ("pw%2541%42" for "pw%41%42"): a layer that keeps them.
  // Without any in the secret it is the layer decoded once.
  if (!nd->holds) return true;
  c = raw;
  if (decode(&l[0], nd->s, nd->len, &l[3])) {
    set_ends(&l[3], &c);
    m->in_use[3] = true;
  } else {
    merge_ends(&l[0], &l[0], &c);
  }
  return true;
}

// Where one layer's next occurrence of the secret stands.
struct cursor {
  size_t pos;  // the layer's offset searched from
  size_t at;   // the occurrence's offset in the layer, SIZE_MAX for none
};

void seek(const layer *l, const needle *nd, cursor *c) {
  c->at = SIZE_MAX;
  if (c->pos + nd->len > l->len) return;
  const void *hit = memmem(l->text + c->pos, l->len - c->pos, nd->s, nd->len);
  if (hit) c->at = (size_t)((const unsigned char *)hit - l->text);
}

// One pass for the secret `nd` over the text, left to right: at the first
// place where a layer holds it (or the start of it that the text ends in),
// the longest span of received bytes that any layer's occurrence there
// spells becomes "***"; the search goes on behind it. Sets `*replaced`;
// false out of memory.
bool mask_pass(masker *m, const needle *nd, bool *replaced) {
  *replaced = false;
  if (!masker_layers(m, nd)) return false;
  cursor cur[LAYERS] = {};
  size_t cut_start[LAYERS], cut_from[LAYERS] = {};
  for (size_t k = 0; k < LAYERS; k++) {
    cut_start[k] = SIZE_MAX;
    if (!m->in_use[k]) continue;
    seek(&m->lay[k], nd, &cur[k]);
    cut_start[k] = start_of_cut_secret(&m->lay[k], nd, 0);
  }
  char *s = m->s;
  size_t in = 0, out = 0;
  for (;;) {
    size_t start = SIZE_MAX, end = 0;
    auto consider = [&](size_t a, size_t e) {
      if (a < start || (a == start && e > end)) {
        start = a;
        end = e;
      }
    };
    for (size_t k = 0; k < LAYERS; k++) {
      if (!m->in_use[k]) continue;
      const layer *l = &m->lay[k];
      cursor *c = &cur[k];
      if (c->at != SIZE_MAX && raw_at(l, c->at) < in) {
        // The occurrence lay in what was replaced: look again behind it.
        while (c->pos < l->len && raw_at(l, c->pos) < in) c->pos++;
        seek(l, nd, c);
      }
      if (c->at != SIZE_MAX) consider(raw_at(l, c->at), raw_end(l, c->at + nd->len - 1, m->n));
      if (cut_start[k] != SIZE_MAX && cut_start[k] < in) {
        // A replacement took the start of the start: a later one may be left.
        while (cut_from[k] < l->len && raw_at(l, cut_from[k]) < in) cut_from[k]++;
        cut_start[k] = start_of_cut_secret(l, nd, cut_from[k]);
      }
      if (cut_start[k] != SIZE_MAX) consider(cut_start[k], m->n);
    }
    if (start == SIZE_MAX) break;
    memmove(s + out, s + in, start - in);
    out += start - in;
    s[out] = s[out + 1] = s[out + 2] = '*';
    out += 3;
    in = end;
    *replaced = true;
  }
  if (!*replaced) return true;
  memmove(s + out, s + in, m->n - in + 1);
  out += m->n - in;
  // What stood behind the new end held the replaced bytes.
  memset(s + out + 1, 0, m->n - out);
  m->n = out;
  m->fresh = false;
  return true;
}

// Masks every hit of `nd` in a text with escapes, pass after pass until
// one finds none: a replacement can form the secret again, through its "*"
// or what the bytes beside it decode to. False out of memory.
bool mask_secret(masker *m, const needle *nd, bool *replaced) {
  *replaced = false;
  for (;;) {
    bool once;
    if (!mask_pass(m, nd, &once)) return false;
    if (!once) return true;
    *replaced = true;
  }
}

// The leftmost place in `s` (`n` bytes) at or after `from`, and before
// `limit`, where the secret `nd` begins, or the start of it (4 bytes or
// more) that the text ends in; `*end` where that stretch ends. False when
// there is none.
bool plain_hit(const char *s, size_t n, size_t from, size_t limit, const needle *nd, size_t *at,
               size_t *end) {
  if (limit > n) limit = n;
  if (from >= limit) return false;
  size_t reach = limit + nd->len - 1 < n ? limit + nd->len - 1 : n;
  const void *hit = memmem(s + from, reach - from, nd->s, nd->len);
  if (hit) {
    *at = (size_t)((const char *)hit - s);
    *end = *at + nd->len;
    return true;
  }
  // The end, looked at from `from` on.
  layer tail = {};
  tail.text = (unsigned char *)(void *)const_cast<char *>(s + from);
  tail.len = n - from;
  size_t m = start_at_end(&tail, tail.len, nd);
  if (m < 4 || n - m >= limit) return false;
  *at = n - m;
  *end = n;
  return true;
}

// Masks a text that holds no byte that begins an escape exactly as a plain
// search does: the first occurrence of the first secret that has one (or
// the start of it that the text ends in) becomes "***", and the search
// starts again from the first secret. A replacement forms a secret again
// only with the "*" of one, so only there: the last bytes before the stars
// go back to the text still to be searched, and the secrets already done
// are looked for again only among them.
void mask_plain(masker *m, const needle *nds, size_t count) {
  char *s = m->s;
  size_t n = m->n, in = 0, out = 0, back = 0;
  for (size_t i = 0; i < count; i++)
    if (nds[i].star && nds[i].len + 2 > back) back = nds[i].len + 2;
  size_t cur = 0;    // the secret whose occurrences are being replaced
  size_t dirty = 0;  // where the secrets before it may begin again: before this
  while (cur < count) {
    size_t at = 0, end = 0;
    bool hit = false;
    for (size_t i = 0; i <= cur && !hit; i++) {
      if (i < cur && !nds[i].star) continue;
      hit = plain_hit(s, n, in, i < cur ? dirty : n, &nds[i], &at, &end);
    }
    if (!hit) {
      // The next secret is looked for from the start of what is left.
      memmove(s + out, s + in, n - in + 1);
      n -= in - out;
      in = out = dirty = 0;
      cur++;
      continue;
    }
    memmove(s + out, s + in, at - in);
    out += at - in;
    s[out] = s[out + 1] = s[out + 2] = '*';
    out += 3;
    in = end;
    size_t k = out < back ? out : back;
    memmove(s + in - k, s + out - k, k);
    out -= k;
    in -= k;
    dirty = in + k;
  }
  // What stood behind the new end held the replaced bytes.
  memset(s + n + 1, 0, m->n - n);
  m->n = n;
}

// The bytes of an answer that its line is looked for in, after its leading
// line ends: far more than a line of LVEMBY_BODY_LINE_MAX characters needs,
// each "***" standing for a secret in any spelling.
constexpr size_t LINE_SCAN = (size_t)64 * 1024;

// The text cannot be shown: it becomes "***" (or as much of it as fits).
void mask_all(char *s) {
  size_t n = strlen(s);
  size_t keep = n < 3 ? n : 3;
  memset(s, '*', keep);
  lvemby_wipe(s + keep, n - keep);
}

}  // namespace

namespace {

// lvemby_redact_into(), with the secrets `sec` (may be NULL) masked in the
// whole redacted text before it is cut: a cut must not leave the start of a
// secret that would have been recognised whole.
int redact_cut(const char *url, const lvemby_secrets *sec, char *out, size_t n) {
  if (!n) return 0;
  out[0] = '\0';
  if (!url) return 0;
  lvemby_buf b = {};
  int rc = redact_to_buf(url, &b);
  if (b.p && lvemby_mask(b.p, sec)) rc = -1;
  size_t len = b.p ? strlen(b.p) : 0;
  if (len > n - 1) len = lvemby_utf8_cut(b.p, n - 1);
  if (len) memcpy(out, b.p, len);
  out[len] = '\0';
  lvemby_buf_free(&b);
  return rc;
}

}  // namespace

int lvemby_redact_into(const char *url, char *out, size_t n) {
  return redact_cut(url, nullptr, out, n);
}

int lvemby_redact_masked_into(const char *url, const lvemby_secrets *sec, char *out, size_t n) {
  return redact_cut(url, sec, out, n);
}

namespace {

// Writes `text` redacted as a URL into `out`, the user-info of every URL in
// it dropped as well. 0, or -1 out of memory (`out` then holds a prefix).
int redact_text(const char *text, lvemby_buf *out) {
  lvemby_buf plain = {};
  int rc = (drop_user_info(text, &plain) || redact_to_buf(plain.p ? plain.p : "", out)) ? -1 : 0;
  lvemby_buf_free(&plain);
  return rc;
}

}  // namespace

int lvemby_mask(char *s, const lvemby_secrets *sec) {
  if (!s || !sec) return 0;
  masker m = {};
  m.s = s;
  m.n = strlen(s);
  m.escaped = strpbrk(s, "%\\&") != nullptr;
  uint32_t local[4][NEEDLE_LOCAL];
  needle nds[4];
  size_t count = 0;
  bool ok = true;
  for (const char *secret : sec->v) {
    size_t sl = secret ? strlen(secret) : 0;
    if (sl < 4) continue;
    if (!needle_init(&nds[count], secret, sl, local[count])) {
      ok = false;
      break;
    }
    count++;
  }
  if (ok && !m.escaped) mask_plain(&m, nds, count);
  // With escapes, one pass for each secret in turn, in their order. A
  // replacement by a later secret can form an earlier one again, through
  // its "*" or what the bytes beside it decode to; then all are looked for
  // again.
  for (bool again = ok && m.escaped; again && ok;) {
    again = false;
    for (size_t i = 0; i < count && ok; i++) {
      bool replaced = false;
      ok = mask_secret(&m, &nds[i], &replaced);
      if (replaced && i > 0) again = true;
    }
  }
  for (size_t i = 0; i < count; i++) needle_free(&nds[i], local[i]);
  masker_free(&m);
  if (ok) return 0;
  // Without room to look for a secret the text cannot be shown.
  mask_all(s);
  return -1;
}

lvemby_secrets lvemby_secrets_of(const lvemby_cfg *c, const char *token, const char *old_token) {
  return lvemby_secrets{{c ? c->password : nullptr, c ? c->apikey : nullptr, token, old_token}};
}

int lvemby_scrub(char *s, const lvemby_cfg *c, const char *token) {
  lvemby_secrets sec = lvemby_secrets_of(c, token, nullptr);
  return lvemby_mask(s, &sec);
}

/* ----- server URL normalisation ------------------------------------------ */

namespace {

// A settings or server URL failure: writes `text` and returns its status.
int config_fail(const char *text, char *msg, size_t mn) {
  lvemby_msgf(msg, mn, "%s", text);
  return LVRCH_E_CONFIG;
}

// Lack of memory while the settings are read: reported under their status.
int config_oom(char *msg, size_t mn) {
  lvemby_oom(msg, mn);
  return LVRCH_E_CONFIG;
}

// Bounds of `s` without leading and trailing space, TAB, LF and CR.
void trim_bounds(const char *s, const char **start, size_t *len) {
  while (lvemby_is_blank((unsigned char)*s)) s++;
  size_t n = strlen(s);
  while (n && lvemby_is_blank((unsigned char)s[n - 1])) n--;
  *start = s;
  *len = n;
}

bool url_char_ok(unsigned char c) {
  return c >= 0x21 && c != 0x7F && c != '"' && c != '<' && c != '>' && c != '\\';
}

bool host_char_ok(unsigned char c) {
  return lvemby_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// True when the "%" at `q` starts a "%XX" escape that ends before `end`: a
// host reaches every request URL as it is, so a bare "%" is refused.
bool escape_ok(const char *q, const char *end) {
  return end - q > 2 && lvemby_is_hex((unsigned char)q[1]) && lvemby_is_hex((unsigned char)q[2]);
}

// Bytes that a path may carry as they are (RFC 3986 pchar and "/", without
// "@", which the path never holds); every other byte is percent-encoded.
bool path_char_ok(unsigned char c) {
  return lvemby_is_alnum(c) || (c && strchr("-._~!$&'()*+,;=:/", c) != nullptr);
}

// Appends `path` with every byte outside the URL-safe set percent-encoded;
// an existing "%XX" escape stays as it is. 0 or -1.
int add_path(lvemby_buf *r, const char *path, size_t n) {
  const char *hex = lvemby_hex_upper;
  const unsigned char *p = (const unsigned char *)path;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    bool escape = c == '%' && i + 2 < n && lvemby_is_hex(p[i + 1]) && lvemby_is_hex(p[i + 2]);
    if (path_char_ok(c) || escape) {
      if (lvemby_buf_add(r, &p[i], 1)) return -1;
      continue;
    }
    char enc[3] = {'%', hex[c >> 4], hex[c & 15]};
    if (lvemby_buf_add(r, enc, 3)) return -1;
  }
  return 0;
}

// Checks a port text: LVRCH_OK when it is 1-5 digits valued 1-65535, else
// LVRCH_E_CONFIG and the message.
int check_port(const char *port, size_t len, char *msg, size_t mn) {
  if (len < 1 || len > 5) return config_fail("FullUrl port is invalid", msg, mn);
  unsigned value = 0;
  for (size_t i = 0; i < len; i++) {
    if (!lvemby_is_digit((unsigned char)port[i]))
      return config_fail("FullUrl port is invalid", msg, mn);
    value = value * 10 + (unsigned)(port[i] - '0');
  }
  if (value < 1 || value > 65535) return config_fail("FullUrl port is out of range", msg, mn);
  return LVRCH_OK;
}

// Checks the host part (host and optional port, no user-info): LVRCH_OK, or
// LVRCH_E_CONFIG and the message.
int check_host(const char *hp, size_t hlen, char *msg, size_t mn) {
  if (hlen == 0 || hp[0] == ':') return config_fail("FullUrl has no host", msg, mn);
  for (size_t i = 0; i < hlen; i++)
    if ((unsigned char)hp[i] >= 0x80)
      return config_fail("FullUrl host is not ASCII: give it in its ASCII (punycode) form", msg,
                         mn);
  const char *port = nullptr;
  size_t plen = 0;
  if (hp[0] == '[') {
    const char *rb = (const char *)memchr(hp, ']', hlen);
    if (!rb) return config_fail("FullUrl has an unterminated IPv6 literal", msg, mn);
    if (rb != hp + hlen - 1) {
      if (rb[1] != ':') return config_fail("FullUrl host is malformed", msg, mn);
      port = rb + 2;
      plen = (size_t)(hp + hlen - port);
    }
    // A literal reaches every request URL as it is, so it holds URL-safe
    // bytes only (hex digits, ":", "." and a "%25" zone id among them).
    for (const char *q = hp + 1; q < rb; q++)
      if (*q == '%' ? !escape_ok(q, rb) : !path_char_ok((unsigned char)*q))
        return config_fail("FullUrl host contains an invalid character", msg, mn);
  } else {
    const char *colon = (const char *)memchr(hp, ':', hlen);
    const char *name_end = colon ? colon : hp + hlen;
    for (const char *q = hp; q < name_end; q++)
      if (!host_char_ok((unsigned char)*q) || (*q == '%' && !escape_ok(q, name_end)))
        return config_fail("FullUrl host contains an invalid character", msg, mn);
    if (colon) {
      port = colon + 1;
      plen = (size_t)(hp + hlen - port);
    }
  }
  return port ? check_port(port, plen, msg, mn) : LVRCH_OK;
}

// Normalises the trimmed, NUL-terminated text `t` into `r`: LVRCH_OK, or
// LVRCH_E_CONFIG and the message.
int normalise(const char *t, lvemby_buf *r, char *msg, size_t mn) {
  const char *rest;
  if (ci_prefix(t, "http://")) {
    if (lvemby_buf_adds(r, "http://")) return config_oom(msg, mn);
    rest = t + 7;
  } else if (ci_prefix(t, "https://")) {
    if (lvemby_buf_adds(r, "https://")) return config_oom(msg, mn);
    rest = t + 8;
  } else if (strstr(t, "://")) {
    return config_fail("FullUrl scheme is not http or https", msg, mn);
  } else {
    if (lvemby_buf_adds(r, "http://")) return config_oom(msg, mn);
    rest = t;
  }

  const char *auth_end = rest + strcspn(rest, "/?#");
  const char *hp = rest;
  for (const char *q = rest; q < auth_end; q++)
    if (*q == '@') hp = q + 1;  // user-info is dropped silently
  size_t hlen = (size_t)(auth_end - hp);
  int rc = check_host(hp, hlen, msg, mn);
  if (rc != LVRCH_OK) return rc;
  if (lvemby_buf_add(r, hp, hlen)) return config_oom(msg, mn);

  const char *path = auth_end;
  if (strpbrk(path, "?#"))
    return config_fail("FullUrl must not carry a query or a fragment", msg, mn);
  if (strchr(path, '@')) return config_fail("FullUrl path must not contain '@'", msg, mn);
  size_t pl = strlen(path);
  while (pl && path[pl - 1] == '/') pl--;
  if (add_path(r, path, pl)) return config_oom(msg, mn);
  return LVRCH_OK;
}

}  // namespace

int lvemby_norm_base(const char *full_url, char **base, char *msg, size_t mn) {
  *base = nullptr;
  const char *start = "";
  size_t len = 0;
  if (full_url) trim_bounds(full_url, &start, &len);
  if (len == 0) return config_fail("FullUrl is empty", msg, mn);
  if (len > LVEMBY_BASE_MAX) return config_fail("FullUrl is longer than 2048 bytes", msg, mn);
  for (size_t i = 0; i < len; i++)
    if (!url_char_ok((unsigned char)start[i]))
      return config_fail("FullUrl contains a space or a control character", msg, mn);
  char *t = lvemby_strndup(start, len);
  if (!t) return config_oom(msg, mn);
  lvemby_buf r = {};
  int rc = normalise(t, &r, msg, mn);
  free(t);
  if (rc != LVRCH_OK) {
    lvemby_buf_free(&r);
    return rc;
  }
  *base = lvemby_buf_take(&r);
  return LVRCH_OK;
}

/* ----- settings document ------------------------------------------------- */

namespace {

// The value of `key` under the value rule: a string, an integer as "%lld",
// or a boolean as "true"/"false"; NULL for anything else or a missing key.
// Integers are written into `scratch`, which must outlive the result.
const char *sval(yyjson_val *root, const char *key, char scratch[LVEMBY_DIGITS_SIZE]) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (yyjson_is_str(v)) return yyjson_get_str(v);
  if (yyjson_is_int(v)) {
    long long n = yyjson_is_sint(v) ? (long long)yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
    snprintf(scratch, LVEMBY_DIGITS_SIZE, "%lld", n);
    return scratch;
  }
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "true" : "false";
  return nullptr;
}

// A trimmed copy of `s` into *out (NULL when `s` is NULL or blank): 0, or
// -1 when the copy cannot be made.
int trimdup(const char *s, char **out) {
  *out = nullptr;
  if (!s) return 0;
  const char *start;
  size_t len;
  trim_bounds(s, &start, &len);
  if (!len) return 0;
  *out = lvemby_strndup(start, len);
  return *out ? 0 : -1;
}

// True when the value of `key` is a string that holds U+0000: its text would
// end early, so it is refused rather than read cut.
bool holds_nul(yyjson_val *root, const char *key) {
  yyjson_val *v = yyjson_obj_get(root, key);
  return yyjson_is_str(v) && memchr(yyjson_get_str(v), 0, yyjson_get_len(v)) != nullptr;
}

// True when `s` (may be NULL) holds a control byte: such a text would reach
// request URLs and the stream document's header unchanged.
bool has_control(const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; p && *p; p++)
    if (lvemby_is_control(*p)) return true;
  return false;
}

// The truth rule of "UseHttps": exactly "1", or a text that begins with
// "true", "yes" or "on" in any ASCII case. Only the beginning is compared,
// so "online" counts as true as well: that is the settings format's rule,
// and documents written for it may rely on it.
bool truthy(const char *s) {
  return s &&
         (strcmp(s, "1") == 0 || ci_prefix(s, "true") || ci_prefix(s, "yes") || ci_prefix(s, "on"));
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
// text) and normalises the result again into *base: LVRCH_OK, or
// LVRCH_E_CONFIG and the message.
int splice_port(const char *norm, const char *port, char **base, char *msg, size_t mn) {
  *base = nullptr;
  const char *auth_end;
  const char *colon = port_colon(norm, &auth_end);
  const char *cut = colon ? colon : auth_end;
  lvemby_buf b = {};
  if (lvemby_buf_add(&b, norm, (size_t)(cut - norm)) || lvemby_buf_addf(&b, ":%s", port) ||
      lvemby_buf_adds(&b, auth_end)) {
    lvemby_buf_free(&b);
    return config_oom(msg, mn);
  }
  int rc = lvemby_norm_base(b.p, base, msg, mn);
  lvemby_buf_free(&b);
  return rc;
}

// The base URL from "ServerUrl" or "HostName" with "ServerPort" and
// "UseHttps" into *base: LVRCH_OK, or LVRCH_E_CONFIG and the message.
int base_from_host(yyjson_val *root, char **base, char *msg, size_t mn) {
  char sc[LVEMBY_DIGITS_SIZE];
  char *host = nullptr, *port = nullptr, *norm = nullptr;
  lvemby_buf cand = {};
  int rc;
  *base = nullptr;
  if (trimdup(sval(root, "ServerUrl", sc), &host) ||
      (!host && trimdup(sval(root, "HostName", sc), &host)) ||
      trimdup(sval(root, "ServerPort", sc), &port)) {
    rc = config_oom(msg, mn);
    goto done;
  }
  if (!host) {
    rc = config_fail("FullUrl (or ServerUrl / HostName) is required", msg, mn);
    goto done;
  }
  if ((!strstr(host, "://") &&
       lvemby_buf_adds(&cand, truthy(sval(root, "UseHttps", sc)) ? "https://" : "http://")) ||
      lvemby_buf_adds(&cand, host)) {
    rc = config_oom(msg, mn);
    goto done;
  }
  rc = lvemby_norm_base(cand.p, &norm, msg, mn);
  if (rc != LVRCH_OK) goto done;
  {
    const char *auth_end;
    if (!port && port_colon(norm, &auth_end)) {
      *base = norm;
      norm = nullptr;
      goto done;
    }
  }
  // The port text is checked before it is spliced in, so that text such as
  // "1@other" can never turn into user-info and change the host.
  rc = port ? check_port(port, strlen(port), msg, mn) : LVRCH_OK;
  if (rc == LVRCH_OK) rc = splice_port(norm, port ? port : "8096", base, msg, mn);
done:
  free(norm);
  lvemby_buf_free(&cand);
  free(host);
  free(port);
  return rc;
}

// The base URL of the settings into *base: LVRCH_OK, or LVRCH_E_CONFIG and
// the message.
int base_from_settings(yyjson_val *root, char **base, char *msg, size_t mn) {
  char sc[LVEMBY_DIGITS_SIZE];
  char *full;
  *base = nullptr;
  if (trimdup(sval(root, "FullUrl", sc), &full)) return config_oom(msg, mn);
  if (!full) return base_from_host(root, base, msg, mn);
  int rc = lvemby_norm_base(full, base, msg, mn);
  free(full);
  return rc;
}

// A string holding U+0000 is refused under the message of its key: URL keys
// as a control character, every other key as an invalid value.
struct nul_rule {
  const char *key;
  const char *message;
};
const char URL_CONTROL_MSG[] = "FullUrl contains a space or a control character";
const nul_rule NUL_RULES[] = {
    {"RuntimeType", "RuntimeType is not EMBY"},
    {"FullUrl", URL_CONTROL_MSG},
    {"ServerUrl", URL_CONTROL_MSG},
    {"HostName", URL_CONTROL_MSG},
    {"ServerPort", URL_CONTROL_MSG},
    {"UseHttps", "UseHttps holds a NUL character"},
    {"UserName", "UserName contains a control character"},
    {"Password", "Password holds a NUL character"},
    {"APIKey", "APIKey contains a control character"},
    {"ID", "ID holds a NUL character"},
    {"EmbyTree", "EmbyTree must be \"legacy\" or \"user\""},
};

// Reads every field of the settings object into `c`: LVRCH_OK, or
// LVRCH_E_CONFIG and the message.
int read_settings(yyjson_val *root, int creds, lvemby_cfg *c, char *msg, size_t mn) {
  for (const nul_rule &r : NUL_RULES)
    if (holds_nul(root, r.key)) return config_fail(r.message, msg, mn);
  char sc[LVEMBY_DIGITS_SIZE];
  const char *rt = sval(root, "RuntimeType", sc);
  if (rt && *rt && strcmp(rt, "EMBY") != 0) return config_fail("RuntimeType is not EMBY", msg, mn);
  int rc = base_from_settings(root, &c->base, msg, mn);
  if (rc != LVRCH_OK) return rc;
  if (trimdup(sval(root, "UserName", sc), &c->user) ||
      trimdup(sval(root, "APIKey", sc), &c->apikey) || trimdup(sval(root, "ID", sc), &c->id))
    return config_oom(msg, mn);
  const char *pw = sval(root, "Password", sc);
  c->password = lvemby_strdup(pw ? pw : "");
  if (!c->password) return config_oom(msg, mn);
  if (has_control(c->user)) return config_fail("UserName contains a control character", msg, mn);
  if (has_control(c->apikey)) return config_fail("APIKey contains a control character", msg, mn);
  const char *tree = sval(root, "EmbyTree", sc);
  if (tree && *tree) {
    if (strcmp(tree, "legacy") == 0)
      c->tree = LVEMBY_TREE_LEGACY;
    else if (strcmp(tree, "user") == 0)
      c->tree = LVEMBY_TREE_USER;
    else
      return config_fail("EmbyTree must be \"legacy\" or \"user\"", msg, mn);
  }
  if (creds == LVEMBY_CREDS_REQUIRED && !c->user && !c->apikey)
    return config_fail("APIKey or UserName is required", msg, mn);
  return LVRCH_OK;
}

// The trimmed value of `key` into *out (NULL when absent or blank), when it
// is 1 to LVEMBY_DEVICE_TEXT_MAX bytes that each pass `ok`: LVRCH_OK, or
// LVRCH_E_CONFIG with `refusal` (or the out-of-memory message). A string
// holding a U+0000 is refused rather than cut at it.
int device_text(yyjson_val *root, const char *key, bool (*ok)(unsigned char), const char *refusal,
                char **out, char *msg, size_t mn) {
  char sc[LVEMBY_DIGITS_SIZE];
  const char *v = sval(root, key, sc);
  if (!v) return LVRCH_OK;
  yyjson_val *raw = yyjson_obj_get(root, key);
  if (yyjson_is_str(raw) && strlen(v) != yyjson_get_len(raw)) return config_fail(refusal, msg, mn);
  const char *start;
  size_t len;
  trim_bounds(v, &start, &len);
  if (!len) return LVRCH_OK;
  if (len > LVEMBY_DEVICE_TEXT_MAX) return config_fail(refusal, msg, mn);
  for (size_t i = 0; i < len; i++)
    if (!ok((unsigned char)start[i])) return config_fail(refusal, msg, mn);
  *out = lvemby_strndup(start, len);
  return *out ? LVRCH_OK : config_oom(msg, mn);
}

// Reads "DeviceId" and "DeviceName" into `c`: LVRCH_OK, or LVRCH_E_CONFIG
// and the message.
int read_device(yyjson_val *root, lvemby_cfg *c, char *msg, size_t mn) {
  int rc = device_text(root, "DeviceId", lvemby_is_token_char,
                       "DeviceId must be 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'",
                       &c->device_id, msg, mn);
  if (rc != LVRCH_OK) return rc;
  return device_text(root, "DeviceName", lvemby_is_print,
                     "DeviceName must be 1 to 64 printable ASCII characters", &c->device_name, msg,
                     mn);
}

// 64-bit FNV-1a of `n` bytes, continuing from `h`. Used for the derived
// device id only, which must stay the same across releases.
uint64_t fnv1a(uint64_t h, const void *s, size_t n) {
  const unsigned char *p = (const unsigned char *)s;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

int lvemby_cfg_parse(const char *settings_json, int creds, lvemby_cfg *c, char *msg, size_t mn) {
  *c = lvemby_cfg{};
  if (!settings_json) return config_fail("settings are NULL", msg, mn);
  size_t len = strnlen(settings_json, LVEMBY_SETTINGS_MAX + 1);
  if (len > LVEMBY_SETTINGS_MAX) return config_fail("settings are larger than 1 MiB", msg, mn);
  yyjson_doc *doc;
  // The document holds the password and the API key: its blocks are wiped.
  if (lvemby_json_read_secret(settings_json, len, &doc, msg, mn) < 0) return LVRCH_E_CONFIG;
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return config_fail("settings are not a JSON object", msg, mn);
  }
  int rc = read_settings(root, creds, c, msg, mn);
  if (rc == LVRCH_OK) rc = read_device(root, c, msg, mn);
  yyjson_doc_free(doc);
  if (rc != LVRCH_OK) lvemby_cfg_free(c);
  return rc;
}

void lvemby_cfg_free(lvemby_cfg *c) {
  lvemby_free_secret(c->password);
  lvemby_free_secret(c->apikey);
  free(c->base);
  free(c->user);
  free(c->id);
  free(c->device_id);
  free(c->device_name);
  *c = lvemby_cfg{};
}

void lvemby_device_id(const lvemby_cfg *c, char out[LVEMBY_DEVICE_ID_SIZE]) {
  if (c->device_id) {
    snprintf(out, LVEMBY_DEVICE_ID_SIZE, "%s", c->device_id);
    return;
  }
  // Base and user name apart by a line feed, which no base URL holds, so
  // that different users or different servers do not share an id.
  const char *user = c->user ? c->user : "";
  uint64_t h = fnv1a(14695981039346656037ull, c->base, strlen(c->base));
  h = fnv1a(h, "\n", 1);
  h = fnv1a(h, user, strlen(user));
  snprintf(out, LVEMBY_DEVICE_ID_SIZE, "lv-%016llx", (unsigned long long)h);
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

// The transport's body `b` of `len` bytes as a block of the library's own,
// with the padding that lvemby_json_read_in_place() reads past; `b` is
// released or taken over in any case. A body from malloc() (no free_buf) is
// taken over and grown in place where its block has room; any other is
// copied, into the kept body block of `mem` when there is one (*kept then
// `mem`, else NULL). A `secret` body is always copied into a block of its
// own, and `b` wiped before it is released: realloc() may move the bytes
// and free the old block as it stands. NULL out of memory.
char *take_body(const corvane_io *io, char *b, size_t len, bool secret, lvemby_page_mem *mem,
                lvemby_page_mem **kept) {
  *kept = nullptr;
  if (secret) mem = nullptr;
  char *own = nullptr;
  if (len < SIZE_MAX - 1 - LVEMBY_READ_PADDING) {
    size_t size = len + 1 + LVEMBY_READ_PADDING;
    if (!io->free_buf && !secret) {
      own = (char *)realloc(b, size);
      if (own) b = nullptr;
    } else if (mem && !mem->body_busy) {
      own = (char *)kept_block((void **)&mem->body, &mem->body_cap, &mem->body_busy, size);
      if (own) *kept = mem;
    } else {
      own = (char *)malloc(size);
    }
    if (own && b) memcpy(own, b, len + 1);
    if (own) memset(own + len + 1, 0, LVEMBY_READ_PADDING);
  }
  if (b && secret) lvemby_wipe(b, len);
  io_release(io, b);
  return own;
}

// lvemby_http_kept() with `secret` as take_body() takes it.
int exchange(const corvane_io *io, const char *url, const char *body_json,
             const lvemby_secrets *sec, lvemby_page_mem *mem, bool secret, lvemby_resp *r,
             char *msg, size_t mn) {
  *r = lvemby_resp{};
  if (!io || !io->http_get || !io->http_post) {
    lvemby_msgf(msg, mn, "no transport");
    return -1;
  }
  if (strnlen(url, LVEMBY_URL_MAX + 1) > LVEMBY_URL_MAX) {
    lvemby_msgf(msg, mn, "request URL longer than 8 KiB");
    return -1;
  }
  char *b = nullptr, *e = nullptr;
  long code = 0;
  int rc = body_json ? io->http_post(io->ctx, url, body_json, "application/json", &b, &code, &e)
                     : io->http_get(io->ctx, url, &b, &code, &e);
  if (rc != 0 || !b) {
    // The transport's text may quote the URL or the request: it is redacted
    // like a URL and its secrets masked.
    char red[LVEMBY_REDACTED_URL_SIZE], line[LVEMBY_LINE_SIZE];
    lvemby_buf safe = {};
    if (lvemby_redact_masked_into(url, sec, red, sizeof red) ||
        redact_text(e ? e : "transport failure", &safe) ||
        lvemby_line(safe.p ? safe.p : "", sec, line, sizeof line)) {
      lvemby_oom(msg, mn);
    } else {
      lvemby_msgf(msg, mn, "%s %s: %s", body_json ? "POST" : "GET", red, line);
    }
    lvemby_buf_free(&safe);
    if (b && secret) lvemby_wipe_text(b);  // a failed log-in's body too
    io_release(io, b);
    io_release(io, e);
    return -1;
  }
  io_release(io, e);
  size_t len = strlen(b);
  lvemby_page_mem *kept;
  char *copy = take_body(io, b, len, secret, mem, &kept);
  if (!copy) {
    lvemby_oom(msg, mn);
    return -1;
  }
  r->code = code;
  r->body = copy;
  r->len = len;
  r->kept = kept;
  return 0;
}

}  // namespace

int lvemby_http(const corvane_io *io, const char *url, const char *body_json,
                const lvemby_secrets *sec, lvemby_resp *r, char *msg, size_t mn) {
  return exchange(io, url, body_json, sec, nullptr, false, r, msg, mn);
}

int lvemby_http_secret(const corvane_io *io, const char *url, const char *body_json,
                       const lvemby_secrets *sec, lvemby_resp *r, char *msg, size_t mn) {
  return exchange(io, url, body_json, sec, nullptr, true, r, msg, mn);
}

int lvemby_http_kept(const corvane_io *io, const char *url, const char *body_json,
                     const lvemby_secrets *sec, lvemby_page_mem *mem, lvemby_resp *r, char *msg,
                     size_t mn) {
  return exchange(io, url, body_json, sec, mem, false, r, msg, mn);
}

void lvemby_resp_free(lvemby_resp *r) {
  if (r->kept && r->body == r->kept->body)
    r->kept->body_busy = 0;
  else
    free(r->body);
  *r = lvemby_resp{};
}

int lvemby_line(const char *text, const lvemby_secrets *sec, char *out, size_t n) {
  if (!n) return 0;
  // Secrets are looked for in the text as it was received, line ends and
  // all, before the line is shaped and cut: a secret may begin with a line
  // end, and no cut may leave the first bytes of one behind. The part looked
  // at is bounded; where it is cut, the start of a secret there is masked.
  const char *p = text ? text : "";
  size_t lead = strspn(p, "\r\n");
  size_t len = lead + strnlen(p + lead, LINE_SCAN);
  char *copy = (char *)malloc(len + 1);
  if (!copy) {
    snprintf(out, n, "%s", "***");
    return -1;
  }
  memcpy(copy, p, len);
  copy[len] = '\0';
  int rc = lvemby_mask(copy, sec);
  size_t o = 0;
  for (const char *q = copy; *q && o < LVEMBY_BODY_LINE_MAX && o + 1 < n; q++) {
    unsigned char c = (unsigned char)*q;
    if (c == '\r' || c == '\n') {
      if (o) break;
      continue;
    }
    out[o++] = lvemby_is_print(c) ? (char)c : ' ';
  }
  while (o && out[o - 1] == ' ') o--;
  out[o] = '\0';
  lvemby_wipe(copy, len);
  free(copy);
  return rc;
}
