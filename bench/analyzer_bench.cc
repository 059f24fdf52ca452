// Throughput of each analyzer over the full WordNet and GCIDE corpora, in the
// insertion pattern: every document's content counted into a fresh
// term-frequency sink (Analyzer::count_terms, what CoreIndex does per
// document). The standard analyzer is the tokenizer alone, the baseline.
//
// Corpora: wordnet.jsonl and gcide.jsonl (one document per line, the
// "content" field) in the directory named by TARNWICK_CORPORA, default
// /work/shared/corpora/build (built by build_corpora.py there).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON
//         -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=OFF
//   ninja -C build-bench analyzer_bench
//   build-bench/analyzer_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Throughput is bytes of document content per second of CPU time.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sys/env_config.h"
#include "text/analyzer.h"
#include "text/word_analyzer.h"

namespace tarnwick {
namespace {

struct Corpus {
  std::vector<std::string> docs;
  size_t bytes = 0;
};

Corpus load(const std::string& name) {
  const std::string dir = env_raw("TARNWICK_CORPORA").value_or("/work/shared/corpora/build");
  Corpus c;
  std::ifstream in(dir + "/" + name + ".jsonl");
  if (!in) {
    std::fprintf(stderr, "analyzer_bench: cannot read %s/%s.jsonl\n", dir.c_str(), name.c_str());
    return c;
  }
  simdjson::ondemand::parser parser;
  std::string line;
  while (std::getline(in, line)) {
    simdjson::padded_string padded(line);
    simdjson::ondemand::document doc;
    std::string_view content;
    if (parser.iterate(padded).get(doc) || doc["content"].get_string().get(content)) continue;
    c.docs.emplace_back(content);
    c.bytes += content.size();
  }
  return c;
}

const Corpus& corpus(const std::string& name) {
  static auto* all = new std::map<std::string, Corpus>();
  auto it = all->find(name);
  if (it == all->end()) it = all->emplace(name, load(name)).first;
  return it->second;
}

void BM_CountTerms(benchmark::State& state, const std::string& corpus_name,
                   const std::string& analyzer_name) {
  const Corpus& c = corpus(corpus_name);
  auto spec = parse_analyzer_name(analyzer_name);
  if (c.docs.empty() || !spec.ok()) {
    state.SkipWithError("corpus missing or analyzer unknown");
    return;
  }
  const Analyzer& analyzer = Analyzer::get(*spec);
  uint64_t terms = 0;
  for (auto _ : state) {
    for (const std::string& doc : c.docs) {
      uint32_t counter = 0;
      TermCounts sink;
      analyzer.count_terms(doc, &counter, &sink);
      terms += counter;
      benchmark::DoNotOptimize(sink);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["terms/doc"] =
      static_cast<double>(terms) / static_cast<double>(state.iterations() * c.docs.size());
}

// The word analysis alone over the corpus's tokens, by memo size: what the
// memo saves against stemming every token (size 2 is close to no memo).
void BM_WordAnalyzer(benchmark::State& state, const std::string& corpus_name) {
  const Corpus& c = corpus(corpus_name);
  std::vector<std::string> tokens;
  for (const std::string& doc : c.docs) {
    for (std::string& t : tokenize(doc)) tokens.push_back(std::move(t));
  }
  analyzer_internal::WordAnalyzer words(Language::kEnglish, static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& t : tokens) bytes += words.analyze(t).stem.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens.size()));
  state.counters["evictions/token"] = static_cast<double>(words.memo_evictions()) /
                                      static_cast<double>(state.iterations() * tokens.size());
}

const bool registered = [] {
  for (const char* corpus_name : {"wordnet", "gcide"}) {
    benchmark::RegisterBenchmark(
        (std::string("WordAnalyzer/") + corpus_name).c_str(),
        [corpus_name](benchmark::State& s) { BM_WordAnalyzer(s, corpus_name); })
        ->Arg(2)
        ->Arg(1 << 12)
        ->Arg(1 << 14)
        ->Arg(1 << 15)
        ->Arg(1 << 16)
        ->Arg(1 << 17)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* corpus_name : {"wordnet", "gcide"}) {
    for (const char* a : {"standard", "english", "french", "german", "spanish", "russian",
                          "portuguese", "italian", "dutch", "swedish", "cjk", "english+cjk"}) {
      benchmark::RegisterBenchmark(
          (std::string("CountTerms/") + corpus_name + "/" + a).c_str(),
          [corpus_name, a](benchmark::State& s) { BM_CountTerms(s, corpus_name, a); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
