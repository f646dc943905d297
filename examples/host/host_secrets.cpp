// host_secrets.cpp - the host's secrets and their masking (see
// host_secrets.h).
#include "host_secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {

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

// An allocator that wipes each block before it frees it: the trie's nodes
// hold the secrets' bytes, and a vector that grows frees its old block.
template <typename T>
struct wiping_allocator {
  using value_type = T;
  wiping_allocator() = default;
  template <typename U>
  explicit wiping_allocator(const wiping_allocator<U> &) {}
  T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T *p, size_t n) {
    volatile unsigned char *bytes = reinterpret_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n * sizeof(T); i++) bytes[i] = 0;
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const wiping_allocator &) const { return true; }
  bool operator!=(const wiping_allocator &) const { return false; }
};

// The secrets as a trie of their bytes, so that one walk from a place in
// a text meets every secret that could start there, however many there
// are: masking costs time in the text's length, not in the number of
// secrets. Node 0 is the root; the root's children are found by byte.
class secret_trie {
 public:
  struct node {
    uint32_t child = 0;    // the first child (0: none)
    uint32_t sibling = 0;  // the next child of the same parent (0: none)
    unsigned char byte = 0;
    unsigned char depth = 0;  // bytes from the root, at most 255
    bool end = false;         // a secret ends here
  };

  bool empty() const { return nodes_.size() == 1; }
  const node &at(uint32_t n) const { return nodes_[n]; }

  // The child of `n` for the byte `c`, or 0.
  uint32_t next(uint32_t n, unsigned char c) const {
    if (n == 0) return root_[c];
    for (uint32_t k = nodes_[n].child; k; k = nodes_[k].sibling)
      if (nodes_[k].byte == c) return k;
    return 0;
  }

  // Calls `f(child)` for each child of `n` whose byte is not printable
  // ASCII.
  template <typename F>
  void each_unprintable(uint32_t n, F f) const {
    auto unprintable = [](unsigned c) { return c < 0x20 || c >= 0x7F; };
    if (n == 0) {
      for (unsigned c = 0; c < 256; c++)
        if (unprintable(c) && root_[c]) f(root_[c]);
      return;
    }
    for (uint32_t k = nodes_[n].child; k; k = nodes_[k].sibling)
      if (unprintable(nodes_[k].byte)) f(k);
  }

  void add(const std::string &secret) {
    uint32_t n = 0;
    for (size_t i = 0; i < secret.size(); i++) {
      unsigned char c = static_cast<unsigned char>(secret[i]);
      uint32_t k = next(n, c);
      if (!k) {
        k = static_cast<uint32_t>(nodes_.size());
        node fresh;
        fresh.byte = c;
        fresh.depth = static_cast<unsigned char>(std::min<size_t>(i + 1, 255));
        if (n == 0) {
          root_[c] = k;
        } else {
          fresh.sibling = nodes_[n].child;
          nodes_[n].child = k;
        }
        nodes_.push_back(fresh);
      }
      n = k;
    }
    nodes_[n].end = true;
  }

 private:
  std::vector<node, wiping_allocator<node>> nodes_{node()};
  uint32_t root_[256] = {};
};

// The byte that a short JSON escape's letter (after the backslash, in
// either case) stands for, or -1.
int short_escaped(int letter) {
  switch (tolower(letter)) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    default:
      return -1;
  }
}

// The named HTML entities (after their "&") and the bytes they stand for.
struct entity {
  const char *name;
  unsigned char byte;
};
const entity kEntities[] = {
    {"quot;", '"'}, {"amp;", '&'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}};

// The UTF-8 bytes of the code point `cp` in `out`, their count returned; 0
// for a surrogate or a value beyond U+10FFFF, which no UTF-8 text holds.
size_t utf8_bytes(long cp, unsigned char out[4]) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  size_t n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t i = n - 1; i > 0; i--) {
    out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<unsigned char>(kLead[n] | cp);
  return n;
}

