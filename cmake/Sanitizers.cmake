# GREETLINE_SANITIZE=address,undefined or thread instruments every target,
# so the whole test suite runs against the instrumented service.
# -fno-sanitize-recover=all: the first report ends the process with an error
# status, so a finding can never pass as a warning in a test log.
set(GREETLINE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")
if(GREETLINE_SANITIZE)
  if(NOT GREETLINE_SANITIZE MATCHES "^(address|undefined|thread|leak)(,(address|undefined|leak))*$")
    message(FATAL_ERROR "GREETLINE_SANITIZE='${GREETLINE_SANITIZE}': use address,undefined or thread")
  endif()
  add_compile_options(-fsanitize=${GREETLINE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${GREETLINE_SANITIZE})
endif()
