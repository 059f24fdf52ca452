/*
 * Makes the n-th call at one chosen site throw std::bad_alloc, counted across threads, as the
 * environment variable TARNWICK_TEST_FAIL_ALLOC says ("postings" or "postings:3"); an unknown site
 * name or an n of 0 leaves it disarmed.
 */
#include "sys/test_hooks.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace tarnwick {
namespace {

struct AllocFailurePlan {
  bool armed = false;
  TEST_AllocSite site = TEST_AllocSite::kConvert;
  uint64_t nth = 1;
};

AllocFailurePlan read_plan() {
  AllocFailurePlan plan;
  const char* v = std::getenv("TARNWICK_TEST_FAIL_ALLOC");
  if (v == nullptr) return plan;
  std::string text(v);
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  if (name == "convert") {
    plan.site = TEST_AllocSite::kConvert;
  } else if (name == "count") {
    plan.site = TEST_AllocSite::kCountTerms;
  } else if (name == "postings") {
    plan.site = TEST_AllocSite::kPostings;
  } else {
    return plan;
  }
  if (colon != std::string::npos) {
    // Text that is not a number parses as 0, which disarms the plan.
    plan.nth = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    if (plan.nth == 0) return plan;
  }
  plan.armed = true;
  return plan;
}

std::atomic<uint64_t> g_arrivals{0};

}  // namespace

void TEST_maybe_fail_alloc(TEST_AllocSite site) {
  // The variable is read once per process, on the first call.
  static const AllocFailurePlan plan = read_plan();
  if (!plan.armed || plan.site != site) return;
  // Only arrivals at the armed site are counted, so with nth 3 only the third one throws.
  if (g_arrivals.fetch_add(1) + 1 == plan.nth) throw std::bad_alloc();
}

}  // namespace tarnwick
