/*
 * lvemby_internal.h - declarations shared by the plug-in's source files.
 * Nothing here is exported from the shared library (see lvemby.map).
 *
 * Conventions: functions that can fail return a status code of lvrch.h
 * (or a small result of their own, as noted) and write one message into the
 * caller's `msg` of `mn` bytes. Every text a function hands out is a malloc()
 * block owned by the caller unless stated otherwise.
 */
#ifndef LVEMBY_INTERNAL_H
#define LVEMBY_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvane-io.h"
#include "lvrch.h"

#define LVEMBY_PRINTF(f, a) __attribute__((format(printf, f, a)))
/* A result that must be looked at: ignoring an append's failure would send
 * or return a text that is not the one built. */
#define LVEMBY_MUST_USE __attribute__((warn_unused_result))

/* ===== Limits ========================================================== */

/* Every bound the library puts on a text, a listing or a fixed area, and
 * the constants of the listing's requests. The messages that name a bound
 * spell its number out, as they always have. The tests, fuzz targets,
 * benchmarks and the example host's demo take the request constants from
 * here, so that each is changed in this one place. */
enum { LVEMBY_SETTINGS_MAX = 1048576 }; /* bytes of a settings document (1 MiB) */
enum { LVEMBY_URL_MAX = 8192 };         /* bytes of a request URL (8 KiB) */
enum { LVEMBY_BASE_MAX = 2048 };        /* bytes of a trimmed server URL */
enum { LVEMBY_NAME_MAX = 1024 };        /* bytes of a usable display name */
enum { LVEMBY_TOKEN_MAX = 8192 };       /* bytes of a log-in answer's AccessToken (8 KiB) */
enum { LVEMBY_SERVER_ID_MAX = 1024 };   /* bytes of the server's Id that validation reports */
/* A longer token could never be sent: every request URL carries it whole. */
static_assert((int)LVEMBY_TOKEN_MAX <= (int)LVEMBY_URL_MAX,
              "a token beyond the URL bound is of no use");
enum { LVEMBY_BODY_LINE_MAX = 160 };     /* characters of an answer's line in a message */
enum { LVEMBY_LINE_SIZE = 200 };         /* the area such a line is written into */
enum { LVEMBY_REDACTED_URL_SIZE = 512 }; /* the area a URL is redacted into for a message */
enum { LVEMBY_DEVICE_TEXT_MAX = 64 };    /* bytes of "DeviceId" and of "DeviceName" */
enum { LVEMBY_DEVICE_ID_SIZE = LVEMBY_DEVICE_TEXT_MAX + 1 }; /* a device id and its NUL */
enum { LVEMBY_MSG_SIZE = 768 };       /* the message buffer of a handler entry */
enum { LVEMBY_TOOL_MSG_SIZE = 512 };  /* the message buffer of lvemby_full_url */
enum { LVEMBY_SHORT_MSG_SIZE = 256 }; /* lvemby_parse_items' and a second probe's */
enum { LVEMBY_DIGITS_SIZE = 24 };     /* a decimal long long, its sign and NUL */
#define LVEMBY_MAX_ITEMS 100000u      /* items of one listing */
enum { LVEMBY_PAGE_SIZE = 500 };      /* items a listing page asks for ("Limit") */
enum { LVEMBY_MAX_PAGES = 1000 };     /* pages of one listing */
/* A listing of the item cap fits in the pages it may fetch, at full pages. */
static_assert((unsigned long long)LVEMBY_PAGE_SIZE * LVEMBY_MAX_PAGES >= LVEMBY_MAX_ITEMS,
              "a listing's pages must hold the item cap");
/* The "Fields" a listing page asks for, beyond what every item carries: the
 * parent (the folder check) and what the item writer reads. */
inline constexpr char LVEMBY_LIST_FIELDS[] = "ParentId,ProductionYear,Size,ProviderIds,Container";
/* The "Fields" of a look-up by id: what the stream document and the
 * folder check read. */
inline constexpr char LVEMBY_LOOKUP_FIELDS[] = "ParentId,Size,Container";

/* ===== ASCII character classes ========================================= */

/* The byte classes of the protocol's texts. They never depend on the C
 * locale, and a byte of 0x80 or above belongs to none of them. */

