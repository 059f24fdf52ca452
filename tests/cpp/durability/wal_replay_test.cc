#include "durability/wal_replay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../support/scoped_env.h"
#include "index/core_index.h"
#include "wal_test_util.h"

namespace tarnwick {
namespace {

using testing::Bytes;
using testing::hand_add;
using testing::hand_delete;
using testing::hand_record;

using testing_support::ScopedEnv;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes add_rec(const std::string& id, const std::string& content) {
  return hand_record(hand_add(id, content, std::nullopt, "{}", std::nullopt));
}

// A store directory with its data files, and the log written by the test.
struct Store {
  testing::TempDir dir;
  std::string path() const { return dir.file(""); }
  std::string wal() const { return dir.file("wal.bin"); }

  Store() {
    // Creates the seven data files, as a writable open does.
    auto core = CoreIndex::open(path(), false);
    EXPECT_TRUE(core.ok()) << core.status().message();
  }
  std::unique_ptr<CoreIndex> open(bool readonly = false) {
    auto core = CoreIndex::open(path(), readonly);
    EXPECT_TRUE(core.ok()) << core.status().message();
    return core.ok() ? std::move(core).value() : nullptr;
  }
  void write_wal(const Bytes& b) { testing::write_file(wal(), b); }
  Bytes wal_bytes() const { return testing::read_file(wal()); }
};

// Live external ids with their content, sorted by id.
std::vector<std::pair<std::string, std::string>> live_docs(const CoreIndex& core) {
  std::vector<std::pair<std::string, std::string>> out;
  for (DocId d : core.valid)
    out.emplace_back(core.files.get_external_id(d), core.files.get_document(d));
  std::sort(out.begin(), out.end());
  return out;
}

using Docs = std::vector<std::pair<std::string, std::string>>;

std::string corrupt_message(uint64_t at, const std::string& reason) {
  const std::string gap(30, ' ');
  return "Tarnwick wal.bin is corrupt at byte " + std::to_string(at) + " (" + reason +
         "). This is a complete record that" + gap +
         "failed verification, not an interrupted append, so records after it cannot be" + gap +
         "recovered either. The WAL has NOT been modified. Set TARNWICK_ALLOW_WAL_SKIP=1" + gap +
         "to open with everything from that byte on DISCARDED.";
}

std::string truncation_warning(uint64_t at, const std::string& reason) {
  return "Warning: Tarnwick wal.bin is corrupt or truncated near byte " + std::to_string(at) +
         " (" + reason + "). Truncating to the last valid entry.\n";
}

// Replays the store's log into `core` as a writable open does; returns the
// result and what the replay wrote to stderr.
std::pair<Result<uint64_t>, std::string> replay_capturing_stderr(const Store& s, CoreIndex& core) {
  ::testing::internal::CaptureStderr();
  Result<uint64_t> end = replay_wal_impl(s.path(), core, true);
  return {std::move(end), ::testing::internal::GetCapturedStderr()};
}

// v2 and legacy logs of the same entries replay to the same documents and
// end at the file's end; adds never overwrite, deletes then adds replace.
TEST(WalReplay, AppliesV2AndLegacyLogsAlike) {
  const std::vector<Bytes> payloads = {
      hand_add("a", "alpha one", std::string("Title A"), "{\"k\":\"v\"}", std::nullopt),
      hand_add("b", "beta", std::nullopt, "{}", std::vector<std::string>{"k"}),
      hand_add("a", "ignored: a is live", std::nullopt, "{}", std::nullopt),
      hand_delete("b"),
      hand_delete("never-added"),
      hand_delete("a"),
      hand_add("a", "alpha two", std::nullopt, "{}", std::nullopt),
  };
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "v2");
    Store s;
    Bytes log;
    for (const Bytes& p : payloads) {
      Bytes r = legacy ? p : hand_record(p);
      log.insert(log.end(), r.begin(), r.end());
    }
    s.write_wal(log);
    auto core = s.open();
    auto end = replay_wal_impl(s.path(), *core, /*writable=*/true);
    ASSERT_TRUE(end.ok()) << end.status().message();
    EXPECT_EQ(*end, log.size());
    EXPECT_EQ(live_docs(*core), (Docs{{"a", "alpha two"}}));
    EXPECT_EQ(core->doc_count(), 3u);  // a, b, then a again under a new id
    EXPECT_EQ(s.wal_bytes(), log);
  }
}

