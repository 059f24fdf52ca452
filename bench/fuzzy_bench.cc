// Fuzzy term selection over a real vocabulary: time per query token of
// for_each_fuzzy_match (the bucket walk) against for_each_fuzzy_match_by_scan
// (within_levenshtein over every term of the 2d + 1 length buckets), at
// distances 1 and 2, for the title and the body vocabularies of a corpus.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON
//         -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=OFF
//   ninja -C build-bench fuzzy_bench
//   build-bench/fuzzy_bench [CORPUS.jsonl] [TOKENS] [ROUNDS]
//
// CORPUS defaults to $TARNWICK_BENCH_CORPUS, else
// ../shared/corpora/build/wordnet.jsonl (JSON Lines with "title" and
// "content"). Query tokens are TOKENS distinct vocabulary terms (default 300,
// fixed seed), each with one random edit, as a user's typo would be. The two
// methods take turns within every round (machine speed drifts), each token is
// timed on its own in thread CPU time, and the table gives the median over rounds of the mean,
// and p50 / p99 of all per-token times. Both methods must find the same
// number of matches; the run fails otherwise.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "absl/container/flat_hash_set.h"
#include "sys/env_config.h"
#include "text/fuzzy_vocab.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this thread, in microseconds: the machine is shared, and a
// token's time should not include the time its thread spent preempted.
double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Vocab {
  std::vector<std::string> terms;
  FuzzyLengthBuckets buckets;
  double build_ms = 0;
};

Vocab make_vocab(const absl::flat_hash_set<std::string>& set) {
  Vocab v;
  v.terms.assign(set.begin(), set.end());
  std::sort(v.terms.begin(), v.terms.end());
  std::vector<std::string_view> views(v.terms.begin(), v.terms.end());
  const auto t0 = Clock::now();
  v.buckets = build_fuzzy_length_buckets(views);
  v.build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return v;
}

// One random insertion, deletion or substitution of an ASCII letter.
std::string typo(const std::string& w, std::mt19937& rng) {
  std::string out = w;
  const char letter = static_cast<char>('a' + rng() % 26);
  const size_t at = rng() % (out.size() + 1);
  switch (rng() % 3) {
    case 0:
      out.insert(at, 1, letter);
      break;
    case 1:
      if (at < out.size()) out.erase(at, 1);
      break;
    default:
      if (at < out.size()) out[at] = letter;
      break;
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

struct Method {
  const char* name;
  void (*fn)(std::string_view, uint64_t, const FuzzyLengthBuckets&, FuzzyMatchFn);
};

void run(const char* field, const Vocab& vocab, const std::vector<std::string>& tokens,
         int rounds) {
  const Method methods[] = {{"walk", &for_each_fuzzy_match},
                            {"scan", &for_each_fuzzy_match_by_scan}};
  for (uint64_t d : {1, 2}) {
    std::vector<double> per_token[2];
    std::vector<double> round_mean[2];
    uint64_t matches[2] = {0, 0};
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const int m = (r % 2) ? 1 - k : k;  // alternate which method goes first
        double sum = 0;
        uint64_t found = 0;
        for (const std::string& tok : tokens) {
          const double t0 = thread_cpu_us();
          methods[m].fn(tok, d, vocab.buckets, [&](std::string_view, uint32_t) { ++found; });
          const double us = thread_cpu_us() - t0;
          per_token[m].push_back(us);
          sum += us;
        }
        round_mean[m].push_back(sum / static_cast<double>(tokens.size()));
        if (r == 0) matches[m] = found;
      }
    }
    if (matches[0] != matches[1]) {
      std::fprintf(stderr, "fuzzy_bench: walk found %llu matches, scan %llu\n",
                   static_cast<unsigned long long>(matches[0]),
                   static_cast<unsigned long long>(matches[1]));
      std::exit(1);
    }
    const double walk_mean = median(round_mean[0]);
    const double scan_mean = median(round_mean[1]);
    for (int m = 0; m < 2; ++m) {
      std::printf("| %-5s | %zu | %llu | %-4s | %9.1f | %9.1f | %9.1f | %7.1fx | %.2f |\n", field,
                  vocab.terms.size(), static_cast<unsigned long long>(d), methods[m].name,
                  median(round_mean[m]), percentile(per_token[m], 0.5),
                  percentile(per_token[m], 0.99), m == 0 ? scan_mean / walk_mean : 1.0,
                  static_cast<double>(matches[m]) / static_cast<double>(tokens.size()));
    }
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  std::string path =
      argc > 1 ? argv[1]
               : env_raw("TARNWICK_BENCH_CORPUS").value_or("../shared/corpora/build/wordnet.jsonl");
  const size_t n_tokens = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fuzzy_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  absl::flat_hash_set<std::string> title_set, body_set;
  simdjson::ondemand::parser parser;
  std::string line;
  size_t docs = 0;
  while (std::getline(in, line)) {
    simdjson::padded_string padded(line);
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc)) continue;
    std::string_view text;
    if (!doc["title"].get_string().get(text)) {
      for_each_token_fn(text, [&](std::string_view t) { title_set.emplace(t); });
    }
    if (!doc["content"].get_string().get(text)) {
      for_each_token_fn(text, [&](std::string_view t) { body_set.emplace(t); });
    }
    ++docs;
  }
  const Vocab title = make_vocab(title_set);
  const Vocab body = make_vocab(body_set);
  std::printf(
      "corpus %s: %zu documents; title vocabulary %zu terms (buckets built in %.1f ms), "
      "body vocabulary %zu terms (%.1f ms)\n",
      path.c_str(), docs, title.terms.size(), title.build_ms, body.terms.size(), body.build_ms);

  std::mt19937 rng(12345);
  std::vector<std::string> tokens;
  for (size_t i = 0; i < n_tokens; ++i) {
    tokens.push_back(typo(body.terms[rng() % body.terms.size()], rng));
  }
  std::printf("%zu query tokens (vocabulary terms with one typo), %d rounds, times in us\n\n",
              tokens.size(), rounds);
  std::printf("| field | terms | d | method | mean | p50 | p99 | speed-up | matches/token |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  run("title", title, tokens, rounds);
  run("body", body, tokens, rounds);
  return 0;
}