/* `c` with an ASCII capital lowered; every other byte unchanged. */
static inline unsigned char lvemby_ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
}
/* A-Z or a-z. */
static inline bool lvemby_is_alpha(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
/* 0-9. */
static inline bool lvemby_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
/* 0-9, a-f or A-F. */
static inline bool lvemby_is_hex(unsigned char c) {
  return lvemby_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
/* A-Z, a-z or 0-9. */
static inline bool lvemby_is_alnum(unsigned char c) {
  return lvemby_is_alpha(c) || lvemby_is_digit(c);
}
/* Space, TAB, LF or CR: what the settings' texts are trimmed of. */
static inline bool lvemby_is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
/* A control byte: below 0x20, or DEL. */
static inline bool lvemby_is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
/* A printable ASCII byte: 0x20 (space) to 0x7E. */
static inline bool lvemby_is_print(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
/* A-Z, a-z, 0-9, '-', '.' or '_': the bytes of an access token and of a
 * device id. */
static inline bool lvemby_is_token_char(unsigned char c) {
  return lvemby_is_alnum(c) || c == '-' || c == '.' || c == '_';
}
/* 1 when the `n` bytes of `s` equal the lower-case `word` once the ASCII
 * capitals of `s` are lowered (so "IMDb" is "imdb"), else 0. */
static inline int lvemby_ascii_ieq(const char *s, size_t n, const char *word) {
  for (size_t i = 0; i < n; i++)
    if (!word[i] || lvemby_ascii_lower((unsigned char)s[i]) != (unsigned char)word[i]) return 0;
  return word[n] == '\0';
}

/* ===== JSON string escapes (used by lvemby_buf_json_str and the item writer) */

/* How a byte is written inside a JSON string. */
enum {
  LVEMBY_ESC_PLAIN = 0, /* copied as it is */
  LVEMBY_ESC_SHORT = 1, /* a backslash and short_form[c] */
  LVEMBY_ESC_HEX = 2,   /* a backslash, "u00" and two lower-case hex digits */
};
/*
 * The class of each byte in cls (LVEMBY_ESC_*): the control bytes, DEL, the
 * quote and the backslash are escaped, every other byte is plain.
 */
struct lvemby_json_escapes {
  unsigned char cls[256];
  char short_form[256];
  constexpr lvemby_json_escapes() : cls(), short_form() {
    for (int c = 0; c < 0x20; c++) cls[c] = LVEMBY_ESC_HEX;
    cls[0x7F] = LVEMBY_ESC_HEX;
    set_short(0x09, 't');
    set_short(0x0A, 'n');
    set_short(0x0D, 'r');
    set_short(0x22, '"');
    set_short(0x5C, '\\');
  }
  constexpr void set_short(unsigned char c, char form) {
    cls[c] = LVEMBY_ESC_SHORT;
    short_form[c] = form;
  }
};
/* The one escape table of the library's JSON writers. */
inline constexpr lvemby_json_escapes lvemby_json_esc;
/* Hex digits: lower case in JSON escapes, upper case in percent-encoding. */
inline constexpr char lvemby_hex_lower[] = "0123456789abcdef";
inline constexpr char lvemby_hex_upper[] = "0123456789ABCDEF";

/* ===== Growable buffer and encoders (lvemby_util.cpp) ================== */

/*
 * A growable byte buffer: zero-initialised means empty. After any successful
 * append p is non-NULL and p[n] is NUL. These appends grow cap to 256 times
 * a power of two, all through lvemby_buf_reserve (the item list too, after
 * the first page's exact pre-size). Appends return 0, or -1 (out of memory) with the buffer
 * unchanged; the two encoders may leave a part behind, as noted.
 * The buffer owns p: its owner releases it with lvemby_buf_free(), or takes
 * the text over with lvemby_buf_take() and frees it later.
 */
struct lvemby_buf {
  char *p;
  size_t n;
  size_t cap;
};

/* Appends exactly `n` bytes of `s` (`s` may be NULL when `n` is 0) and
 * keeps the NUL after them. 0, or -1 out of memory with `b` unchanged. */
LVEMBY_MUST_USE int lvemby_buf_add(lvemby_buf *b, const void *s, size_t n);
/* Appends the NUL-terminated `s` (not NULL) without its NUL. 0, or -1 out
 * of memory with `b` unchanged. */
LVEMBY_MUST_USE int lvemby_buf_adds(lvemby_buf *b, const char *s);
/* Appends printf-formatted text. 0, or -1 with `b` unchanged when memory
 * runs out or formatting fails. */
LVEMBY_MUST_USE int lvemby_buf_addf(lvemby_buf *b, const char *fmt, ...) LVEMBY_PRINTF(2, 3);
/* Appends `s` as a JSON string literal, or null for a NULL `s`. A failure may
 * leave a partial literal behind; callers then abandon the buffer. */
LVEMBY_MUST_USE int lvemby_buf_json_str(lvemby_buf *b, const char *s);
/* Appends "?key=" or "&key=" ("&" once the buffer holds a "?") and the
 * percent-encoded `val` (NULL: empty). `key` is not encoded; the encoded
 * copy is wiped before it is freed. A failure may leave a part behind;
 * callers then abandon the buffer. */
LVEMBY_MUST_USE int lvemby_buf_query(lvemby_buf *b, const char *key, const char *val);
/* Frees p and zeroes the buffer, which can then be used again; harmless on
 * a zeroed buffer. The text is not wiped (see lvemby_wipe). */
void lvemby_buf_free(lvemby_buf *b);
/* Hands the text over: returns p (shrunk to n + 1 bytes where the system
 * allows), which the caller then frees, and zeroes the buffer. NULL for a
 * buffer that holds no block. */
char *lvemby_buf_take(lvemby_buf *b);
/* Makes room for `n` more bytes and the NUL without changing the contents,
 * so that appends of up to `n` bytes do not move the text: the buffer's one
 * growth rule (256 bytes, doubling), which every append uses. 0, or -1 out
 * of memory with `b` unchanged. */
LVEMBY_MUST_USE int lvemby_buf_reserve(lvemby_buf *b, size_t n);
/* Appends a string literal without measuring it at run time; 0 or -1 as
 * lvemby_buf_add. */
template <size_t N>
LVEMBY_MUST_USE inline int lvemby_buf_lit(lvemby_buf *b, const char (&s)[N]) {
  return lvemby_buf_add(b, s, N - 1);
}
/* Appends `v` in decimal, as "%lld" prints it. 0, or -1 out of memory with
 * `b` unchanged. */
LVEMBY_MUST_USE int lvemby_buf_ll(lvemby_buf *b, long long v);

/* Writes the digits of `u` in decimal so that they end just before `end`;
 * returns where they start. Eight digits at a time while more remain, then
 * two at a time: the item writer writes sizes and years with it. */
static inline char *lvemby_digits_before(char *end, unsigned long long u) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char *p = end;
  while (u >= 100000000) {
    // Two halves of four digits, so that the divisions do not wait on each other.
    size_t w = (size_t)(u % 100000000), hi = w / 10000, lo = w % 10000;
    p -= 8;
    memcpy(p, pairs + 2 * (hi / 100), 2);
    memcpy(p + 2, pairs + 2 * (hi % 100), 2);
    memcpy(p + 4, pairs + 2 * (lo / 100), 2);
    memcpy(p + 6, pairs + 2 * (lo % 100), 2);
    u /= 100000000;
  }
  size_t w = (size_t)u;
  for (; w >= 100; w /= 100) {
    p -= 2;
    memcpy(p, pairs + 2 * (w % 100), 2);
  }
  if (w >= 10) {
    p -= 2;
    memcpy(p, pairs + 2 * w, 2);
  } else {
    *--p = (char)('0' + w);
  }
  return p;
}

/* The magnitude of `v` as an unsigned number (LLONG_MIN included). */
static inline unsigned long long lvemby_magnitude(long long v) {
  return v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
}

/* Writes `v` in decimal, as "%lld" prints it, at the end of `digits`: the
 * text starts at the pointer returned and ends with the NUL in the last byte. */
static inline char *lvemby_decimal(long long v, char (&digits)[LVEMBY_DIGITS_SIZE]) {
  char *p = digits + sizeof digits - 1;
  *p = '\0';
  p = lvemby_digits_before(p, lvemby_magnitude(v));
  if (v < 0) *--p = '-';
  return p;
}

/* The first `n` bytes of `s` and a NUL in a new block that the caller
 * frees; NULL for a NULL `s` or without memory. */
char *lvemby_strndup(const char *s, size_t n);
/* A copy of the NUL-terminated `s` in a new block that the caller frees;
 * NULL for a NULL `s` or without memory. */
char *lvemby_strdup(const char *s);

/* Overwrites `n` bytes at `p` with zero in a way the compiler cannot drop,
 * so that no secret outlives its block. */
void lvemby_wipe(void *p, size_t n);
/* Wipes a NUL-terminated text up to its NUL (NULL is ignored); the block
 * stays allocated. */
void lvemby_wipe_text(char *s);
/* Wipes and frees a secret text that the caller owns (NULL is ignored):
 * how every password, API key and token is released. */
void lvemby_free_secret(char *s);

/* snprintf into the message buffer `msg` of `mn` bytes (nothing when mn is 0);
 * a text that does not fit is cut on a UTF-8 character boundary. */
void lvemby_msgf(char *msg, size_t mn, const char *fmt, ...) LVEMBY_PRINTF(3, 4);
/* The message of every failure for lack of memory, written nowhere else. */
inline constexpr char LVEMBY_OOM_MSG[] = "out of memory";
/* Writes LVEMBY_OOM_MSG into `msg` and returns LVRCH_E_PROTOCOL: how a
 * step that builds a request or a result, or reads an answer, reports that
 * memory ran out (see lvrch.h for the other steps' statuses). */
int lvemby_oom(char *msg, size_t mn);
/* True when `msg` holds what lvemby_oom() writes: how a caller that tried a
 * step only to fall back on an earlier failure tells a lack of memory (which
 * it must report) from the step's own failure (which it may set aside). */
bool lvemby_is_oom(const char *msg);
/* The length of the longest prefix of the `len` bytes of `s` that does not
 * end inside a UTF-8 sequence: `len` less a trailing incomplete sequence. */
size_t lvemby_utf8_cut(const char *s, size_t len);

/* ===== JSON reading (lvemby_util.cpp) ================================== */

struct yyjson_doc;
/* Reads the `len` bytes of `text` as strict JSON through the library's own
 * allocator, as a lookup: 1 with the document in *doc (freed with
 * yyjson_doc_free), 0 with *doc NULL for a NULL text or one that is not
 * JSON (nothing written), or lvemby_oom()'s status and message. */
int lvemby_json_read(const char *text, size_t len, yyjson_doc **doc, char *msg, size_t mn);
/* lvemby_json_read() for a text that holds a secret (the settings): every
 * block of the document, the reader's copy of the text among them, is wiped
 * before it is freed, yyjson_doc_free() included. The same results. */
int lvemby_json_read_secret(const char *text, size_t len, yyjson_doc **doc, char *msg, size_t mn);
/* Zero bytes that a text read in place carries after its `len` bytes. */
#define LVEMBY_READ_PADDING 4
/* lvemby_json_read() on a text that it may overwrite: the document's strings
 * then lie inside `text` (which must outlive it), and `text` holds
 * LVEMBY_READ_PADDING zero bytes after its `len`. The same results. */
int lvemby_json_read_in_place(char *text, size_t len, yyjson_doc **doc, char *msg, size_t mn);

/*
 * The memory that the pages of one listing share, so that a page costs no
 * fresh memory: the block of a page's document (an in-place read takes
 * one) and the block of a page's body (when the library copies it). Each
 * is kept from one page to the next and holds what the largest page so far
 * needed and a sixteenth more; while a block is in use, another document or
 * body gets a block of its own, freed as usual. Every block comes from
 * malloc(), and a failed allocation is the same lack of memory as without
 * the record. A zeroed record is empty; its owner (one thread at a time)
 * releases it with lvemby_page_mem_free() once the listing ends.
 */
struct lvemby_page_mem {
  void *doc; /* the kept document block, or NULL */
  size_t doc_cap;
  int doc_busy; /* a document lies in it now */
  char *body;   /* the kept body block, or NULL */
  size_t body_cap;
  int body_busy; /* a response's body lies in it now */
};
/* Frees both blocks and zeroes the record; harmless on a zeroed one. The
 * document and response that used them must be released first. */
void lvemby_page_mem_free(lvemby_page_mem *m);
/* lvemby_json_read_in_place() with the document in the kept block of `mem`
 * (NULL: a block of its own); yyjson_doc_free() hands the block back. */
int lvemby_json_read_kept(char *text, size_t len, lvemby_page_mem *mem, yyjson_doc **doc, char *msg,
                          size_t mn);

/* ===== Text validators (lvemby_util.cpp) ================================ */

/* 1 when the `n` bytes of `s` are strict UTF-8 (RFC 3629: no overlong
 * forms, no surrogates, nothing above U+10FFFF), else 0. */
int lvemby_utf8_ok(const char *s, size_t n);
/* 1 when `id` is an Emby item id: 1-20 digits, 32 hex digits, or a dashed
 * GUID (8-4-4-4-12 hex digits); 0 otherwise, also for NULL. */
int lvemby_id_ok(const char *id);
/* lvemby_id_ok() for the `n` bytes at `p` (not NULL) without looking for
 * their end: 1 when they are an Emby item id. A NUL among them is no digit,
 * so a text that holds one is refused. */
static inline int lvemby_id_bytes_ok(const char *p, size_t n) {
  const unsigned char *u = (const unsigned char *)p;
  if (n >= 1 && n <= 20) {
    for (size_t i = 0; i < n; i++)
      if (!lvemby_is_digit(u[i])) return 0;
    return 1;
  }
  if (n == 32) {
    for (size_t i = 0; i < n; i++)
      if (!lvemby_is_hex(u[i])) return 0;
    return 1;
  }
  if (n == 36) {
    for (size_t i = 0; i < n; i++) {
      int dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos ? u[i] != '-' : !lvemby_is_hex(u[i])) return 0;
    }
    return 1;
  }
  return 0;
}
/*
 * The display-name rule. A name is usable when it is 1 to 1024 bytes of
 * strict UTF-8 other than "." and ".."; in a usable name "/" becomes U+2215
 * and each control byte "_". lvemby_name_clean() applies the whole rule; the
 * item reader tests the same rule 8 bytes at a time to spare the copy.
 */
/* 1 when the `n` bytes of `s` have a usable name's length and are not "."
 * or ".." (the UTF-8 test is lvemby_utf8_ok), else 0. */
static inline int lvemby_name_shape_ok(const char *s, size_t n) {
  return n >= 1 && n <= LVEMBY_NAME_MAX && !(n == 1 && s[0] == '.') &&
         !(n == 2 && s[0] == '.' && s[1] == '.');
}
/* 1 when a usable name shows byte `c` other than as it is ("/" or a control
 * byte), else 0. */
static inline int lvemby_name_replaces(unsigned char c) { return c == '/' || lvemby_is_control(c); }
/* Appends `name` made safe for display, or `fallback` (or "item" when it is
 * NULL or "") when `name` is NULL or unusable. 0, or -1 out of memory. */
LVEMBY_MUST_USE int lvemby_name_clean(lvemby_buf *out, const char *name, const char *fallback);

/* ===== URL redaction and message scrubbing (lvemby_util.cpp) =========== */

/* Writes `url` without user-info and with secret query values as "***" into
 * `out` of `n` bytes (cut to n-1 bytes). NULL url: "". n 0: out untouched.
 * 0, or -1 when memory ran out (`out` then holds a prefix without secrets). */
int lvemby_redact_into(const char *url, char *out, size_t n);

/* The texts that no message may show: the settings' password and API key,
 * the session's token and the token it replaced. Any may be NULL; only
 * those of 4 bytes or more are masked. */
struct lvemby_secrets {
  const char *v[4];
};

struct lvemby_cfg;
/* The secrets of settings `c` (may be NULL) and of the two tokens (either
 * may be NULL), borrowed: they must outlive the record. */
lvemby_secrets lvemby_secrets_of(const lvemby_cfg *c, const char *token, const char *old_token);
/* Replaces, in place, every spelling of each secret (in their order) by
 * "***": the text is decoded layer by layer, up to two layers of any mix of
 * percent-encoding, JSON escapes ("\"", "\n" and the like, "\uXXXX",
 * surrogate pairs) and HTML references ("&#NN" and "&#xHH" with or without
 * ";", "&quot;" and the other four named ones), each decoded byte keeping
 * the received bytes it came from; where a layer holds a secret, those
 * bytes go. A text that ends in the start of a secret (4 bytes or more, in
 * any of these spellings) has that start masked: it may have been cut
 * there. Linear in the text for a fixed set of secrets. NULL `s` or `sec`
 * is ignored. 0, or -1 out of memory, `s` then being "***". */
int lvemby_mask(char *s, const lvemby_secrets *sec);
/* lvemby_redact_into() for a message: the secrets `sec` (may be NULL) are
 * masked (lvemby_mask) in the whole redacted text before it is cut to n-1
 * bytes. 0, or -1 when memory ran out. */
int lvemby_redact_masked_into(const char *url, const lvemby_secrets *sec, char *out, size_t n);
/* lvemby_mask() of `s` with the password and API key of settings `c` (may
 * be NULL) and `token` (may be NULL); its result. */
int lvemby_scrub(char *s, const lvemby_cfg *c, const char *token);

/* ===== Server URL and settings (lvemby_util.cpp) ======================== */

/* Writes the canonical server base URL for `full_url` into *base (new text
 * owned by the caller): LVRCH_OK, or LVRCH_E_CONFIG with *base NULL and a
 * "FullUrl ..." message (or the out-of-memory one). */
int lvemby_norm_base(const char *full_url, char **base, char *msg, size_t mn);

enum { LVEMBY_TREE_DEFAULT = 0, LVEMBY_TREE_LEGACY = 1, LVEMBY_TREE_USER = 2 };

/* Parsed settings of one operation; owns its seven texts. */
struct lvemby_cfg {
  char *base;        /* canonical base URL, never NULL after a parse */
  char *user;        /* trimmed "UserName" or NULL */
  char *password;    /* "Password" as written, "" when absent; never NULL */
  char *apikey;      /* trimmed "APIKey" or NULL */
  char *id;          /* trimmed "ID" or NULL */
  int tree;          /* LVEMBY_TREE_* */
  char *device_id;   /* trimmed "DeviceId" or NULL (see lvemby_device_id) */
  char *device_name; /* trimmed "DeviceName" or NULL (the log-in then sends "NativeClient") */
};

/* What lvemby_cfg_parse asks of the credentials: the operations need
 * "APIKey" or "UserName", the URL tool neither. */
enum { LVEMBY_CREDS_OPTIONAL = 0, LVEMBY_CREDS_REQUIRED = 1 };
/* Reads a settings document into `c`. LVRCH_OK, or LVRCH_E_CONFIG with `c`
 * cleared and one message. `creds` is LVEMBY_CREDS_*. */
int lvemby_cfg_parse(const char *settings_json, int creds, lvemby_cfg *c, char *msg, size_t mn);
/* Releases the texts (the password and API key wiped first) and clears
 * the record; harmless on a cleared record. */
void lvemby_cfg_free(lvemby_cfg *c);

/* Writes the device id that a log-in with `c` sends into `out`: "DeviceId"
 * (at most 64 bytes, as the parser leaves it) when given, else "lv-" and the
 * 16 lower-case hex digits of the 64-bit FNV-1a hash of `base`, one LF and
 * `user` ("" for a NULL user). `base` must not be NULL. Allocates nothing. */
void lvemby_device_id(const lvemby_cfg *c, char out[LVEMBY_DEVICE_ID_SIZE]);

/* ===== HTTP exchange (lvemby_util.cpp; lvemby_map_status in lvemby_wire.cpp,
 * fail_status in lvemby_dialect.cpp) ===================================== */

/* One response: the library's own copy of the body, exactly sized or in a
 * listing's kept body block. */
struct lvemby_resp {
  long code;
  char *body;
  size_t len;
  lvemby_page_mem *kept; /* borrowed: the record whose block `body` is, or NULL */
};

/*
 * Sends one request through `io`: a GET when `body_json` is NULL, else a POST
 * of it as application/json. 0 with the response in `r` (any HTTP status),
 * or -1 with `r` zeroed and a message, in which the transport's error text
 * is redacted with the secrets `sec` (may be NULL) masked. Every text the
 * transport hands out is released within the call. `url` must not be NULL.
 * The body carries LVEMBY_READ_PADDING zero bytes after its NUL, so that it
 * can be read in place.
 */
int lvemby_http(const corvane_io *io, const char *url, const char *body_json,
                const lvemby_secrets *sec, lvemby_resp *r, char *msg, size_t mn);
/* lvemby_http() for an exchange whose answer carries a secret (the
 * log-in's): the body goes into a block of its own, and every block that
 * held it on the way (the transport's too) is wiped before it is released.
 * The caller wipes `body` before lvemby_resp_free(). The same results. */
int lvemby_http_secret(const corvane_io *io, const char *url, const char *body_json,
                       const lvemby_secrets *sec, lvemby_resp *r, char *msg, size_t mn);
/* lvemby_http() for a listing's page: a body that is copied (a transport
 * with free_buf) goes into the kept body block of `mem` (NULL: a block of
 * its own), and lvemby_resp_free() hands it back. Never for an answer that
 * carries a secret, since the kept block is not wiped. The same results. */
int lvemby_http_kept(const corvane_io *io, const char *url, const char *body_json,
                     const lvemby_secrets *sec, lvemby_page_mem *mem, lvemby_resp *r, char *msg,
                     size_t mn);
/* Frees the body (or hands a kept block back) and zeroes the record;
 * harmless twice. The body is not wiped: callers wipe a body that carries a
 * secret. */
void lvemby_resp_free(lvemby_resp *r);
/* First line of `text` (NULL: ""; leading line ends skipped) in printable
 * ASCII, at most 160 characters, trailing spaces removed, into `out` of `n`
 * bytes. The secrets of `sec` (may be NULL) are masked (lvemby_mask()) in
 * the text as received, before the line is shaped and cut; of a very long
 * text its first 64 KiB after the leading line ends. 0, or -1 out of
 * memory, the line then being "***". */
int lvemby_line(const char *text, const lvemby_secrets *sec, char *out, size_t n);
/* The status code for an HTTP status: LVRCH_OK for 2xx, LVRCH_E_AUTH for
 * 401/403, `not_found_code` for 404 and 410, LVRCH_E_RATE for 429,
 * LVRCH_E_NETWORK for 0, 408 and 500 and above, else LVRCH_E_PROTOCOL. */
int lvemby_map_status(long code, int not_found_code);
/* Writes "<what>: <redacted url> answered HTTP <code>[: <first line>]" for
 * an answer whose HTTP status mapped to the failure `rc`, the line with the
 * secrets `sec` (may be NULL) masked. Returns `rc`, or lvemby_oom()'s status
 * and message when the URL could not be redacted. */
int fail_status(int rc, const char *what, const char *url, const lvemby_resp *r,
                const lvemby_secrets *sec, char *msg, size_t mn);

/* ===== Emby wire model (lvemby_wire.cpp) =============================== */

/* One Emby item as its readers take it (the stream document and the folder
 * check); owns its three texts. The item-list JSON is written straight from
 * the answer, never from a record. A text holding a NUL counts as absent
 * (an id holding one is refused, a name holding one gives the id). */
struct lvemby_item {
  char *id;        /* "Id" as text */
  char *name;      /* cleaned display name, never NULL in a filled record */
  char *container; /* "Container" or NULL */
  int is_folder;   /* 0 or 1 */
  long long size;  /* bytes, -1 for folders and unknown sizes */
};

/* Where a held id lies: its keyed hash, and its text in the list's JSON as
 * offset << 6 | length. A `where` of 0 marks an empty slot. */
struct lvemby_id_slot {
  uint64_t hash;
  uint64_t where;
};

/*
 * The items of a listing, written as item-list JSON while the pages are
 * read: `json` holds "{\"items\":[" and the items so far, comma-separated
 * (empty before the first item).
 * Only what deduplication needs is kept of each item: `h`, an open-addressing
 * table of `hcap` slots (0 or a power of two, never more than half full).
 * The caller may set, before reading, `parent` (the folder asked: `foreign`
 * becomes 1 once an item's parent id is absent or another) and `want` (an
 * id: the first item with it is copied into `hit`), and `mem` (where a
 * page read in place keeps its document). All three are borrowed.
 * A zeroed list is empty and valid.
 */
struct lvemby_items {
  lvemby_buf json;
  size_t n;
  lvemby_id_slot *h;
  size_t hcap;
  const char *parent;
  int foreign;
  const char *want;
  lvemby_page_mem *mem;
  lvemby_item hit; /* hit.id is NULL until the wanted item is read */
};

/* Reads one item answer of `len` bytes into the record `out` (the caller
 * frees it). LVRCH_OK, or LVRCH_E_PROTOCOL with `out` cleared. */
int lvemby_parse_item(const char *body, size_t len, lvemby_item *out, char *msg, size_t mn);
/* Releases the three texts and clears the record; harmless on a cleared
 * one. */
void lvemby_item_free(lvemby_item *e);
/* Appends the new items of one /Items page to `acc` (first occurrence of an
 * id wins, at most LVEMBY_MAX_ITEMS). *page_n: item objects on the page;
 * *total: "TotalRecordCount" or -1. LVRCH_OK or LVRCH_E_PROTOCOL; after a
 * failure `acc` holds the items stored before it. */
int lvemby_parse_items_page(const char *body, size_t len, lvemby_items *acc, size_t *page_n,
                            long long *total, char *msg, size_t mn);
/* lvemby_parse_items_page() on a body that it may overwrite, as
 * lvemby_json_read_in_place() takes it (lvemby_http's bodies are such):
 * the same results, without copying the page first, the document in the
 * kept block of acc->mem when the caller set one. */
int lvemby_parse_items_page_in_place(char *body, size_t len, lvemby_items *acc, size_t *page_n,
                                     long long *total, char *msg, size_t mn);
/* Sizes the list's JSON and id table for `items` items in all, at the size
 * of the items it holds; a hint that changes no content. Nothing is
 * reserved for an empty list or a count above LVEMBY_MAX_ITEMS. */
void lvemby_items_expect(lvemby_items *it, long long items);
/* Releases the JSON, the table and `hit`; the list is zeroed and reusable.
 * The borrowed `parent`, `want` and `mem` are left alone (and forgotten). */
void lvemby_items_free(lvemby_items *it);
/* Completes the list's document and hands its text to `out`, which must be
 * empty; the list's JSON is then empty. 0, or -1 with both unchanged. */
int lvemby_items_finish(lvemby_items *it, lvemby_buf *out);

/* Public server information. */
struct lvemby_info {
  char *id;      /* "Id", required */
  char *name;    /* "ServerName" or NULL */
  char *version; /* "Version", required */
  char *product; /* "ProductName" or NULL */
};

/* Summary of a PlaybackInfo answer (first media source only). */
struct lvemby_playback {
  int sources;     /* elements of "MediaSources" */
  long long size;  /* bytes or -1 */
  char *container; /* or NULL */
  char *source_id; /* or NULL */
};

/* Reads a log-in answer: LVRCH_OK with a new `token` (wipe it before it is
 * freed) and `user_id`, or LVRCH_E_PROTOCOL with both NULL. */
int lvemby_parse_auth(const char *body, size_t len, char **token, char **user_id, char *msg,
                      size_t mn);
/* Reads a /System/Info/Public answer into `out` (the caller frees it).
 * LVRCH_OK, or LVRCH_E_PROTOCOL with `out` cleared. */
int lvemby_parse_info(const char *body, size_t len, lvemby_info *out, char *msg, size_t mn);
/* Releases the four texts and clears the record; harmless on a cleared one. */
void lvemby_info_free(lvemby_info *i);
/* Reads a PlaybackInfo answer into `out` (the caller frees it). LVRCH_OK or
 * LVRCH_E_PROTOCOL; `out` is always initialised, empty after a failure. */
int lvemby_parse_playback(const char *body, size_t len, lvemby_playback *out, char *msg, size_t mn);
/* Releases the two texts and zeroes the record (sources 0, size 0);
 * harmless on a zeroed one. */
void lvemby_playback_free(lvemby_playback *p);
/* The Emby item id of a host entry document: LVRCH_OK with a new `*id`, or
 * LVRCH_E_NOTFOUND with `*id` NULL. */
int lvemby_entry_id(const char *entry_json, char **id, char *msg, size_t mn);

/* ===== Sessions, cache and operations (lvemby_dialect.cpp) ============== */

/* One operation's session; lives on one thread's stack. */
struct lvemby_sess {
  const corvane_io *io;   /* borrowed */
  const lvemby_cfg *cfg;  /* borrowed */
  char *token;            /* API key or access token */
  char *user_id;          /* logged-in user, NULL for API keys */
  int from_cache;         /* token came from the cache and was not renewed */
  char *old_token;        /* the token a renewal replaced, kept for masking */
  lvemby_page_mem *pages; /* borrowed: where a listing keeps its pages' bodies, or NULL */
};

/* An operation run inside a session: writes its JSON into `out`. */
typedef int (*sess_op)(lvemby_sess *s, const void *arg, lvemby_buf *out, char *msg, size_t mn);

/* Opens a session (API key, cached token or a log-in, whose token is then
 * cached). LVRCH_OK, or the failure's status and message. Always follow
 * with lvemby_sess_close(), whatever it returned. */
int lvemby_sess_open(lvemby_sess *s, const corvane_io *io, const lvemby_cfg *cfg, char *msg,
                     size_t mn);
/* Wipes and frees the session's tokens and user id and zeroes the record;
 * harmless on a zeroed one. The borrowed io and settings stay untouched. */
void lvemby_sess_close(lvemby_sess *s);
/* Empties every slot of the process's token cache (tokens wiped); open
 * sessions keep their own copies. */
void lvemby_cache_clear(void);

/* Lists a folder (NULL or "" for the top level) into `out`, page by page;
 * a folder whose listing is empty or holds an item of another parent is
 * then checked to exist. LVRCH_OK, or the first failure's status. */
int lvemby_do_list(lvemby_sess *s, const char *folder_id, lvemby_items *out, char *msg, size_t mn);
/* Confirms item `id` (a file), reads its playback information and appends
 * its stream document to `out`. LVRCH_OK, or the status and message of the
 * first failure. */
int lvemby_do_stream(lvemby_sess *s, const char *id, lvemby_buf *out, char *msg, size_t mn);
/* Validates the server (with one "/emby" retry after a 404) and the
 * credentials; appends {"FullUrl":...} to `out`, with "ID" when
 * `settings_id` is NULL or "". LVRCH_OK, or the first failure's status. */
int lvemby_do_validate(const corvane_io *io, const lvemby_cfg *cfg, const char *settings_id,
                       lvemby_buf *out, char *msg, size_t mn);

/* ===== Handler table and envelope (lvemby_handler.cpp) ================= */

/* The handler table that lvrch_get() returns and the flat operations call. */
extern const lvrch_handler lvemby_handler;

/* Copies the `len` bytes of `json` and a NUL into the caller's buffer when
 * there is one (`out` non-NULL, `cap` > 0) and they fit; with a buffer that
 * is too small, or a NULL `json`, only out[0] is set to NUL. 1 when copied,
 * else 0 (also without a buffer). */
int lvemby_deliver(const char *json, size_t len, char *out, int cap);
/* Turns an outcome into the caller's output and the thread's slots; returns
 * the status for the caller (LVRCH_E_BUFFER for a success that does not fit).
 * On success the result slot takes over the text of `ok`, which is left
 * zeroed; `msg` is scrubbed in place on failure. */
int finish(int rc, lvemby_buf *ok, char *msg, const lvemby_cfg *cfg, const char *token, char *out,
           int cap);

/* ===== Per-thread slots and transport selection (lvemby_exports.cpp) ==== */

/* A per-thread text slot: a heap text or NULL. */
struct lvemby_slot {
  char *p;
};

/* The calling thread's four slots: the result, the error, a scratch text
 * and the text a tool returns. */
enum { LVEMBY_SLOT_RESULT, LVEMBY_SLOT_ERROR, LVEMBY_SLOT_SCRATCH, LVEMBY_SLOT_RET };

/*
 * Slot `which` of the calling thread. The library allocates a thread's slots
 * on first use (when `create` is non-zero) and frees them when the thread
 * ends. NULL when the thread has none yet, or when they cannot be allocated:
 * the functions below then store nothing and read "".
 */
lvemby_slot *lvemby_thread_slot(int which, int create);
/* Frees the slot's text and stores `owned` (may be NULL); returns it. With
 * a NULL slot `owned` is freed and NULL returned. */
const char *lvemby_slot_take(lvemby_slot *s, char *owned);
/* The slot's text, or "" when it holds none (or `s` is NULL); owned by the
 * slot and valid until the slot is next set. */
static inline const char *lvemby_slot_text(const lvemby_slot *s) { return s && s->p ? s->p : ""; }

/* Sets the thread's last error (`err`, or "" when rc is LVRCH_OK or err is
 * NULL) and a copy of `json` (NULL: "") as its last result. */
void lvemby_publish(int rc, const char *err, const char *json);
/* The same, with the result slot taking over the heap text `json` (freed
 * at once when the thread has no slots). */
void lvemby_publish_owned(int rc, const char *err, char *json);

/*
 * The transport of the flat exports: copies the selected table into `snap`
 * under the selection lock and returns `snap`, or NULL when there is none.
 * The copy keeps a running call consistent while another thread selects.
 */
const corvane_io *lvemby_io_current(corvane_io *snap);
/* The built-in transport (lvemby_io_curl.cpp): the library has none, so
 * always NULL; the host supplies every transport. */
const corvane_io *lvemby_io_curl(void);
/* The fake transport's constant table (lvemby_io_fake.cpp): its routes are
 * process-wide and set through the lvemby_fake_* exports. */
const corvane_io *lvemby_io_fake(void);

/* Statically initialised mutexes with plain lock and unlock. */
typedef pthread_mutex_t lvemby_lock_t;
#define LVEMBY_LOCK_INIT PTHREAD_MUTEX_INITIALIZER
/* Takes the lock, waiting for it; statically initialised locks never fail. */
static inline void lvemby_lock(lvemby_lock_t *l) { pthread_mutex_lock(l); }
/* Releases a lock that the calling thread holds. */
static inline void lvemby_unlock(lvemby_lock_t *l) { pthread_mutex_unlock(l); }

/*
 * The library's three process-wide locks: the transport selection's
 * (lvemby_exports.cpp), the token cache's (lvemby_dialect.cpp) and the fake
 * transport's (lvemby_io_fake.cpp). Each is held only for work in memory and
 * never together with another, except by the fork handlers of
 * lvemby_exports.cpp, which take all three in this order.
 */
extern lvemby_lock_t g_io_lock;
extern lvemby_lock_t g_cache_lock;
extern lvemby_lock_t g_fl;

#endif /* LVEMBY_INTERNAL_H */
