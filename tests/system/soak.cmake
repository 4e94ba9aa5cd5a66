# Long-running and fault-injecting system tests: a mixed client load against
# the real binary, faults injected into its system calls by strace, and
# signals fired while it is under load. Included from CMakeLists.txt here.
add_library(greetline_soak_load STATIC
  load/mixed_load.cpp
  load/traced_service.cpp)
target_include_directories(greetline_soak_load PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/load)
target_link_libraries(greetline_soak_load
  PUBLIC greetline_system_support
  PRIVATE greetline_warnings)

foreach(suite IN ITEMS soak fault_injection signals_under_load)
  add_executable(greetline_${suite}_tests ${suite}_test.cpp)
  target_link_libraries(greetline_${suite}_tests PRIVATE greetline_soak_load greetline_warnings GTest::gtest_main)
  target_compile_definitions(greetline_${suite}_tests PRIVATE GREETLINE_BINARY="${greetlineServiceUnderTest}")
endforeach()

# GREETLINE_SOAK_SECONDS sets the length of the soak (60 s when unset); the
# signal loads run a sixth of it. Timeouts leave room for sanitizer builds.
# The soak is the longest test: started first (COST), it ends beside the others.
gtest_discover_tests(greetline_soak_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS soak COST 1000)
gtest_discover_tests(greetline_fault_injection_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS fault)
gtest_discover_tests(greetline_signals_under_load_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS soak)

# A client load from the command line, for runs of the service under tools
# that a test cannot wrap (valgrind in .ci/steps/40-valgrind.sh).
add_executable(greetline_mixed_clients load/mixed_clients_main.cpp)
target_link_libraries(greetline_mixed_clients PRIVATE greetline_soak_load greetline_warnings)
