# Same warnings on every build; mardek_warnings(<target>) applies them. Clang also checks the
# locking that the thread-safety annotations state (support/interno/anotaciones.h), and a
# breach stops the build.
function(mardek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion
                         -Wno-sign-conversion -Werror=return-type)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()
