// host_ca.cpp - the check of a --ca-file (see host_ca.h).
#include "host_ca.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "host_options.h"

namespace {

// The bytes of the base64 text `b64`, white space skipped; false when it
// holds anything else, or text after its padding.
bool base64_bytes(const std::string &b64, std::string *out) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned bits = 0, value = 0;
  bool padded = false;
  for (char c : b64) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const char *d = c ? strchr(kDigits, c) : nullptr;
    if (!d || padded) return false;
    value = (value << 6 | static_cast<unsigned>(d - kDigits)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>(value >> bits & 0xFF));
    }
  }
  return true;
}

// The DER element at `p` of `der`, which must end by `limit`: its tag and
// the range of its contents, [*body, *end). False when it does not fit.
bool der_element(const std::string &der, size_t p, size_t limit, int *tag, size_t *body,
                 size_t *end) {
  if (p + 2 > limit) return false;
  *tag = static_cast<unsigned char>(der[p]);
  size_t len = static_cast<unsigned char>(der[p + 1]);
  size_t q = p + 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || q + n > limit) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(der[q + i]);
    q += n;
  }
  if (len > limit - q) return false;
  *body = q;
  *end = q + len;
  return true;
}

// Whether `der` has the shape of an X.509 certificate: one SEQUENCE, all of
// it, of the signed part (a SEQUENCE), the algorithm (a SEQUENCE) and the
// signature (a BIT STRING).
bool certificate_shaped(const std::string &der) {
  int tag;
  size_t body, end;
  if (!der_element(der, 0, der.size(), &tag, &body, &end) || tag != 0x30 || end != der.size())
    return false;
  size_t p = body;
  for (int want : {0x30, 0x30, 0x03}) {
    size_t b, e;
    if (!der_element(der, p, end, &tag, &b, &e) || tag != want) return false;
    p = e;
  }
  return p == end;
}

// Why the PEM text `text` does not serve as CA certificates, or "": it has
// no certificate, or one of them is not whole (no end line, not base64, not
// shaped as a certificate). Text around the certificates is left alone, as
// libcurl leaves it.
std::string pem_problem(const std::string &text) {
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  size_t at = text.find(kBegin);
  if (at == std::string::npos)
    return "not a PEM file of CA certificates (no \"" + std::string(kBegin) + "\" line)";
  for (int n = 1; at != std::string::npos; n++, at = text.find(kBegin, at)) {
    size_t line = 1 + std::count(text.data(), text.data() + at, '\n');
    std::string which = "certificate " + std::to_string(n) + " (line " + std::to_string(line) + ")";
    size_t from = at + sizeof kBegin - 1;
    size_t stop = text.find(kEnd, from);
    if (stop == std::string::npos) return which + " has no \"" + kEnd + "\" line";
    std::string der;
    if (!base64_bytes(text.substr(from, stop - from), &der))
      return which + " is not base64 between its lines";
    if (!certificate_shaped(der)) return which + " is not a certificate (no X.509 structure)";
    at = stop;
  }
  return "";
}

}  // namespace

std::string ca_file(const std::string &opt, const std::string &file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) usage_error(opt + " " + file + ": " + strerror(errno));
  if (S_ISDIR(st.st_mode)) usage_error(opt + " " + file + ": is a directory, not a PEM file");
  std::ifstream in(file, std::ios::binary);
  if (!in) usage_error(opt + " " + file + ": cannot read it: " + strerror(errno));
  const size_t kMax = 16u << 20;  // CA bundles are well under 1 MiB
  std::string text(std::min(static_cast<size_t>(st.st_size), kMax), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) usage_error(opt + " " + file + ": cannot read it: " + strerror(errno));
  std::string problem = pem_problem(text);
  if (!problem.empty()) usage_error(opt + " " + file + ": " + problem);
  return file;
}
