# Generates the build tree's module signing key and certificate:
#   cmake -DOPENSSL=... -DKEY=... -DCERT=... -P tavik_signing_key.cmake
# RSA-4096, self-signed, a 35-character common name and a 20-byte serial.
execute_process(COMMAND ${OPENSSL} rand -hex 19 OUTPUT_VARIABLE serial OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl rand failed")
endif()
get_filename_component(dir ${KEY} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${OPENSSL} req -new -x509 -newkey rsa:4096 -nodes -sha512 -days 36500
    -subj "/CN=Tavik build-tree module signing key" -set_serial 0x4${serial}
    -keyout ${KEY} -out ${CERT}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl req failed: ${err}")
endif()
file(CHMOD ${KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
