// IdSet: a hash set of 32-bit ids whose keys live elsewhere (the store's records), for tables of
// millions of entries at about five bytes an entry.
//
// A slot holds an id and four bits of its key's hash, so that a probe compares keys for about
// one slot in sixteen of those it passes. Slots are probed one after the other; a removed id
// leaves a tombstone. The table grows by half once live ids fill three quarters of it, and is
// rebuilt at its size once ids and tombstones together fill seven eighths. Ids are below
// kIdLimit.
//
// Traits give a stored id's hash (HashOf(id)) and compare it with a key (Equal(id, key)); the
// hash a caller passes with a key is the one HashOf gives for the id of that key.
// Not thread-safe: the owner serialises every call.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

template <class Traits>
class IdSet {
 public:
  static constexpr int kIdBits = 28;
  static constexpr uint32_t kIdLimit = (uint32_t{1} << kIdBits) - 2;
  static constexpr uint32_t kNoId = 0xFFFFFFFFu;

  explicit IdSet(Traits traits) : traits_(traits) {}

  size_t size() const { return size_; }

  // The id stored for key (of hash h), or kNoId.
  template <class K>
  uint32_t Find(const K& key, uint64_t h) const {
    if (slots_.empty()) return kNoId;
    const uint32_t tag = tagOf(h);
    for (size_t i = home(h);; i = next(i)) {
      const uint32_t v = slots_[i];
      if (v == kEmpty) return kNoId;
      if (v != kTomb && (v & ~kIdMask) == tag && traits_.Equal(v & kIdMask, key)) return v & kIdMask;
    }
  }

  // The id stored for key (of hash h); when there is none, id (below kIdLimit) is stored for
  // it and returned, and inserted is set.
  template <class K>
  uint32_t FindOrInsert(const K& key, uint64_t h, uint32_t id, bool& inserted) {
    inserted = false;
    if ((size_ + tombs_ + 1) * 8 > slots_.size() * 7) grow();
    const uint32_t tag = tagOf(h);
    size_t tomb = kNoSlot, i = home(h);
    for (;; i = next(i)) {
      const uint32_t v = slots_[i];
      if (v == kEmpty) break;
      if (v == kTomb) {
        if (tomb == kNoSlot) tomb = i;
      } else if ((v & ~kIdMask) == tag && traits_.Equal(v & kIdMask, key)) {
        return v & kIdMask;
      }
    }
    if (tomb != kNoSlot) {
      i = tomb;
      --tombs_;
    }
    slots_[i] = tag | id;
    ++size_;
    inserted = true;
    return id;
  }

  // Removes id, which is stored and whose key can still be hashed.
  void Erase(uint32_t id) {
    if (slots_.empty()) return;
    const uint64_t h = traits_.HashOf(id);
    const uint32_t want = tagOf(h) | id;
    for (size_t i = home(h);; i = next(i)) {
      const uint32_t v = slots_[i];
      if (v == kEmpty) return;
      if (v == want) {
        slots_[i] = kTomb;
        --size_;
        ++tombs_;
        return;
      }
    }
  }

  // Makes room for n ids in all without a rebuild.
  void Reserve(size_t n) {
    size_t cap = slots_.size();
    while (n * 8 >= cap * 7) cap = cap < 16 ? 16 : cap + cap / 2;
    if (cap != slots_.size()) rebuild(cap);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu, kTomb = 0xFFFFFFFEu;
  static constexpr uint32_t kIdMask = (uint32_t{1} << kIdBits) - 1;
  static constexpr size_t kNoSlot = ~size_t{0};

  static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h & 0xF) << kIdBits; }
  // The first slot to probe: the hash's high bits scaled to the table's size.
  size_t home(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  void grow() {
    size_t cap = slots_.size();
    if ((size_ + 1) * 4 > cap * 3 || cap < 16) {
      do {
        cap = cap < 16 ? 16 : cap + cap / 2;
      } while ((size_ + 1) * 4 > cap * 3);
    }
    rebuild(cap);
  }

  // The ids are placed again in the order of their values, not of their old slots: keys are
  // hashed again from where the owner keeps them, and ids given out one after the other (a
  // scan's records) keep their keys side by side, so the keys are read in the order they lie in
  // memory instead of at random.
  void rebuild(size_t cap) {
    uint32_t maxId = 0;
    for (uint32_t v : slots_) {
      if (v != kEmpty && v != kTomb) maxId = std::max(maxId, v & kIdMask);
    }
    std::vector<uint64_t> live(size_ == 0 ? 0 : maxId / 64 + 1, 0);
    for (uint32_t v : slots_) {
      if (v == kEmpty || v == kTomb) continue;
      const uint32_t id = v & kIdMask;
      live[id >> 6] |= uint64_t{1} << (id & 63);
    }
    slots_.assign(cap, kEmpty);
    for (size_t w = 0; w < live.size(); ++w) {
      for (uint64_t bits = live[w]; bits != 0; bits &= bits - 1) {
        const uint32_t id = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        const uint64_t h = traits_.HashOf(id);
        size_t i = home(h);
        while (slots_[i] != kEmpty) i = next(i);
        slots_[i] = tagOf(h) | id;
      }
    }
    tombs_ = 0;
  }

  Traits traits_;
  std::vector<uint32_t> slots_;
  size_t size_ = 0, tombs_ = 0;
};

}  // namespace engine
