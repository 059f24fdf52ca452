// Throughput of the text-analysis hot paths over real text: tokenizing into
// the term-frequency sink (the insertion path), highlight snippets (result
// assembly), and bounded edit distance against a vocabulary (fuzzy
// expansion).
//
// Texts come from the JSON Lines corpus samples (one document per line, the
// "content" field), read at start-up from the directory named by
// TARNWICK_BENCH_SAMPLES_DIR, default /work/shared/corpora/samples. Files:
// wordnet.jsonl, gcide.jsonl, manpages.jsonl (English) and
// fortunes_multi.jsonl (split by metadata.lang: "en" for English; "ru", "bg"
// and "zh" for the non-Latin set).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON
//         -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=OFF
//   ninja -C build-bench text_bench && build-bench/text_bench
//
// Throughput is bytes of document content per second of CPU time.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sys/env_config.h"
#include "text/fuzzy.h"
#include "text/highlight.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

struct Corpus {
  std::vector<std::string> docs;
  size_t bytes = 0;

  void add(std::string_view text) {
    docs.emplace_back(text);
    bytes += text.size();
  }
};

std::string samples_dir() {
  return env_raw("TARNWICK_BENCH_SAMPLES_DIR").value_or("/work/shared/corpora/samples");
}

// Reads `file` and hands each document's content and language (empty when the
// metadata has none) to `fn`.
template <typename F>
void read_jsonl(const std::string& file, F&& fn) {
  std::ifstream in(samples_dir() + "/" + file);
  if (!in) {
    std::fprintf(stderr, "text_bench: cannot read %s/%s\n", samples_dir().c_str(), file.c_str());
    return;
  }
  simdjson::ondemand::parser parser;
  std::string line;
  while (std::getline(in, line)) {
    simdjson::padded_string padded(line);
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc)) continue;
    std::string_view content;
    if (doc["content"].get_string().get(content)) continue;
    std::string content_copy(content);
    std::string_view lang;
    if (doc["metadata"]["lang"].get_string().get(lang)) lang = {};
    fn(content_copy, lang);
  }
}

struct Corpora {
  std::map<std::string, Corpus> by_name;

  Corpora() {
    for (const char* name : {"wordnet", "gcide", "manpages"}) {
      Corpus& c = by_name[name];
      read_jsonl(std::string(name) + ".jsonl",
                 [&](std::string_view text, std::string_view) { c.add(text); });
    }
    Corpus& en = by_name["fortunes_en"];
    Corpus& non_latin = by_name["fortunes_ru_bg_zh"];
    Corpus& zh = by_name["fortunes_zh"];
    read_jsonl("fortunes_multi.jsonl", [&](std::string_view text, std::string_view lang) {
      if (lang == "en") en.add(text);
      if (lang == "ru" || lang == "bg" || lang == "zh") non_latin.add(text);
      if (lang == "zh") zh.add(text);
    });
  }
};

const Corpus& corpus(const std::string& name) {
  static const Corpora* all = new Corpora();
  return all->by_name.at(name);
}

