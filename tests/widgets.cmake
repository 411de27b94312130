# The thin widget layer under the main window, widget by widget, offscreen.
marlo_add_test(tst_widgets SOURCES tst_widgets.cpp LIBS window)
