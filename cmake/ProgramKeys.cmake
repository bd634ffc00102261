# The public keys a program verifies the server's documents with. Each executable gets a
# program_keys.h of its own (korval_program_keys), so that one build can make both the
# program with the keys of KORVAL_PUBLIC_KEYS and a twin keyed for the tests.
find_program(KORVAL_OPENSSL_COMMAND openssl)
mark_as_advanced(KORVAL_OPENSSL_COMMAND)

# Stops the configure unless `pem` is a readable file that, where openssl can tell, holds
# an ECDSA P-256 public key.
function(korval_check_public_key pem)
  if(NOT EXISTS "${pem}" OR IS_DIRECTORY "${pem}")
    message(FATAL_ERROR "KORVAL_PUBLIC_KEYS: ${pem} is not a file")
  endif()
  if(NOT KORVAL_OPENSSL_COMMAND)
    return()
  endif()
  execute_process(COMMAND ${KORVAL_OPENSSL_COMMAND} pkey -pubin -in ${pem} -noout -text
                  RESULT_VARIABLE _status OUTPUT_VARIABLE _text ERROR_QUIET)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "KORVAL_PUBLIC_KEYS: ${pem} is not a PEM public key")
  endif()
  if(NOT _text MATCHES "NIST CURVE: P-256")
    message(FATAL_ERROR "KORVAL_PUBLIC_KEYS: ${pem} is not an ECDSA P-256 key")
  endif()
endfunction()

# korval_program_keys(TARGET PEM...): the header program_keys.h for TARGET, with each PEM
# file's text in korval::build::kPublicKeys (none given: an empty array). Relative paths
# are taken from the top of the source tree. Editing a key file configures anew.
function(korval_program_keys target)
  set(_literals "")
  set(_count 0)
  foreach(_pem ${ARGN})
    get_filename_component(_pem "${_pem}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    korval_check_public_key(${_pem})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pem})
    file(READ ${_pem} _text)
    if(_text MATCHES "\\)pem\"")
      message(FATAL_ERROR "KORVAL_PUBLIC_KEYS: ${_pem} is not a PEM public key")
    endif()
    string(APPEND _literals "    R\"pem(${_text})pem\",\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  set(KORVAL_PUBLIC_KEY_COUNT ${_count})
  set(KORVAL_PUBLIC_KEY_LITERALS "${_literals}")
  set(_dir ${CMAKE_BINARY_DIR}/generated/${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program_keys.h.in ${_dir}/program_keys.h @ONLY)
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()

# The key pairs of the tests, made once per build folder and never part of the tree:
# "first" and "second" are built into the keyed twin, "other" is no key of it.
function(korval_make_test_keys dir)
  if(NOT KORVAL_OPENSSL_COMMAND)
    message(FATAL_ERROR "The tests need the openssl command to make their signing keys")
  endif()
  file(MAKE_DIRECTORY ${dir})
  foreach(_name first second other)
    if(NOT EXISTS ${dir}/${_name}.pem)
      execute_process(COMMAND ${KORVAL_OPENSSL_COMMAND} ecparam -name prime256v1 -genkey
                              -noout -out ${dir}/${_name}.pem
                      RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "openssl could not make the test key ${dir}/${_name}.pem")
      endif()
      file(REMOVE ${dir}/${_name}.pub.pem)
    endif()
    if(NOT EXISTS ${dir}/${_name}.pub.pem)
      execute_process(COMMAND ${KORVAL_OPENSSL_COMMAND} ec -in ${dir}/${_name}.pem -pubout
                              -out ${dir}/${_name}.pub.pem
                      RESULT_VARIABLE _status ERROR_QUIET)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "openssl could not make the test key ${dir}/${_name}.pub.pem")
      endif()
    endif()
  endforeach()
endfunction()
