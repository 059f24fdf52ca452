// fuzz-links: tarnwick_durability
//
// libFuzzer target for vacuum.journal and the decision a open takes over an
// interrupted vacuum. The input is in the multi-file form of fuzz_support.h:
//   section 0   the bytes of vacuum.journal;
//   section 1   layout flags (missing bytes are zero):
//                 byte 0: 1 no journal, 2 vacuum.intent.v2, 4 the older
//                         vacuum.intent, 8 no wal.bin, 16 no snapshot.bin,
//                         32 a damaged store.id, 64 a directory "sub.vac",
//                         128 a symbolic link "link.vac" to a file outside
//                         the store;
//                 byte 1: which "{name}.vac" exist (bit i: the i-th data
//                         file in vacuum order, bit 7: snapshot.bin.vac);
//                 byte 2: which temporaries exist (snapshot.bin.tmp,
//                         vacuum_dummy.tmp, vacuum.tmp, vacuum.intent.tmp);
//   sections 2+ extra regular files, by name (a name with '/' or NUL, an
//               empty, dot or over-long name is never created).
// A fresh store directory is laid out from that, then the read-only check
// and the writable recovery run over it. Findings besides crashes:
//   - a journal that parses re-encodes to bytes that parse to the same
//     journal, and the encoding is a fixed point;
//   - the read-only check refuses (transient) exactly while vacuum.journal
//     exists and changes nothing;
//   - the writable recovery does what a model of the decision written here
//     predicts, file by file: refuses and changes nothing when an intent
//     has no readable journal; otherwise drops the journal and temporaries,
//     and, past the commit point, renames every present ".vac" over its
//     file and empties the log; a failure leaves the journal in place so
//     the next open repeats the work; a second run after success is a no-op;
//   - nothing outside the store directory changes (a sibling directory and
//     the target of link.vac are compared), and only regular ".vac" files
//     are removed by the scan (the directory and the link survive).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "durability/vacuum_journal.h"
#include "fuzz_support.h"
#include "sys/store_files.h"

namespace {

using namespace tarnwick;
namespace sf = store_files;
using fuzz::check;

constexpr const char* kTemps[] = {sf::kSnapshotTmp, sf::kVacuumDummy, sf::kVacuumJournalTmp,
                                  sf::kVacuumIntentTmp};
constexpr const char* kSubDir = "sub.vac";
constexpr const char* kLink = "link.vac";
constexpr const char* kVictim = "victim.vac";
constexpr size_t kMaxJournalBytes = 1 << 20;

// One directory entry: its kind and its content (a file's bytes, a link's
// target; empty for a directory).
struct Entry {
  char kind = 'f';  // 'f' file, 'd' directory, 'l' symbolic link, '?' other
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

std::string read_whole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) std::abort();
  return out;
}

Listing list(const std::string& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) std::abort();
    Entry entry;
    if (S_ISREG(st.st_mode)) {
      entry.content = read_whole(path);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0) std::abort();
      entry.content.assign(target, static_cast<size_t>(n));
    } else {
      entry.kind = '?';
    }
    out.emplace(name, std::move(entry));
  }
  ::closedir(d);
  return out;
}

// Empties `dir` (its only possible subdirectory is the empty "sub.vac").
void clear(const std::string& dir) {
  for (const auto& [name, entry] : list(dir)) {
    const std::string path = dir + "/" + name;
    if (entry.kind == 'd') {
      if (::rmdir(path.c_str()) != 0) std::abort();
    } else if (::unlink(path.c_str()) != 0) {
      std::abort();
    }
  }
}

bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool has(const Listing& l, const std::string& name) { return l.count(name) != 0; }

// What the recovery's stat sees. The only link, link.vac, points at a file
// that exists, and no name the recovery stats can be the directory.
bool exists_following(const Listing& l, const std::string& name) { return has(l, name); }

// cleanup_vacuum_temp_artifacts over the model: the named temporaries go
// whatever they are (unlink removes files and links, never directories),
// then every remaining regular file named "*.vac".
void model_cleanup(Listing& l) {
  auto drop = [&](const std::string& name) {
    auto it = l.find(name);
    if (it != l.end() && it->second.kind != 'd') l.erase(it);
  };
  for (const char* name : kVacuumFileOrder) drop(std::string(name) + sf::kVacSuffix);
  for (const char* name : kTemps) drop(name);
  for (auto it = l.begin(); it != l.end();) {
    const std::string& name = it->first;
    if (name.size() > 4 && name.ends_with(sf::kVacSuffix) && it->second.kind == 'f') {
      it = l.erase(it);
    } else {
      ++it;
    }
  }
}

