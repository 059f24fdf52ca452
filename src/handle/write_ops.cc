// The write methods of the handle: add, add_batch, delete, delete_by_filter,
// delete_batch, replace_batch and prewarm_delete_path.
//
// Group commit. Every write goes through the handle's writer queue
// (write_queue.h): a write that finds others ahead of it waits, and the
// first of the queue commits a group of queued writes at once. The group
// protocol, run by that leader:
//   1. the process write guard, once; then catch_up_with_store (what other
//      handles did to the store) under store_view_mu_, held to the end;
//   2. under `core` shared, every member's check in arrival order, each seeing
//      the effect of the members before it (an id a member adds is present
//      for the next one, an id it deletes absent); a member whose check
//      fails gets its error and logs nothing;
//   3. under `wal_writer`, every record of the group appended in arrival
//      order, then one sync (or the scheduled sync) and one persist
//      decision; a failed sync fails every member and rolls the log back to
//      the group's start;
//   4. under `core` exclusive, the members applied in order and one
//      republish, so a reader sees all of the group or none of it;
//   5. the checkpoint, when the persist decision asked for it.
// The two locks of 2-4 are never held at once. A member whose apply fails
// gets its own error and the log is rolled back to its start (or to its
// committed prefix); the members after it were checked against its effect,
// so they go back to the queue and run again in the next group.
//
// Allocation failures: none escapes. Before the append nothing has changed;
// in the append the log is rolled back; while applying, the index may hold
// part of a member, so the log is rolled back to that member and the index
// loaded again from the store (recover_from_failed_apply).
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "durability/snapshot_witness.h"
#include "durability/wal.h"
#include "handle/handle.h"
#include "handle/write_queue.h"
#include "query/index_sources.h"

namespace tarnwick {

// One write call: its arguments (owned by the caller, who waits in
// submit_write while a leader reads them), its result, and what the leader
// planned for it. The plan is reset whenever the write joins a group.
struct WriteRequest : QueuedWrite {
  // kChanges: a list of deletions then additions that take effect together
  // (delete_batch, replace, replace_batch): its records go in one group,
  // and a failure to apply any of them leaves none of them.
  enum class Kind : uint8_t { kAdd, kAddBatch, kDelete, kDeleteByFilter, kChanges };
  Kind kind = Kind::kAdd;
  const NewDocument* doc = nullptr;                                     // kAdd
  const std::vector<NewDocument>* docs = nullptr;                       // kAddBatch, kChanges
  const std::optional<std::vector<std::string>>* skip_index = nullptr;  // kAdd, kAddBatch
  // kChanges: ids to delete; the ids of `docs` are deleted too (a replace).
  const std::vector<std::string>* delete_ids = nullptr;
  const std::string* id = nullptr;  // kDelete
  const Filter* filter = nullptr;   // kDeleteByFilter

  Status status;
  uint64_t deleted = 0;  // kDeleteByFilter, kChanges: the number of ids deleted

  bool logs = false;                     // passed its check and has records to log
  std::vector<CoreIndex::DocRef> refs;   // kAddBatch, kChanges: the documents added, in order
  std::vector<std::string> victims;      // kDeleteByFilter, kChanges: external ids deleted
  uint64_t log_start = 0;                // logical offset of its first record
  std::vector<uint64_t> appended_after;  // kAddBatch, kChanges: bytes logged after each add
  // kAddBatch: the metadata its check parsed (kept for the insertion, which
  // then does not parse it again), then its terms counted during the sync.
  CoreIndex::TokenizedBatch counted;

