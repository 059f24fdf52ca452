// Between the writer's index and snapshot.bin: encoding a CoreIndex in the
// current layout, and installing a loaded snapshot into a fresh CoreIndex.
//
// Encoding reads through every shared structure (posting lists, the chunks
// and ascending tails of metadata bitmaps, the tails of numeric indexes) and
// writes the file's own form of each; nothing of the in-memory
// representation reaches the file. The caller holds the index at least
// shared for the whole encoding.
//
// Installing builds new posting lists, bitmaps and numeric indexes owned by
// the target index alone (a posting list has exactly one writer), so a
// snapshot's data never ties two indexes together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "durability/snapshot_format.h"
#include "durability/storage_validation.h"
#include "index/postings.h"
#include "sys/status.h"

namespace tarnwick {

class CoreIndex;

// The current-layout encoding of `core`. Document lengths are written only
// when the index keeps them for every id, term frequencies only when it
// keeps them at all (empty list / maps otherwise).
void encode_index_snapshot(const CoreIndex& core, SnapshotWriter& w);
std::vector<uint8_t> encode_index_snapshot(const CoreIndex& core);

// Creates `path` afresh (FileDescriptor::create_exclusive: whatever had the
// name is removed first; mode 0666 before the umask), writes the
// encoding of `core` through a 1 MiB buffer and forces the file to stable
// storage. On error the partial file is left for the caller to remove or
// overwrite; it is never mistaken for the snapshot because only a completed,
// synced temporary is ever renamed into place.
Status write_snapshot_file(const CoreIndex& core, const std::string& path);

// The metadata value index in the file's form and back. Only these two
// functions know FieldValues' representation: they iterate fields and
// (key, ids) pairs, and add an id under a key.
void encode_field_values(const FieldValues& fv, SnapshotWriter& w);
void decode_field_values(const NamedList<NamedList<Bitmap>>& in, FieldValues* out);

// Moves `data` into `core`, an index as CoreIndex::open made it (empty
// structures, used lengths 0), then grows the offset tables and blobs to
// cover what it references and rebuilds the derived maps (known field
// names, field presence, the external-id map from ids.bin). Document lengths
// are kept only when there is one per id; term frequencies only when every
// term of both posting maps has exactly one per posting. Fails with an
// invalid-data error, leaving `core` unusable, when the snapshot references
// internal ids it has no document offset for or holds a malformed numeric
// index.
Status install_snapshot(SnapshotData&& data, CoreIndex& core);

// The open's refusal for a snapshot that cannot be read or installed:
// "Tarnwick snapshot.bin exists but could not be read ({reason}). Refusing
// to open: ..." (the WAL holds only the changes since the checkpoint, so
// opening without it would silently drop every earlier commit).
Status snapshot_unreadable_refusal(const Status& reason);

// Rewrites dir/snapshot.bin in the legacy V3 layout (fields 1-13, written in
// place without a sync; metadata value keys converted to the legacy key
// format that layout implies) and removes integrity.bin, snapshot.witness and
// store.id (a missing one is fine), so that the next open loads the store
// through the legacy path instead of refusing a snapshot its sidecars no
// longer describe. "no snapshot" (I/O error) when there is none. A
// maintenance function for producing genuine legacy stores; the store never
// calls it.
Status downgrade_snapshot_to_legacy_v3(const std::string& dir);

}  // namespace tarnwick