void drop_file(Listing& l, const std::string& name) {
  auto it = l.find(name);
  if (it != l.end() && it->second.kind != 'd') l.erase(it);
}

// The listing minus the two sidecars the recovery may (re)write, and their
// temporaries (an earlier file of that name is replaced and renamed away).
Listing without_sidecars(Listing l) {
  for (const char* name :
       {sf::kStoreId, sf::kSnapshotWitness, sf::kStoreIdTmp, sf::kSnapshotWitnessTmp}) {
    l.erase(name);
  }
  return l;
}

struct Dirs {
  std::string store;
  std::string outside;
  Listing outside_listing;
};

const Dirs& dirs() {
  static const Dirs d = [] {
    Dirs out;
    out.store = fuzz::make_temp_dir(/*remove_at_exit=*/true);
    out.outside = fuzz::make_temp_dir(/*remove_at_exit=*/true);
    // Names a confused recovery could reach through "..", an absolute path
    // or the link: the data files, the log and a ".vac" file.
    for (const char* name : kVacuumFileOrder) fuzz::write_file(out.outside, name, "outside");
    fuzz::write_file(out.outside, sf::kWal, "outside log");
    fuzz::write_file(out.outside, sf::kSnapshot, "outside snapshot");
    fuzz::write_file(out.outside, kVictim, "outside vac");
    out.outside_listing = list(out.outside);
    return out;
  }();
  return d;
}

uint8_t flag_byte(const std::vector<std::string_view>& files, size_t i) {
  return files.size() > 1 && files[1].size() > i ? static_cast<uint8_t>(files[1][i]) : 0;
}

void lay_out(const std::string& dir, const std::string& outside,
             const std::vector<std::string_view>& files) {
  const uint8_t f0 = flag_byte(files, 0), f1 = flag_byte(files, 1), f2 = flag_byte(files, 2);
  for (const char* name : kVacuumFileOrder) {
    fuzz::write_file(dir, name, std::string("old ") + name);
  }
  if (!(f0 & 8)) fuzz::write_file(dir, sf::kWal, "old log records");
  if (!(f0 & 16)) fuzz::write_file(dir, sf::kSnapshot, "old snapshot");
  if (!(f0 & 1)) fuzz::write_file(dir, sf::kVacuumJournal, files[0]);
  if (f0 & 2) fuzz::write_file(dir, sf::kVacuumIntentV2, "tarnwick-vacuum-intent-v2");
  if (f0 & 4) fuzz::write_file(dir, sf::kVacuumIntentLegacy, "legacy");
  if (f0 & 32) fuzz::write_file(dir, sf::kStoreId, "not an identity");
  if (f0 & 64) {
    if (::mkdir((dir + "/" + kSubDir).c_str(), 0755) != 0) std::abort();
  }
  if (f0 & 128) {
    if (::symlink((outside + "/" + kVictim).c_str(), (dir + "/" + kLink).c_str()) != 0) {
      std::abort();
    }
  }
  for (int i = 0; i < 7; ++i) {
    if (f1 & (1 << i)) {
      const std::string name = std::string(kVacuumFileOrder[i]) + sf::kVacSuffix;
      fuzz::write_file(dir, name.c_str(), "compacted " + name);
    }
  }
  if (f1 & 128) fuzz::write_file(dir, sf::kSnapshotVac, "compacted snapshot");
  for (int i = 0; i < 4; ++i) {
    if (f2 & (1 << i)) fuzz::write_file(dir, kTemps[i], "temporary");
  }
  for (size_t i = 2; i < files.size(); ++i) {
    const std::string name(files[i]);
    if (!plain_name(name)) continue;
    struct stat st;
    // Never replace the fixed entries' kinds (a file over the directory or
    // the link): the names only add regular files or overwrite files.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    fuzz::write_file(dir, name.c_str(), "extra");
  }
}

