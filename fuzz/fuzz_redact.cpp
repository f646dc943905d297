// URL redaction: lvemby_redact and lvemby_redact_into. After every "?" or
// "&" of the result a secret key is followed by "***" and nothing of its
// value; a URL with a scheme loses its user-info; a cut result is a prefix
// of the whole one.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

const char *const k_keys[] = {
    "x-emby-token=", "api_key=", "apikey=", "accesstoken=", "pw=", "password="};

bool ci_starts(const std::string &s, size_t at, const char *word) {
  size_t n = strlen(word);
  if (s.size() - at < n) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[at + i];
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c + 32);
    if (c != (unsigned char)word[i]) return false;
  }
  return true;
}

void check_values_hidden(const std::string &red) {
  for (size_t i = 0; i < red.size(); i++) {
    if (red[i] != '?' && red[i] != '&') continue;
    for (const char *k : k_keys) {
      if (!ci_starts(red, i + 1, k)) continue;
      size_t v = i + 1 + strlen(k);
      bool hidden = red.compare(v, 3, "***") == 0 &&
                    (v + 3 == red.size() || red[v + 3] == '&' || red[v + 3] == '#');
      require(hidden, "a secret value survives redaction", red);
    }
  }
}

// The scheme of `url` by RFC 3986 when its first "://" follows one, else "".
std::string scheme_of(const std::string &url) {
  size_t at = url.find("://");
  if (at == std::string::npos || at == 0) return "";
  for (size_t i = 0; i < at; i++) {
    unsigned char c = (unsigned char)url[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return url.substr(0, at + 3);
}

// With a scheme, the text after it starts with the host part of the
// authority (what follows its last "@") up to the first "?" or "&".
void check_user_info_dropped(const std::string &url, const std::string &red) {
  std::string scheme = scheme_of(url);
  if (scheme.empty()) return;
  require(red.compare(0, scheme.size(), scheme) == 0, "redaction changes the scheme", red);
  size_t auth_end = url.find_first_of("/?#", scheme.size());
  if (auth_end == std::string::npos) auth_end = url.size();
  size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  size_t host = at != std::string::npos && at >= scheme.size() ? at + 1 : scheme.size();
  size_t plain_end = url.find_first_of("?&", host);
  std::string plain =
      url.substr(host, plain_end == std::string::npos ? std::string::npos : plain_end - host);
  require(red.compare(scheme.size(), plain.size(), plain) == 0,
          "redaction keeps user-info or changes the host", red);
}

void check_cuts(const char *url, const std::string &full) {
  static const size_t sizes[] = {1, 2, 9, 64, 512};
  for (size_t n : sizes) {
    char out[512];
    memset(out, 'x', sizeof out);
    lvemby_redact_into(url, out, n);
    size_t len = strnlen(out, n);
    require(len < n, "a cut redaction is not NUL-terminated within its area");
    std::string cut(out, len);
    require(full.compare(0, len, cut) == 0, "a cut redaction is not a prefix of the whole", cut);
    // A cut may end early on a character boundary, never more than three bytes.
    size_t want = full.size() < n - 1 ? full.size() : n - 1;
    require(len + 3 >= want, "a cut redaction drops more than a character", cut);
    if (full.size() < n) require(cut == full, "a redaction that fits is cut", cut);
  }
  char keep = 'k';
  lvemby_redact_into(url, &keep, 0);
  require(keep == 'k', "an area of 0 bytes is written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input((const char *)data, size);
  const char *url = input.c_str();
  std::string full = lvemby_redact(url);
  std::string whole(url);
  require(full.size() <= 2 * whole.size() + 15, "lvemby_redact grows past its area", full);
  std::vector<char> big(2 * whole.size() + 16);
  lvemby_redact_into(url, big.data(), big.size());
  require(full == big.data(), "lvemby_redact and lvemby_redact_into disagree", full);
  check_values_hidden(full);
  check_user_info_dropped(whole, full);
  check_cuts(url, full);
  require(*lvemby_redact(nullptr) == '\0', "lvemby_redact(NULL) is not empty");
  return 0;
}