// A grouped log cut at every byte: a writable replay keeps exactly the
// groups whose commit record is whole within the cut, ends (and cuts the
// file) at the last such commit, and a read-only replay sees the same.
TEST(WalReplay, GroupedLogCutAnywhereKeepsWholeGroups) {
  const Bytes commit = hand_record(Bytes{2, 0, 0, 0});
  Bytes start = {3, 0, 0, 0};
  start.resize(4 + 16, 0);
  const std::vector<std::vector<Bytes>> groups = {
      {add_rec("a", "one"), add_rec("b", "two")},
      {hand_record(hand_delete("a")), add_rec("c", "three")},
      {add_rec("d", "four")},
  };
  Bytes log = hand_record(start);
  // After each group: its commit's end, and the live documents it leaves.
  std::vector<std::pair<uint64_t, Docs>> committed = {{log.size(), Docs{}}};
  const std::vector<Docs> after = {
      {{"a", "one"}, {"b", "two"}},
      {{"b", "two"}, {"c", "three"}},
      {{"b", "two"}, {"c", "three"}, {"d", "four"}},
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const Bytes& r : groups[g]) log = cat({log, r});
    log = cat({log, commit});
    committed.emplace_back(log.size(), after[g]);
  }
  for (size_t cut = 0; cut <= log.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The model: the last commit whose record ends within the cut (none
    // before the log-start record is whole).
    uint64_t want_end = 0;
    Docs want;
    for (const auto& [end, docs] : committed) {
      if (end <= cut) std::tie(want_end, want) = std::pair(end, docs);
    }
    const Bytes prefix(log.begin(), log.begin() + static_cast<ptrdiff_t>(cut));
    Store s;
    s.write_wal(prefix);
    auto ro = s.open(/*readonly=*/true);
    auto ro_end = replay_wal_impl(s.path(), *ro, /*writable=*/false);
    ASSERT_TRUE(ro_end.ok()) << ro_end.status().message();
    EXPECT_EQ(*ro_end, want_end);
    EXPECT_EQ(live_docs(*ro), want);
    EXPECT_EQ(s.wal_bytes(), prefix);  // a reader never cuts
    auto core = s.open();
    auto [end, err] = replay_capturing_stderr(s, *core);
    ASSERT_TRUE(end.ok()) << end.status().message();
    EXPECT_EQ(*end, want_end);
    EXPECT_EQ(live_docs(*core), want);
    EXPECT_EQ(s.wal_bytes(), Bytes(log.begin(), log.begin() + static_cast<ptrdiff_t>(want_end)));
    EXPECT_EQ(err.empty(), cut == want_end) << err;
  }
}

// A log-start record anywhere but at byte 0 is damage.
TEST(WalReplay, LogStartInsideTheLogIsDamage) {
  Bytes start = {3, 0, 0, 0};
  start.resize(4 + 16, 0);
  const Bytes first = add_rec("a", "one");
  Store s;
  s.write_wal(cat({first, hand_record(start), add_rec("b", "two")}));
  auto core = s.open();
  auto end = replay_wal_impl(s.path(), *core, true);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.status().message(),
            corrupt_message(first.size(), "a log-start record inside the log"));
}

