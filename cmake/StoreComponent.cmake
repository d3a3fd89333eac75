# The signed store component package among the desktop program's resources.
#
# vorthane-store is shipped inside the desktop application as
# bin/store-component/component.zip (the stripped executable and its
# component.json) with component.zip.sig (the Base64 of a minisign "ED"
# signature file). The desktop trusts the package only when the signature
# verifies with the updater's public key, so both come from one key pair:
#   VORTHANE_STORE_SIGNING_KEY  the minisign secret key file (without a
#                               password) that signs the package
#   VORTHANE_UPDATER_PUBKEY     the Base64 of that pair's whole public key file
# A build that names neither makes a throwaway pair in its own build
# directory (never in the source tree), so test and developer builds install
# what they built and nothing they sign is trusted by a shipped build.
set(VORTHANE_STORE_SIGNING_KEY "" CACHE FILEPATH "minisign secret key file that signs the store component")

find_program(VORTHANE_MINISIGN minisign)
find_program(VORTHANE_BASE64 base64)
if(NOT VORTHANE_MINISIGN OR NOT VORTHANE_BASE64)
  message(FATAL_ERROR "The store component is signed with minisign and base64 (apt-get install minisign coreutils)")
endif()

if(VORTHANE_STORE_SIGNING_KEY)
  if(NOT VORTHANE_UPDATER_PUBKEY)
    message(FATAL_ERROR "VORTHANE_STORE_SIGNING_KEY is set: VORTHANE_UPDATER_PUBKEY must hold the Base64 of its public key file")
  endif()
  set(_store_signing_key ${VORTHANE_STORE_SIGNING_KEY})
elseif(VORTHANE_UPDATER_PUBKEY)
  message(FATAL_ERROR "VORTHANE_UPDATER_PUBKEY is set: name its secret key with VORTHANE_STORE_SIGNING_KEY")
else()
  set(_dir ${CMAKE_BINARY_DIR}/store-signing)
  set(_store_signing_key ${_dir}/throwaway.key)
  if(NOT EXISTS ${_store_signing_key} OR NOT EXISTS ${_dir}/throwaway.pub)
    file(MAKE_DIRECTORY ${_dir})
    execute_process(COMMAND ${VORTHANE_MINISIGN} -G -f -W -p ${_dir}/throwaway.pub -s ${_store_signing_key}
                    RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Could not make the throwaway store signing key pair in ${_dir}")
    endif()
  endif()
  execute_process(COMMAND ${VORTHANE_BASE64} -w0 ${_dir}/throwaway.pub OUTPUT_VARIABLE _pub RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Could not read ${_dir}/throwaway.pub")
  endif()
  # A normal variable over the empty cache entry: every module sees this key.
  set(VORTHANE_UPDATER_PUBKEY "${_pub}")
endif()

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VORTHANE_COMPONENT_TARGET)
if(VORTHANE_COMPONENT_TARGET MATCHES "^windows-(amd64|x64)$")
  set(VORTHANE_COMPONENT_TARGET windows-x86_64)
endif()

# Adds the packaging step after the vorthane-store target exists.
function(vorthane_store_component_package)
  set(_out ${CMAKE_BINARY_DIR}/bin/store-component)
  set(_stage ${CMAKE_BINARY_DIR}/store-component-stage)
  set(_exe vorthane-store)
  if(VORTHANE_COMPONENT_TARGET STREQUAL windows-x86_64)
    set(_exe vorthane-store.exe)
  endif()
  add_custom_command(
    OUTPUT ${_out}/component.zip ${_out}/component.zip.sig
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:vorthane-store> -DEXE_NAME=${_exe} -DSTAGE=${_stage} -DOUT=${_out}
            -DVERSION=${PROJECT_VERSION} -DTARGET=${VORTHANE_COMPONENT_TARGET} -DKEY=${_store_signing_key}
            -DMINISIGN=${VORTHANE_MINISIGN} -DBASE64=${VORTHANE_BASE64} -DSTRIP=${CMAKE_STRIP}
            -P ${CMAKE_SOURCE_DIR}/cmake/package_store_component.cmake
    DEPENDS vorthane-store $<TARGET_FILE:vorthane-store> ${CMAKE_SOURCE_DIR}/cmake/package_store_component.cmake
            ${_store_signing_key}
    COMMENT "Packaging and signing the store component"
    VERBATIM)
  add_custom_target(store_component ALL DEPENDS ${_out}/component.zip ${_out}/component.zip.sig)
endfunction()
