// host_output.h - how the example host shows the plug-in's answers.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_OUTPUT_H
#define LVEMBY_EXAMPLE_HOST_HOST_OUTPUT_H

#include <csignal>
#include <cstdio>
#include <string>

#include "plugin.h"

enum class op_kind { validate, list, stream };

// Bytes in binary units with one decimal: 512 B, 1.4 GiB; "-" when negative.
std::string human_size(long long bytes);

// Prints one operation's outcome. A success goes to `out`: the document as
// the library wrote it with `json`, else a readable form. A failure prints
// "lvemby-host: STATUS_NAME: message" on stderr (and, with `json`, the error
// envelope on `out`). Returns true for a success. The document is written,
// or read for the readable form, where r.json() has it. Once `stop` (when
// given) turns non-zero, a long output ends early: a listing after the row
// being written, a document after its piece.
bool print_result(FILE *out, op_kind kind, const plugin_result &r, bool json,
                  const volatile sig_atomic_t *stop = nullptr);

// Flushes `out`. 0 when everything written to it so far has reached its
// file, else the errno of the failed write: ENOSPC for a full disk, EPIPE
// when the reading end of a pipe has gone. Call it right after the writes: a
// failed write that left nothing in the buffer is known only by errno.
int output_error(FILE *out);

// A text from the server made safe for a terminal: C0 and C1 controls, DEL,
// bidirectional controls and line or paragraph separators become visible
// escapes such as \u202E, bytes that are not UTF-8 become U+FFFD; plain
// ASCII comes back unchanged.
std::string printable(const std::string &s);

// Prints "lvemby-host: LINE" on stderr, `line` first masked (mask_secrets)
// and then made printable: whatever part of it came from the server or the
// network (a header value, an error text, a name) reaches the terminal with
// its controls escaped. Every diagnostic and notice of the host goes here.
void say(const std::string &line);

// The columns that printable(s) takes on a terminal: per grapheme cluster
// the widest of its code points by utf8proc (wide East Asian letters and
// emoji 2, combining marks and zero-width characters 0).
size_t display_columns(const std::string &s);

// Quotes `s` as a JSON string literal.
std::string json_quote(const std::string &s);

#endif
