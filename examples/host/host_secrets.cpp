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

// Calls `f(end)` for every way the byte `c` of a secret can be written at
// `p`: plain, %XX, %25XX, "+" for a space, or a JSON escape.
template <typename F>
void byte_forms(const std::string &t, size_t p, unsigned char c, F f) {
  if (p >= t.size()) return;
  if (static_cast<unsigned char>(t[p]) == c) f(p + 1);
  if (percent_byte(t, p) == c) f(p + 3);
  if (twice_encoded_byte(t, p) == c) f(p + 5);
  if (c == ' ' && t[p] == '+') f(p + 1);
  size_t q;
  if (decoded_char(t, p, &q) != '\\') return;
  const char *esc = short_escape(c);
  size_t e = esc ? decoded_text_end(t, q, esc) : npos;
  if (e != npos) f(e);
  if (c < 0x80) {
    char u[8];
    snprintf(u, sizeof u, "u%04x", c);
    e = decoded_text_end(t, q, u);
    if (e != npos) f(e);
  }
}

// Where the longest occurrence of `secret` that starts at `start` ends, in
// any of its forms, or a cut-off start of it at the end of `t`; npos when
// there is none. `states` and `next` are scratch space.
size_t match_end(const std::string &t, size_t start, const std::string &secret,
                 std::vector<size_t> &states, std::vector<size_t> &next) {
  states.assign(1, start);
  for (size_t k = 0; k < secret.size(); k++) {
    next.clear();
    for (size_t p : states)
      byte_forms(t, p, static_cast<unsigned char>(secret[k]), [&](size_t e) { next.push_back(e); });
    if (next.empty()) {
      bool at_end = states.back() == t.size();
      return at_end && k >= kMinCutLength ? t.size() : npos;
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    states.swap(next);
  }
  return states.back();
}

// One pass: every occurrence of every secret, overlapping ones and
// neighbours merged, replaced by one "***".
std::string mask_pass(const std::string &t, const std::vector<std::string> &secrets) {
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<size_t> states, next;
  for (const std::string &s : secrets) {
    if (s.empty()) continue;
    for (size_t i = 0; i < t.size(); i++) {
      size_t e = match_end(t, i, s, states, next);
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
