// host_shell.cpp - the example host's shell lines (see host_shell.h).
#include "host_shell.h"

#include <utf8proc.h>

#include <cstdio>

#include "host_output.h"

namespace {

const size_t kQuoted = 64;  // bytes of a refused line quoted in its message

// The length of the UTF-8 character at `at` of `s` as utf8proc reads it
// (no stray continuation byte, overlong form, surrogate or code point
// beyond U+10FFFF), or 0 when the bytes there are none.
size_t char_length(const std::string &s, size_t at) {
  if (static_cast<unsigned char>(s[at]) < 0x80) return 1;
  utf8proc_int32_t cp;
  utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(s.data()) + at,
                                          static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

bool utf8(const std::string &s) {
  for (size_t at = 0; at < s.size();) {
    size_t len = char_length(s, at);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

// The start of `line` as a JSON string, a byte that is no UTF-8 shown as
// \xFF (the terminal would get U+FFFD and the reader no clue).
std::string quoted(const std::string &line) {
  std::string q = json_quote(text_start(line)), out;
  for (size_t at = 0; at < q.size();) {
    size_t len = char_length(q, at);
    if (len > 0) {
      out.append(q, at, len);
      at += len;
      continue;
    }
    char esc[8];
    snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(q[at++]));
    out += esc;
  }
  return out;
}

// Why `line` (kept up to kShellLineMax + 1 bytes) is not run, or "".
std::string refusal(long number, const std::string &line) {
  const char *why = line.size() > kShellLineMax            ? "is longer than 1 MiB"
                    : line.find('\0') != std::string::npos ? "holds a NUL byte"
                    : !utf8(line)                          ? "is not UTF-8"
                                                           : nullptr;
  if (!why) return "";
  return "shell line " + std::to_string(number) + " " + why + " and is not run: " + quoted(line);
}

}  // namespace

bool read_shell_line(FILE *in, shell_input *s) {
  s->line.clear();
  s->problem.clear();
  int c = getc_unlocked(in);
  if (c == EOF) return false;
  s->number++;
  // One byte more than the bound is kept, to know the line went past it;
  // the rest of such a line is read and dropped.
  for (; c != EOF && c != '\n'; c = getc_unlocked(in))
    if (s->line.size() <= kShellLineMax) s->line.push_back(static_cast<char>(c));
  if (c == EOF && ferror(in)) {
    s->line.clear();  // cut short: a part of a line is no command
    return false;
  }
  s->problem = refusal(s->number, s->line);
  if (!s->problem.empty()) s->line.clear();
  return true;
}

std::string text_start(const std::string &text) {
  if (text.size() <= kQuoted) return text;
  size_t cut = kQuoted;
  // Back to the start of the character the cut falls in (at most three
  // continuation bytes before it).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; i++) cut--;
  return text.substr(0, cut) + "\xE2\x80\xA6";  // U+2026
}