TEST(WalReplay, MissingOrEmptyLogReplaysNothing) {
  Store s;
  auto core = s.open();
  auto end = replay_wal_impl(s.path(), *core, true);
  ASSERT_TRUE(end.ok()) << end.status().message();
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(std::filesystem::exists(s.wal()));  // replay never creates it
  s.write_wal({});
  end = replay_wal_impl(s.path(), *core, true);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

// An interrupted append at the end of the log: the warning names the start
// of the cut record, the file is cut back to it and what precedes it stays.
TEST(WalReplay, TornTailIsCutWithAWarning) {
  const Bytes first = add_rec("a", "kept");
  const Bytes second = add_rec("b", "torn away");
  struct Case {
    const char* name;
    Bytes tail;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"last byte lost", Bytes(second.begin(), second.end() - 1),
       "v2 WAL record length " + std::to_string(second.size() - 12) + " exceeds " +
           std::to_string(second.size() - 13) + " remaining bytes"},
      {"header cut", Bytes(second.begin(), second.begin() + 7), "truncated v2 WAL record header"},
      {"one stray byte", Bytes{0x00}, ""},
      {"two stray bytes", Bytes{'T', 'W'}, ""},
      {"three stray bytes", Bytes{0x07, 0x00, 0x00}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.write_wal(cat({first, c.tail}));
    auto core = s.open();
    const auto [end, err] = replay_capturing_stderr(s, *core);
    ASSERT_TRUE(end.ok()) << end.status().message();
    EXPECT_EQ(*end, first.size());
    EXPECT_EQ(s.wal_bytes(), first);
    EXPECT_EQ(live_docs(*core), (Docs{{"a", "kept"}}));
    if (!c.reason.empty()) {
      EXPECT_EQ(err, truncation_warning(first.size(), c.reason));
    } else {
      // Stray bytes read as a legacy record; the decoder names the defect.
      EXPECT_EQ(err.rfind("Warning: Tarnwick wal.bin is corrupt or truncated near byte " +
                              std::to_string(first.size()) + " (",
                          0),
                0u)
          << err;
    }
  }
}

// Damage inside the log refuses the replay and leaves the file alone; the
// escape hatch discards the damaged record and everything after it.
TEST(WalReplay, DamageRefusesUnlessSkipAllowed) {
  const Bytes first = add_rec("a", "first");
  Bytes flipped = add_rec("b", "second");
  flipped[flipped.size() - 2] ^= 0x01;
  const Bytes third = add_rec("c", "third");
  Bytes undecodable_payload = hand_add("x", "y", std::nullopt, "{}", std::nullopt);
  undecodable_payload.back() = 7;  // skip_index tag 7: checksum fine, payload bad
  const Bytes undecodable = hand_record(undecodable_payload);
  // A record whose header promises more than the log holds, with an intact
  // record after it: not an interrupted append.
  const size_t cut_payload =
      hand_add("b", std::string(200, 'z'), std::nullopt, "{}", std::nullopt).size();
  Bytes cut = add_rec("b", std::string(200, 'z'));
  cut.resize(30);

  struct Case {
    const char* name;
    Bytes bad;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"flipped payload bit", flipped, "v2 WAL record CRC mismatch (silent corruption)"},
      {"undecodable payload", undecodable,
       "v2 WAL record failed to decode: invalid option tag 7 for WalEntry skip_index at byte " +
           std::to_string(undecodable_payload.size() - 1)},
      {"record cut mid-log", cut,
       "v2 WAL record length " + std::to_string(cut_payload) + " exceeds " +
           std::to_string(18 + third.size()) +
           " remaining bytes \xE2\x80\x94 and an intact record follows it, so this is damage "
           "inside the log rather than an interrupted append"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    const Bytes log = cat({first, c.bad, third});
    s.write_wal(log);
    {
      auto core = s.open();
      auto end = replay_wal_impl(s.path(), *core, true);
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.status().kind(), ErrorKind::kInvalidData);
      EXPECT_EQ(end.status().message(), corrupt_message(first.size(), c.reason));
      EXPECT_FALSE(is_wal_stale_view(end.status()));
      EXPECT_EQ(s.wal_bytes(), log);
    }
    ScopedEnv skip("TARNWICK_ALLOW_WAL_SKIP", "1");
    auto core = s.open();
    const auto [end, err] = replay_capturing_stderr(s, *core);
    ASSERT_TRUE(end.ok()) << end.status().message();
    EXPECT_EQ(*end, first.size());
    EXPECT_EQ(s.wal_bytes(), first);
    EXPECT_EQ(err, truncation_warning(first.size(), c.reason));
    EXPECT_EQ(live_docs(*core), (Docs{{"a", "first"}}));
  }
}

