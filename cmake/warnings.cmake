# Same warnings on every build; mardek_warnings(<target>) applies them.
function(mardek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion
                         -Wno-sign-conversion -Werror=return-type)
endfunction()
