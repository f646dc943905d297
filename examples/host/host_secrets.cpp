// host_secrets.cpp - the host's secrets and their masking (see
// host_secrets.h).
#include "host_secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

std::mutex g_lock;
std::vector<std::string> g_secrets;  // distinct, none empty

// A cut-off start of a secret this long is still masked at the end of a text.
const size_t kMinCutLength = 4;
// Shorter secrets are left as they stand, as the plug-in leaves them: one to
// three bytes turn up in ordinary words, numbers and URLs, and masking each
// occurrence would protect nothing and leave the text unreadable.
const size_t kMinSecretLength = 4;
// Masking again after masking: a replacement may bring parts of a secret
// together. Each pass that changes the text is followed by one more.
const int kMaxPasses = 4;

const size_t npos = std::string::npos;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that "%XX" at `p` stands for, or -1.
int percent_byte(const std::string &t, size_t p) {
  if (p + 2 >= t.size() || t[p] != '%') return -1;
  int hi = hex_digit(t[p + 1]), lo = hex_digit(t[p + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The byte that "%25XX" (percent-encoded twice) at `p` stands for, or -1.
int twice_encoded_byte(const std::string &t, size_t p) {
  if (t.compare(p, 3, "%25") != 0 || p + 4 >= t.size()) return -1;
  int hi = hex_digit(t[p + 3]), lo = hex_digit(t[p + 4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// One character of `t` at `p` in its most decoded form (plain, %XX or
// %25XX); *next is moved past it. -1 at the end of `t`.
int decoded_char(const std::string &t, size_t p, size_t *next) {
  if (p >= t.size()) return -1;
  int b = twice_encoded_byte(t, p);
  if (b >= 0) {
    *next = p + 5;
    return b;
  }
  b = percent_byte(t, p);
  if (b >= 0) {
    *next = p + 3;
    return b;
  }
  *next = p + 1;
  return static_cast<unsigned char>(t[p]);
}

// Where the text `want` ends when it is written at `p` (each character
// plain or percent-encoded, letters in either case); npos when it is not.
size_t decoded_text_end(const std::string &t, size_t p, const char *want) {
  for (const char *w = want; *w; w++) {
    int c = decoded_char(t, p, &p);
    if (c < 0 || tolower(c) != tolower(static_cast<unsigned char>(*w))) return npos;
  }
  return p;
}

// The short JSON escape of `c` (after the backslash), or null.
const char *short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\"";
    case '\\':
      return "\\";
    case '/':
      return "/";
    case '\n':
      return "n";
    case '\r':
      return "r";
    case '\t':
      return "t";
    case '\b':
      return "b";
    case '\f':
      return "f";
    default:
      return nullptr;
  }
}

// The HTML entity of `c` by name ("&amp;" without its "&"), or null.
const char *named_entity(unsigned char c) {
  switch (c) {
    case '"':
      return "quot;";
    case '&':
      return "amp;";
    case '\'':
      return "apos;";
    case '<':
      return "lt;";
    case '>':
      return "gt;";
    default:
      return nullptr;
  }
}

// Calls `f(end)` for every way the byte `c` of a secret can be written at
// `p`: plain, %XX, %25XX, "+" for a space, a short JSON escape, a named
// HTML entity, or a space for a byte that is not printable ASCII (the
// plug-in's messages quote an answer's line so, a letter such as "\u00e4"
// becoming two spaces).
template <typename F>
void byte_forms(const std::string &t, size_t p, unsigned char c, F f) {
  if (p >= t.size()) return;
  if (static_cast<unsigned char>(t[p]) == c) f(p + 1);
  if ((c < 0x20 || c >= 0x7F) && t[p] == ' ') f(p + 1);
  if (percent_byte(t, p) == c) f(p + 3);
  if (twice_encoded_byte(t, p) == c) f(p + 5);
  if (c == ' ' && t[p] == '+') f(p + 1);
  size_t q;
  int lead = decoded_char(t, p, &q);
  const char *esc = lead == '\\' ? short_escape(c) : lead == '&' ? named_entity(c) : nullptr;
  size_t e = esc ? decoded_text_end(t, q, esc) : npos;
  if (e != npos) f(e);
}

// The code point of the UTF-8 sequence that starts `s` at `k`, its length
// in *len; -1 (and *len 1) when no valid sequence starts there.
long utf8_code_point(const std::string &s, size_t k, size_t *len) {
  *len = 1;
  unsigned char b = static_cast<unsigned char>(s[k]);
  if (b < 0x80) return b;
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || k + n > s.size()) return -1;
  long cp = b & (0x3F >> (n - 1));
  for (size_t i = 1; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[k + i]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (c & 0x3F);
  }
  static const long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return cp;
}

// The number written at `*p` with at most `max_digits` digits in `base`
// (each digit plain or percent-encoded), *p moved past it; -1 when no digit
// is there. With `exact`, exactly `max_digits` digits are wanted.
long decoded_number(const std::string &t, size_t *p, int base, int max_digits, bool exact) {
  long v = 0;
  int digits = 0;
  size_t q = *p;
  while (digits < max_digits) {
    size_t next;
    int c = decoded_char(t, q, &next);
    int d = c < 0 ? -1 : base == 16 ? hex_digit(static_cast<char>(c)) : isdigit(c) ? c - '0' : -1;
    if (d < 0) break;
    v = v * base + d;
    digits++;
    q = next;
  }
  if (digits == 0 || (exact && digits < max_digits)) return -1;
  *p = q;
  return v;
}

// The UTF-16 unit of a JSON "\uXXXX" at `*p` (hex in either case), *p moved
// past it; -1 when there is none.
long json_unit(const std::string &t, size_t *p) {
  size_t q;
  if (decoded_char(t, *p, &q) != '\\' || decoded_char(t, q, &q) != 'u') return -1;
  long unit = decoded_number(t, &q, 16, 4, true);
  if (unit >= 0) *p = q;
  return unit;
}

// The code point of a JSON \u escape at `p`, a surrogate pair taken as one;
// *end past it. -1 when there is none.
long json_code_point(const std::string &t, size_t p, size_t *end) {
  long unit = json_unit(t, &p);
  if (unit >= 0xD800 && unit < 0xDC00) {
    long low = json_unit(t, &p);
    if (low < 0xDC00 || low > 0xDFFF) return -1;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  *end = p;
  return unit;
}

// The code point of an HTML numeric character reference at `p` ("&#228;",
// "&#xE4;", the ";" optional as browsers take it); *end past it. -1 when
// there is none.
long html_code_point(const std::string &t, size_t p, size_t *end) {
  size_t q;
  if (decoded_char(t, p, &q) != '&' || decoded_char(t, q, &q) != '#') return -1;
  size_t x;
  int c = decoded_char(t, q, &x);
  bool hex = c == 'x' || c == 'X';
  if (hex) q = x;
  long cp = decoded_number(t, &q, hex ? 16 : 10, 8, false);
  if (cp < 0) return -1;
  if (decoded_char(t, q, &x) == ';') q = x;
  *end = q;
  return cp;
}

// Where the longest occurrence of `secret` that starts at `start` ends, in
// any of its forms, or a cut-off start of it at the end of `t`; npos when
// there is none. at[k] holds where the first k bytes of the secret can end
// (a code point written as an escape covers all its bytes at once); `at`
// is scratch space.
size_t match_end(const std::string &t, size_t start, const std::string &secret,
                 std::vector<std::vector<size_t>> &at) {
  const size_t n = secret.size();
  at.resize(n + 1);
  for (std::vector<size_t> &v : at) v.clear();
  at[0].push_back(start);
  for (size_t k = 0; k < n; k++) {
    std::vector<size_t> &here = at[k];
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    if (k >= kMinCutLength && !here.empty() && here.back() == t.size()) return t.size();
    size_t len;
    long cp = utf8_code_point(secret, k, &len);
    for (size_t p : here) {
      byte_forms(t, p, static_cast<unsigned char>(secret[k]),
                 [&](size_t e) { at[k + 1].push_back(e); });
      if (cp < 0) continue;
      size_t e;
      if (json_code_point(t, p, &e) == cp) at[k + len].push_back(e);
      if (html_code_point(t, p, &e) == cp) at[k + len].push_back(e);
    }
  }
  if (at[n].empty()) return npos;
  return *std::max_element(at[n].begin(), at[n].end());
}

// One pass: every occurrence of every secret, overlapping ones and
// neighbours merged, replaced by one "***".
std::string mask_pass(const std::string &t, const std::vector<std::string> &secrets) {
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::vector<size_t>> at;
  for (const std::string &s : secrets) {
    if (s.size() < kMinSecretLength) continue;
    for (size_t i = 0; i < t.size(); i++) {
      size_t e = match_end(t, i, s, at);
      if (e != npos && e > i) spans.emplace_back(i, e);
    }
  }
  if (spans.empty()) return t;
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].first, end = spans[i].second;
    for (i++; i < spans.size() && spans[i].first <= end; i++) end = std::max(end, spans[i].second);
    out.append(t, done, begin - done);
    out += "***";
    done = end;
  }
  out.append(t, done, npos);
  return out;
}

bool secret_key(std::string key) {
  for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  static const char *const kKeys[] = {"api_key",     "apikey", "x-emby-token",
                                      "accesstoken", "pw",     "password"};
  for (const char *k : kKeys)
    if (key == k) return true;
  return false;
}

// A query value percent-decoded ("+" is a space).
std::string query_decoded(const std::string &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    int b = percent_byte(v, i);
    if (b >= 0) {
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += v[i] == '+' ? ' ' : v[i];
    }
  }
  return out;
}

}  // namespace

void secret_add(const std::string &secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(g_lock);
  if (std::find(g_secrets.begin(), g_secrets.end(), secret) == g_secrets.end())
    g_secrets.push_back(secret);
}

void secrets_from_url(const char *url) {
  if (!url) return;
  const char *q = strchr(url, '?');
  if (!q) return;
  std::string query(q + 1, strcspn(q + 1, "#"));
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    std::string param = query.substr(at, amp == npos ? npos : amp - at);
    size_t eq = param.find('=');
    if (eq != npos && secret_key(query_decoded(param.substr(0, eq))))
      secret_add(query_decoded(param.substr(eq + 1)));
    if (amp == npos) break;
    at = amp + 1;
  }
}

std::string mask_secrets_in(const std::string &text, const std::vector<std::string> &secrets) {
  std::string t = text;
  for (int pass = 0; pass < kMaxPasses; pass++) {
    std::string masked = mask_pass(t, secrets);
    if (masked == t) break;
    t = std::move(masked);
  }
  return t;
}

std::string mask_secrets(const std::string &text) {
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    secrets = g_secrets;
  }
  return mask_secrets_in(text, secrets);
}
