// libFuzzer target for the index cache stream decoder (scripts/fuzz builds and runs it).
//
// Any input must decode without a crash, an undefined operation or an outsized allocation, and
// either fail with no records or yield records that survive an encode/decode round trip with
// every stored field unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/store/cache.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cache_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto res = engine::DecodeIndexStream(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!res.ok()) {
    if (!res.value.empty()) fail("a failed decode returned records");
    if (res.err.message().empty()) fail("a failed decode has no message");
    return 0;
  }
  const std::string again = engine::EncodeIndexStream(res.value);
  auto back = engine::DecodeIndexStream(again);
  if (!back.ok()) fail("re-encoded records do not decode");
  if (back.value.size() != res.value.size()) fail("round trip changed the record count");
  for (size_t i = 0; i < res.value.size(); ++i) {
    const engine::FileRecord& a = *res.value[i];
    const engine::FileRecord& b = *back.value[i];
    if (a.Path().empty()) fail("decoded an empty path");
    if (a.Path() != b.Path() || a.Name() != b.Name() || a.Ext() != b.Ext() || a.Size() != b.Size() ||
        a.CreatedAt() != b.CreatedAt() || a.ModifiedAt() != b.ModifiedAt() || a.IsDir() != b.IsDir() ||
        a.NameLower() != b.NameLower() || a.PathLower() != b.PathLower()) {
      fail("round trip changed a record");
    }
  }
  return 0;
}
