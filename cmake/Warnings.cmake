# Warnings for our own targets: -Wall -Wextra, and a dropped Result fails the build.
function(tavro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=unused-result)
endfunction()
