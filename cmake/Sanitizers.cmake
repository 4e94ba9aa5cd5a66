# GREETLINE_SANITIZE=address,undefined or thread instruments every target,
# so the whole test suite runs against the instrumented service.
set(GREETLINE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")
if(GREETLINE_SANITIZE)
  add_compile_options(-fsanitize=${GREETLINE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${GREETLINE_SANITIZE})
endif()
