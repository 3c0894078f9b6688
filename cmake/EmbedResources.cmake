# Writes OUT: a C++ source that registers each file of FILES as an embedded resource named by
# its file name and, when NAMES is given, also by the further names that file lists
# ("NAME = file name" lines; blank lines and lines beginning with "#" are skipped).
# FILES comes as one text, the paths separated by "|".
string(REPLACE "|" ";" FILES "${FILES}")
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
  string(TOLOWER "${_name}" _key)
  set(_entry_${_key} "Data${_index}, ${_size}")
  math(EXPR _index "${_index} + 1")
endforeach()

if(NAMES)
  file(STRINGS ${NAMES} _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT _line MATCHES "^[ \t]*([A-Za-z0-9_.-]+)[ \t]*=[ \t]*([^ \t]+)[ \t]*$")
      message(FATAL_ERROR "${NAMES}: not a \"NAME = file name\" line: ${_line}")
    endif()
    set(_alias "${CMAKE_MATCH_1}")
    string(TOLOWER "${CMAKE_MATCH_2}" _key)
    if(NOT DEFINED _entry_${_key})
      message(FATAL_ERROR "${NAMES}: ${_alias} names ${CMAKE_MATCH_2}, which is not embedded")
    endif()
    string(APPEND _table "  {\"${_alias}\", ${_entry_${_key}}},\n")
  endforeach()
endif()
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