// Insertion pattern: each document into a fresh sink, one shared counter per
// document.
void BM_ForEachToken(benchmark::State& state, const std::string& name) {
  const Corpus& c = corpus(name);
  if (c.docs.empty()) {
    state.SkipWithError("corpus sample missing");
    return;
  }
  uint64_t tokens = 0;
  for (auto _ : state) {
    for (const std::string& doc : c.docs) {
      TermCounts sink;
      uint32_t counter = 0;
      for_each_token(doc, &counter, &sink);
      tokens += counter;
      benchmark::DoNotOptimize(sink);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// The sink alone: the same documents' tokens, tokenized beforehand, inserted
// into a fresh TermCounts per document as for_each_token does. The floor under
// BM_ForEachToken that the tokenizer cannot lower.
void BM_SinkOnly(benchmark::State& state, const std::string& name) {
  const Corpus& c = corpus(name);
  if (c.docs.empty()) {
    state.SkipWithError("corpus sample missing");
    return;
  }
  std::vector<std::vector<std::string>> tokens;
  for (const std::string& doc : c.docs) tokens.push_back(tokenize(doc));
  for (auto _ : state) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      TermCounts sink;
      sink.reserve(std::min<size_t>(c.docs[i].size() / 10, 8192));
      for (const std::string& t : tokens[i]) {
        auto it = sink.lazy_emplace(
            term_key(t), [&](const TermCounts::constructor& ctor) { ctor(t, uint16_t{0}); });
        if (it->second != UINT16_MAX) ++it->second;
      }
      benchmark::DoNotOptimize(sink);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// The tokenizer alone: a consumer that only counts.
void BM_ForEachTokenFn(benchmark::State& state, const std::string& name) {
  const Corpus& c = corpus(name);
  if (c.docs.empty()) {
    state.SkipWithError("corpus sample missing");
    return;
  }
  for (auto _ : state) {
    size_t n = 0;
    for (const std::string& doc : c.docs) {
      for_each_token_fn(doc, [&n](std::string_view t) { n += t.size(); });
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// Result assembly: a snippet per document for two of its own tokens (one
// from the middle, one near the end), window 30.
void BM_ComputeHighlight(benchmark::State& state, const std::string& name) {
  const Corpus& c = corpus(name);
  std::vector<std::vector<std::string>> terms;
  for (const std::string& doc : c.docs) {
    const std::vector<std::string> toks = tokenize(doc);
    if (toks.empty()) {
      terms.push_back({"zzzz"});
    } else {
      terms.push_back({toks[toks.size() / 2], toks[toks.size() - 1 - toks.size() / 8]});
    }
  }
  if (c.docs.empty()) {
    state.SkipWithError("corpus sample missing");
    return;
  }
  const uint32_t fuzzy = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    size_t out = 0;
    for (size_t i = 0; i < c.docs.size(); ++i) {
      const auto snippet = compute_highlight(c.docs[i], terms[i], fuzzy, 30);
      out += snippet ? snippet->size() : 0;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.docs.size()));
}

// Fuzzy expansion: one query term against the whole vocabulary of a corpus.
void BM_WithinLevenshteinVocabulary(benchmark::State& state) {
  TermCounts vocab_counts;
  uint32_t counter = 0;
  for (const char* name : {"gcide", "wordnet"}) {
    for (const std::string& doc : corpus(name).docs) for_each_token(doc, &counter, &vocab_counts);
  }
  std::vector<std::string> vocab;
  for (const auto& [term, count] : vocab_counts) vocab.push_back(term);
  if (vocab.empty()) {
    state.SkipWithError("corpus sample missing");
    return;
  }
  const uint32_t max = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    size_t hits = 0;
    for (const std::string& v : vocab) hits += within_levenshtein("definition", v, max);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vocab.size()));
}

// Quoted-phrase check over every document (mostly misses: the full scan).
void BM_TextContainsPhrase(benchmark::State& state, const std::string& name) {
  const Corpus& c = corpus(name);
  if (c.docs.empty()) {
    state.SkipWithError("corpus sample missing");
    return;
  }
  const std::vector<std::string> phrase = {"of", "the", "world"};
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& doc : c.docs) found += text_contains_phrase_fast(doc, phrase);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

BENCHMARK_CAPTURE(BM_ForEachToken, wordnet, std::string("wordnet"));
BENCHMARK_CAPTURE(BM_ForEachToken, gcide, std::string("gcide"));
BENCHMARK_CAPTURE(BM_ForEachToken, manpages, std::string("manpages"));
BENCHMARK_CAPTURE(BM_ForEachToken, fortunes_en, std::string("fortunes_en"));
BENCHMARK_CAPTURE(BM_ForEachToken, fortunes_ru_bg_zh, std::string("fortunes_ru_bg_zh"));
BENCHMARK_CAPTURE(BM_ForEachToken, fortunes_zh, std::string("fortunes_zh"));
BENCHMARK_CAPTURE(BM_SinkOnly, gcide, std::string("gcide"));
BENCHMARK_CAPTURE(BM_SinkOnly, fortunes_en, std::string("fortunes_en"));
BENCHMARK_CAPTURE(BM_ForEachTokenFn, gcide, std::string("gcide"));
BENCHMARK_CAPTURE(BM_ForEachTokenFn, manpages, std::string("manpages"));
BENCHMARK_CAPTURE(BM_ForEachTokenFn, fortunes_ru_bg_zh, std::string("fortunes_ru_bg_zh"));
BENCHMARK_CAPTURE(BM_ComputeHighlight, manpages, std::string("manpages"))->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_ComputeHighlight, fortunes_ru_bg_zh, std::string("fortunes_ru_bg_zh"))
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_WithinLevenshteinVocabulary)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_TextContainsPhrase, gcide, std::string("gcide"));

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
