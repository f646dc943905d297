// The masker's cost per byte of text: lvemby_mask over texts of 1 KB to
// 1 MB, each beside its floor in the same run, the same masking of a 1 KiB
// text of the same kind over as many bytes: a ratio of 1 from 1 KB to 1 MB
// is a cost linear in the text. Four texts: hits close together (a token
// echoed every 39 bytes, or a password percent-encoded twice every 89
// bytes) and near misses (31 of the token's 32 bytes, plain or
// percent-encoded), so that both the plain path and the decoding one are
// measured. Beside them, the cost over a copy of the text and one memchr
// pass, what any masking must at least do.
#include <memory>

#include "bench_support.h"

namespace {

const char kPassword[] = "Hunter2-secret-pw";
const char kToken[] = "0123456789abcdef0123456789abcdef";
const char kOldToken[] = "fedcba9876543210fedcba9876543210";

std::string pct_all(const std::string &s) {
  std::string out;
  char piece[4];
  for (unsigned char c : s) {
    snprintf(piece, sizeof piece, "%%%02X", c);
    out += piece;
  }
  return out;
}

// `s` percent-encoded twice, as a URL that holds it is encoded again:
// "%2548%2575...".
std::string twice(const std::string &s) {
  std::string out;
  for (char c : pct_all(s)) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out;
}

enum Text { kHits, kNearMisses, kEscapedHits, kEscapedNearMisses };

// `unit` repeated to `size` bytes.
std::string text_of(Text t, size_t size) {
  const std::string token = kToken;
  std::string unit;
  switch (t) {
    case kHits:
      unit = "token " + token + " ";
      break;
    case kNearMisses:
      unit = "token " + token.substr(0, 31) + "x ";
      break;
    case kEscapedHits:
      unit = "pw=" + twice(kPassword) + "&";
      break;
    case kEscapedNearMisses:
      unit = "t=" + pct_all(token.substr(0, 31)) + "%78&";
      break;
  }
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  s.append(size - s.size(), ' ');
  return s;
}

constexpr size_t kSmall = 1024;

// Masks `text` in `buf` (a copy of it first, since masking works in place).
bool mask(const std::string &text, char *buf, const lvemby_secrets *sec) {
  memcpy(buf, text.c_str(), text.size() + 1);
  return lvemby_mask(buf, sec) == 0;
}

// Times three things alternately in each iteration: the masking of the
// whole text; the masking of a 1 KiB text of the same kind as often as it
// takes to make as many bytes (the floor: "ratio" is the whole text's cost
// per byte over the 1 KiB text's, 1 for a cost linear in the text); and a
// copy of the text with one memchr pass over it ("ratio_to_copy").
void BM_Mask(benchmark::State &state) {
  const Text t = (Text)state.range(0);
  const size_t size = (size_t)state.range(1);
  const std::string text = text_of(t, size), small = text_of(t, kSmall);
  std::unique_ptr<char[]> buf(new char[size + 1]);
  const lvemby_secrets sec = {{kPassword, nullptr, kToken, kOldToken}};
  std::vector<double> floors, figures, copies;
  for (auto _ : state) {
    double t0 = bench::now_s();
    for (size_t done = 0; done < size; done += kSmall)
      if (!mask(small, buf.get(), &sec)) state.SkipWithError("out of memory");
    double t1 = bench::now_s();
    if (!mask(text, buf.get(), &sec)) state.SkipWithError("out of memory");
    double t2 = bench::now_s();
    memcpy(buf.get(), text.c_str(), size + 1);
    benchmark::DoNotOptimize(memchr(buf.get(), '\x01', size));
    double t3 = bench::now_s();
    floors.push_back(t1 - t0);
    figures.push_back(t2 - t1);
    copies.push_back(t3 - t2);
    state.SetIterationTime(t2 - t1);
  }
  double f = bench::median(floors), g = bench::median(figures), c = bench::median(copies);
  state.counters["floor_ms"] = f * 1e3;
  state.counters["figure_ms"] = g * 1e3;
  state.counters["ratio"] = f > 0 ? g / f : 0;
  state.counters["ns_per_byte"] = g * 1e9 / (double)size;
  state.counters["ratio_to_copy"] = c > 0 ? g / c : 0;
}

void sizes(benchmark::internal::Benchmark *b) {
  for (int t = kHits; t <= kEscapedNearMisses; t++)
    for (long size : {1L << 10, 16L << 10, 256L << 10, 1L << 20}) b->Args({t, size});
  b->ArgNames({"text", "bytes"});
}
BENCHMARK(BM_Mask)->Apply(sizes)->UseManualTime()->MinTime(bench::min_time(0.3));

}  // namespace

BENCHMARK_MAIN();