void check_journal_round_trip(std::string_view bytes) {
  Result<VacuumJournal> parsed = parse_vacuum_journal(bytes);
  if (!parsed.ok()) return;
  const std::string encoded = encode_vacuum_journal(*parsed);
  Result<VacuumJournal> again = parse_vacuum_journal(encoded);
  check(again.ok());
  check(again->mode == parsed->mode && again->stage == parsed->stage &&
        again->created_at_epoch_ms == parsed->created_at_epoch_ms &&
        again->original_capacity == parsed->original_capacity &&
        again->desired_capacity == parsed->desired_capacity);
  check(encode_vacuum_journal(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Dirs& d = dirs();
  const std::string& dir = d.store;
  const std::vector<std::string_view> files = fuzz::split_files(data, size, 64);
  check_journal_round_trip(files[0]);

  clear(dir);
  lay_out(dir, d.outside, files);
  const Listing before = list(dir);

  // The read-only check: refuses while the journal exists, touches nothing.
  const Status ro = recover_interrupted_vacuum(dir, /*readonly=*/true);
  const bool journal_exists = has(before, sf::kVacuumJournal);
  check(ro.ok() != journal_exists);
  if (!ro.ok()) check(ro.kind() == ErrorKind::kTransient);
  check(list(dir) == before);

  // The model's view of what the recovery will find.
  enum class JState { kAbsent, kDamaged, kPresent } jstate = JState::kAbsent;
  VacuumJournal journal;
  if (journal_exists) {
    jstate = JState::kDamaged;
    const Entry& e = before.at(sf::kVacuumJournal);
    if (e.kind == 'f' && e.content.size() <= kMaxJournalBytes) {
      Result<VacuumJournal> parsed = parse_vacuum_journal(e.content);
      if (parsed.ok()) {
        jstate = JState::kPresent;
        journal = *parsed;
      }
    }
  }
  const bool intent = exists_following(before, sf::kVacuumIntentV2);

  const Status rw = recover_interrupted_vacuum(dir, /*readonly=*/false);
  const Listing after = list(dir);
  check(list(d.outside) == d.outside_listing);

  Listing want = before;
  bool sidecars_may_change = false;
  if (jstate != JState::kPresent && intent) {
    // Fail closed: an intent without a readable journal.
    check(!rw.ok() && rw.kind() == ErrorKind::kInvalidData);
    check(after == before);
    return 0;
  }
  if (jstate != JState::kPresent) {
    check(rw.ok());
    drop_file(want, sf::kVacuumJournal);
    drop_file(want, sf::kVacuumIntentLegacy);
    model_cleanup(want);
  } else if (journal.stage == VacuumStage::kPreparing) {
    check(rw.ok());
    model_cleanup(want);
    drop_file(want, sf::kVacuumIntentV2);
    drop_file(want, sf::kVacuumJournal);
  } else {
    // Committed (WalReset) or past the commit point: both rewrite the
    // witness, which needs snapshot.bin and a readable or absent store.id.
    sidecars_may_change = true;
    if (!rw.ok()) {
      // Whatever was done, the journal stays so the next open repeats it.
      check(has(after, sf::kVacuumJournal));
      check(after.at(sf::kVacuumJournal) == before.at(sf::kVacuumJournal));
      return 0;
    }
    if (journal.stage != VacuumStage::kWalReset) {
      std::vector<const char*> renamed(std::begin(kVacuumFileOrder), std::end(kVacuumFileOrder));
      renamed.push_back(sf::kSnapshot);
      for (const char* name : renamed) {
        const std::string vac = std::string(name) + sf::kVacSuffix;
        if (!exists_following(want, vac)) continue;
        want[name] = want.at(vac);
        want.erase(vac);
      }
      if (exists_following(want, sf::kWal)) want[sf::kWal].content.clear();
    }
    drop_file(want, sf::kVacuumIntentV2);
    model_cleanup(want);
    drop_file(want, sf::kVacuumJournal);
    check(has(after, sf::kStoreId) && has(after, sf::kSnapshotWitness));
    // An identity that was readable is kept.
    if (has(before, sf::kStoreId)) check(after.at(sf::kStoreId) == before.at(sf::kStoreId));
  }
  if (sidecars_may_change) {
    check(without_sidecars(after) == without_sidecars(want));
  } else {
    check(after == want);
  }

  // Done once, nothing is left to do: a second open changes nothing but
  // the older intent marker, which only a recovery without a journal drops.
  check(recover_interrupted_vacuum(dir, /*readonly=*/false).ok());
  Listing again = after;
  drop_file(again, sf::kVacuumIntentLegacy);
  check(list(dir) == again);
  check(recover_interrupted_vacuum(dir, /*readonly=*/true).ok());
  return 0;
}
