// host_ca.cpp - the check of a --ca-file (see host_ca.h).
#include "host_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "host_options.h"

namespace {

// Why the PEM block `pem` (its BEGIN line to its END line) does not load as
// an X.509 certificate, or "": read by OpenSSL as libcurl's OpenSSL reads a
// CA file (PEM_read_bio, then d2i_X509), so that what passes here loads
// there too.
std::string certificate_problem(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char *der = nullptr;
  long len = 0;
  std::string problem;
  if (!bio) {
    problem = "cannot be read (out of memory)";
  } else if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) {
    problem = "is not base64 between its lines";
  } else {
    const unsigned char *p = der;
    X509 *cert = d2i_X509(nullptr, &p, len);
    if (!cert) problem = "is not a certificate (no X.509 structure)";
    X509_free(cert);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
  ERR_clear_error();  // the reasons are said above; none is left for a later call
  return problem;
}

// Why the PEM text `text` does not serve as CA certificates, or "": it has
// no certificate, or one of them is not whole (no end line) or does not load
// (not base64, not X.509). Text around the certificates is left alone, as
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
    std::string problem = certificate_problem(text.substr(at, stop + sizeof kEnd - 1 - at) + "\n");
    if (!problem.empty()) return which + " " + problem;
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
