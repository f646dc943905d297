// host_settings.h - the example host's settings: the one place a settings
// file (or standard input) is read, the settings document built for the
// plug-in from it and the options, the password asked for, the validated
// settings made and saved.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_SETTINGS_H
#define LVEMBY_EXAMPLE_HOST_HOST_SETTINGS_H

#include <string>
#include <utility>
#include <vector>

#include "host_options.h"
#include "plugin.h"

// Says that the host was cancelled (by the signal that asked) at `what` and
// ends it with the cancellation's exit status.
[[noreturn]] void cancelled_exit(const std::string &what);

// The settings document for the plug-in: the file's object with the values
// given by options in front. The plug-in takes the first of repeated keys,
// so the options win over the file. The file is read within the plug-in's
// 1 MiB and checked by its value rule, the options' text converted from the
// locale's character set to UTF-8; what fails ends the host with a usage
// error, a signal while the file is read with the cancellation.
std::string build_settings(const options &o);

// Whether a settings document carries the server's "ID", which validation
// adds: settings without one were never validated. Parsed in place in a
// copy that is wiped, as the document holds the secrets.
bool has_server_id(const std::string &settings);

// The settings keys given by options, with the option that gave each.
std::vector<std::pair<std::string, std::string>> typed_keys(const options &o);

// The settings a host keeps after a successful validation: "FullUrl" and
// "ID" as the plug-in answered them (the settings' own when it reported
// none, so "{}" as `validation` only drops keys), then the other members in their order (the first
// of repeated keys), without the server address keys that "FullUrl" replaces and, unless `secrets`,
// without "Password" and "APIKey".
std::string validated_settings(const std::string &settings, const std::string &validation,
                               bool secrets);

// Whether `file` is a regular file holding a settings document with a
// "Password" or an "APIKey" (what --save-secrets writes). Read in a copy
// that is wiped.
bool holds_secret(const std::string &file);

// Writes `doc` to `file` with mode 0600: a private temporary file beside
// it, renamed over it once complete. A `file` that exists and is not a
// regular file is refused and left as it is: the rename would put a file
// in the place of a FIFO, a device or a symbolic link (/dev/stdout). So is
// a document that the next run could not read: larger than the plug-in's
// 1 MiB, refused by the host's reading of a settings file, or by the
// plug-in `p` (lvemby_full_url).
bool save_settings(const plugin &p, const std::string &file, const std::string &doc,
                   std::string *err);

#endif
