# The reports scripts/bench and scripts/soak print (bench/benchtable,
# bench/soakreport).
if(MARLO_BENCH)
  marlo_add_test(tst_benchreports SOURCES tst_benchreports.cpp LIBS benchreports)
endif()
