# Warning flags for every target of the project; -Werror in CI.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wno-unused-parameter)
if(DERA_WERROR)
  add_compile_options(-Werror)
endif()