// Calls `f(child, end)` for every way the text at `p` can spell a next byte
// of the secrets below node `n`: the byte plain, as %XX or %25XX, "+" for a
// space, a short JSON escape, a named HTML entity, a space for a byte that
// is not printable ASCII (the plug-in's messages quote an answer's line so,
// a letter such as "\u00e4" becoming two spaces), and a code point written
// as a JSON \u escape or an HTML numeric reference, which covers all its
// bytes at once.
template <typename F>
void spellings(const std::string &t, size_t p, const secret_trie &tr, uint32_t n, F f) {
  unsigned char b = static_cast<unsigned char>(t[p]);
  auto to = [&](int byte, size_t end) {
    uint32_t k = byte < 0 ? 0 : tr.next(n, static_cast<unsigned char>(byte));
    if (k) f(k, end);
  };
  to(b, p + 1);
  if (b == ' ') tr.each_unprintable(n, [&](uint32_t k) { f(k, p + 1); });
  if (b == '+') to(' ', p + 1);
  if (b != '%' && b != '\\' && b != '&') return;  // no escape starts here
  to(percent_byte(t, p), p + 3);
  to(twice_encoded_byte(t, p), p + 5);
  size_t q, e;
  int lead = decoded_char(t, p, &q);
  if (lead == '\\') {
    int letter = decoded_char(t, q, &e);
    if (letter >= 0) to(short_escaped(letter), e);
  } else if (lead == '&') {
    for (const entity &x : kEntities) {
      e = decoded_text_end(t, q, x.name);
      if (e != npos) to(x.byte, e);
    }
  }
  auto code_point = [&](long cp, size_t end) {
    unsigned char bytes[4];
    size_t len = utf8_bytes(cp, bytes);
    uint32_t k = n;  // the root is 0 too: "none" only after a step
    for (size_t i = 0; i < len; i++)
      if (!(k = tr.next(k, bytes[i]))) return;
    if (len) f(k, end);
  };
  long cp = json_code_point(t, p, &e);
  if (cp >= 0) code_point(cp, e);
  cp = html_code_point(t, p, &e);
  if (cp >= 0) code_point(cp, e);
}

// Where the longest occurrence of a secret that starts at `start` ends, in
// any of its spellings, or the end of `t` when a start of a secret of at
// least kMinCutLength bytes runs into it (a secret cut off there); npos
// when there is none. `todo` is scratch space.
size_t longest_match(const std::string &t, size_t start, const secret_trie &tr,
                     std::vector<std::pair<uint32_t, size_t>> &todo) {
  size_t best = npos;
  todo.clear();
  todo.emplace_back(0, start);
  while (!todo.empty()) {
    auto [n, p] = todo.back();
    todo.pop_back();
    const secret_trie::node &here = tr.at(n);
    if (here.depth >= kMinCutLength && p == t.size()) return t.size();
    if (here.end && (best == npos || p > best)) best = p;
    if (p < t.size())
      spellings(t, p, tr, n, [&](uint32_t k, size_t end) { todo.emplace_back(k, end); });
  }
  return best;
}

// One pass: every occurrence of every secret, overlapping ones and
// neighbours merged, replaced by one "***".
std::string mask_pass(const std::string &t, const secret_trie &tr) {
  std::vector<std::pair<uint32_t, size_t>> todo;
  std::string out;
  size_t done = 0, begin = npos, end = 0;
  for (size_t i = 0; i < t.size(); i++) {
    size_t e = longest_match(t, i, tr, todo);
    if (e == npos || e <= i) continue;
    if (begin != npos && i <= end) {
      end = std::max(end, e);
      continue;
    }
    if (begin != npos) {
      out.append(t, done, begin - done);
      out += "***";
      done = end;
    }
    begin = i;
    end = e;
  }
  if (begin == npos) return t;
  out.append(t, done, begin - done);
  out += "***";
  out.append(t, end, npos);
  return out;
}

// Masks until a pass changes nothing (at most kMaxPasses).
std::string mask_with(const std::string &text, const secret_trie &tr) {
  if (tr.empty()) return text;
  std::string t = text;
  for (int pass = 0; pass < kMaxPasses; pass++) {
    std::string masked = mask_pass(t, tr);
    if (masked == t) break;
    t = std::move(masked);
  }
  return t;
}

// The remembered secrets. Masking reads them under a shared lock, so that
// threads mask at once; a new secret is added under the exclusive one.
std::shared_mutex g_lock;
secret_trie g_secrets;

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
  if (secret.size() < kMinSecretLength) return;
  std::unique_lock<std::shared_mutex> lock(g_lock);
  g_secrets.add(secret);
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
  secret_trie tr;
  for (const std::string &secret : secrets)
    if (secret.size() >= kMinSecretLength) tr.add(secret);
  return mask_with(text, tr);
}

std::string mask_secrets(const std::string &text) {
  std::shared_lock<std::shared_mutex> lock(g_lock);
  return mask_with(text, g_secrets);
}
