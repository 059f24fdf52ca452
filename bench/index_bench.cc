// Insertion throughput of the writer's index (no log): documents per second
// and resident memory per document, publishing a reader snapshot after every
// batch of 1000 documents as the write path does.
//
//   python3 ../shared/corpora/synth_corpus.py 1000000 --min-len 10 --max-len 30 \
//       --mean-len 20 --out /tmp/synth1m.jsonl
//   build/index_bench [/tmp/synth1m.jsonl] [--no-metadata]
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/core_index.h"
#include "mvcc/publish.h"

namespace {

struct Doc {
  std::string id, title, content, metadata;
};

// Reads the VmRSS line of /proc/self/status; std::stol skips the blanks after the prefix and stops
// at the " kB" unit, so the result is in KiB, and 0 when no such line exists.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "/tmp/synth1m.jsonl";
  bool with_metadata = true;
  bool publish = true;
  // Flags may come in any order; every other argument is taken as the corpus path, and the last
  // one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-publish") == 0) {
      publish = false;
    } else if (std::strcmp(argv[i], "--no-metadata") == 0) {
      with_metadata = false;
    } else {
      path = argv[i];
    }
  }
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (see the header of bench/index_bench.cc)\n", path.c_str());
    return 1;
  }
  std::vector<Doc> docs;
  simdjson::dom::parser parser;
  std::string line;
  while (std::getline(in, line)) {
    simdjson::dom::element e;
    // A line that does not parse is skipped; the fields are then read with value(), so each parsed
    // line is expected to carry string id, title and content.
    if (parser.parse(line).get(e)) continue;
    Doc d;
    d.id = std::string(e["id"].get_string().value());
    d.title = std::string(e["title"].get_string().value());
    d.content = std::string(e["content"].get_string().value());
    d.metadata = with_metadata ? simdjson::minify(e["metadata"]) : "{}";
    docs.push_back(std::move(d));
  }
  std::printf("loaded %zu documents from %s\n", docs.size(), path.c_str());

  // The index always starts empty in a fresh directory, which is deleted again at the end.
  const auto dir = std::filesystem::temp_directory_path() / "tarnwick-index-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = tarnwick::CoreIndex::open(dir.string(), false);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.status().message().c_str());
    return 1;
  }
  auto core = std::move(opened).value();
  tarnwick::Publisher pub(tarnwick::Snapshot::fold(*core), 4.0, 256);

  const long rss_before = rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  // Batches of 1000 go through the same batch insertion as add_batch, each
  // followed by a publication.
  size_t n = 0;
  // Titles live in a vector sized once, outside the batch loop, because each DocRef takes a
  // pointer to its entry; an empty title becomes nullopt.
  std::vector<std::optional<std::string>> titles(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].title.empty()) titles[i] = docs[i].title;
  }
  std::vector<tarnwick::CoreIndex::DocRef> refs;
  double insert_secs = 0, publish_secs = 0;
  // Batches are half-open ranges, so 2500 documents give [0,1000), [1000,2000) and [2000,2500).
  for (size_t i = 0; i < docs.size(); i += 1000) {
    refs.clear();
    for (size_t j = i; j < std::min(docs.size(), i + 1000); ++j) {
      refs.push_back({docs[j].id, docs[j].content, &titles[j], docs[j].metadata});
    }
    size_t committed = 0;
    const auto b0 = std::chrono::steady_clock::now();
    // committed, not the batch size, is what n adds up, so the rates count only documents actually
    // inserted.
    tarnwick::Status st = core->insert_batch(refs, nullptr, true, &committed);
    const auto b1 = std::chrono::steady_clock::now();
    insert_secs += std::chrono::duration<double>(b1 - b0).count();
    if (!st.ok()) {
      std::fprintf(stderr, "insert failed: %s\n", st.message().c_str());
      return 1;
    }
    n += committed;
    if (publish) tarnwick::republish(pub, *core);
    // Measured from b1 even with --no-publish, in which case it holds only the cost of reading the
    // clock.
    publish_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - b1).count();
  }
  // One more publication whatever the flag, so the live count printed below reflects every
  // inserted document.
  tarnwick::republish(pub, *core);
  // The total also covers building the refs, so it can exceed insert_secs plus publish_secs.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = rss_kib();
  std::printf("metadata: %s\n", with_metadata ? "yes" : "no");
  std::printf("inserted %zu documents in %.2f s: %.0f documents/s\n", n, secs, n / secs);
  std::printf("of which inserting %.2f s, publishing %.2f s\n", insert_secs, publish_secs);
  std::printf("resident memory: %.1f MiB growth, %.0f bytes per document (incl. mapped files)\n",
              (rss_after - rss_before) / 1024.0, (rss_after - rss_before) * 1024.0 / n);
  std::printf("live documents in the published view: %llu\n",
              static_cast<unsigned long long>(pub.published.load()->live_count()));
  std::filesystem::remove_all(dir);
  return 0;
}
