// Index cache stream: the byte format that Index::SaveToFile writes and Index::LoadFromFile reads.
//
// The stream describes itself. It opens with the record type: its name ("diskFileRecord"), the
// number of fields, then each field's name and type code, in this order: Path, Name, Ext (strings),
// Size, CreatedAt, ModifiedAt (64-bit signed), IsDir (bool). One value follows: the list of every
// record, its length first. Each record is a flag byte (IsDir, and whether Name and Ext are
// written), the Path, the Name and Ext only when they differ from what the Path gives them (the
// usual record writes neither), then the three integers as zig-zag varints. Lengths and counts
// are unsigned varints (7 bits per byte, low bits first).
//
// The decoder trusts nothing it reads: every length is checked against the bytes that are left
// before anything is allocated for it, so damaged, truncated or foreign input yields an error
// naming the first fault and no records. The stream functions are pure and safe from any
// thread; the file functions touch only the file and the view or store they are given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/store/record.h"

namespace engine {

class RecordStore;
class StoreView;

// The whole stream for records, in the given order.
std::string EncodeIndexStream(std::span<const RecordPtr> records);

// Decodes a whole stream held in memory into its records, in stream order, with Name and Ext as
// stored and the lower-cased copies computed again. On failure: the decoder's message (without
// the "failed to decode index" sentence that LoadFromFile adds) and no records.
base::Result<std::vector<RecordPtr>> DecodeIndexStream(std::string_view data);

// Writes every record of view to path (its folder made when missing) through a temporary file
// of this process's own beside it ("PATH.tmp.PID", always made new, never through a link),
// synced before it is renamed into place, so that the file is
// the old one or the whole new one. Errors name the step that failed; the temporary file is
// removed unless the rename failed.
base::Error WriteIndexFile(const StoreView& view, const std::string& path);

// Reads the records of the file at path into store, in file order (a later record with the same
// key replaces an earlier one), a record at a time. Errors: the open error as is, else "failed
// to decode index: " and the first fault; store then holds part of the file. Anything but a
// regular file of the process's user (a FIFO, a device, another user's file) is such a fault,
// found without blocking and before anything is read.
base::Error ReadIndexFile(const std::string& path, RecordStore& store);

}  // namespace engine
