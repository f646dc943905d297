// host_output.h - how the example host shows the plug-in's answers.
#ifndef LVEMBY_TOOLS_HOST_OUTPUT_H
#define LVEMBY_TOOLS_HOST_OUTPUT_H

#include <cstdio>
#include <string>

#include "plugin.h"

enum class op_kind { validate, list, stream };

// Bytes in binary units with one decimal: 512 B, 1.4 GiB; "-" when negative.
std::string human_size(long long bytes);

// Prints one operation's outcome. A success goes to `out`: the document as
// the library wrote it with `json`, else a readable form. A failure prints
// "lvemby-host: STATUS_NAME: message" on stderr (and, with `json`, the error
// envelope on `out`). Returns true for a success. The readable form is
// parsed out of r.json in place, which is not usable afterwards.
bool print_result(FILE *out, op_kind kind, plugin_result &r, bool json);

// Quotes `s` as a JSON string literal.
std::string json_quote(const std::string &s);

#endif
