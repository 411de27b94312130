# The virtual kit: its core, the headless program against the panel's link,
# and its window offscreen.
if(TARGET marlo-sim)
  marlo_add_test(tst_simcore SOURCES tst_simcore.cpp LIBS simcore protocol)

  marlo_add_test(tst_simheadless SOURCES tst_simheadless.cpp LIBS link protocol testsupport)
  target_compile_definitions(tst_simheadless PRIVATE MARLO_SIM_PATH="$<TARGET_FILE:marlo-sim>"
                             MARLO_VERSION="${PROJECT_VERSION}")
  add_dependencies(tst_simheadless marlo-sim)

  marlo_add_test(tst_simwindow SOURCES tst_simwindow.cpp LIBS simwindow protocol testsupport)
endif()

