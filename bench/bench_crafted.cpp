// Ids chosen by a hostile server, each case beside the same case with
// ordinary ids in the same run ("ratio" is crafted over ordinary):
// - one page of 100000 items through lvemby_parse_items;
// - a 100000-item listing of 200 pages;
// - a 1000-page listing whose pages after the 200th repeat ids already seen
//   (no total, so it ends with "folder needs more than 1000 pages").
// The crafted ids are numeric ids whose 64-bit FNV-1a hash with the
// published offset basis (an unkeyed table's placement) shares its low 18
// bits, found here by a meet-in-the-middle search.
#include <stdint.h>

#include <memory>

#include "bench_support.h"

namespace {

using bench::MemServer;
using bench::Shape;

constexpr uint64_t kFnvBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr int kBits = 18;
constexpr uint64_t kMask = (1ULL << kBits) - 1;
constexpr int kSuffixDigits = 5;
constexpr uint64_t kSuffixes = 100000;  // 10^kSuffixDigits
constexpr size_t kItems = 100000;

uint64_t fnv_step(uint64_t h, unsigned char c) { return (h ^ c) * kFnvPrime; }

// The prime's inverse modulo 2^64 (Newton's iteration).
uint64_t prime_inverse() {
  uint64_t x = kFnvPrime;
  for (int i = 0; i < 6; i++) x *= 2 - kFnvPrime * x;
  return x;
}

std::string suffix_text(uint64_t s) {
  std::string t = std::to_string(s);
  return std::string(kSuffixDigits - t.size(), '0') + t;
}

// `n` distinct numeric ids whose FNV-1a hashes end in the same kBits bits.
// The low bits of FNV-1a depend only on the low bits of its state, and each
// step is a bijection of them, so for every suffix exactly one state (found
// by running the suffix backwards) leads to the target; prefixes are hashed
// forwards and matched against those states.
std::vector<std::string> crafted_ids(size_t n) {
  const uint64_t inv = prime_inverse();
  const uint64_t target = 0x2A5A5 & kMask;
  std::vector<std::vector<uint32_t>> by_state(kMask + 1);
  for (uint64_t s = 0; s < kSuffixes; s++) {
    std::string t = suffix_text(s);
    uint64_t h = target;
    for (size_t i = t.size(); i-- > 0;) h = ((h * inv) & kMask) ^ (unsigned char)t[i];
    by_state[h].push_back((uint32_t)s);
  }
  std::vector<std::string> ids;
  for (uint64_t prefix = 1000000; ids.size() < n; prefix++) {
    std::string p = std::to_string(prefix);
    uint64_t h = kFnvBasis;
    for (unsigned char c : p) h = fnv_step(h, c);
    for (uint32_t s : by_state[h & kMask]) {
      if (ids.size() < n) ids.push_back(p + suffix_text(s));
    }
  }
  return ids;
}

// Ordinary ids of the same length as the crafted ones.
std::vector<std::string> ordinary_ids(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; i++) ids.push_back(std::to_string(100000000000ULL + i * 7919));
  return ids;
}

const std::vector<std::string> &ids(bool crafted) {
  static const std::vector<std::string> c = crafted_ids(kItems), o = ordinary_ids(kItems);
  return crafted ? c : o;
}

// Times `a` and `b` alternately; reports both medians and b over a.
template <class A, class B>
void against(benchmark::State &state, A a, B b) {
  std::vector<double> ta, tb;
  for (auto _ : state) {
    double t0 = bench::now_s();
    if (!a()) break;
    double t1 = bench::now_s();
    if (!b()) break;
    double t2 = bench::now_s();
    ta.push_back(t1 - t0);
    tb.push_back(t2 - t1);
    state.SetIterationTime(t2 - t0);
  }
  double ma = bench::median(ta), mb = bench::median(tb);
  state.counters["ordinary_ms"] = ma * 1e3;
  state.counters["crafted_ms"] = mb * 1e3;
  state.counters["ratio"] = ma > 0 ? mb / ma : 0;
}

void BM_CraftedOnePage(benchmark::State &state) {
  const std::string plain = bench::page_of(ids(false), 0, kItems, -1, Shape::lean);
  const std::string crafted = bench::page_of(ids(true), 0, kItems, -1, Shape::lean);
  auto parse = [&](const std::string &page) {
    int rc = lvemby_parse_items(page.c_str(), nullptr, 0);
    if (rc != LVRCH_OK) state.SkipWithError(lvemby_last_error());
    return rc == LVRCH_OK;
  };
  against(
      state, [&] { return parse(plain); }, [&] { return parse(crafted); });
}
BENCHMARK(BM_CraftedOnePage)->UseManualTime()->Unit(benchmark::kMillisecond);

// Lists the folder served by `server`; true when the result is `want`.
bool list(const MemServer &server, std::unique_ptr<char[]> &out, int want,
          benchmark::State &state) {
  int rc = lvrch_get()->list(&server.io, bench::kSettings, bench::kFolder, out.get(), 96 << 20);
  if (rc != want) state.SkipWithError(lvemby_last_error());
  return rc == want;
}

void BM_CraftedListing(benchmark::State &state) {
  const std::vector<std::string> plain = bench::folder_pages(ids(false), Shape::lean);
  const std::vector<std::string> crafted = bench::folder_pages(ids(true), Shape::lean);
  MemServer plain_server(&plain), crafted_server(&crafted);
  std::unique_ptr<char[]> out(new char[96 << 20]);
  against(
      state, [&] { return list(plain_server, out, LVRCH_OK, state); },
      [&] { return list(crafted_server, out, LVRCH_OK, state); });
}
BENCHMARK(BM_CraftedListing)->UseManualTime()->Unit(benchmark::kMillisecond);

// 200 pages without a total, served round and round for 1000 requests.
std::vector<std::string> endless_pages(const std::vector<std::string> &all) {
  std::vector<std::string> pages;
  for (size_t first = 0; first < all.size(); first += bench::kPageSize)
    pages.push_back(bench::page_of(all, first, bench::kPageSize, -1, Shape::lean));
  return pages;
}

void BM_CraftedRepeats(benchmark::State &state) {
  const std::vector<std::string> plain = endless_pages(ids(false));
  const std::vector<std::string> crafted = endless_pages(ids(true));
  MemServer plain_server(&plain), crafted_server(&crafted);
  std::unique_ptr<char[]> out(new char[96 << 20]);
  against(
      state, [&] { return list(plain_server, out, LVRCH_E_PROTOCOL, state); },
      [&] { return list(crafted_server, out, LVRCH_E_PROTOCOL, state); });
}
BENCHMARK(BM_CraftedRepeats)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
