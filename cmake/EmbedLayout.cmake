# Writes OUT: a C++ source that registers the window layout FILE as an embedded resource named by
# its file name, when the program starts.
get_filename_component(_name ${FILE} NAME)
file(READ ${FILE} _hex HEX)
string(LENGTH "${_hex}" _hexlen)
math(EXPR _size "${_hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE ${OUT}.tmp
"// Generated from ${_name}; do not edit.
#include \"platform/rtl/Resources.h\"

namespace {
const unsigned char Data[] = {${_bytes}0};
const ferrowire::rtl::ResourceEntry Table[] = {{\"${_name}\", Data, ${_size}}};
struct Registration {
  Registration() { ferrowire::rtl::RegisterResourceTable(Table, 1); }
} TheRegistration;
}  // namespace
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
