// The write methods of the handle: add, add_batch, delete, delete_by_filter
// and prewarm_delete_path.
//
// Protocol of every write: write guard; check under `core` shared; append one
// log record per change and sync (or schedule the sync) under `wal_writer`;
// apply and republish under `core` exclusive. The two locks are never held at
// once. A failure after the append rolls the log back, so the log never holds
// a record the index refused.
//
// Before its checks a write takes in what other handles did to the store
// (catch_up_with_store), under the write guard and store_view_mu_, which it
// holds to its end; the log's end after its own records becomes what the
// next write compares the store with.
//
// Allocation failures: none escapes. Before the append nothing has changed;
// in the append the log is rolled back; while applying, the index may hold
// part of the write, so the log is rolled back and the index loaded again
// from the store (recover_from_failed_apply).
#include <absl/container/flat_hash_set.h>

#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "durability/wal.h"
#include "handle/handle.h"
#include "query/index_sources.h"

namespace tarnwick {

namespace {

std::optional<std::span<const std::string>> skip_span(
    const std::optional<std::vector<std::string>>& skip) {
  if (!skip) return std::nullopt;
  return std::span<const std::string>(*skip);
}

WalEntryRef add_record(const NewDocument& d, const std::optional<std::vector<std::string>>& skip) {
  WalEntryRef ref;
  ref.id = d.id;
  ref.content = d.content;
  if (d.title) ref.title = std::string_view(*d.title);
  ref.metadata = d.metadata;
  ref.skip_index = skip_span(skip);
  return ref;
}

// The error of a write whose log rollback failed too.
Status rollback_failed(const Status& error, const Status& rollback) {
  return Status::Io(error.message() + " (and rolling the WAL back failed: " + rollback.message() +
                    ")");
}

std::optional<FieldNameSet> skip_set(const std::optional<std::vector<std::string>>& skip) {
  if (!skip) return std::nullopt;
  return FieldNameSet(skip->begin(), skip->end());
}

Status out_of_memory_in_log() {
  return Status::NoMemory("out of memory while logging the write; nothing was written");
}

// Runs `fn` (returning Status); an allocation failure inside it becomes a
// NoMemory status made by `on_failure`.
template <typename Fn, typename OnFailure>
Status catching_alloc(Fn&& fn, OnFailure&& on_failure) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return on_failure();
  } catch (const std::length_error&) {  // a size no allocator can give
    return on_failure();
  }
}

}  // namespace

void Tarnwick::make_persist_decision(WalWriter& writer) {
  if (!auto_persist_wal_) return;
  // An unreadable file length counts as 0; the buffered bytes still count.
  auto end = writer.logical_end();
  const uint64_t len = end.ok() ? *end : writer.buffered_len();
  if (len >= persist_wal_threshold_bytes_) persist_due_.store(true);
}

template <typename AppendFn>
Result<uint64_t> Tarnwick::log_and_sync(AppendFn&& append) {
  return log_and_sync(std::forward<AppendFn>(append), std::nullopt);
}

template <typename AppendFn>
Result<uint64_t> Tarnwick::log_and_sync(AppendFn&& append,
                                        std::optional<std::function<void()>> overlap) {
  std::lock_guard<std::mutex> lock(wal_writer_->mu);
  WalWriter& writer = wal_writer_->writer;
  TW_ASSIGN_OR_RETURN(uint64_t start, writer.logical_end());
  Status st = catching_alloc([&] { return append(writer); }, out_of_memory_in_log);
  if (st.ok()) {
    // The overlapped work must not throw past the helper thread's join.
    Status overlapped;
    auto run_overlap = [&] {
      overlapped = catching_alloc(
          [&] {
            (*overlap)();
            return Status::Ok();
          },
          out_of_memory_in_log);
    };
    // A sync that is certain to happen now mostly waits for the disk: the
    // caller's independent work runs meanwhile. The helper thread only runs
    // the sync decision on the writer, which this thread leaves alone (it
    // holds the writer's lock for both) until the join.
    std::optional<std::thread> syncer;
    Status synced;
    if (overlap && wal_sync_interval_ms_ == 0) {
      try {
        syncer.emplace([&] { synced = maybe_sync_wal_writer(wal_sync_state(), writer); });
      } catch (const std::exception&) {
        syncer.reset();  // no thread to spare: sync here
      }
    }
    if (syncer) {
      run_overlap();
      syncer->join();
      st = synced;
    } else {
      st = maybe_sync_wal_writer(wal_sync_state(), writer);
      if (st.ok() && overlap) run_overlap();
    }
    if (st.ok()) st = overlapped;
  }
  if (!st.ok()) {
    Status rb = rollback_wal_to(wal_sync_state(), writer, start);
    if (!rb.ok()) {
      seen_.must_reload = true;
      return rollback_failed(st, rb);
    }
    seen_.wal_len = start;
    return st;
  }
  make_persist_decision(writer);
  // The records are whole in the file now (synced or written out): the
  // next write's catch-up starts after them.
  auto end = writer.logical_end();
  if (end.ok()) {
    seen_.wal_len = *end;
  } else {
    seen_.must_reload = true;
  }
  return start;
}

