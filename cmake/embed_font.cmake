# cmake -DINPUT=font.ttf -DOUTPUT=header.h [-DEXPECTED_SIZE=N -DEXPECTED_SHA256=H] -P embed_font.cmake
# Writes the font file as the constant array s_font_data, checking its size
# and hash first when they are given (the default font's are).
file(SIZE "${INPUT}" size)
file(SHA256 "${INPUT}" sha)
if(DEFINED EXPECTED_SHA256 AND (NOT size EQUAL EXPECTED_SIZE OR NOT sha STREQUAL EXPECTED_SHA256))
  message(FATAL_ERROR "embed_font: ${INPUT} changed: ${size} bytes, SHA-256 ${sha}")
endif()
get_filename_component(name "${INPUT}" NAME)
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 16 bytes.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "/* Generated from ${name} by embed_font.cmake. */\n"
  "static const unsigned char s_font_data[${size}] = {\n${bytes}\n};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