  void reset_plan() {
    status = Status::Ok();
    deleted = 0;
    logs = false;
    refs.clear();
    victims.clear();
    log_start = 0;
    appended_after.clear();
    counted = CoreIndex::TokenizedBatch();
  }
};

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

WalEntryRef add_record(const CoreIndex::DocRef& d,
                       const std::optional<std::vector<std::string>>& skip) {
  WalEntryRef ref;
  ref.id = d.ext_id;
  ref.content = d.content;
  if (*d.title) ref.title = std::string_view(**d.title);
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

constexpr const char* kOomRolledBack = "out of memory while applying the write; it was rolled back";
constexpr const char* kOomNothingWritten =
    "out of memory while grouping writes; nothing was written";

// A NoMemory status that is still made when even its message cannot be
// allocated (then without a message).
Status no_memory(const char* text) noexcept {
  try {
    return Status::NoMemory(text);
  } catch (...) {
    return Status::NoMemory(std::string());
  }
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

// The log bytes a document adds, roughly: what bounds a group.
uint64_t doc_bytes(const NewDocument& d) {
  return 64 + d.id.size() + d.content.size() + (d.title ? d.title->size() : 0) + d.metadata.size();
}

// The add records of m.refs; m.appended_after[i] is what the member, which
// began at `start`, had logged once document i was in (a partial apply is
// cut back to it).
Status append_added(WriteRequest& m, WalWriter& w, uint64_t start, uint64_t* pos) {
  m.appended_after.reserve(m.refs.size());
  for (const CoreIndex::DocRef& d : m.refs) {
    TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, add_record(d, *m.skip_index)));
    *pos += n;
    m.appended_after.push_back(*pos - start);
  }
  return Status::Ok();
}

// Appends the records of one member; `*pos` advances by the bytes logged.
Status append_member(WriteRequest& m, WalWriter& w, uint64_t* pos) {
  switch (m.kind) {
    case WriteRequest::Kind::kAdd: {
      TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, add_record(*m.doc, *m.skip_index)));
      *pos += n;
      return Status::Ok();
    }
    case WriteRequest::Kind::kAddBatch:
      return append_added(m, w, *pos, pos);
    case WriteRequest::Kind::kDelete: {
      TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, WalEntry{WalEntry::Delete{*m.id}}));
      *pos += n;
      return Status::Ok();
    }
    case WriteRequest::Kind::kDeleteByFilter:
      for (const std::string& id : m.victims) {
        TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, WalEntry{WalEntry::Delete{id}}));
        *pos += n;
      }
      return Status::Ok();
    case WriteRequest::Kind::kChanges: {
      // Deletions first: a replaced id is absent when its new version is
      // added, in the log's replay as in the apply.
      const uint64_t start = *pos;
      for (const std::string& id : m.victims) {
        TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, WalEntry{WalEntry::Delete{id}}));
        *pos += n;
      }
      return append_added(m, w, start, pos);
    }
  }
  return Status::Internal("unknown write kind");
}

// A batch's term counting that ran out of memory may have left a hash table
// half-grown (see bury_untrusted_index): it is moved out of the request
// (moving takes the table's pointers and touches no slot) and never
// destroyed. A few slots of static storage stand in when not even the small
// holder can be allocated.
void bury_counted(CoreIndex::TokenizedBatch&& counted) noexcept {
  if (new (std::nothrow) CoreIndex::TokenizedBatch(std::move(counted)) != nullptr) return;
  constexpr size_t kSpareGraves = 8;
  alignas(CoreIndex::TokenizedBatch) static unsigned char graves[kSpareGraves]
                                                                [sizeof(CoreIndex::TokenizedBatch)];
  static std::atomic<size_t> used{0};
  const size_t at = used.fetch_add(1);
  if (at >= kSpareGraves) std::terminate();
  new (graves[at]) CoreIndex::TokenizedBatch(std::move(counted));
}

// The Commit that ends a group's records.
Status append_commit(WalWriter& w, uint64_t* pos) {
  TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, WalEntry{WalEntry::Commit{}}));
  *pos += n;
  return Status::Ok();
}

// The LogStart of a new log: the store's identity, zeros while it has none.
Status append_log_start(const std::string& dir, WalWriter& w, uint64_t* pos) {
  TW_ASSIGN_OR_RETURN(std::optional<StoreId> id, read_id(dir));
  WalEntry::LogStart start;
  if (id) start.store_id = *id;
  TW_ASSIGN_OR_RETURN(uint64_t n, write_wal_record(w, WalEntry{start}));
  *pos += n;
  return Status::Ok();
}

}  // namespace