// Garbage that is not a record, followed by an intact one, is damage too.
TEST(WalReplay, StrayBytesBeforeAnIntactRecordAreDamage) {
  Store s;
  const Bytes log = cat({add_rec("a", "x"), Bytes{0xFF, 0xFF, 0xFF}, add_rec("b", "y")});
  s.write_wal(log);
  auto core = s.open();
  auto end = replay_wal_impl(s.path(), *core, true);
  ASSERT_FALSE(end.ok());
  EXPECT_NE(end.status().message().find("and an intact record follows it"), std::string::npos)
      << end.status().message();
  EXPECT_EQ(s.wal_bytes(), log);
}

// A record that the limits in force now refuse stops the replay with the
// "committed but could not be applied" error; the escape hatch skips it.
TEST(WalReplay, UnappliableRecordRefusesUnlessSkipAllowed) {
  Store s;
  const Bytes first = add_rec("a", "short");
  const Bytes big = add_rec("b", std::string(100, 'q'));
  const Bytes last = add_rec("c", "tail");
  const Bytes log = cat({first, big, last});
  s.write_wal(log);
  ScopedEnv limit("TARNWICK_MAX_CONTENT_BYTES", "10");
  const std::string reason = "document content is 100 bytes, exceeds the 10-byte limit";
  {
    auto core = s.open();
    auto end = replay_wal_impl(s.path(), *core, true);
    ASSERT_FALSE(end.ok());
    const std::string gap(42, ' ');
    EXPECT_EQ(end.status().kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(end.status().message(),
              "Tarnwick wal.bin record at byte " + std::to_string(first.size()) +
                  " is committed but could not be applied (" + reason + ")." + gap +
                  "The WAL has NOT been modified. Fix the cause (for example a lowered" + gap +
                  "TARNWICK_MAX_* limit), or set TARNWICK_ALLOW_WAL_SKIP=1 to open while" + gap +
                  "DISCARDING that acknowledged write.");
    EXPECT_EQ(s.wal_bytes(), log);
  }
  ScopedEnv skip("TARNWICK_ALLOW_WAL_SKIP", "1");
  auto core = s.open();
  const auto [end, err] = replay_capturing_stderr(s, *core);
  ASSERT_TRUE(end.ok()) << end.status().message();
  EXPECT_EQ(*end, log.size());
  EXPECT_EQ(err, "Warning: Tarnwick wal.bin record at byte " + std::to_string(first.size()) +
                     " could not be applied (" + reason +
                     "); skipping it because TARNWICK_ALLOW_WAL_SKIP is set. THIS DISCARDS AN "
                     "ACKNOWLEDGED WRITE.\n");
  EXPECT_EQ(live_docs(*core), (Docs{{"a", "short"}, {"c", "tail"}}));
  EXPECT_EQ(s.wal_bytes(), log);  // skipping an entry does not rewrite the log
}

TEST(WalReplay, OversizedLogIsRefused) {
  Store s;
  const Bytes log = add_rec("a", "x");
  s.write_wal(log);
  ScopedEnv limit("TARNWICK_MAX_WAL_BYTES", "10");
  auto core = s.open();
  auto end = replay_wal_impl(s.path(), *core, true);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.status().message(),
            "wal.bin exceeds sane limit: " + std::to_string(log.size()) + " bytes > 10 bytes");
}

