# Writes a C++ source that defines `NAME` (namespace browser) as the bytes of
# INPUT followed by a NUL, and `NAME`Size as their number (without the NUL):
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]+,){16})" "\\1\n  " bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${input_name} at build time; do not edit.\n"
  "namespace browser {\n"
  "extern const char ${NAME}[];\n"
  "extern const unsigned long ${NAME}Size;\n"
  "const char ${NAME}[] = {\n  ${bytes}'\\0'};\n"
  "const unsigned long ${NAME}Size = ${size};\n"
  "}  // namespace browser\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
