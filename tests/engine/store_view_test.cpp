// The chunk references a search reads a view through: every live record and folder is handed
// over exactly once, with its own fields, whatever the record count (around the chunk size and
// its runs), after removals that leave free slots; and the chunk and run signatures never rule
// out a text that a name of theirs holds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/text.h"
#include "engine/store/index.h"
#include "engine/store/store.h"

namespace engine {
namespace {

struct Want {
  int64_t size, created, modified;
  bool isDir;
};

std::vector<uint32_t> trigramBits(std::string_view text) {
  std::vector<uint32_t> bits;
  for (size_t i = 0; i + 3 <= text.size(); ++i) bits.push_back(StoreView::TrigramBit(text.data() + i));
  return bits;
}

TEST(StoreViewTest, ChunkReferencesHandOverEveryRecordOnce) {
  for (int n : {0, 1, 127, 128, 1023, 1024, 1025, 2049, 3000}) {
    Index idx(nullptr);
    std::map<std::string, Want> want;
    for (int i = 0; i < n; ++i) {
      // Mixed-case names, some with a lower-cased form of another length, in a few folders.
      const std::string path = "/root/Dir" + std::to_string(i % 5) + "/Name_" + std::to_string(i) +
                               (i % 7 == 0 ? "\xC4\xB0" : "") + (i % 3 == 0 ? ".TXT" : ".c");
      const Want w{i * 10, i - 5, i + 5, i % 11 == 0};
      idx.AddOrUpdate(NewFileRecord(path, w.size, w.created, w.modified, w.isDir));
      want[path] = w;
    }
    // Free slots: every 13th record goes.
    for (auto it = want.begin(); it != want.end();) {
      if (std::hash<std::string>{}(it->first) % 13 == 0) {
        idx.Remove(it->first);
        it = want.erase(it);
      } else {
        ++it;
      }
    }
    const std::shared_ptr<const StoreView> v = idx.View();

    std::set<std::string> folders;
    uint32_t folderSlots = 0;
    v->ForEachFolderChunk(0, v->FolderChunks(), [&](const StoreView::FolderChunkRef& c) {
      EXPECT_EQ(c.First(), folderSlots);
      folderSlots += c.Slots();
      for (uint32_t i = 0; i < c.Slots(); ++i) {
        const StoreView::FolderRef f = c.At(i);
        if (!f.Live()) continue;
        EXPECT_EQ(f.Lower(), base::ToLower(f.Path()));
        EXPECT_TRUE(folders.insert(std::string(f.Path())).second) << f.Path();
        EXPECT_EQ(v->FolderRefAt(c.First() + i).Path(), f.Path());
      }
    });
    EXPECT_EQ(folderSlots, v->FolderSlots()) << n;

    std::set<std::string> seen;
    uint32_t slots = 0;
    v->ForEachRecordChunk(0, v->RecordChunks(), [&](const StoreView::RecordChunkRef& c) {
      EXPECT_EQ(c.First(), slots);
      slots += c.Slots();
      for (uint32_t i = 0; i < c.Slots(); ++i) {
        const StoreView::RecordRef r = c.At(i);
        EXPECT_EQ(r.Live(), v->RecordRefAt(c.First() + i).Live());
        if (!r.Live()) continue;
        const std::string_view dir = v->FolderRefAt(r.Folder()).Path();
        EXPECT_TRUE(folders.contains(std::string(dir)));
        const std::string path = std::string(dir) + "/" + std::string(r.Name());
        ASSERT_TRUE(want.contains(path)) << path;
        EXPECT_TRUE(seen.insert(path).second) << path;
        const Want& w = want[path];
        EXPECT_EQ(r.Size(), w.size);
        EXPECT_EQ(r.Created(), w.created);
        EXPECT_EQ(r.Modified(), w.modified);
        EXPECT_EQ(r.IsDir(), w.isDir);
        EXPECT_EQ(r.NameLower(), base::ToLower(r.Name()));
        EXPECT_EQ(v->RecordRefAt(c.First() + i).Name(), r.Name());
        // No signature may rule out the name's own text, nor any part of it.
        const std::string lower(r.NameLower());
        for (size_t from = 0; from + 3 <= lower.size(); from += 2) {
          const std::vector<uint32_t> bits = trigramBits(std::string_view(lower).substr(from));
          EXPECT_TRUE(c.MayHold(bits)) << lower;
          EXPECT_TRUE(c.RunMayHold(i / StoreView::RecordChunkRef::kRunSlots, bits)) << lower;
        }
      }
    });
    EXPECT_EQ(slots, v->RecordSlots()) << n;
    EXPECT_EQ(seen.size(), want.size()) << n;
    EXPECT_EQ(static_cast<int64_t>(seen.size()), v->Count()) << n;
  }
}

}  // namespace
}  // namespace engine
