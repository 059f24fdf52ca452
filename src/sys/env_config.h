// Every tunable of the engine is a TARNWICK_* environment variable. This unit
// is the one place that knows each name, its reader, default and clamp; the
// callers decide *when* to read (once per open, per process, or per check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The four readers. None fails: a missing, non-UTF-8 or unparsable value
// yields the default.
bool env_bool(const char* name, bool default_value);
uint64_t env_u64(const char* name, uint64_t default_value);
size_t env_usize(const char* name, size_t default_value);
double env_f64(const char* name, double default_value);

// Raw value of a variable (fault-injection stage names), or nullopt if unset.
std::optional<std::string> env_raw(const char* name);

// Pure parsing rules behind the readers, exposed for unit tests. `text` is the
// variable's value; nullopt means "use the default".
bool parse_env_bool(std::string_view text);
std::optional<uint64_t> parse_env_u64(std::string_view text);
std::optional<double> parse_env_f64(std::string_view text);

namespace config {

// Variable names.
inline constexpr const char* kWalSyncIntervalMs = "TARNWICK_WAL_SYNC_INTERVAL_MS";
inline constexpr const char* kWalBufferBytes = "TARNWICK_WAL_BUFFER_BYTES";
inline constexpr const char* kPersistWalThresholdBytes = "TARNWICK_PERSIST_WAL_THRESHOLD_BYTES";
inline constexpr const char* kWalFlusherTickMs = "TARNWICK_WAL_FLUSHER_TICK_MS";
inline constexpr const char* kProcLockTimeoutMs = "TARNWICK_PROC_LOCK_TIMEOUT_MS";
inline constexpr const char* kProcLockSleepBackoffUs = "TARNWICK_PROC_LOCK_SLEEP_BACKOFF_US";
inline constexpr const char* kFoldBalance = "TARNWICK_FOLD_BALANCE";
inline constexpr const char* kFoldMinDelta = "TARNWICK_FOLD_MIN_DELTA";
inline constexpr const char* kDeferReclaim = "TARNWICK_DEFER_RECLAIM";
inline constexpr const char* kMaxContentBytes = "TARNWICK_MAX_CONTENT_BYTES";
inline constexpr const char* kMaxFieldBytes = "TARNWICK_MAX_FIELD_BYTES";
inline constexpr const char* kCapacityGrowth = "TARNWICK_CAPACITY_GROWTH";
inline constexpr const char* kReverseReuseMaxCapacity = "TARNWICK_REVERSE_REUSE_MAX_CAPACITY";
inline constexpr const char* kDisableAutoPrewarm = "TARNWICK_DISABLE_AUTO_PREWARM";
inline constexpr const char* kAutoPrewarmThresholdBytes = "TARNWICK_AUTO_PREWARM_THRESHOLD_BYTES";
inline constexpr const char* kDisableMlock = "TARNWICK_DISABLE_MLOCK";
inline constexpr const char* kMlockMaxBytes = "TARNWICK_MLOCK_MAX_BYTES";
inline constexpr const char* kMaxDocsFileBytes = "TARNWICK_MAX_DOCS_FILE_BYTES";
inline constexpr const char* kMaxSideFileBytes = "TARNWICK_MAX_SIDE_FILE_BYTES";
inline constexpr const char* kMaxOffsetSlots = "TARNWICK_MAX_OFFSET_SLOTS";
inline constexpr const char* kMaxSnapshotBytes = "TARNWICK_MAX_SNAPSHOT_BYTES";
inline constexpr const char* kMaxWalBytes = "TARNWICK_MAX_WAL_BYTES";
inline constexpr const char* kAllowWalSkip = "TARNWICK_ALLOW_WAL_SKIP";
inline constexpr const char* kAllowSnapshotSalvage = "TARNWICK_ALLOW_SNAPSHOT_SALVAGE";
inline constexpr const char* kAllowIntegrityRepair = "TARNWICK_ALLOW_INTEGRITY_REPAIR";
inline constexpr const char* kEnableWand = "TARNWICK_ENABLE_WAND";
inline constexpr const char* kDisableTfPostings = "TARNWICK_DISABLE_TF_POSTINGS";
inline constexpr const char* kDisablePhraseRerank = "TARNWICK_DISABLE_PHRASE_RERANK";
inline constexpr const char* kPhraseRerankMult = "TARNWICK_PHRASE_RERANK_MULT";
inline constexpr const char* kDeferredPhrasePool = "TARNWICK_DEFERRED_PHRASE_POOL";
inline constexpr const char* kVacuumInPlace = "TARNWICK_VACUUM_IN_PLACE";
inline constexpr const char* kVacuumDrainMs = "TARNWICK_VACUUM_DRAIN_MS";
inline constexpr const char* kAutoVacuum = "TARNWICK_AUTO_VACUUM";
inline constexpr const char* kAutoVacuumMinDeleted = "TARNWICK_AUTO_VACUUM_MIN_DELETED";
inline constexpr const char* kAutoVacuumRetryMs = "TARNWICK_AUTO_VACUUM_RETRY_MS";
inline constexpr const char* kPersistFailStage = "TARNWICK_PERSIST_FAIL_STAGE";
inline constexpr const char* kVacuumFailStage = "TARNWICK_VACUUM_FAIL_STAGE";

// Hard ceilings of the document size limits: the variables can only lower them.
inline constexpr size_t kContentBytesCeiling = 100000000;
inline constexpr size_t kFieldBytesCeiling = 10000000;

// Longest log sync interval (one day, in milliseconds). Larger values of
// TARNWICK_WAL_SYNC_INTERVAL_MS or of the `wal_sync_interval_ms` option are
// used as this: the interval is kept as a signed duration, where 2^63 ms or
// more would wrap to a tiny or negative interval.
inline constexpr uint64_t kMaxWalSyncIntervalMs = 86400000;
// Longest process-lock timeout (one day, in milliseconds), for the same
// reason; larger values of TARNWICK_PROC_LOCK_TIMEOUT_MS or of the
// `proc_lock_timeout_ms` option are used as this.
inline constexpr uint64_t kMaxProcLockTimeoutMs = 86400000;

// The sync interval to use for a requested one: at most kMaxWalSyncIntervalMs.
uint64_t clamp_wal_sync_interval_ms(uint64_t ms);
// The lock timeout to use for a requested one: within [1, kMaxProcLockTimeoutMs].
uint64_t clamp_proc_lock_timeout_ms(uint64_t ms);

// Typed accessors: read the variable now, apply the default and clamp.
uint64_t wal_sync_interval_ms();         // default 250, at most kMaxWalSyncIntervalMs
size_t wal_buffer_bytes();               // default 4 MiB
uint64_t persist_wal_threshold_bytes();  // default 256 MiB, at least 1
uint64_t wal_flusher_tick_ms();          // default 20
uint64_t proc_lock_timeout_ms();         // default 5000, in [1, kMaxProcLockTimeoutMs]
uint64_t proc_lock_sleep_backoff_us();   // default 50, at least 1
double fold_balance();                   // default 4.0, clamped to [0.05, 1000]
size_t fold_min_delta();                 // default 256, at least 1
bool defer_reclaim();                    // default false
size_t max_content_bytes();              // min(variable, 100000000)
size_t max_field_bytes();                // min(variable, 10000000)
double capacity_growth();                // default 1.5, at least 1.05
size_t reverse_reuse_max_capacity();     // default 1000000 slots
bool disable_auto_prewarm();             // default false
size_t auto_prewarm_threshold_bytes();   // default 256 MiB
bool disable_mlock();                    // default false
uint64_t mlock_max_bytes();              // default 1 GiB
uint64_t max_docs_file_bytes();          // default 64 GiB
uint64_t max_side_file_bytes();          // default 16 GiB
size_t max_offset_slots();               // default 100000000
uint64_t max_snapshot_bytes();           // default 16 GiB
uint64_t max_wal_bytes();                // default 16 GiB
bool allow_wal_skip();                   // default false
bool allow_snapshot_salvage();           // default false
bool allow_integrity_repair();           // default true
bool enable_wand();                      // default false
bool disable_tf_postings();              // default false
bool disable_phrase_rerank();            // default false
size_t phrase_rerank_mult();             // default 2
// The pool size of the current search when unset; at least 1.
size_t deferred_phrase_pool(size_t rerank_pool);
bool vacuum_in_place();      // default false
uint64_t vacuum_drain_ms();  // default 1000
// The default space amplification at which a vacuum runs by itself.
inline constexpr double kDefaultAutoVacuum = 1.5;
// The automatic vacuum's ratio for a requested one: a ratio above 1 is kept;
// 0, a negative value, NaN or anything up to 1 means off (0).
double clamp_auto_vacuum(double ratio);
double auto_vacuum();                // default kDefaultAutoVacuum, clamped as above
uint64_t auto_vacuum_min_deleted();  // default 1000 deleted documents
uint64_t auto_vacuum_retry_ms();     // default 1000

// Fault injection: true when `variable` (trimmed) equals `stage` ignoring
// ASCII case. Read at every check.
bool fail_stage_is(const char* variable, std::string_view stage);

}  // namespace config
}  // namespace tarnwick
