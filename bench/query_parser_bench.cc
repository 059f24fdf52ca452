// Lexing and parsing time of hostile and long boolean queries, by input size:
// the parser is a security boundary, and its cost must grow linearly with the
// query. For each shape the table gives the median CPU time over rounds at
// 64 KiB, 256 KiB, 1 MiB and 4 MiB, and the time per byte; a flat time per
// byte across sizes is linear growth.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON
//         -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=OFF
//   ninja -C build-bench query_parser_bench
//   build-bench/query_parser_bench [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "query/query_parser.h"

namespace tarnwick {
namespace {

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string repeat(const std::string& unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Random bytes over the language's special characters and short words.
std::string soup(size_t size) {
  static const char* const pieces[] = {
      "(",  ")",  "+",   "-",  "\"",  "\\",     "^2",    "^",      " ",           " ",
      "ab", "cd", "AND", "OR", "NOT", "title:", "body:", "e-mail", "caf\xc3\xa9", ":"};
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < size) s += pieces[rng() % std::size(pieces)];
  s.resize(size);
  return s;
}

struct Shape {
  const char* name;
  std::string (*make)(size_t);
};

const Shape kShapes[] = {
    {"open parens", [](size_t n) { return std::string(n, '('); }},
    {"close parens", [](size_t n) { return std::string(n, ')'); }},
    {"quotes", [](size_t n) { return std::string(n, '"'); }},
    {"minus signs", [](size_t n) { return std::string(n, '-'); }},
    {"terms", [](size_t n) { return repeat("ab cd ", n); }},
    {"AND NOT / OR", [](size_t n) { return repeat("ab AND NOT cd OR ", n); }},
    {"field groups", [](size_t n) { return repeat("title:(ab ", n); }},
    {"depth-127 blocks",
     [](size_t n) {
       return repeat(std::string(127, '(') + "ab" + std::string(127, ')') + " ", n);
     }},
    {"one phrase",
     [](size_t n) {
       std::string s(1, '"');
       s += repeat("ab cd \\\" ", n - 1);
       return s;
     }},
    {"boosts", [](size_t n) { return repeat("(ab cd)^2.5 ", n); }},
    {"random soup", soup},
};

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t sizes[] = {64 << 10, 256 << 10, 1 << 20, 4 << 20};
  const size_t n_shapes = std::size(kShapes);
  std::vector<std::vector<std::string>> inputs(n_shapes);
  for (size_t s = 0; s < n_shapes; ++s) {
    for (size_t size : sizes) inputs[s].push_back(kShapes[s].make(size));
  }
  // times[shape][size] over rounds; shapes and sizes take turns in each round.
  std::vector<std::vector<std::vector<double>>> times(
      n_shapes, std::vector<std::vector<double>>(std::size(sizes)));
  for (int r = 0; r < rounds; ++r) {
    for (size_t z = 0; z < std::size(sizes); ++z) {
      for (size_t s = 0; s < n_shapes; ++s) {
        const double t0 = thread_cpu_ms();
        const BoolQuery q = parse_bool_query(inputs[s][z], r % 2 ? Occur::Must : Occur::Should);
        times[s][z].push_back(thread_cpu_ms() - t0);
        if (q.boost < 0) std::abort();  // keeps the result alive
      }
    }
  }
  std::printf("%d rounds, median CPU time; ns/byte in parentheses\n\n", rounds);
  std::printf("| shape | 64 KiB | 256 KiB | 1 MiB | 4 MiB |\n|---|---|---|---|---|\n");
  for (size_t s = 0; s < n_shapes; ++s) {
    std::printf("| %s |", kShapes[s].name);
    for (size_t z = 0; z < std::size(sizes); ++z) {
      std::vector<double> v = times[s][z];
      std::sort(v.begin(), v.end());
      const double ms = v[v.size() / 2];
      std::printf(" %.2f ms (%.1f) |", ms, ms * 1e6 / static_cast<double>(sizes[z]));
    }
    std::printf("\n");
  }
  return 0;
}
