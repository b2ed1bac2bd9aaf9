# Parameters, validators, number readers and the argument set.
list(APPEND ZEL_SRCS args.cpp checker.cpp numbers.cpp param.cpp)
list(APPEND ZEL_TESTS args_test.cpp checker_test.cpp numbers_test.cpp param_test.cpp)
