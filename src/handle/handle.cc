#include "handle/handle.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "sys/env_config.h"

namespace tarnwick {

Result<std::unique_ptr<Tarnwick>> Tarnwick::open(const OpenOptions& options) {
  std::unique_ptr<Tarnwick> h(new Tarnwick());
  h->path_ = options.storage_path;

  // 1. The directory and any missing parents; an existing one is used as is.
  std::error_code ec;
  std::filesystem::create_directories(options.storage_path, ec);
  if (ec) return Status::Os(ec.value());

  // Options, then the values read once per open.
  h->wal_sync_interval_ms_ = options.wal_sync_interval_ms.value_or(config::wal_sync_interval_ms());
  h->proc_lock_timeout_ms_ =
      options.proc_lock_timeout_ms ? std::max<uint64_t>(1, *options.proc_lock_timeout_ms)
                                   : config::proc_lock_timeout_ms();
  h->proc_lock_sleep_backoff_us_ = config::proc_lock_sleep_backoff_us();
  h->wal_buffer_bytes_ = config::wal_buffer_bytes();
  h->persist_wal_threshold_bytes_ = config::persist_wal_threshold_bytes();
  h->fold_balance_ = config::fold_balance();
  h->fold_min_delta_ = config::fold_min_delta();
  h->assume_external_process_lock_ = options.assume_external_process_lock;
  h->open_readonly_wal_ = options.open_readonly_wal;
  h->skip_proc_read_lock_ = options.non_blocking_reads || options.assume_external_process_lock;
  h->auto_persist_wal_ = options.auto_persist_wal;

  h->last_wal_sync_->at = std::chrono::steady_clock::now();
  return h;
}

Tarnwick::~Tarnwick() {
  if (auto reason = poison_->get()) {
    std::fprintf(stderr, "Tarnwick warning: closing poisoned handle: %s\n", reason->c_str());
  }
}

Status Tarnwick::ensure_healthy() const {
  if (auto reason = poison_->get()) return Status::Recovery(*reason);
  return Status::Ok();
}

Status Tarnwick::check_writable() const {
  TW_RETURN_IF_ERROR(ensure_healthy());
  if (open_readonly_wal_) return Status::ReadOnly(kReadOnlyWriteRefusal);
  return Status::Ok();
}

Result<uint64_t> Tarnwick::count() {
  TW_RETURN_IF_ERROR(ensure_healthy());
  return uint64_t{0};
}

}  // namespace tarnwick
