# Trust anchors and defaults are build configuration, compiled into generated/corvane_config.h.
#   CORVANE_VALIDATORS    the validator set: four validator identifiers (64 hex each, the first
#                         32 bytes of SHA-512 of the validator's Ed25519 key), ';'-separated
#   CORVANE_VERIFY_ROOTS  the root verification keys (Ed25519 public keys, 64 hex each)
# Their defaults are the development network's, derived from the public seeds in
# devnode/dev_keys/. A release for a real network sets all four variables.
set(CORVANE_DEFAULT_API "https://127.0.0.1:8732" CACHE STRING "default -api base address")
set(CORVANE_VIEWER_BASE "https://127.0.0.1:8732/view" CACHE STRING "secure-link viewer base address")

include(${PROJECT_SOURCE_DIR}/devnode/dev_keys/derived.cmake)
set(CORVANE_VALIDATORS "${CORVANE_DEV_VALIDATORS}" CACHE STRING
    "validator identifiers (four, 64 hex each, ';'-separated)")
set(CORVANE_VERIFY_ROOTS "${CORVANE_DEV_VERIFY_ROOTS}" CACHE STRING
    "root verification keys (64 hex each, ';'-separated)")

# Checks a list of 64-hex values and returns it lower-cased.
function(corvane_hex_list var out)
  set(result "")
  foreach(v IN LISTS ${var})
    string(STRIP "${v}" v)
    string(LENGTH "${v}" len)
    if(NOT len EQUAL 64 OR NOT v MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${var}: \"${v}\" is not 64 hex characters")
    endif()
    string(TOLOWER "${v}" v)
    list(APPEND result "${v}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

corvane_hex_list(CORVANE_VALIDATORS corvane_validators)
corvane_hex_list(CORVANE_VERIFY_ROOTS corvane_verify_roots)
list(LENGTH corvane_validators corvane_n)
if(NOT corvane_n EQUAL 4)
  message(FATAL_ERROR "CORVANE_VALIDATORS must name four validators, not ${corvane_n}")
endif()
list(REMOVE_DUPLICATES corvane_validators)
list(LENGTH corvane_validators corvane_n)
if(NOT corvane_n EQUAL 4)
  message(FATAL_ERROR "CORVANE_VALIDATORS names a validator twice")
endif()
list(LENGTH corvane_verify_roots corvane_n)
if(corvane_n EQUAL 0)
  message(FATAL_ERROR "CORVANE_VERIFY_ROOTS must name at least one root verification key")
endif()

set(CORVANE_DEV_TRUST false)
if(corvane_validators STREQUAL CORVANE_DEV_VALIDATORS OR
   corvane_verify_roots STREQUAL CORVANE_DEV_VERIFY_ROOTS)
  set(CORVANE_DEV_TRUST true)
  message(NOTICE "Corvane: this build trusts the PUBLIC development network keys of "
                 "devnode/dev_keys (validators or verification root). Set CORVANE_VALIDATORS and "
                 "CORVANE_VERIFY_ROOTS for a real network.")
endif()

# The generated header's forms: one ';'-separated text each, and an array of the entries.
list(JOIN corvane_validators "\", \"" CORVANE_VALIDATORS_ITEMS)
list(JOIN corvane_verify_roots "\", \"" CORVANE_VERIFY_ROOTS_ITEMS)
list(JOIN corvane_validators ";" CORVANE_VALIDATORS_TEXT)
list(JOIN corvane_verify_roots ";" CORVANE_VERIFY_ROOTS_TEXT)

configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane_config.h.in ${PROJECT_BINARY_DIR}/generated/corvane_config.h @ONLY)
