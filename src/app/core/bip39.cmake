# The BIP-39 English word list is kept as a data file, checked against its published digest and
# compiled in as a generated header (app/core/bip39_english.inc, a raw string literal).
set(_bip39_src ${CMAKE_CURRENT_LIST_DIR}/bip39_english.txt)
set(_bip39_sha256 2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bip39_src})
file(SHA256 ${_bip39_src} _bip39_actual)
if(NOT _bip39_actual STREQUAL _bip39_sha256)
  message(FATAL_ERROR "${_bip39_src}: SHA-256 ${_bip39_actual}, expected ${_bip39_sha256}")
endif()
file(READ ${_bip39_src} _bip39_text)
set(_bip39_out ${PROJECT_BINARY_DIR}/generated/app/core/bip39_english.inc)
# Written through a temporary so an unchanged list does not trigger a rebuild.
file(WRITE ${_bip39_out}.tmp
  "// Generated from src/app/core/bip39_english.txt; do not edit.\n"
  "R\"bip39(${_bip39_text})bip39\"\n")
configure_file(${_bip39_out}.tmp ${_bip39_out} COPYONLY)
