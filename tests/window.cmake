# The main window: layout, connection toggle, poll cycle and display entry.
marlo_add_test(tst_mainform SOURCES tst_mainform.cpp LIBS paneltestsupport)
marlo_add_test(tst_poll SOURCES tst_poll.cpp LIBS paneltestsupport)

# The real panel against the real kit.
if(TARGET marlo-sim)
  marlo_add_test(tst_endtoend SOURCES tst_endtoend.cpp LIBS paneltestsupport)
  target_compile_definitions(tst_endtoend PRIVATE MARLO_SIM_PATH="$<TARGET_FILE:marlo-sim>")
  add_dependencies(tst_endtoend marlo-sim)
endif()