// Read-only replay never writes, leaves a torn tail for its writer to finish
// and continues from where it stopped.
TEST(WalReplayReadonly, FollowsAppendsIncrementally) {
  Store s;
  const Bytes first = add_rec("a", "one");
  const Bytes second = add_rec("b", "two");
  const Bytes torn(second.begin(), second.begin() + 20);
  s.write_wal(cat({first, torn}));
  const GenerationSig sig = storage_generation_sig(s.path());
  auto core = s.open(/*readonly=*/true);
  ::testing::internal::CaptureStderr();
  auto end = replay_wal_checked(s.path(), *core, false, 0, &sig);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(end.ok()) << end.status().message();
  EXPECT_EQ(*end, first.size());
  EXPECT_EQ(s.wal_bytes(), cat({first, torn}));
  EXPECT_EQ(live_docs(*core), (Docs{{"a", "one"}}));

  // The writer completes its record and appends another.
  const Bytes third = hand_record(hand_delete("a"));
  s.write_wal(cat({first, second, third}));
  end = replay_wal_checked(s.path(), *core, false, *end, &sig);
  ASSERT_TRUE(end.ok()) << end.status().message();
  EXPECT_EQ(*end, first.size() + second.size() + third.size());
  EXPECT_EQ(live_docs(*core), (Docs{{"b", "two"}}));

  // Nothing new: the same offset, nothing applied.
  auto again = replay_wal_checked(s.path(), *core, false, *end, &sig);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *end);
}

// A peer's checkpoint or vacuum under a read-only replay is reported as a
// staleness error and nothing is applied.
TEST(WalReplayReadonly, GenerationChangesAreStaleness) {
  const Bytes log = add_rec("a", "one");
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
    uint64_t start;
    std::string message;
  };
  const std::string changed =
      "wal.bin changed checkpoint/vacuum generation during replay; retry with a fresh reader";
  auto touch = [](const std::string& path) { testing::write_file(path, Bytes{'x'}); };
  const std::vector<Case> cases = {
      {"checkpoint pending", [&](Store& s) { touch(s.dir.file("checkpoint.pending")); }, 0,
       changed},
      {"vacuum journal", [&](Store& s) { touch(s.dir.file("vacuum.journal")); }, 0, changed},
      {"vacuum intent", [&](Store& s) { touch(s.dir.file("vacuum.intent.v2")); }, 0, changed},
      {"data file replaced",
       [&](Store& s) {
         touch(s.dir.file("docs.bin.new"));
         std::filesystem::rename(s.dir.file("docs.bin.new"), s.dir.file("docs.bin"));
       },
       0, changed},
      {"snapshot published", [&](Store& s) { touch(s.dir.file("snapshot.bin")); }, 0, changed},
      {"log gone", [&](Store& s) { std::filesystem::remove(s.wal()); }, log.size(),
       "wal.bin disappeared during replay; reopen this reader"},
      {"log shrank", [&](Store& s) { s.write_wal(Bytes(log.begin(), log.begin() + 5)); },
       log.size(), "wal.bin shrank during replay; reopen this reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.write_wal(log);
    const GenerationSig sig = storage_generation_sig(s.path());
    auto core = s.open(true);
    c.change(s);
    auto end = replay_wal_checked(s.path(), *core, false, c.start, &sig);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.status().message(), c.message);
    EXPECT_TRUE(is_wal_stale_view(end.status()));
    EXPECT_EQ(core->valid.cardinality(), 0u);
  }
}

TEST(WalReplayReadonly, MissingLogAndDamageUnderAChangedGeneration) {
  Store s;
  const GenerationSig sig = storage_generation_sig(s.path());
  auto core = s.open(true);
  // No log yet: nothing to replay from the start.
  auto end = replay_wal_checked(s.path(), *core, false, 0, &sig);
  ASSERT_TRUE(end.ok()) << end.status().message();
  EXPECT_EQ(*end, 0u);

  Bytes bad = add_rec("a", "x");
  bad.back() ^= 0x10;
  s.write_wal(cat({bad, add_rec("b", "y")}));
  end = replay_wal_checked(s.path(), *core, false, 0, &sig);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.status().message(),
            corrupt_message(0, "v2 WAL record CRC mismatch (silent corruption)"));
  // The same damage seen after a peer's checkpoint began is staleness: the
  // peer may have reset the log under the reader.
  testing::write_file(s.dir.file("checkpoint.pending"), Bytes{});
  end = replay_wal_checked(s.path(), *core, false, 0, &sig);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(is_wal_stale_view(end.status())) << end.status().message();
}

