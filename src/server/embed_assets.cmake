# Turns every file below DIR into a C++ byte array in OUT, listed in a table that
# server::EmbeddedAssets() reads. Run as: cmake -DDIR=... -DOUT=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(name ${files})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # One "0xNN," per byte, then a terminating 0 so that an empty file still makes a valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from src/server/assets by embed_assets.cmake. Do not edit.
#include <cstddef>

namespace server::embedded {

struct File {
  const char* name;
  const unsigned char* data;
  size_t size;
};

namespace {
${arrays}}  // namespace

extern const File kFiles[] = {
${table}    {nullptr, nullptr, 0},
};

}  // namespace server::embedded
")
# Rewrite only on change so that an unchanged page does not relink the program.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
