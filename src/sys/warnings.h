// Warnings: single-line diagnostics for the user of a store (a repair, a
// discarded log tail, a sync that failed while a handle was released). The
// engine states them through warnf/warn and never decides where they go.
//
// Routing: a WarningCollector installed on the calling thread takes every
// warning raised on that thread while it lives (the Python binding installs
// one around each call and turns what it collected into Python warnings once
// it holds the GIL again). With no collector on the thread (a background
// thread, the exit handler) the line goes to standard error, as text.
//
// Threads: warnf/warn may be called from any thread. A collector belongs to
// the thread that created it and must be destroyed on it, innermost first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Formats one warning line (a trailing line break is dropped).
void warnf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(std::string_view line);

class WarningCollector {
 public:
  WarningCollector();
  ~WarningCollector();
  WarningCollector(const WarningCollector&) = delete;
  WarningCollector& operator=(const WarningCollector&) = delete;

  // The lines collected so far, in the order they were raised.
  std::vector<std::string> take();

 private:
  friend void warn(std::string_view line);
  WarningCollector* outer_;
  std::vector<std::string> lines_;
};

}  // namespace tarnwick
