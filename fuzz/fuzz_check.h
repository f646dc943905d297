// Checks shared by the fuzz targets: every target states what must hold for
// any input and stops the process with a message when it does not, so that
// libFuzzer keeps the input as a crash.
#ifndef LVEMBY_FUZZ_CHECK_H
#define LVEMBY_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <yyjson.h>

#include "corvane-io.h"

namespace fuzzcheck {

// Prints what was violated and the text concerned, then aborts.
[[noreturn]] inline void violated(const char *what, const std::string &detail = std::string()) {
  fprintf(stderr, "invariant violated: %s\n", what);
  if (!detail.empty()) fprintf(stderr, "  text: %s\n", detail.c_str());
  fflush(stderr);
  abort();
}

inline void require(bool ok, const char *what, const std::string &detail = std::string()) {
  if (!ok) violated(what, detail);
}

// Strict UTF-8 (RFC 3629): no overlong forms, surrogates or values past
// U+10FFFF. Written from the byte ranges of the RFC's grammar (section 4),
// not by decoding code points as the library does, so that a fault in
// either shows as a disagreement; tests/unit_validators.cpp checks it
// against known answers.
inline bool utf8_ok(const char *s, size_t n) {
  struct form {
    unsigned char lead_lo, lead_hi;      // the lead bytes of this row
    unsigned char second_lo, second_hi;  // the range of the byte after the lead
    size_t tail;                         // bytes after the lead, all 80-BF
  };
  static const form forms[] = {
      {0x00, 0x7F, 0, 0, 0},       {0xC2, 0xDF, 0x80, 0xBF, 1}, {0xE0, 0xE0, 0xA0, 0xBF, 2},
      {0xE1, 0xEC, 0x80, 0xBF, 2}, {0xED, 0xED, 0x80, 0x9F, 2}, {0xEE, 0xEF, 0x80, 0xBF, 2},
      {0xF0, 0xF0, 0x90, 0xBF, 3}, {0xF1, 0xF3, 0x80, 0xBF, 3}, {0xF4, 0xF4, 0x80, 0x8F, 3},
  };
  const unsigned char *p = (const unsigned char *)s;
  for (size_t i = 0; i < n;) {
    const form *f = nullptr;
    for (const form &row : forms)
      if (p[i] >= row.lead_lo && p[i] <= row.lead_hi) f = &row;
    if (!f || f->tail > n - i - 1) return false;
    for (size_t k = 1; k <= f->tail; k++) {
      unsigned char lo = k == 1 ? f->second_lo : 0x80, hi = k == 1 ? f->second_hi : 0xBF;
      if (p[i + k] < lo || p[i + k] > hi) return false;
    }
    i += 1 + f->tail;
  }
  return true;
}

inline bool utf8_ok(const std::string &s) { return utf8_ok(s.data(), s.size()); }

// `s` as the library reads a C text: up to its first NUL.
inline std::string c_text(const std::string &s) { return s.substr(0, s.find('\0')); }

// A strict parse of the whole text (yyjson also refuses invalid UTF-8).
inline yyjson_doc *parse(const char *s, size_t n) {
  return yyjson_read_opts(const_cast<char *>(s), n, 0, nullptr, nullptr);
}

// An owning handle for a parsed document.
struct Doc {
  yyjson_doc *doc;
  explicit Doc(const std::string &s) : doc(parse(s.data(), s.size())) {}
  Doc(const char *s, size_t n) : doc(parse(s, n)) {}
  ~Doc() { yyjson_doc_free(doc); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;
  yyjson_val *root() const { return yyjson_doc_get_root(doc); }
};

inline void require_json(const char *what, const std::string &text) {
  Doc d(text);
  require(d.doc != nullptr, what, text);
}

inline std::string pct(const std::string &s) {
  char *enc = corvane_percent_encode(s.c_str());
  if (!enc) violated("out of memory in the fuzz target");
  std::string out(enc);
  free(enc);
  return out;
}

// The library masks secrets of 4 bytes and more; shorter ones stay.
inline bool maskable(const std::string &secret) { return secret.size() >= 4; }

inline bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit, or -1 for any other byte.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with every "%" and two hex digits turned into its byte; any other "%"
// stays as it is.
inline std::string pct_decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += (char)(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded values of the "api_key" parameters of the URL's query, in
// order: the tokens a request carries.
inline std::vector<std::string> api_key_values(const std::string &url) {
  std::vector<std::string> out;
  size_t q = url.find('?');
  while (q != std::string::npos) {
    size_t start = q + 1;
    size_t end = url.find_first_of("&#", start);
    std::string param =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (param.compare(0, 8, "api_key=") == 0) out.push_back(pct_decode(param.substr(8)));
    q = end == std::string::npos || url[end] == '#' ? std::string::npos : end;
  }
  return out;
}

// `cp` in UTF-8, or "" for a surrogate, NUL or a value past U+10FFFF.
inline std::string utf8_of(unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "";
  std::string out;
  if (cp < 0x80) return std::string(1, (char)cp);
  int tail = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
  out += (char)(lead[tail] | (cp >> (6 * tail)));
  for (int k = tail - 1; k >= 0; k--) out += (char)(0x80 | ((cp >> (6 * k)) & 0x3F));
  return out;
}

// The value of the `n` hex digits at `at` of `text`, or -1.
inline long hex_at(const std::string &text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < n; i++) {
    int d = hex_value(text[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One way of reading the text at an offset: `len` bytes of it that stand for
// the bytes `is`.
struct reading {
  size_t len;
  std::string is;
};

// The escape that begins at `at` of `text`, read as what a URL, a JSON
// writer or an HTML reader means by it: "%XX"; "\"", "\\", "\/", "\b",
// "\f", "\n", "\r", "\t", "\uXXXX" and a surrogate pair; "&#NNN" and
// "&#xHHH" (up to eight digits) with or without ";", and "&quot;",
// "&amp;", "&lt;", "&gt;", "&apos;". An empty `is` when none begins there.
inline reading escape_reading(const std::string &text, size_t at) {
  const std::string rest = text.substr(at, 16);
  if (rest.size() >= 3 && rest[0] == '%' && hex_at(rest, 1, 2) >= 0)
    return {3, std::string(1, (char)hex_at(rest, 1, 2))};
  if (rest.size() >= 2 && rest[0] == '\\') {
    static const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    size_t k = from.find(rest[1]);
    if (k != std::string::npos) return {2, std::string(1, to[k])};
    long hi = rest[1] == 'u' ? hex_at(rest, 2, 4) : -1;
    long lo = rest.size() >= 12 && rest.compare(6, 2, "\\u") == 0 ? hex_at(rest, 8, 4) : -1;
    if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF)
      return {12, utf8_of(0x10000 + ((unsigned long)(hi - 0xD800) << 10) +
                          (unsigned long)(lo - 0xDC00))};
    if (hi > 0) return {6, utf8_of((unsigned long)hi)};
    return {0, ""};
  }
  if (rest.empty() || rest[0] != '&') return {0, ""};
  static const char *const names[][2] = {
      {"&quot;", "\""}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}};
  for (const auto &n : names)
    if (rest.compare(0, strlen(n[0]), n[0]) == 0) return {strlen(n[0]), n[1]};
  if (rest.compare(0, 2, "&#") != 0) return {0, ""};
  bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
  size_t from = hex ? 3 : 2, end = from;
  while (end < rest.size() && end - from < 8 &&
         (hex ? hex_value(rest[end]) >= 0 : rest[end] >= '0' && rest[end] <= '9'))
    end++;
  if (end == from) return {0, ""};
  unsigned long cp = strtoul(rest.substr(from, end - from).c_str(), nullptr, hex ? 16 : 10);
  return {end < rest.size() && rest[end] == ';' ? end + 1 : end, utf8_of(cp)};
}

/* ----- the layers of a text, and a masker from the rule itself ---------- */

// A text as one layer of decoding reads it: for each byte, where the
// received bytes it came from begin and end.
struct layer_text {
  std::string text;
  std::vector<size_t> from, to;
};

inline layer_text received(const std::string &text) {
  layer_text l{text, {}, {}};
  for (size_t i = 0; i < text.size(); i++) {
    l.from.push_back(i);
    l.to.push_back(i + 1);
  }
  return l;
}

// True when the escape read at `at` is one byte that begins an escape with
// what follows it ("%25" before "41").
inline bool opens_escape(const std::string &text, size_t at, const reading &r) {
  if (r.is.size() != 1) return false;
  std::string next = r.is + text.substr(at + r.len, 16);
  return !escape_reading(c_text(next), 0).is.empty();
}

// `l` decoded once, left to right: every escape becomes what it means. With
// `keep`, an escape spelled inside `keep` stays as it is, unless it opens
// one with what follows it. `*any` tells whether one was decoded.
inline layer_text decode_layer(const layer_text &l, const std::string *keep, bool *any) {
  layer_text out;
  *any = false;
  for (size_t i = 0; i < l.text.size();) {
    reading r = escape_reading(l.text, i);
    bool kept = keep && !r.is.empty() && keep->find(l.text.substr(i, r.len)) != std::string::npos &&
                !opens_escape(l.text, i, r);
    if (r.is.empty() || kept) {
      out.text += l.text[i];
      out.from.push_back(l.from[i]);
      out.to.push_back(l.to[i]);
      i++;
      continue;
    }
    *any = true;
    for (char c : r.is) {
      out.text += c;
      out.from.push_back(l.from[i]);
      out.to.push_back(l.to[i + r.len - 1]);
    }
    i += r.len;
  }
  return out;
}

// True when the bytes `p` could go on into a longer escape than they are.
inline bool unfinished_escape(const std::string &p) {
  if (p.empty()) return false;
  auto all = [&](size_t from, size_t to, bool hex) {
    for (size_t i = from; i < to && i < p.size(); i++)
      if (hex ? !is_hex((unsigned char)p[i]) : !(p[i] >= '0' && p[i] <= '9')) return false;
    return true;
  };
  if (p[0] == '%') return p.size() <= 2 && all(1, p.size(), true);
  if (p[0] == '\\') {
    if (p.size() == 1) return true;
    if (p[1] != 'u' || !all(2, std::min<size_t>(p.size(), 6), true)) return false;
    if (p.size() < 6) return true;
    long hi = hex_at(p, 2, 4);
    if (hi < 0xD800 || hi > 0xDBFF || p.size() > 11) return false;
    const std::string low = "\\u";
    return p.compare(6, std::min<size_t>(p.size() - 6, 2), low, 0,
                     std::min<size_t>(p.size() - 6, 2)) == 0 &&
           all(8, p.size(), true);
  }
  if (p[0] != '&') return false;
  for (const char *name : {"&quot;", "&amp;", "&lt;", "&gt;", "&apos;"})
    if (p.size() < strlen(name) && std::string(name).compare(0, p.size(), p) == 0) return true;
  if (p.size() < 2 || p[1] != '#') return false;
  bool hex = p.size() > 2 && (p[2] == 'x' || p[2] == 'X');
  size_t from = hex ? 3 : 2;
  return p.size() - from <= 8 && all(from, p.size(), hex);
}

// The decodings of `text` that a secret is looked for in: the text itself,
// decoded once, twice, and once with `secret`'s own escapes kept; for
// each, where its known bytes may end (its end, and before every piece at
// the end of it or of a lower layer that a cut may have shortened).
struct layered {
  std::vector<layer_text> layers;
  std::vector<std::vector<size_t>> ends;
};

inline layered layers_of(const std::string &text, const std::string &secret) {
  layered out;
  bool any = false;
  layer_text l0 = received(text);
  layer_text l1 = decode_layer(l0, nullptr, &any);
  layer_text l2 = decode_layer(l1, nullptr, &any);
  layer_text l3 = decode_layer(l0, &secret, &any);
  out.layers = {l0, l1, l2, l3};
  const int below[] = {-1, 0, 1, 0};  // the layer each one decodes
  std::vector<std::vector<size_t>> cuts(4);
  for (size_t k = 0; k < 4; k++) {
    const layer_text &l = out.layers[k];
    std::vector<size_t> ends{l.text.size()}, mine;
    if (below[k] >= 0) mine = cuts[below[k]];
    size_t d = l.text.size();
    for (size_t c : mine) {
      d = 0;
      while (d < l.text.size() && l.from[d] < c) d++;
      ends.push_back(d);
    }
    for (size_t len = std::min<size_t>(d, 12); len > 0; len--) {
      if (unfinished_escape(l.text.substr(d - len, len))) {
        ends.push_back(d - len);
        mine.push_back(l.from[d - len]);
        break;
      }
    }
    cuts[k] = mine;
    out.ends.push_back(ends);
  }
  return out;
}

// The first place (in received bytes), at `from` or later, where `text`
// holds `secret` in one of its layers `ls`, or ends in its first 4 bytes or
// more there; of those that begin at that place the longest. False when
// there is none.
inline bool hit_in(const layered &ls, size_t n, const std::string &secret, size_t from,
                   size_t *start, size_t *end) {
  bool found = false;
  auto take = [&](size_t a, size_t e) {
    if (a < from) return;
    if (!found || a < *start || (a == *start && e > *end)) {
      *start = a;
      *end = e;
      found = true;
    }
  };
  for (size_t k = 0; k < ls.layers.size(); k++) {
    const layer_text &l = ls.layers[k];
    for (size_t at = l.text.find(secret); at != std::string::npos; at = l.text.find(secret, at + 1))
      take(l.from[at], l.to[at + secret.size() - 1]);
    for (size_t e : ls.ends[k])
      for (size_t m = std::min(secret.size() - 1, e); m >= 4; m--)
        if (l.text.compare(e - m, m, secret, 0, m) == 0) take(l.from[e - m], n);
  }
  return found;
}

inline bool first_hit(const std::string &text, const std::string &secret, size_t *start,
                      size_t *end) {
  return hit_in(layers_of(text, secret), text.size(), secret, 0, start, end);
}

inline bool has_escape_byte(const std::string &text) {
  return text.find_first_of("%\\&") != std::string::npos;
}

// `text` masked by the rule, slowly. Without a byte that begins an escape,
// as a plain search does: the first hit of the first secret (in their
// order) that has one becomes "***", and the search starts again from the
// first secret. With one, each secret in turn: pass after pass over the
// text as it then stands, left to right, the first hit behind the last
// replacement becomes "***", until a pass finds none; then all again while
// a secret after the first replaced anything. Secrets under 4 bytes stay.
inline std::string reference_mask(std::string text, const std::vector<std::string> &secrets) {
  if (!has_escape_byte(text)) {
    for (bool again = true; again;) {
      again = false;
      for (const std::string &s : secrets) {
        size_t a, e;
        if (!maskable(s) || !first_hit(text, s, &a, &e)) continue;
        text.replace(a, e - a, "***");
        again = true;
        break;
      }
    }
    return text;
  }
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < secrets.size(); i++) {
      const std::string &s = secrets[i];
      if (!maskable(s)) continue;
      for (bool replaced = true; replaced;) {
        replaced = false;
        layered ls = layers_of(text, s);
        std::string out;
        size_t in = 0, a, e;
        while (hit_in(ls, text.size(), s, in, &a, &e)) {
          out += text.substr(in, a - in) + "***";
          in = e;
          replaced = true;
        }
        if (replaced) {
          text = out + text.substr(in);
          again = again || i > 0;
        }
      }
    }
  }
  return text;
}

// The first line of `text` as the body line shapes it, after masking: line
// ends skipped at its start and ending it, printable ASCII, at most 160
// characters, no trailing spaces.
inline std::string reference_line(const std::string &text,
                                  const std::vector<std::string> &secrets) {
  std::string masked = reference_mask(text, secrets), out;
  for (size_t i = 0; i < masked.size() && out.size() < 160; i++) {
    unsigned char c = (unsigned char)masked[i];
    if (c == '\r' || c == '\n') {
      if (out.empty()) continue;
      break;
    }
    out += c >= 0x20 && c <= 0x7E ? (char)c : ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// No maskable secret is left in `text` by the masking rule: none in the
// text, decoded once or twice, or decoded once with the secret's own
// escapes kept, nor the start of one (4 bytes or more) at its end.
inline void require_no_secret(const char *where, const std::string &text,
                              const std::vector<std::string> &secrets) {
  size_t a, e;
  for (const std::string &s : secrets)
    if (maskable(s) && first_hit(text, s, &a, &e)) violated(where, text + "\n  secret: " + s);
}

// A failure's envelope: the JSON text {"error":<the last error `err`>},
// with no secret in any spelling.
inline void require_envelope(const std::string &env, const std::string &err,
                             const std::vector<std::string> &secrets) {
  Doc d(env);
  require(d.doc != nullptr, "an error envelope that is not JSON", env);
  yyjson_val *root = d.root();
  yyjson_val *msg = yyjson_obj_get(root, "error");
  require(yyjson_is_obj(root) && yyjson_obj_size(root) == 1 && yyjson_is_str(msg),
          "an error envelope that is not {\"error\":...}", env);
  require(err == std::string(yyjson_get_str(msg), yyjson_get_len(msg)),
          "the envelope's message is not the last error", env);
  require_no_secret("a secret in an error envelope", env, secrets);
}

// A malloc()ed copy of `s` for the library to free through the transport.
inline char *heap_copy(const std::string &s) {
  char *p = (char *)malloc(s.size() + 1);
  if (!p) violated("out of memory in the fuzz target");
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// What a scripted transport gives back: a body that fits the request, a
// raw body from the input, an empty body, a failure with a text of its own,
// a failure with a body and no text, or a "success" without a body.
enum Reply { R_FITTING, R_RAW, R_EMPTY, R_FAIL_TEXT, R_FAIL_BODY, R_NO_BODY };

// The reply that `pick` (0 to 15) stands for: up to `last_fitting` a fitting
// body, up to 11 a raw one, then one each of the others.
inline Reply reply_of(int pick, int last_fitting) {
  static const Reply rest[] = {R_EMPTY, R_FAIL_TEXT, R_FAIL_BODY, R_NO_BODY};
  return pick <= last_fitting ? R_FITTING : pick <= 11 ? R_RAW : rest[(pick - 12) & 3];
}

// RFC 3986: unreserved, gen-delims, sub-delims, and "%" with two hex digits.
inline bool url_safe(const std::string &u) {
  static const char delims[] = ":/?#[]@!$&'()*+,;=";
  for (size_t i = 0; i < u.size(); i++) {
    unsigned char c = (unsigned char)u[i];
    if (corvane_unreserved(c) || (c && strchr(delims, c))) continue;
    if (c == '%' && i + 2 < u.size() && is_hex((unsigned char)u[i + 1]) &&
        is_hex((unsigned char)u[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// A request as every scripted transport must see it: a URL of at most 8192
// URL-safe bytes, and a POST body (when `body` is not NULL) that is JSON
// sent as application/json.
inline void require_request(const char *url, const char *body, const char *ct) {
  require(url != nullptr, "a request without a URL");
  std::string u = url;
  require(u.size() <= 8192, "a request URL longer than 8192 bytes");
  require(url_safe(u), "a request URL holds a byte that is not URL-safe", u);
  if (body) {
    require(ct && !strcmp(ct, "application/json"), "a POST that is not application/json");
    require_json("a POST body that is not JSON", body);
  }
}

// An Emby item id as the library documents it: 1-20 digits, 32 hex digits,
// or a GUID with dashes at 8, 13, 18 and 23.
inline bool emby_id(const std::string &id) {
  size_t n = id.size();
  if (n >= 1 && n <= 20) {
    for (char c : id)
      if (c < '0' || c > '9') return false;
    return true;
  }
  if (n == 32) {
    for (char c : id)
      if (!is_hex((unsigned char)c)) return false;
    return true;
  }
  if (n == 36) {
    for (size_t i = 0; i < n; i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-' : !is_hex((unsigned char)id[i])) return false;
    }
    return true;
  }
  return false;
}

inline bool has_nul(yyjson_val *v) {
  return yyjson_is_str(v) && memchr(yyjson_get_str(v), 0, yyjson_get_len(v)) != nullptr;
}

// The id text of a value by the readers' rule: a non-empty string (one that
// holds U+0000 is malformed, never cut), or an integer as "%lld" prints it.
// False when the value gives no id text.
inline bool id_text(yyjson_val *v, std::string *out) {
  if (yyjson_is_int(v)) {
    long long n = yyjson_is_sint(v) ? (long long)yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
    char digits[32];
    snprintf(digits, sizeof digits, "%lld", n);
    *out = digits;
    return true;
  }
  if (!yyjson_is_str(v) || yyjson_get_len(v) == 0 || has_nul(v)) return false;
  out->assign(yyjson_get_str(v), yyjson_get_len(v));
  return true;
}

// JSON string literal of `s` (bytes of 0x80 and above are copied as they are).
inline std::string json_str(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// A display name that is safe as a file name: not empty, valid UTF-8, no
// "/" and no control byte.
inline bool safe_name(const std::string &name) {
  if (name.empty() || !utf8_ok(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  return true;
}

}  // namespace fuzzcheck

#endif  // LVEMBY_FUZZ_CHECK_H
