if(CUA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# A separate, small ThreadSanitizer build for the threaded capture stream
# (scripts/test.sh builds only its tests there).
option(CUA_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(CUA_SANITIZE_THREAD)
  if(CUA_SANITIZE)
    message(FATAL_ERROR "CUA_SANITIZE and CUA_SANITIZE_THREAD cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
