# The real panel against the headless virtual kit on a hostile loopback
# network: floods, oversized and empty datagrams, late and duplicated replies,
# a kit that stops or answers from the wrong address.
if(TARGET marlo-sim)
  marlo_add_test(tst_hostile SOURCES tst_hostile.cpp LIBS paneltestsupport simcore)
  target_compile_definitions(tst_hostile PRIVATE MARLO_SIM_PATH="$<TARGET_FILE:marlo-sim>")
  add_dependencies(tst_hostile marlo-sim)
endif()
