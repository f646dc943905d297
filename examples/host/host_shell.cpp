// host_shell.cpp - the example host's shell lines (see host_shell.h).
#include "host_shell.h"

#include "host_output.h"

namespace {

const size_t kQuoted = 64;  // bytes of a refused line quoted in its message

// Why `line` (kept up to kShellLineMax + 1 bytes) is not run, or "".
std::string refusal(long number, const std::string &line) {
  const char *why = line.size() > kShellLineMax ? "is longer than 1 MiB" : nullptr;
  if (!why) return "";
  return "shell line " + std::to_string(number) + " " + why +
         " and is not run: " + json_quote(text_start(line));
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