Status Tarnwick::fail_with_rollback(const Status& error, uint64_t position,
                                    const std::string& committed_clause) {
  std::lock_guard<std::mutex> lock(wal_writer_->mu);
  Status rb = rollback_wal_to(wal_sync_state(), wal_writer_->writer, position);
  if (!rb.ok()) {
    // The log keeps records the index refused; the next open replays them,
    // and so does this handle's next write, which loads the index again.
    seen_.must_reload = true;
    return rollback_failed(error, rb);
  }
  seen_.wal_len = position;
  // Running out of memory stays a memory error for the caller.
  if (error.kind() == ErrorKind::kNoMemory)
    return error.WithMessage(error.message() + committed_clause);
  return Status::Io(error.message() + committed_clause);
}

Status Tarnwick::add(const NewDocument& doc,
                     const std::optional<std::vector<std::string>>& skip_index) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  std::lock_guard<std::mutex> view(store_view_mu_);
  TW_RETURN_IF_ERROR(catch_up_with_store());
  {
    std::shared_lock<std::shared_mutex> lock(core_->mu);
    const CoreIndex& core = *core_->index;
    if (auto msg = core.insert_precheck(doc.id, doc.content, doc.title, doc.metadata)) {
      return Status::InvalidArgument(*msg);
    }
    if (core.ext_id_present(doc.id)) return Status::Ok();  // insert-if-absent: nothing logged
  }
  TW_ASSIGN_OR_RETURN(uint64_t start, log_and_sync([&](WalWriter& w) {
                        return write_wal_record(w, add_record(doc, skip_index)).status();
                      }));
  bool out_of_memory = false;
  Status refused;
  try {
    const std::optional<FieldNameSet> skip = skip_set(skip_index);
    std::unique_lock<std::shared_mutex> lock(core_->mu);
    CoreIndex& core = *core_->index;
    refused = core.insert_in_mem_inner(doc.id, doc.content, doc.title, doc.metadata,
                                       skip ? &*skip : nullptr, /*validate=*/true);
    if (refused.ok()) republish(*publisher_, core);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) return recover_from_failed_apply(start);
  // A refused insertion changed nothing in the index (a document's files
  // are appended whole or not at all, before anything else).
  if (!refused.ok()) return fail_with_rollback(refused, start);
  return run_due_checkpoint();
}

