// The masker (lvemby_mask, and lvemby_line over it) against a slow masker
// written from the rule (reference_mask in fuzz_check.h): texts made of
// secrets spelled up to two layers deep in any mix of percent-encoding,
// JSON escapes and HTML references, cut anywhere, among bytes that begin
// escapes. What must hold: both maskers give the same text; the body line
// is the first line of that text; no secret is left in it in any spelling.
#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

// Secrets that hold bytes of escapes, "*" (which a replacement can form
// again), characters of two to four UTF-8 bytes, short ones and empty ones.
const char *const k_secrets[] = {"hunter22pw",
                                 "pw%41%42secret",
                                 "%25%",
                                 "%2525",
                                 "a&amp;b",
                                 "x\\u0041yz",
                                 "&#65;-pw",
                                 "***x",
                                 "x***y",
                                 "ab*c",
                                 "Gr\u00fc\u00dfe-\u6f22-\U0001F600",
                                 "\nlead-pw",
                                 "abab",
                                 "aaaa",
                                 "abc",
                                 "",
                                 "tok1234567"};

// One byte of `s` (at `i`) in the spelling `how` picks; a character that
// JSON or HTML spells whole takes its bytes with it. Returns the bytes used.
size_t spell_one(const std::string &s, size_t i, int how, std::string *out) {
  unsigned char c = (unsigned char)s[i];
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size() || !utf8_ok(s.data() + i, n)) n = 1;
  unsigned long cp = n == 1 ? c : (unsigned long)(c & (0x7F >> n));
  for (size_t k = 1; k < n; k++) cp = cp << 6 | ((unsigned char)s[i + k] & 0x3F);
  bool character = n > 1 || c < 0x80;
  char piece[32];
  switch (character ? how : how % 3) {
    case 0:
      out->append(s, i, n);
      return n;
    case 1:
      snprintf(piece, sizeof piece, "%%%02X", c);
      *out += piece;
      return 1;
    case 2:
      snprintf(piece, sizeof piece, "%%%02x", c);
      *out += piece;
      return 1;
    case 3:
      if (cp >= 0x10000) {
        snprintf(piece, sizeof piece, "\\u%04lx\\u%04lX", 0xD800 + ((cp - 0x10000) >> 10),
                 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        snprintf(piece, sizeof piece, "\\u%04lx", cp);
      }
      break;
    case 4:
      snprintf(piece, sizeof piece, "&#%lu;", cp);
      break;
    case 5:
      snprintf(piece, sizeof piece, "&#%lu", cp);
      break;
    case 6:
      snprintf(piece, sizeof piece, "&#x%lX", cp);
      break;
    default: {
      static const char *const named[][2] = {
          {"\"", "&quot;"}, {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"'", "&apos;"}};
      static const char *const shorts[][2] = {
          {"\"", "\\\""}, {"\\", "\\\\"}, {"/", "\\/"}, {"\n", "\\n"}, {"\t", "\\t"}};
      const std::string one = s.substr(i, n);
      for (const auto &r : named)
        if (one == r[0]) return out->append(r[1]), n;
      for (const auto &r : shorts)
        if (one == r[0]) return out->append(r[1]), n;
      snprintf(piece, sizeof piece, "&#x%lx;", cp);
    }
  }
  *out += piece;
  return n;
}

// `s` spelled byte by byte as the input picks, each spelling from `kinds`.
std::string spell(FuzzedDataProvider &in, const std::string &s, int kinds) {
  std::string out;
  for (size_t i = 0; i < s.size();) i += spell_one(s, i, in.ConsumeIntegralInRange(0, kinds), &out);
  return out;
}

// A piece of a text: a secret spelled up to twice (every byte, or only
// some, spelled again), possibly cut; bytes that begin escapes; raw bytes.
std::string piece(FuzzedDataProvider &in, const std::vector<std::string> &secrets) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
    case 1:
    case 2: {
      std::string s = secrets[in.ConsumeIntegralInRange<size_t>(0, secrets.size() - 1)];
      int layers = in.ConsumeIntegralInRange(0, 2);
      for (int k = 0; k < layers; k++) s = spell(in, s, in.ConsumeBool() ? 7 : 2);
      if (in.ConsumeBool()) s = s.substr(0, in.ConsumeIntegralInRange<size_t>(0, s.size()));
      return s;
    }
    case 3: {
      static const char *const starts[] = {"%",       "%2", "%25",  "\\",  "\\u", "\\u00",
                                           "\\ud83d", "&",  "&#",   "&#x", "&#1", "&amp",
                                           "&quot",   "*",  "\r\n", " "};
      return starts[in.ConsumeIntegralInRange<size_t>(0, 15)];
    }
    default:
      return c_text(in.ConsumeRandomLengthString(12));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> secrets;
  for (int k = 0; k < 4; k++) {
    if (in.ConsumeBool())
      secrets.push_back(c_text(in.ConsumeRandomLengthString(10)));
    else
      secrets.push_back(k_secrets[in.ConsumeIntegralInRange<size_t>(0, 16)]);
  }
  std::string text;
  while (text.size() < 600 && in.remaining_bytes() > 0) text += piece(in, secrets);
  text = c_text(text);

  const lvemby_secrets sec = {
      {secrets[0].c_str(), secrets[1].c_str(), secrets[2].c_str(), secrets[3].c_str()}};
  std::string masked = text;
  require(lvemby_mask(masked.data(), &sec) == 0, "the masker ran out of memory");
  masked = c_text(masked);
  const std::string want = reference_mask(text, secrets);
  std::string named;
  for (const std::string &s : secrets) named += "\n  secret: " + s;
  require(masked == want, "the masker and the reference disagree",
          text + "\n  masker:    " + masked + "\n  reference: " + want + named);
  require_no_secret("a secret left by the masker", masked, secrets);

  char line[LVEMBY_LINE_SIZE];
  require(lvemby_line(text.c_str(), &sec, line, sizeof line) == 0, "the line ran out of memory");
  require(reference_line(text, secrets) == line,
          "the body line is not the masked text's first line", text + "\n  line: " + line);
  return 0;
}