TEST(WalReplay, StaleViewPredicate) {
  struct Case {
    Status status;
    bool stale;
  };
  const std::vector<Case> cases = {
      {wal_stale_view_error("wal.bin shrank during replay; reopen this reader"), true},
      {Status::Os(EINTR).WithMessage("interrupted elsewhere"), false},
      {Status::Os(EIO).WithMessage("failed during replay"), false},
      {Status::Io("changed during replay"), false},
      {Status::Ok(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_wal_stale_view(c.status), c.stale) << c.status.message();
  EXPECT_EQ(wal_stale_view_error("x during replay").os_errno(), EINTR);
}

// Appends keep the signature; replacing a file by rename or creating
// checkpoint.pending changes it.
TEST(WalReplay, GenerationSignature) {
  Store s;
  const GenerationSig before = storage_generation_sig(s.path());
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(before[i].exists) << kGenerationSigFileNames[i];
  EXPECT_FALSE(before[7].exists);
  EXPECT_FALSE(before[8].exists);
  {
    std::ofstream out(s.dir.file("docs.bin"), std::ios::app | std::ios::binary);
    out << "appended";
  }
  s.write_wal(add_rec("a", "b"));
  EXPECT_EQ(storage_generation_sig(s.path()), before);

  testing::write_file(s.dir.file("titles.tmp"), Bytes{1});
  std::filesystem::rename(s.dir.file("titles.tmp"), s.dir.file("titles.bin"));
  const GenerationSig renamed = storage_generation_sig(s.path());
  EXPECT_NE(renamed[3], before[3]);
  EXPECT_NE(renamed, before);

  testing::write_file(s.dir.file("snapshot.bin"), Bytes{1, 2});
  const GenerationSig with_snapshot = storage_generation_sig(s.path());
  EXPECT_TRUE(with_snapshot[7].exists);
  // A snapshot rewritten in place (same inode) still differs by its time.
  std::filesystem::last_write_time(
      s.dir.file("snapshot.bin"),
      std::filesystem::last_write_time(s.dir.file("snapshot.bin")) - std::chrono::seconds(5));
  EXPECT_NE(storage_generation_sig(s.path())[7], with_snapshot[7]);
  EXPECT_EQ(storage_generation_sig(s.path())[7].ino, with_snapshot[7].ino);
  const SnapshotIdentity id = snapshot_identity(s.path());
  EXPECT_TRUE(id.exists);
  EXPECT_EQ(id.len, 2u);
  EXPECT_EQ(snapshot_identity(s.path()), id);
  EXPECT_FALSE(snapshot_identity(s.dir.file("nowhere")).exists);
}

TEST(IntactRecordProbe, FindsOnlyCompleteChecksummedRecords) {
  testing::TempDir dir;
  const std::string path = dir.file("probe.bin");
  const Bytes good = add_rec("a", "payload with TWR2 inside");
  Bytes bad_crc = good;
  bad_crc.back() ^= 1;
  // A record whose payload is larger than one probe chunk, placed so that
  // it starts a few bytes before the end of the first chunk.
  const Bytes large = add_rec("big", std::string((1 << 20) + 100, 'L'));
  Bytes spanning((1 << 20) - 5, 0xAB);
  spanning.insert(spanning.end(), large.begin(), large.end());
  struct Case {
    const char* name;
    Bytes file;
    uint64_t offset;
    uint64_t len;  // 0: the file's length
    bool found;
  };
  const std::vector<Case> cases = {
      {"record at the offset", good, 0, 0, true},
      {"record after garbage", cat({Bytes{1, 2, 3}, good}), 1, 0, true},
      {"offset past the record start", good, 1, 0, false},
      {"bad checksum", bad_crc, 0, 0, false},
      {"length runs past the range", good, 0, good.size() - 1, false},
      {"empty range", good, good.size(), 0, false},
      {"offset beyond length", good, 10, 5, false},
      {"record across the chunk boundary", spanning, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.file);
    const uint64_t len = c.len ? c.len : c.file.size();
    EXPECT_EQ(intact_record_at_or_after(path, c.offset, len), c.found);
  }
  EXPECT_FALSE(intact_record_at_or_after(dir.file("missing"), 0, 100));
}

}  // namespace
}  // namespace tarnwick
