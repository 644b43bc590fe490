# DERA_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# DERA_SANITIZE=thread with ThreadSanitizer.
if(DERA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(DERA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT DERA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DERA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz builds instrument every library for coverage; the fuzzer executables link libFuzzer.
if(DERA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
