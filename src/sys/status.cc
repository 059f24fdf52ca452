#include "sys/status.h"

#include <cstring>

namespace tarnwick {

Status Status::Os(int err, const std::string& context) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg;
  if (!context.empty()) {
    msg = context;
    msg += ": ";
  }
  msg += text;
  msg += " (os error ";
  msg += std::to_string(err);
  msg += ")";
  return Status(ErrorKind::kOs, err, std::move(msg));
}

}  // namespace tarnwick
