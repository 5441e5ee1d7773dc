# Signing keys built into an updater.
#
# update_key_hex(ITEM OUT): ITEM is a PEM file with an Ed25519 public (or
# private) key, relative paths taken from the source directory, or the public
# key as 64 hex digits; OUT gets the 64 hex digits.
# update_keys_source(NAME OUT KEYS...): writes the source that defines
# UPDATE_BuiltInKeys() with these keys (none: no keys) and returns its path.

find_program(UPDATE_OPENSSL_CLI openssl)

function(update_key_hex item out)
  if(item MATCHES "^[0-9a-fA-F]+$")
    string(LENGTH "${item}" n)
    if(NOT n EQUAL 64)
      message(FATAL_ERROR "signing key ${item}: want 64 hex digits, got ${n}")
    endif()
    string(TOLOWER "${item}" hex)
    set(${out} ${hex} PARENT_SCOPE)
    return()
  endif()
  # A relative path names a file of the source tree, whichever directory
  # declares the updater.
  get_filename_component(path "${item}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "signing key ${item}: no such file")
  endif()
  if(NOT UPDATE_OPENSSL_CLI)
    message(FATAL_ERROR "signing key ${item}: the openssl program is needed to read PEM keys")
  endif()
  set(der "${CMAKE_BINARY_DIR}/signing-keys/key.der")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/signing-keys")
  execute_process(COMMAND ${UPDATE_OPENSSL_CLI} pkey -pubin -in "${path}" -outform DER -out "${der}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    # A private key file: take its public half.
    execute_process(COMMAND ${UPDATE_OPENSSL_CLI} pkey -in "${path}" -pubout -outform DER -out "${der}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "signing key ${item}: not a PEM key")
  endif()
  file(READ "${der}" der_hex HEX)
  file(REMOVE "${der}")
  # SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, 32 key bytes.
  string(LENGTH "${der_hex}" n)
  string(SUBSTRING "${der_hex}" 0 24 prefix)
  if(NOT n EQUAL 88 OR NOT prefix STREQUAL "302a300506032b6570032100")
    message(FATAL_ERROR "signing key ${item}: not an Ed25519 key")
  endif()
  string(SUBSTRING "${der_hex}" 24 64 hex)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

function(update_keys_source name out)
  set(rows "")
  set(ids "")
  foreach(item IN LISTS ARGN)
    update_key_hex("${item}" hex)
    string(SUBSTRING "${hex}" 0 8 id)
    if(id IN_LIST ids)
      message(FATAL_ERROR "signing keys: two keys with the id ${id}")
    endif()
    list(APPEND ids ${id})
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
    string(APPEND rows "    {${bytes}},  // ${id}\n")
  endforeach()
  set(file "${CMAKE_BINARY_DIR}/signing-keys/${name}.cpp")
  if(rows STREQUAL "")
    set(text "// Generated: no signing keys.\n#include \"package/signature.h\"\n\nconst SignatureKeys* UPDATE_BuiltInKeys() {\n    return nullptr;\n}\n")
  else()
    set(text "// Generated: the signing keys built into ${name}.\n#include \"package/crypto/sigcrypto.h\"\n\nnamespace {\nconst unsigned char kKeys[][sig::kKeySize] = {\n${rows}};\nconst SignatureKeys kBuiltIn = {kKeys, sizeof kKeys / sizeof kKeys[0], SIGC_Digest, SIGC_Verify, SIGC_HashBegin, SIGC_HashAdd, SIGC_HashEnd};\n}  // namespace\n\nconst SignatureKeys* UPDATE_BuiltInKeys() {\n    return &kBuiltIn;\n}\n")
  endif()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# An updater executable NAME from the update_main objects with these keys
# (and the link options in update_link_options).
function(update_executable name)
  update_keys_source(${name} keys_src ${ARGN})
  add_executable(${name} $<TARGET_OBJECTS:update_main> ${keys_src})
  target_link_libraries(${name} PRIVATE front)
  target_link_options(${name} PRIVATE ${update_link_options})
  if(ARGN)
    target_link_libraries(${name} PRIVATE sigverify)
  endif()
endfunction()

# Test signing keys, made once for a build tree in DIR: a and b are built into
# update-signed, c is a key it does not know.
function(update_test_keys dir)
  if(NOT UPDATE_OPENSSL_CLI)
    message(FATAL_ERROR "the tests need the openssl program (scripts/install-deps)")
  endif()
  file(MAKE_DIRECTORY ${dir})
  foreach(k a b c)
    if(NOT EXISTS ${dir}/${k}.pem OR NOT EXISTS ${dir}/${k}.pub.pem)
      execute_process(COMMAND ${UPDATE_OPENSSL_CLI} genpkey -algorithm ed25519 -out ${dir}/${k}.pem
                      COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
      execute_process(COMMAND ${UPDATE_OPENSSL_CLI} pkey -in ${dir}/${k}.pem -pubout
                              -out ${dir}/${k}.pub.pem
                      COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
    endif()
  endforeach()
endfunction()
