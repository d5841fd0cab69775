# Checks the pinned stb headers, the font and the font's licence files, and
# generates the font array header. All are fetched by scripts/fetch-deps.sh; nothing here downloads.

set(_vellum_fetch_hint "Run scripts/fetch-deps.sh, or point the cache variable at a copy.")

set(_stb_sha_stb_image.h       594c2fe35d49488b4382dbfaec8f98366defca819d916ac95becf3e75f4200b3)
set(_stb_sha_stb_image_write.h cbd5f0ad7a9cf4468affb36354a1d2338034f2c12473cf1a8e32053cb6914a05)
set(_stb_sha_stb_truetype.h    ecd30b05e0dd4fea3a13c26810dd9e1992dc379049482c393d5a19e6b5090aab)
foreach(h stb_image.h stb_image_write.h stb_truetype.h)
  if(NOT EXISTS "${VELLUM_STB_DIR}/${h}")
    message(FATAL_ERROR "vellum: ${h} not found in VELLUM_STB_DIR=${VELLUM_STB_DIR}. ${_vellum_fetch_hint}")
  endif()
  file(SHA256 "${VELLUM_STB_DIR}/${h}" _sha)
  if(NOT _sha STREQUAL _stb_sha_${h})
    message(FATAL_ERROR "vellum: ${VELLUM_STB_DIR}/${h} is not the pinned version "
                        "(SHA-256 ${_sha}). ${_vellum_fetch_hint}")
  endif()
endforeach()

set(VELLUM_FONT_SIZE 58964)
set(VELLUM_FONT_SHA256 d2f6cad33f191e65b68bd74e6d4f7708080a41b32db635866109df3090265d91)
if(NOT EXISTS "${VELLUM_FONT_FILE}")
  message(FATAL_ERROR "vellum: font file not found: VELLUM_FONT_FILE=${VELLUM_FONT_FILE}. "
                      "The library embeds Caladea Regular 1.002. ${_vellum_fetch_hint}")
endif()
file(SIZE "${VELLUM_FONT_FILE}" _font_size)
file(SHA256 "${VELLUM_FONT_FILE}" _font_sha)
# The pinned hash holds for the default file only: another font file is the
# builder's choice, taken with a warning (its metrics give other pixels).
get_filename_component(_font_real "${VELLUM_FONT_FILE}" REALPATH)
get_filename_component(_font_default "${PROJECT_SOURCE_DIR}/data/Caladea-Regular.ttf" REALPATH)
if(_font_real STREQUAL _font_default)
  if(NOT _font_size EQUAL VELLUM_FONT_SIZE OR NOT _font_sha STREQUAL VELLUM_FONT_SHA256)
    message(FATAL_ERROR "vellum: ${VELLUM_FONT_FILE} is not Caladea Regular 1.002 "
                        "(${_font_size} bytes, SHA-256 ${_font_sha}; expected ${VELLUM_FONT_SIZE} "
                        "bytes, ${VELLUM_FONT_SHA256}). Other versions have other metrics. "
                        "${_vellum_fetch_hint}")
  endif()
  set(_font_expect -DEXPECTED_SIZE=${VELLUM_FONT_SIZE} -DEXPECTED_SHA256=${VELLUM_FONT_SHA256})
else()
  message(WARNING "vellum: embedding ${VELLUM_FONT_FILE} (${_font_size} bytes, SHA-256 "
                  "${_font_sha}) in place of Caladea Regular 1.002: the default text's pixels "
                  "differ from the documented ones, and the exact-pixel tests fail")
  set(_font_expect)
endif()

# The font's copyright file from its Debian package and the Apache-2.0 text it
# refers to: they travel with the font, so they are installed with the library.
set(_sha_VELLUM_FONT_COPYRIGHT_FILE 042f354e749899461e5e48166ff8a8cbbf050da6552b8ee31c27d0a97fc16924)
set(_sha_VELLUM_FONT_LICENSE_FILE cfc7749b96f63bd31c3c42b5c471bf756814053e847c10f3eb003417bc523d30)
foreach(_var VELLUM_FONT_COPYRIGHT_FILE VELLUM_FONT_LICENSE_FILE)
  if(NOT EXISTS "${${_var}}")
    message(FATAL_ERROR "vellum: the font's licence file is missing: ${_var}=${${_var}}. "
                        "${_vellum_fetch_hint}")
  endif()
  file(SHA256 "${${_var}}" _sha)
  if(NOT _sha STREQUAL _sha_${_var})
    message(FATAL_ERROR "vellum: ${${_var}} is not the expected text (SHA-256 ${_sha}). "
                        "${_vellum_fetch_hint}")
  endif()
endforeach()

set(VELLUM_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
set(VELLUM_FONT_HEADER "${VELLUM_GENERATED_DIR}/vellum_font_data.h")
add_custom_command(
  OUTPUT "${VELLUM_FONT_HEADER}"
  COMMAND "${CMAKE_COMMAND}" -DINPUT=${VELLUM_FONT_FILE} -DOUTPUT=${VELLUM_FONT_HEADER}
          ${_font_expect}
          -P "${PROJECT_SOURCE_DIR}/cmake/embed_font.cmake"
  DEPENDS "${VELLUM_FONT_FILE}" "${PROJECT_SOURCE_DIR}/cmake/embed_font.cmake"
  COMMENT "Embedding ${VELLUM_FONT_FILE}"
  VERBATIM)
add_custom_target(vellum_font_header DEPENDS "${VELLUM_FONT_HEADER}")
