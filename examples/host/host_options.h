// host_options.h - the example host's command line: the option table and
// its parsing, the usage problems and the suggestions for a mistyped name.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_OPTIONS_H
#define LVEMBY_EXAMPLE_HOST_HOST_OPTIONS_H

#include <string>
#include <vector>

#include "curl_io.h"

// The --help text after the subcommands' parts and the Settings heading,
// which usage_text() in lvemby_host.cpp makes from the subcommand table.
extern const char kOptionsHelp[];

struct options {
  std::string plugin_path;
  std::string settings_file;
  std::string server, user, password_env, api_key_env;
  std::string save_file;
  bool save_secrets = false;
  bool no_save_secrets = false;
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  bool version = false;
  bool help = false;  // -h or --help: the usage page, nothing else read
  curl_io_options io;
  std::vector<std::string> args;  // subcommand and its arguments
};

// ": did you mean NAME?" for the candidates nearest to what was typed, when
// they are close: one edit away for a word of up to five letters (dashes not
// counted), two for a longer one; "" otherwise.
std::string did_you_mean(const std::string &typed, const std::vector<std::string> &candidates);

// What is wrong with `name` as a --save file name, on the command line or
// a shell line: "" when nothing is (an empty name names no file).
std::string save_name_problem(const std::string &name);

// Prints a usage problem; returns the usage exit status.
int usage_problem(const std::string &what);

// Prints a usage problem and ends the host with the usage exit status.
[[noreturn]] void usage_error(const std::string &what);

// The options of the command line, and the subcommand and its arguments
// (o.args); a bad option ends the host with a usage error. Parsing stops
// at -h or --help, with o.help set.
options parse_args(int argc, char **argv);

// The options that go only with others, checked for subcommand `name`.
void check_options(const options &o, const std::string &name);

#endif
