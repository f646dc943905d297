// host_secrets.h - the secrets the example host knows of and their masking
// in everything it prints.
//
// The host remembers every secret it handles for the rest of the process:
// the password and the API key of the settings, and every token and
// password that goes out in a request (the api_key of a URL, the "Pw" of a
// log-in body, the X-Emby-Token of a stream), older tokens included. Every
// line it prints passes through mask_secrets first, whole, before anything
// cuts it.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_SECRETS_H
#define LVEMBY_EXAMPLE_HOST_HOST_SECRETS_H

#include <string>
#include <vector>

// Remembers `secret` (an empty one is ignored). Safe from any thread.
void secret_add(const std::string &secret);

// Remembers the values of the secret-bearing query parameters of `url`
// (api_key, apikey, x-emby-token, accesstoken, pw, password; keys in any
// case), percent-decoded.
void secrets_from_url(const char *url);

// `text` with every remembered secret of four bytes or more replaced by
// "***" (shorter ones stay as they stand: masking them protects nothing and
// ruins the text), in every spelling a server or a JSON writer produces:
// the secret as it is; percent-encoded in any mix (each byte plain, as %XX
// in either hex case, or encoded twice as %25XX; a space also as "+");
// JSON-escaped (\" \\ \/ \n ..., and \uXXXX in either hex case for any
// code point, a surrogate pair for one beyond U+FFFF); as HTML entities
// (&#228; &#xE4; &quot; ...); these escapes percent-encoded too; with a
// space for each byte that is not printable ASCII (as the plug-in quotes an
// answer); and a start of it of at least four bytes that runs into the end
// of `text` (a secret cut off there). The secrets are searched for all at
// once: the time grows with the text, not with how many are remembered.
std::string mask_secrets(const std::string &text);

// mask_secrets with the given secrets instead of the remembered ones.
std::string mask_secrets_in(const std::string &text, const std::vector<std::string> &secrets);

#endif
