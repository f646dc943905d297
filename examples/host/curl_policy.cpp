// curl_policy.cpp - the rules of the libcurl transport that read nothing
// but URLs and header values: a request's path as reports show it, which
// redirects keep every credential in its origin, and the wait a Retry-After
// asks for (see curl_policy.h and curl_io.h).
#include "curl_policy.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "curl_io.h"

namespace {

struct origin {
  std::string scheme, host, port;
};

bool origin_of(const char *url, origin *out) {
  CURLU *u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
  char *parts[3] = {nullptr, nullptr, nullptr};
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    out->scheme = parts[0];
    out->host = parts[1];
    out->port = parts[2];
    for (std::string *s : {&out->scheme, &out->host}) {
      for (char &c : *s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
  }
  for (char *p : parts) curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

std::string curl_shown_target(const std::string &from, const std::string &to) {
  origin a, b;
  std::string path = curl_io_path(to.c_str());
  if (!origin_of(to.c_str(), &b)) return "(not a usable URL)";
  if (origin_of(from.c_str(), &a) && a.scheme == b.scheme && a.host == b.host && a.port == b.port)
    return path;
  bool ipv6 = b.host.find(':') != std::string::npos;
  return b.scheme + "://" + (ipv6 ? "[" + b.host + "]" : b.host) + ":" + b.port + path;
}

bool curl_is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string curl_io_path(const char *url) {
  std::string path = "/";
  CURLU *u = curl_url();
  char *p = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p && *p)
    path = p;
  curl_free(p);
  curl_url_cleanup(u);
  return path;
}

bool curl_io_redirect_allowed(const char *from, const char *to, bool post, std::string *why) {
  origin a, b;
  if (!origin_of(from, &a) || !origin_of(to, &b)) {
    *why = "the target is not a usable URL";
    return false;
  }
  if (a.scheme == "https" && b.scheme == "http") {
    *why = "it leads from https to plain http";
    return false;
  }
  if (a.host != b.host) {
    *why = "it leads to another host";
    return false;
  }
  if (a.scheme == b.scheme && a.port == b.port) return true;
  if (post) {
    *why = "a log-in body is sent again only to its own origin";
    return false;
  }
  if (a.scheme == "http" && b.scheme == "https") return true;
  *why = "it leads to another port";
  return false;
}

long curl_io_retry_after_ms(const char *value, long now_s) {
  if (!value || !*value) return -1;
  bool digits = true;
  for (const char *c = value; *c; c++) digits = digits && isdigit(static_cast<unsigned char>(*c));
  if (digits) {
    if (strlen(value) > 9) return 86400000L * 365;  // absurdly long: beyond any wait cap
    return atol(value) * 1000L;
  }
  time_t when = curl_getdate(value, nullptr);
  if (when < 0) return -1;
  return when <= now_s ? 0 : static_cast<long>(when - now_s) * 1000L;
}
