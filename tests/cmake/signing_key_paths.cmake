# A signing key file named relative to the source directory, as the
# documented keyed build line names them ("keys/release.pub.pem"), is found
# from every directory that declares an updater, not only the top one.
#
#   cmake -DSIGNING=<source>/cmake/signing.cmake -DOPENSSL=<openssl> -P signing_key_paths.cmake
#
# Makes a source tree with keys/k.pub.pem under $TMPDIR (default /tmp), reads
# the key from inside its tests/system directory, and removes the tree.
cmake_minimum_required(VERSION 3.25)

if(DEFINED INNER)
  # The declaring directory is the working directory of this run.
  set(CMAKE_SOURCE_DIR "${SRC}")
  set(CMAKE_BINARY_DIR "${SRC}/build")
  set(UPDATE_OPENSSL_CLI "${OPENSSL}")
  include("${SIGNING}")
  update_key_hex("keys/k.pub.pem" hex)
  if(NOT hex STREQUAL WANT)
    message(FATAL_ERROR "keys/k.pub.pem read as ${hex}, want ${WANT}")
  endif()
  return()
endif()

set(base "$ENV{TMPDIR}")
if(NOT base MATCHES "^/")
  set(base "/tmp")
endif()
string(RANDOM LENGTH 8 tag)
set(work "${base}/keypaths.${tag}")
file(MAKE_DIRECTORY "${work}/keys" "${work}/tests/system" "${work}/build")
execute_process(COMMAND "${OPENSSL}" genpkey -algorithm ed25519 -out "${work}/k.pem"
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND "${OPENSSL}" pkey -in "${work}/k.pem" -pubout -out "${work}/keys/k.pub.pem"
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
set(CMAKE_BINARY_DIR "${work}/build")
set(UPDATE_OPENSSL_CLI "${OPENSSL}")
include("${SIGNING}")
update_key_hex("${work}/keys/k.pub.pem" want)
execute_process(COMMAND "${CMAKE_COMMAND}" -DINNER=1 "-DSRC=${work}" "-DSIGNING=${SIGNING}"
                        "-DOPENSSL=${OPENSSL}" "-DWANT=${want}" -P "${CMAKE_CURRENT_LIST_FILE}"
                WORKING_DIRECTORY "${work}/tests/system"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE_RECURSE "${work}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a relative key path from tests/system: ${out}")
endif()
