# cmake -P step of the store component package (see StoreComponent.cmake):
# strip the executable, write component.json, zip both, sign the zip.
# In: EXE EXE_NAME STAGE OUT VERSION TARGET KEY MINISIGN BASE64 STRIP.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/files ${OUT})

# Debug information alone can pass the package's 128 MiB limit.
execute_process(COMMAND ${STRIP} --strip-debug -o ${STAGE}/files/${EXE_NAME} ${EXE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not strip ${EXE}")
endif()
file(SIZE ${STAGE}/files/${EXE_NAME} size)
if(size GREATER 134217728)
  message(FATAL_ERROR "The stripped store executable is ${size} bytes, above the package limit of 128 MiB")
endif()
file(SHA256 ${STAGE}/files/${EXE_NAME} digest)
file(WRITE ${STAGE}/files/component.json
     "{\"format\":1,\"component\":\"vorthanepos-store\",\"version\":\"${VERSION}\",\"target\":\"${TARGET}\",\"executable\":\"${EXE_NAME}\",\"sha256\":\"${digest}\"}")

# Exactly two entries, no directories.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${STAGE}/component.zip --format=zip component.json ${EXE_NAME}
                WORKING_DIRECTORY ${STAGE}/files RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not write the store component archive")
endif()

# minisign 0.11 signs prehashed ("ED") by default.
execute_process(COMMAND ${MINISIGN} -S -s ${KEY} -m ${STAGE}/component.zip -x ${STAGE}/component.zip.minisig
                        -t "file:component.zip\tversion:${VERSION}\ttarget:${TARGET}"
                INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not sign the store component with ${KEY} (it must have no password)")
endif()
execute_process(COMMAND ${BASE64} -w0 ${STAGE}/component.zip.minisig OUTPUT_VARIABLE sig RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not encode the store component signature")
endif()

# Both resources change together or not at all as far as readers go: each
# is written beside and renamed into place.
file(COPY_FILE ${STAGE}/component.zip ${OUT}/.component.zip.new)
file(WRITE ${OUT}/.component.zip.sig.new "${sig}\n")
file(RENAME ${OUT}/.component.zip.new ${OUT}/component.zip)
file(RENAME ${OUT}/.component.zip.sig.new ${OUT}/component.zip.sig)
