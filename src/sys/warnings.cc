/*
 * Sends each warning line to the innermost WarningCollector on the calling thread, or to standard
 * error when there is none. Collectors form a per-thread stack through outer_: construction pushes
 * and destruction pops, so they must end in reverse order of creation. warnf formats into a stack
 * buffer and allocates only for longer lines.
 */
#include "sys/warnings.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>

namespace tarnwick {
namespace {

thread_local WarningCollector* t_collector = nullptr;

}  // namespace

WarningCollector::WarningCollector() : outer_(t_collector) { t_collector = this; }

WarningCollector::~WarningCollector() { t_collector = outer_; }

std::vector<std::string> WarningCollector::take() { return std::exchange(lines_, {}); }

void warn(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (t_collector != nullptr) {
    try {
      t_collector->lines_.emplace_back(line);
      return;
    } catch (const std::bad_alloc&) {
      // No memory to keep it: the line still reaches standard error.
    }
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

void warnf(const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args, so a copy is kept for the second pass.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    va_end(again);
    warn(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  // n excludes the terminator: n + 1 bytes hold the whole line plus the terminator vsnprintf
  // writes, and the resize then drops that terminator.
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, again);
  va_end(again);
  line.resize(static_cast<size_t>(n));
  warn(line);
}

}  // namespace tarnwick
