# Trace contexts, trace state and trusted address ranges.
find_package(OpenSSL REQUIRED)
list(APPEND ZEL_SRCS ipnet.cpp state.cpp trace.cpp)
list(APPEND ZEL_TESTS ipnet_test.cpp state_test.cpp trace_test.cpp)
list(APPEND ZEL_PRIVATE_DEPS OpenSSL::Crypto)
