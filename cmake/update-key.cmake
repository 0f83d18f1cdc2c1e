# The minisign public key compiled in as the update key, in KORVANE_UPDATE_PUBKEY_PATH:
# - KORVANE_UPDATE_PUBKEY_FILE when it is given;
# - otherwise, in a build with the test hooks, a key pair of this build folder, made once at
#   configure time, whose secret key (unencrypted) lets the tests and the test service sign
#   installers; its path is KORVANE_TEST_UPDATE_SECRET_KEY. It never leaves the build folder.
# - otherwise the project's key, cmake/update-key.pub.
function(korvane_update_key)
  unset(KORVANE_TEST_UPDATE_SECRET_KEY PARENT_SCOPE)
  if(KORVANE_UPDATE_PUBKEY_FILE)
    set(KORVANE_UPDATE_PUBKEY_PATH "${KORVANE_UPDATE_PUBKEY_FILE}" PARENT_SCOPE)
    return()
  endif()
  if(NOT KORVANE_TEST_HOOKS)
    set(KORVANE_UPDATE_PUBKEY_PATH "${PROJECT_SOURCE_DIR}/cmake/update-key.pub" PARENT_SCOPE)
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/test-update-key")
  set(public "${dir}/update-key.pub")
  set(secret "${dir}/update-key.key")
  if(NOT EXISTS "${public}" OR NOT EXISTS "${secret}")
    find_program(KORVANE_MINISIGN minisign)
    if(NOT KORVANE_MINISIGN)
      message(FATAL_ERROR "minisign is needed to make the test build's update key (scripts/install-deps.sh)")
    endif()
    file(MAKE_DIRECTORY "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(REMOVE "${public}" "${secret}")
    execute_process(COMMAND "${KORVANE_MINISIGN}" -G -W -p "${public}" -s "${secret}"
                    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE error RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key: ${error}")
    endif()
  endif()
  set(KORVANE_UPDATE_PUBKEY_PATH "${public}" PARENT_SCOPE)
  set(KORVANE_TEST_UPDATE_SECRET_KEY "${secret}" PARENT_SCOPE)
endfunction()
korvane_update_key()
