# The main window: layout, connection toggle, poll cycle and display entry.
add_library(paneltestsupport STATIC support/fakedevice.cpp support/panelharness.cpp
                                    support/panelharness.h)
target_include_directories(paneltestsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(paneltestsupport PUBLIC window testsupport Qt6::Test PRIVATE marlo_warnings)
set_target_properties(paneltestsupport PROPERTIES AUTOMOC ON)

marlo_add_test(tst_mainform SOURCES tst_mainform.cpp LIBS paneltestsupport)
marlo_add_test(tst_poll SOURCES tst_poll.cpp LIBS paneltestsupport)