Status Tarnwick::add_batch(const std::vector<NewDocument>& docs,
                           const std::optional<std::vector<std::string>>& skip_index) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  std::lock_guard<std::mutex> view(store_view_mu_);
  TW_RETURN_IF_ERROR(catch_up_with_store());
  std::vector<bool> skipped(docs.size(), false);
  // The batch's terms are counted while the log sync waits for the disk; the
  // check keeps the metadata it parses there for the insertion.
  CoreIndex::TokenizedBatch tokenized;
  {
    std::shared_lock<std::shared_mutex> lock(core_->mu);
    const CoreIndex& core = *core_->index;
    absl::flat_hash_set<absl::string_view> seen;
    for (size_t i = 0; i < docs.size(); ++i) {
      const NewDocument& d = docs[i];
      if (auto msg = core.insert_precheck(d.id, d.content, d.title, d.metadata, &tokenized)) {
        return Status::InvalidArgument(*msg);
      }
      // The first occurrence of an id in the batch wins.
      skipped[i] = !seen.insert(key_view(d.id)).second || core.ext_id_present(d.id);
    }
  }
  std::vector<CoreIndex::DocRef> refs;
  refs.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (skipped[i]) continue;
    const NewDocument& d = docs[i];
    refs.push_back(CoreIndex::DocRef{d.id, d.content, &d.title, d.metadata});
  }
  // Bytes appended after each record, to roll back to a committed prefix.
  std::vector<uint64_t> appended_after;
  TW_ASSIGN_OR_RETURN(uint64_t start,
                      log_and_sync(
                          [&](WalWriter& w) {
                            uint64_t total = 0;
                            for (size_t i = 0; i < docs.size(); ++i) {
                              if (skipped[i]) continue;
                              TW_ASSIGN_OR_RETURN(
                                  uint64_t n, write_wal_record(w, add_record(docs[i], skip_index)));
                              total += n;
                              appended_after.push_back(total);
                            }
                            return Status::Ok();
                          },
                          [&] { CoreIndex::tokenize_batch(refs, &tokenized); }));
  Status failure;
  size_t committed = 0;
  bool out_of_memory = false;
  try {
    const std::optional<FieldNameSet> skip = skip_set(skip_index);
    std::unique_lock<std::shared_mutex> lock(core_->mu);
    CoreIndex& core = *core_->index;
    failure =
        core.insert_batch(refs, skip ? &*skip : nullptr, /*validate=*/true, &committed, &tokenized);
    // Also after a failure, so the committed prefix becomes visible.
    republish(*publisher_, core);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // Which documents the index holds is unknown: none of the batch stays.
  if (out_of_memory) return recover_from_failed_apply(start);
  if (!failure.ok()) {
    const uint64_t keep = committed == 0 ? start : start + appended_after[committed - 1];
    return fail_with_rollback(failure, keep,
                              " (the first " + std::to_string(committed) +
                                  " document(s) of the batch were committed; the rest were not)");
  }
  return run_due_checkpoint();
}

Status Tarnwick::delete_document(const std::string& id) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  std::lock_guard<std::mutex> view(store_view_mu_);
  TW_RETURN_IF_ERROR(catch_up_with_store());
  {
    std::shared_lock<std::shared_mutex> lock(core_->mu);
    if (!core_->index->ext_id_present(id)) return Status::Ok();
  }
  TW_ASSIGN_OR_RETURN(uint64_t start, log_and_sync([&](WalWriter& w) {
                        return write_wal_record(w, WalEntry{WalEntry::Delete{id}}).status();
                      }));
  // Deletion itself cannot fail; only memory can run out.
  bool out_of_memory = false;
  try {
    std::unique_lock<std::shared_mutex> lock(core_->mu);
    core_->index->delete_in_mem(id);
    republish(*publisher_, *core_->index);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) return recover_from_failed_apply(start);
  return run_due_checkpoint();
}

Result<uint64_t> Tarnwick::delete_by_filter(const Filter& filter) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  std::lock_guard<std::mutex> view(store_view_mu_);
  TW_RETURN_IF_ERROR(catch_up_with_store());
  std::vector<std::string> victims;
  {
    std::shared_lock<std::shared_mutex> lock(core_->mu);
    const CoreIndex& core = *core_->index;
    const Bitmap matched = evaluate_filter(CoreFilterSource(core), filter, nullptr);
    for (DocId d : matched) {
      std::string ext = core.files.get_external_id(d);
      // Only ids that the external-id map still resolves to this document.
      if (core.lookup_live(ext) == std::optional<DocId>(d)) victims.push_back(std::move(ext));
    }
  }
  if (victims.empty()) return uint64_t{0};
  TW_ASSIGN_OR_RETURN(
      uint64_t start, log_and_sync([&](WalWriter& w) {
        for (const std::string& id : victims) {
          TW_RETURN_IF_ERROR(write_wal_record(w, WalEntry{WalEntry::Delete{id}}).status());
        }
        return Status::Ok();
      }));
  bool out_of_memory = false;
  try {
    std::unique_lock<std::shared_mutex> lock(core_->mu);
    for (const std::string& id : victims) core_->index->delete_in_mem(id);
    republish(*publisher_, *core_->index);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) return recover_from_failed_apply(start);
  TW_RETURN_IF_ERROR(run_due_checkpoint());
  return static_cast<uint64_t>(victims.size());
}

Result<bool> Tarnwick::prewarm_delete_path() {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  std::unique_lock<std::shared_mutex> lock(core_->mu);
  return core_->index->finish_numeric_cleanup();
}

}  // namespace tarnwick