Status Tarnwick::rollback_after_failed_write(WalWriter& writer, uint64_t position, bool recommit) {
  Status rb = TEST_write_fault() == TEST_WriteFault::kApplyRollback
                  ? Status::Io("Injected write failpoint at rollback")
                  : rollback_wal_to(wal_sync_state(), writer, position);
  // The members before the failed one stay committed: their records need
  // the Commit that the cut took away.
  if (rb.ok() && recommit) rb = commit_wal_prefix(wal_sync_state(), writer);
  if (rb.ok()) {
    seen_.wal_len = position + (recommit ? kWalCommitRecordBytes : 0);
    return rb;
  }
  // The log keeps records of a write its caller is told failed. Nothing more
  // may be written after them: the handle refuses every further call, and
  // its release tries the rollback once more before anything else (it must
  // not make those records durable by syncing them). When that fails too,
  // the next open replays them: the write that was reported failed is then
  // in the store, as the error's "rolling the WAL back failed" clause warns.
  seen_.must_reload = true;
  failed_rollback_to_ = position;
  poison_->set("Tarnwick: a failed write could not be rolled back out of wal.bin (" + rb.message() +
               "); close and reopen the store");
  return rb;
}

Status Tarnwick::fail_with_rollback(const Status& error, uint64_t position,
                                    const std::string& committed_clause, bool recommit) {
  MutexLock lock(wal_writer_->mu);
  Status rb = rollback_after_failed_write(wal_writer_->writer, position, recommit);
  if (!rb.ok()) return rollback_failed(error, rb);
  // Running out of memory stays a memory error for the caller.
  if (error.kind() == ErrorKind::kNoMemory)
    return error.WithMessage(error.message() + committed_clause);
  return Status::Io(error.message() + committed_clause);
}

Status Tarnwick::submit_write(WriteRequest& w) {
  // A forked child must not touch the queue (its mutex may have been held
  // by a parent thread at the fork); a refused write need not queue.
  TW_RETURN_IF_ERROR(check_writable());
  // A leader always finishes its own write with its group (a group is cut
  // only after a member that failed, which the leader may be, but never
  // before the leader), so it never waits again.
  if (write_queue_.wait_turn(w)) {
    // The leader always finishes at least its own write: a write left at the
    // front of the queue would hold every later one back for good.
    std::vector<WriteRequest*> group;
    size_t finished = 1;
    try {
      std::vector<QueuedWrite*> taken = write_queue_.take_group(w);
      group.reserve(taken.size());
      for (QueuedWrite* q : taken) group.push_back(static_cast<WriteRequest*>(q));
      finished = group.size();
      finished = run_write_group(group);
    } catch (const std::bad_alloc&) {
      // Only taking the group and the bookkeeping before the log append get
      // here (run_write_group handles what runs out later itself).
      if (group.empty()) {
        w.status = no_memory(kOomNothingWritten);
      } else {
        for (WriteRequest* m : group) m->status = no_memory(kOomNothingWritten);
      }
    }
    write_queue_.finish(finished);
    // The group's callers are released; the leader's own call carries the
    // vacuum its writes made due (its result is already settled).
    if (auto_vacuum_due()) maybe_auto_vacuum();
  }
  return w.status;
}

