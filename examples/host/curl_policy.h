// curl_policy.h - the libcurl transport's rules about URLs and headers that
// its request loop applies (curl_policy.cpp); curl_io.h declares the ones
// that the tests reach as well.
#ifndef LVEMBY_EXAMPLE_HOST_CURL_POLICY_H
#define LVEMBY_EXAMPLE_HOST_CURL_POLICY_H

#include <string>

// A redirect's target as a report shows it: its path, after its origin when
// that differs from the request's (never its user-info or query);
// "(not a usable URL)" when it is none.
std::string curl_shown_target(const std::string &from, const std::string &to);

// Whether an HTTP status is a redirect the transport may follow (301, 302,
// 303, 307, 308).
bool curl_is_redirect(long status);

#endif
