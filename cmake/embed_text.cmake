# Script mode (cmake -P): writes OUTPUT, a C++ source holding the bytes of
# INPUT as NAMESPACE::VARIABLE (a std::string_view). Bytes rather than a
# string literal: literals this long draw -Woverlength-strings.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable in a debugger.
string(REGEX REPLACE "(('[^']*',){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char ${VARIABLE}_bytes[${byte_count} + 1] = {
${bytes}'\\0'};
}  // namespace
extern const std::string_view ${VARIABLE};
const std::string_view ${VARIABLE}{${VARIABLE}_bytes, ${byte_count}};
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
