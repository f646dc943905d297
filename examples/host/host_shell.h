// host_shell.h - the example host's shell lines: the one place standard
// input is read as commands, each line bounded and checked before the
// shell splits it into words.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_SHELL_H
#define LVEMBY_EXAMPLE_HOST_HOST_SHELL_H

#include <cstddef>
#include <cstdio>
#include <string>

// The longest shell line taken: the plug-in's bound of a settings document
// (1 MiB), which an entry document or an id fits in many times over.
constexpr size_t kShellLineMax = size_t{1} << 20;

// One line of the shell's input, as read_shell_line left it.
struct shell_input {
  long number = 0;      // of the line last read, from 1
  std::string line;     // its text without the line end; empty when refused
  std::string problem;  // why it is refused, quoting at most its start; "" for none
};

// Reads the next line of `in` into *s (a last line without a line end
// too). A line longer than kShellLineMax, or holding a NUL byte or bytes
// that are not UTF-8, is read to its end but not kept: s->problem says
// why. False at the end of the input, on a read error or when a signal
// cut the read short, with no line.
bool read_shell_line(FILE *in, shell_input *s);

// The start of `text` for a message: at most its first 64 bytes, cut
// before a character, with an ellipsis when something was left off.
std::string text_start(const std::string &text);

#endif