void Tarnwick::plan_group(std::span<WriteRequest* const> group) {
  ReaderMutexLock lock(core_->mu);
  const CoreIndex& core = *core_->index;
  // Ids the members before the current one add (true) or delete (false).
  absl::flat_hash_map<std::string_view, bool> touched;
  auto present = [&](std::string_view id) {
    auto it = touched.find(id);
    return it != touched.end() ? it->second : core.ext_id_present(id);
  };
  // Map keys of the ids the members before the current one add. The index
  // refuses an id whose key a live id holds; two ids of one key added in one
  // group would get past that check and only fail once logged.
  absl::flat_hash_map<uint64_t, std::string_view> adding;
  auto key_taken = [&](const auto& keys, std::string_view id) {
    auto it = keys.find(core.hash_of(id));
    return it != keys.end() && it->second != id;
  };
  for (WriteRequest* m : group) {
    switch (m->kind) {
      case WriteRequest::Kind::kAdd: {
        const NewDocument& d = *m->doc;
        if (auto msg = core.insert_precheck(d.id, d.content, d.title, d.metadata)) {
          m->status = Status::InvalidArgument(*msg);
          break;
        }
        if (key_taken(adding, d.id)) {
          m->status = Status::InvalidArgument(CoreIndex::collision_message(d.id));
          break;
        }
        if (present(d.id)) break;  // insert-if-absent: nothing logged
        m->logs = true;
        touched[d.id] = true;
        adding.emplace(core.hash_of(d.id), d.id);
        break;
      }
      case WriteRequest::Kind::kAddBatch: {
        const std::vector<NewDocument>& docs = *m->docs;
        std::optional<std::string> refused;
        absl::flat_hash_map<uint64_t, std::string_view> batch_keys;
        for (const NewDocument& d : docs) {
          refused = core.insert_precheck(d.id, d.content, d.title, d.metadata, &m->counted);
          if (!refused && (key_taken(adding, d.id) || key_taken(batch_keys, d.id)))
            refused = CoreIndex::collision_message(d.id);
          if (refused) break;
          batch_keys.emplace(core.hash_of(d.id), d.id);
        }
        if (refused) {
          m->status = Status::InvalidArgument(*refused);  // nothing of the batch is written
          break;
        }
        // The first occurrence of an id in the batch wins.
        absl::flat_hash_set<absl::string_view> seen;
        for (const NewDocument& d : docs) {
          if (!seen.insert(key_view(d.id)).second || present(d.id)) continue;
          m->refs.push_back(CoreIndex::DocRef{d.id, d.content, &d.title, d.metadata});
        }
        for (const CoreIndex::DocRef& r : m->refs) touched[r.ext_id] = true;
        adding.merge(batch_keys);
        m->logs = !m->refs.empty();
        break;
      }
      case WriteRequest::Kind::kDelete:
        if (!present(*m->id)) break;
        m->logs = true;
        touched[*m->id] = false;
        break;
      case WriteRequest::Kind::kDeleteByFilter: {
        // Always the first of its group: the index is what it must see.
        const Bitmap matched = evaluate_filter(CoreFilterSource(core), *m->filter, nullptr);
        for (DocId d : matched) {
          std::string ext = core.files.get_external_id(d);
          // Only ids that the external-id map still resolves to this document.
          if (core.lookup_live(ext) == std::optional<DocId>(d))
            m->victims.push_back(std::move(ext));
        }
        for (const std::string& v : m->victims) touched[v] = false;
        m->logs = !m->victims.empty();
        break;
      }
      case WriteRequest::Kind::kChanges: {
        const std::vector<NewDocument> no_docs;
        const std::vector<NewDocument>& docs = m->docs ? *m->docs : no_docs;
        // The last item of an id wins, as if each were replaced in turn.
        absl::flat_hash_map<absl::string_view, size_t> last;
        for (size_t i = 0; i < docs.size(); ++i) last[key_view(docs[i].id)] = i;
        auto kept = [&](size_t i) { return last[key_view(docs[i].id)] == i; };
        // Every item is checked; only the kept ones are counted for the
        // insertion (the parsed metadata stays aligned with `refs`).
        std::optional<std::string> refused;
        absl::flat_hash_map<uint64_t, std::string_view> batch_keys;
        for (size_t i = 0; i < docs.size() && !refused; ++i) {
          const NewDocument& d = docs[i];
          refused = core.insert_precheck(d.id, d.content, d.title, d.metadata,
                                         kept(i) ? &m->counted : nullptr);
          if (!refused && kept(i) && (key_taken(adding, d.id) || key_taken(batch_keys, d.id)))
            refused = CoreIndex::collision_message(d.id);
          if (!refused && kept(i)) batch_keys.emplace(core.hash_of(d.id), d.id);
        }
        if (refused) {
          m->status = Status::InvalidArgument(*refused);  // nothing of it is written
          break;
        }
        // Each id is deleted once, when present; unknown ids are skipped.
        absl::flat_hash_set<absl::string_view> deleting;
        auto delete_once = [&](const std::string& id) {
          if (deleting.insert(key_view(id)).second && present(id)) m->victims.push_back(id);
        };
        if (m->delete_ids)
          for (const std::string& id : *m->delete_ids) delete_once(id);
        for (size_t i = 0; i < docs.size(); ++i) {
          if (!kept(i)) continue;
          delete_once(docs[i].id);
          const NewDocument& d = docs[i];
          m->refs.push_back(CoreIndex::DocRef{d.id, d.content, &d.title, d.metadata});
        }
        for (const std::string& v : m->victims) touched[v] = false;
        for (const CoreIndex::DocRef& r : m->refs) touched[r.ext_id] = true;
        adding.merge(batch_keys);
        m->logs = !m->victims.empty() || !m->refs.empty();
        break;
      }
    }
  }
}

