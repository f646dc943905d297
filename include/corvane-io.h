/*
 * corvane-io.h - the transport table through which a LumiView plug-in sends
 * its HTTP requests. The host fills the table; the plug-in performs no
 * network input or output of its own.
 *
 * Usable from C (C99 or later) and from C++.
 */
#ifndef CORVANE_IO_H
#define CORVANE_IO_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The host's transport table. The plug-in sets *b, *code and *e to NULL, 0
 * and NULL before each call.
 *
 * http_get / http_post: perform one request for `url` (absolute, already
 *   percent-encoded, at most 8192 bytes). For http_post, `body` is a JSON
 *   text and `ct` is always "application/json". Return 0 with *b set to a
 *   NUL-terminated heap text holding the whole response body (the empty text
 *   for an empty body, never NULL) and *code set to the HTTP status. The
 *   body must end with its NUL: no length is handed over, so the plug-in
 *   reads up to the first NUL and cannot check for a missing one. Return
 *   non-zero when no HTTP response could be obtained; *e may then carry a
 *   NUL-terminated heap text saying why (only its first line is shown).
 *   Both functions are required, whatever the method of a request.
 * free_buf: releases a text handed out through *b or *e. May be NULL; the
 *   plug-in then releases those texts with free(), so they must come from
 *   malloc().
 *
 * The functions are called on the thread that runs the operation, with no
 * lock of the plug-in held, possibly on several threads at once.
 */
typedef struct corvane_io {
  void *ctx; /* passed back unchanged as the first argument */
  int (*http_get)(void *ctx, const char *url, char **b, long *code, char **e);
  int (*http_post)(void *ctx, const char *url, const char *body, const char *ct, char **b,
                   long *code, char **e);
  void (*free_buf)(void *ctx, void *p);
} corvane_io;

/* 1 for the unreserved bytes of RFC 3986, tested by value (no locale). */
static inline int corvane_unreserved(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/*
 * Percent-encodes `s` by RFC 3986: ASCII letters, digits and "-", ".", "_",
 * "~" stay, every other byte becomes "%" and two upper-case hexadecimal
 * digits. Returns a new malloc()ed text that the caller frees, or NULL when
 * memory runs out or the encoded length would not fit in a size_t (a 32-bit
 * size_t is outgrown by 1.4 GB of reserved bytes). `s` must not be NULL.
 * Locale-independent.
 */
static inline char *corvane_percent_encode(const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  size_t need = 1;
  const unsigned char *p;
  char *out, *o;
  for (p = (const unsigned char *)s; *p; p++) {
    size_t add = corvane_unreserved(*p) ? 1 : 3;
    if (need > (size_t)-1 - add) return NULL;
    need += add;
  }
  out = (char *)malloc(need);
  if (!out) return NULL;
  o = out;
  for (p = (const unsigned char *)s; *p; p++) {
    unsigned c = *p;
    if (corvane_unreserved(c)) {
      *o++ = (char)c;
    } else {
      *o++ = '%';
      *o++ = hex[c >> 4];
      *o++ = hex[c & 15];
    }
  }
  *o = '\0';
  return out;
}

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_IO_H */
