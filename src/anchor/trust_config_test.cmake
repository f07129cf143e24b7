# Configures cmake/trust.cmake in script mode with chosen trust anchors and checks the generated
# header: other values are trusted exactly (and lower-cased), bad values stop the configuration,
# and the defaults are the development network's with a notice.
# Run: cmake -DSRC=<source dir> -DWORK=<scratch dir> -P trust_config_test.cmake
function(run out_header out_log ok_expected)
  file(REMOVE_RECURSE ${WORK}/trust)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DPROJECT_SOURCE_DIR=${SRC} -DPROJECT_BINARY_DIR=${WORK}/trust
            ${ARGN} -P ${SRC}/cmake/trust.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(ok_expected AND NOT rc EQUAL 0)
    message(FATAL_ERROR "configuration failed: ${err}")
  elseif(NOT ok_expected AND rc EQUAL 0)
    message(FATAL_ERROR "configuration with ${ARGN} should have failed")
  endif()
  set(${out_log} "${out}${err}" PARENT_SCOPE)
  if(ok_expected)
    file(READ ${WORK}/trust/generated/corvane_config.h h)
    set(${out_header} "${h}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_in text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected in the generated header: ${what}")
  endif()
endfunction()

string(REPEAT a 64 A)
string(REPEAT b 64 B)
string(REPEAT C 64 C)
string(REPEAT c 64 c)
string(REPEAT d 64 D)
string(REPEAT e 64 E)
string(REPEAT f 64 F)

run(h log TRUE "-DCORVANE_VALIDATORS=${A}\;${B}\;${C}\;${D}" "-DCORVANE_VERIFY_ROOTS=${E}\;${F}")
expect_in("${h}" "kValidators[] = \"${A};${B};${c};${D}\"")
expect_in("${h}" "kValidatorList[] = {\"${A}\", \"${B}\", \"${c}\", \"${D}\"}")
expect_in("${h}" "kVerifyRoots[] = \"${E};${F}\"")
expect_in("${h}" "kVerifyRootList[] = {\"${E}\", \"${F}\"}")
expect_in("${h}" "kDevelopmentTrust = false")
string(FIND "${log}" "PUBLIC development" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the development notice was printed for other anchors")
endif()

run(h log FALSE "-DCORVANE_VALIDATORS=${A}\;${B}\;${C}")
run(h log FALSE "-DCORVANE_VALIDATORS=${A}\;${B}\;${C}\;${A}")
run(h log FALSE "-DCORVANE_VALIDATORS=${A}\;${B}\;${C}\;${D}0")
run(h log FALSE "-DCORVANE_VERIFY_ROOTS=")
string(REPEAT g 64 G)
run(h log FALSE "-DCORVANE_VERIFY_ROOTS=${G}")

include(${SRC}/devnode/dev_keys/derived.cmake)
run(h log TRUE)
string(REPLACE ";" "\", \"" items "${CORVANE_DEV_VALIDATORS}")
expect_in("${h}" "kValidatorList[] = {\"${items}\"}")
expect_in("${h}" "kVerifyRoots[] = \"${CORVANE_DEV_VERIFY_ROOTS}\"")
expect_in("${h}" "kDevelopmentTrust = true")
expect_in("${log}" "PUBLIC development")
message(STATUS "trust configuration: all checks passed")
