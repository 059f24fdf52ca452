// analyzer.bin: the analyzer a store was created with. Terms in the postings,
// the snapshot and every replayed write come from it, so it is fixed for the
// store's life and every handle must use it (text/analyzer.h).
//
// Layout (docs/analyzer.md): the magic "TWANLZR1", the analyzer's canonical
// name as a 4-byte little-endian length (1 to kMaxAnalyzerNameLen) and its
// bytes, then the CRC-32 of everything before it, 4 bytes little-endian.
// Nothing follows.
//
// A store without the file uses the standard analyzer (the tokenizer's
// tokens as they are): every store made before analyzers existed, and every
// store created without one, which therefore stays byte for byte what it was.
//
// The file is written once, when a writable open creates a store with a
// non-standard analyzer, before any document exists, and never changed or
// removed afterwards. The caller holds the store's write lock. No shared
// state.
#pragma once

#include <optional>
#include <string>

#include "index/core_index.h"
#include "sys/status.h"
#include "text/analyzer.h"

namespace tarnwick {

inline constexpr size_t kMaxAnalyzerNameLen = 64;

// The recorded analyzer; nullopt when the store has no analyzer.bin. A file
// that is not a regular file, or whose bytes do not decode to a known
// analyzer, is invalid data naming what is wrong: the store's terms cannot be
// read without it, so the open must refuse.
Result<std::optional<AnalyzerSpec>> read_analyzer_record(const std::string& dir);

// Creates analyzer.bin for `spec` durably and exclusively: the bytes go to a
// fresh temporary (a leftover one is removed first, and the new one is
// created with O_EXCL and O_NOFOLLOW), are synced, and are hard-linked to the
// final name, which fails if a record already exists; then the temporary is
// removed and the directory synced. A crash before the link leaves no record
// (the store is still empty, and the next creating open writes it); after
// it, the complete record (and perhaps the temporary, removed next time).
Status write_analyzer_record(const std::string& dir, const AnalyzerSpec& spec);

// The analyzer an open uses, from the record and the caller's request.
struct StoreAnalyzer {
  const Analyzer* analyzer = &Analyzer::standard();
  // No record exists and a non-standard analyzer was requested: once the
  // store is loaded, record_store_analyzer must record it (or refuse).
  bool must_record = false;
};

// With a record: its analyzer; a request for another one is refused
// (invalid argument, naming both). Without: the requested analyzer, to be
// recorded, or the standard one. A damaged record refuses the open (I/O
// error naming the damage).
Result<StoreAnalyzer> resolve_store_analyzer(const std::string& dir,
                                             const std::optional<AnalyzerSpec>& requested);

// Records `analyzer` for a store loaded without a record. Only a store that
// never held a document can take one (its postings were made by no
// analyzer yet), and only through a writable open; otherwise the request is
// refused (invalid argument).
Status record_store_analyzer(const std::string& dir, const CoreIndex& index, bool readonly,
                             const Analyzer& analyzer);

}  // namespace tarnwick
