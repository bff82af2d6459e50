# cmake -DBUILD=<build dir> -DPUBLICAS=<targets> -DPRIVADAS=<target=header;...> -P compila.cmake
# Builds each target of PUBLICAS, which must compile, then each of PRIVADAS, which must fail
# because its header is not found (not for any other reason). One run builds them one after
# another, so no two builds share the build directory at once.
foreach(t ${PUBLICAS})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${t}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${t}: a public header does not compile in a program:\n${out}")
  endif()
  message(STATUS "${t}: compiles")
endforeach()
foreach(par ${PRIVADAS})
  string(REPLACE "=" ";" par ${par})
  list(GET par 0 t)
  list(GET par 1 h)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${t}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${t}: a program that links the library includes ${h}")
  endif()
  string(REPLACE "." "\\." h_re ${h})
  if(NOT out MATCHES "${h_re}[^\n]*(No such file|file not found)")
    message(FATAL_ERROR "${t}: failed, but not because ${h} is out of reach:\n${out}")
  endif()
  message(STATUS "${t}: ${h} out of reach")
endforeach()
