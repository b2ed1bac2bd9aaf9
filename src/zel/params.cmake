# Parameters, validators, number readers and the argument set.
list(APPEND ZEL_SRCS args.cpp checker.cpp numbers.cpp param.cpp)
