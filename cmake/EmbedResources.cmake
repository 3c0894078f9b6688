# Writes OUT: a C++ source that registers each file of FILES as an embedded resource named by
# its file name.
set(_body "")
set(_table "")
set(_index 0)
foreach(_file IN LISTS FILES)
  get_filename_component(_name ${_file} NAME)
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _hexlen)
  math(EXPR _size "${_hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char Data${_index}[] = {${_bytes}0};\n")
  string(APPEND _table "  {\"${_name}\", Data${_index}, ${_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from lib/resources; do not edit.
#include \"platform/rtl/Resources.h\"

namespace {
${_body}
const ferrowire::rtl::ResourceEntry Table[] = {
${_table}  {nullptr, nullptr, 0},
};
}

namespace ferrowire::resources {
void RegisterBuiltInResources()
{
  ferrowire::rtl::RegisterResourceTable(Table, sizeof(Table) / sizeof(Table[0]) - 1);
}
}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
