// Error values for the engine. Every engine operation returns a Status or a
// Result<T>; nothing unwinds through engine logic. The Python boundary is the
// only place where a Status becomes an exception (see src/python/errors.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick {

// The kind decides which Python exception the boundary raises.
enum class ErrorKind : uint8_t {
  kOk = 0,
  kOs,               // operating-system error: message ends in " (os error {n})"
  kIo,               // log/snapshot/manifest/vacuum machinery failure: OSError
  kInvalidData,      // damaged or inconsistent stored data: OSError
  kInvalidArgument,  // rejected argument value: ValueError
  kTypeError,        // wrong argument type found by our own conversion: TypeError
  kReadOnly,         // write on a read-only handle: PermissionError
  kTimeout,          // process lock not obtained in time: TimeoutError
  kRecovery,         // poisoned handle / interrupted checkpoint: RecoveryRequiredError
  kTransient,        // store caught mid-commit: TransientStateError
  kInternal,         // broken invariant: BaseException-derived internal error
  kNoMemory,         // an allocation failed: MemoryError
};

class [[nodiscard]] Status {
 public:
  Status() = default;

  static Status Ok() { return Status(); }
  // errno-based error. The text is the system's message followed by
  // " (os error {n})"; `context`, when given, is put in front with ": ".
  static Status Os(int err, const std::string& context = std::string());
  static Status Io(std::string msg) { return Status(ErrorKind::kIo, 0, std::move(msg)); }
  static Status InvalidData(std::string msg) {
    return Status(ErrorKind::kInvalidData, 0, std::move(msg));
  }
  static Status InvalidArgument(std::string msg) {
    return Status(ErrorKind::kInvalidArgument, 0, std::move(msg));
  }
  static Status TypeError(std::string msg) {
    return Status(ErrorKind::kTypeError, 0, std::move(msg));
  }
  static Status ReadOnly(std::string msg) {
    return Status(ErrorKind::kReadOnly, 0, std::move(msg));
  }
  static Status Timeout(std::string msg) { return Status(ErrorKind::kTimeout, 0, std::move(msg)); }
  static Status Recovery(std::string msg) {
    return Status(ErrorKind::kRecovery, 0, std::move(msg));
  }
  static Status Transient(std::string msg) {
    return Status(ErrorKind::kTransient, 0, std::move(msg));
  }
  static Status Internal(std::string msg) {
    return Status(ErrorKind::kInternal, 0, std::move(msg));
  }
  static Status NoMemory(std::string msg) {
    return Status(ErrorKind::kNoMemory, 0, std::move(msg));
  }

  bool ok() const { return kind_ == ErrorKind::kOk; }
  ErrorKind kind() const { return kind_; }
  // errno for kOs errors, 0 otherwise.
  int os_errno() const { return errno_; }
  const std::string& message() const { return message_; }

  // Same kind and errno, text replaced (used to add context or suffixes).
  Status WithMessage(std::string msg) const {
    Status s(kind_, errno_, std::move(msg));
    s.path_ = path_;
    return s;
  }
  // Same error, naming the file it concerns (the text is unchanged).
  Status WithPath(std::string path) const {
    Status s = *this;
    s.path_ = std::move(path);
    return s;
  }
  // The file an OS error concerns, when known; empty otherwise.
  const std::string& path() const { return path_; }

 private:
  Status(ErrorKind kind, int err, std::string msg)
      : kind_(kind), errno_(err), message_(std::move(msg)) {}

  ErrorKind kind_ = ErrorKind::kOk;
  int errno_ = 0;
  std::string message_;
  std::string path_;
};

// A value or the Status that explains its absence. Invariant: exactly one of
// `value_` and a non-ok `status_` is present.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {
    if (status_.ok()) status_ = Status::Internal("Result constructed from an ok Status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tarnwick

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

#define TW_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::tarnwick::Status tw_status_ = (expr);  \
    if (!tw_status_.ok()) return tw_status_; \
  } while (0)

#define TW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.status();            \
  lhs = std::move(tmp).value()

#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL(TW_CONCAT(tw_result_, __LINE__), lhs, expr)