size_t Tarnwick::run_write_group(std::span<WriteRequest* const> group) {
  for (WriteRequest* m : group) m->reset_plan();
  // A failure that concerns the whole group: every member whose own check
  // did not already fail gets it (a member that found nothing to do decided
  // so from the members before it).
  auto fail_group = [&](size_t end, const Status& st) {
    for (size_t i = 0; i < end; ++i) {
      WriteRequest* m = group[i];
      if (m->logs || m->status.ok()) m->status = st;
    }
  };
  auto guard = acquire_proc_write_guard();
  if (!guard.ok()) {
    fail_group(group.size(), guard.status());
    return group.size();
  }
  MutexLock view(store_view_mu_);
  if (Status st = catch_up_with_store(); !st.ok()) {
    fail_group(group.size(), st);
    return group.size();
  }
  note_commit_seen();
  try {
    plan_group(group);
  } catch (const std::bad_alloc&) {
    for (WriteRequest* m : group) {
      m->reset_plan();
      m->status = Status::NoMemory("out of memory while checking the write; nothing was written");
    }
    return group.size();
  }

  // Whatever runs out of memory from here on, the caller hears of it only
  // with nothing of the group in the log or with the handle showing what
  // the log holds.
  std::optional<uint64_t> logged_from;
  size_t finished;
  try {
    finished = log_and_apply(group, &logged_from);
  } catch (const std::bad_alloc&) {
    finished = after_escaped_oom(group, logged_from);
  }
  // Before any member hears its result: the next read of every handle, in
  // any process, takes in what the group committed.
  publish_store_commit(/*new_generation=*/false);
  return finished;
}

size_t Tarnwick::after_escaped_oom(std::span<WriteRequest* const> group,
                                   std::optional<uint64_t> logged_from) noexcept {
  if (!logged_from) {
    for (WriteRequest* m : group) m->status = no_memory(kOomNothingWritten);
    return group.size();
  }
  // The group's records (and perhaps its commit) are in the log, and the
  // index may hold part of them: take them out again, then load the index
  // from the store, so that the error means nothing was written.
  Status st =
      recover_from_failed_apply(*logged_from, /*recommit=*/false, Status::NoMemory(kOomRolledBack));
  for (WriteRequest* m : group) m->status = st;
  return group.size();
}

