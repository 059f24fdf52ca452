// Test-only fault injection that the environment switches on. Nothing here
// runs in production unless a test sets its variable before the process
// first reaches the hook.
#pragma once

namespace tarnwick {

// Places where a test can make an allocation fail.
enum class TEST_AllocSite {
  kConvert,     // converting a write's arguments from Python
  kCountTerms,  // counting a document's terms
  kPostings,    // appending a write's postings to the index
};

// Throws std::bad_alloc at `site` when TARNWICK_TEST_FAIL_ALLOC names it:
// "convert", "count" or "postings", optionally followed by ":N" to fail only
// the N-th arrival at that site (default 1; every later arrival succeeds).
// The variable is read once per process, at the first call.
void TEST_maybe_fail_alloc(TEST_AllocSite site);

}  // namespace tarnwick