size_t Tarnwick::log_and_apply(std::span<WriteRequest* const> group,
                               std::optional<uint64_t>* logged_from) {
  auto fail_group = [&](size_t end, const Status& st) {
    for (size_t i = 0; i < end; ++i) {
      WriteRequest* m = group[i];
      if (m->logs || m->status.ok()) m->status = st;
    }
  };
  // Members from `cut` on go back to the queue: they were checked against
  // the effect of a member that failed.
  size_t cut = group.size();
  size_t loggers = 0;
  for (WriteRequest* m : group) loggers += m->logs;
  if (loggers == 0) return cut;

  // 3. Append and sync.
  // Batches have their terms counted before the apply, outside the index
  // lock (the insertion then also takes the metadata their check parsed);
  // while the sync waits for the disk when it is certain to.
  const bool count_terms = [&] {
    for (WriteRequest* m : group)
      if (m->logs && m->refs.size() > 1) return true;  // kAddBatch, kChanges
    return false;
  }();
  const bool overlap_tokenize = count_terms && wal_sync_interval_ms_ == 0;
  std::vector<bool> count_failed(group.size(), false);
  bool log_grouped = false;
  uint64_t records_start = 0;  // where the group's first member record starts
  {
    MutexLock lock(wal_writer_->mu);
    WalWriter& writer = wal_writer_->writer;
    auto group_start = writer.logical_end();
    if (!group_start.ok()) {
      fail_group(cut, group_start.status());
      return cut;
    }
    auto grouped = writer.grouped();
    if (!grouped.ok()) {
      fail_group(cut, grouped.status());
      return cut;
    }
    log_grouped = *grouped;
    uint64_t pos = *group_start;
    *logged_from = pos;
    if (pos == 0) {
      // A new log names the store it belongs to before its first record.
      Status st = catching_alloc(
          [&]() TW_NO_THREAD_SAFETY_ANALYSIS { return append_log_start(path_, writer, &pos); },
          out_of_memory_in_log);
      if (!st.ok()) {
        Status rb = rollback_after_failed_write(writer, 0);
        fail_group(cut, rb.ok() ? st : rollback_failed(st, rb));
        return cut;
      }
    }
    records_start = pos;
    loggers = 0;
    for (size_t i = 0; i < cut; ++i) {
      WriteRequest& m = *group[i];
      if (!m.logs) continue;
      m.log_start = pos;
      // The lambda runs inside catching_alloc, within this scope's hold of
      // wal_writer_->mu, which the analysis cannot carry into it.
      Status st = catching_alloc(
          [&]() TW_NO_THREAD_SAFETY_ANALYSIS { return append_member(m, writer, &pos); },
          out_of_memory_in_log);
      if (st.ok()) {
        ++loggers;
        continue;
      }
      cut = i + 1;
      m.logs = false;
      pos = m.log_start;
      Status rb = rollback_after_failed_write(writer, m.log_start);
      if (rb.ok()) {
        m.status = st;
        break;
      }
      // The log holds whatever the failed append left after the members
      // before it: none of them may be acknowledged.
      fail_group(cut, rollback_failed(st, rb));
      return cut;
    }
    if (loggers == 0) return cut;
    if (log_grouped) {
      // The group's records take effect together, at this Commit: a crash
      // before it is whole in the file leaves none of them.
      Status st =
          catching_alloc([&]() TW_NO_THREAD_SAFETY_ANALYSIS { return append_commit(writer, &pos); },
                         out_of_memory_in_log);
      if (!st.ok()) {
        Status rb = rollback_after_failed_write(writer, *group_start);
        fail_group(cut, rb.ok() ? st : rollback_failed(st, rb));
        return cut;
      }
    }

    // One sync for the group. The batches' terms are counted meanwhile when
    // the sync is certain to wait for the disk (the helper thread only runs
    // the sync on the writer, which this thread leaves alone until the join).
    // Runs here or on the helper thread while this thread holds
    // wal_writer_->mu and does not touch the writer until the join: the
    // hold covers it, but the analysis cannot see across threads.
    auto sync = [&]() TW_NO_THREAD_SAFETY_ANALYSIS {
      if (TEST_write_fault() == TEST_WriteFault::kSync && TEST_take_sync_fault(loggers)) {
        (void)writer.flush_buffer();  // the records reach the file, as in a real failure
        Status failed = Status::Io("Injected write failpoint at sync");
        poison_->set("WAL sync failed: " + failed.message());
        return failed;
      }
      return maybe_sync_wal_writer(wal_sync_state(), writer);
    };
    // Counting only allocates: a batch whose counting runs out of memory
    // fails at its apply, before the index changes.
    auto tokenize = [&] {
      for (size_t i = 0; i < cut; ++i) {
        WriteRequest& m = *group[i];
        if (!m.logs || m.refs.empty()) continue;  // kAddBatch, kChanges
        try {
          CoreIndex::tokenize_batch(*core_->analyzer, m.refs, &m.counted);
        } catch (const std::bad_alloc&) {
          bury_counted(std::move(m.counted));
          count_failed[i] = true;
        }
      }
    };
    Status synced;
    std::optional<std::thread> syncer;
    if (overlap_tokenize) {
      try {
        syncer.emplace([&] {
          try {
            synced = sync();
          } catch (const std::bad_alloc&) {  // must not leave the thread
            synced = no_memory("out of memory while syncing the WAL");
          }
        });
      } catch (const std::exception&) {
        syncer.reset();  // no thread to spare: sync here
      }
    }
    if (syncer) {
      tokenize();
      syncer->join();
    } else {
      synced = sync();
      if (synced.ok() && count_terms) tokenize();
    }
    if (!synced.ok()) {
      // A failed sync poisoned the handle; the group's records go again so
      // that nothing of a failed call stays in the log.
      Status rb = rollback_after_failed_write(writer, *group_start);
      fail_group(cut, rb.ok() ? synced : rollback_failed(synced, rb));
      return cut;
    }
    // The records are whole in the file now (synced or written out), and
    // the log ends where they do: the persist decision needs no stat, and
    // the next write's catch-up starts after them.
    if (auto_persist_wal_ && pos >= persist_wal_threshold_bytes_) persist_due_.store(true);
    seen_.wal_len = pos;
  }
  TEST_write_park();

  // 4. Apply in order and publish once.
  size_t failed_at = cut;  // the member whose apply failed, if any
  Status apply_error;
  uint64_t rollback_to = 0;
  std::string committed_clause;
  bool out_of_memory = false;
  // The member being applied (the last one, once all are); none yet.
  size_t applying = cut;
  // A kChanges member whose apply failed half way: the index holds part of
  // it and is not published; it is loaded again from the log without it.
  bool reload_after_failure = false;
  try {
    std::vector<std::optional<FieldNameSet>> skips(cut);
    for (size_t i = 0; i < cut; ++i) {
      if (group[i]->logs && group[i]->skip_index) skips[i] = skip_set(*group[i]->skip_index);
    }
    size_t last_logger = 0;
    for (size_t i = 0; i < cut; ++i)
      if (group[i]->logs) last_logger = i;
    const bool inject_apply = [] {
      const TEST_WriteFault f = TEST_write_fault();
      return f == TEST_WriteFault::kApply || f == TEST_WriteFault::kApplyRollback ||
             f == TEST_WriteFault::kApplyCrash;
    }();
    WriterMutexLock lock(core_->mu);
    CoreIndex& core = *core_->index;
    for (size_t at = 0; at < cut; ++at) {
      WriteRequest& m = *group[at];
      if (!m.logs) continue;
      applying = at;
      const FieldNameSet* skip = skips[at] ? &*skips[at] : nullptr;
      Status st;
      if (inject_apply && at == last_logger) {
        st = Status::Io("Injected write failpoint at apply");
        rollback_to = m.log_start;
      } else {
        switch (m.kind) {
          case WriteRequest::Kind::kAdd: {
            const NewDocument& d = *m.doc;
            // A refused insertion changed nothing in the index (a
            // document's files are appended whole or not at all, first).
            st = core.insert_in_mem_inner(d.id, d.content, d.title, d.metadata, skip,
                                          /*validate=*/true);
            rollback_to = m.log_start;
            break;
          }
          case WriteRequest::Kind::kAddBatch: {
            if (count_failed[at]) {
              st = out_of_memory_in_log();
              rollback_to = m.log_start;
              break;
            }
            size_t committed = 0;
            CoreIndex::TokenizedBatch* counted =
                count_terms && m.counted.lengths.size() == m.refs.size() ? &m.counted : nullptr;
            st = core.insert_batch(m.refs, skip, /*validate=*/true, &committed, counted);
            if (!st.ok()) {
              rollback_to =
                  committed == 0 ? m.log_start : m.log_start + m.appended_after[committed - 1];
              committed_clause = " (the first " + std::to_string(committed) +
                                 " document(s) of the batch were committed; the rest were not)";
            }
            break;
          }
          case WriteRequest::Kind::kDelete:
            core.delete_in_mem(*m.id);  // cannot fail; only memory can run out
            break;
          case WriteRequest::Kind::kDeleteByFilter:
            for (const std::string& id : m.victims) core.delete_in_mem(id);
            m.deleted = m.victims.size();
            break;
          case WriteRequest::Kind::kChanges: {
            rollback_to = m.log_start;
            if (count_failed[at]) {
              st = out_of_memory_in_log();
              break;
            }
            for (const std::string& id : m.victims) core.delete_in_mem(id);
            m.deleted = m.victims.size();
            if (m.refs.empty()) break;
            size_t committed = 0;
            CoreIndex::TokenizedBatch* counted =
                count_terms && m.counted.lengths.size() == m.refs.size() ? &m.counted : nullptr;
            st = core.insert_batch(m.refs, skip, /*validate=*/true, &committed, counted);
            reload_after_failure = !st.ok();
            break;
          }
        }
      }
      if (!st.ok()) {
        failed_at = at;
        apply_error = st;
        break;
      }
    }
    // Also after a failure, so that what was committed becomes visible;
    // never a half-applied kChanges member.
    if (!reload_after_failure) republish(*publisher_, core);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (reload_after_failure) {
    // Its records (and the later members') go out of the log, and the index
    // comes back from the store with the members before it.
    if (TEST_write_fault() == TEST_WriteFault::kApplyCrash) std::raise(SIGKILL);
    group[failed_at]->status = recover_from_failed_apply(
        rollback_to, log_grouped && rollback_to > records_start,
        apply_error.kind() == ErrorKind::kNoMemory ? apply_error
                                                   : Status::Io(apply_error.message()));
    return failed_at + 1;
  }
  if (out_of_memory) {
    // Which documents of the member being applied the index holds is
    // unknown: none of it stays; the members before it are in the log and
    // come back with the index. Before the first apply, the first member
    // that logged counts as failed.
    size_t failed = applying;
    if (failed == cut) {
      failed = 0;
      while (!group[failed]->logs) ++failed;
    }
    const uint64_t at = group[failed]->log_start;
    group[failed]->status = recover_from_failed_apply(at, log_grouped && at > records_start,
                                                      Status::NoMemory(kOomRolledBack));
    return failed + 1;
  }
  if (failed_at < cut) {
    // The failed member's records (and the later members') are synced in
    // the log but not applied. A crash right here leaves them there: the
    // next open replays them, so the write, whose call never returned, is
    // in the store; what made the apply fail after its check had passed is
    // a resource (disk space, I/O, memory) that the replay needs again, and
    // a record the replay still cannot apply stops the open with the
    // "committed but could not be applied" refusal and its escape, so
    // nothing is lost silently. Without a crash the rollback below takes
    // them out before the caller hears of the failure.
    if (TEST_write_fault() == TEST_WriteFault::kApplyCrash) std::raise(SIGKILL);
    group[failed_at]->status = fail_with_rollback(apply_error, rollback_to, committed_clause,
                                                  log_grouped && rollback_to > records_start);
    return failed_at + 1;
  }

  // 5. The checkpoint the persist decision asked for; its failure is the
  // error of every write of the group (each is committed, as the text says).
  // The group is applied and published: an allocation failure from here on
  // must not take it out of the log again.
  logged_from->reset();
  Status checkpointed = catching_alloc(
      [&]() TW_NO_THREAD_SAFETY_ANALYSIS { return run_due_checkpoint(); },
      [] { return no_memory("out of memory during the checkpoint after the write"); });
  if (!checkpointed.ok()) {
    for (size_t i = 0; i < cut; ++i)
      if (group[i]->logs) group[i]->status = checkpointed;
  }
  return cut;
}

Status Tarnwick::add(const NewDocument& doc,
                     const std::optional<std::vector<std::string>>& skip_index) {
  WriteRequest w;
  w.kind = WriteRequest::Kind::kAdd;
  w.doc = &doc;
  w.skip_index = &skip_index;
  w.bytes = doc_bytes(doc);
  return submit_write(w);
}

Status Tarnwick::add_batch(const std::vector<NewDocument>& docs,
                           const std::optional<std::vector<std::string>>& skip_index) {
  WriteRequest w;
  w.kind = WriteRequest::Kind::kAddBatch;
  w.docs = &docs;
  w.skip_index = &skip_index;
  for (const NewDocument& d : docs) w.bytes += doc_bytes(d);
  return submit_write(w);
}

Status Tarnwick::delete_document(const std::string& id) {
  WriteRequest w;
  w.kind = WriteRequest::Kind::kDelete;
  w.id = &id;
  w.bytes = 32 + id.size();
  return submit_write(w);
}

Result<uint64_t> Tarnwick::delete_by_filter(const Filter& filter) {
  WriteRequest w;
  w.kind = WriteRequest::Kind::kDeleteByFilter;
  w.filter = &filter;
  w.leads_only = true;
  w.bytes = 64;
  TW_RETURN_IF_ERROR(submit_write(w));
  return w.deleted;
}

Result<uint64_t> Tarnwick::delete_batch(const std::vector<std::string>& ids) {
  static const std::optional<std::vector<std::string>> kNoSkip;
  WriteRequest w;
  w.kind = WriteRequest::Kind::kChanges;
  w.delete_ids = &ids;
  w.skip_index = &kNoSkip;
  for (const std::string& id : ids) w.bytes += 32 + id.size();
  TW_RETURN_IF_ERROR(submit_write(w));
  return w.deleted;
}

Status Tarnwick::replace_batch(const std::vector<NewDocument>& docs,
                               const std::optional<std::vector<std::string>>& skip_index) {
  WriteRequest w;
  w.kind = WriteRequest::Kind::kChanges;
  w.docs = &docs;
  w.skip_index = &skip_index;
  for (const NewDocument& d : docs) w.bytes += 32 + d.id.size() + doc_bytes(d);
  return submit_write(w);
}

Result<bool> Tarnwick::prewarm_delete_path() {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  WriterMutexLock lock(core_->mu);
  return core_->index->finish_numeric_cleanup();
}

}  // namespace tarnwick
