#pragma once

// Whether a window can be opened at all: Qt aborts the program when its
// platform cannot reach a display server, so the programs ask first and say
// what is missing in one line.

#include <string>

// True when a display server answers on what $DISPLAY (X11) or
// $WAYLAND_DISPLAY names, as far as the Qt platform chosen
// ($QT_QPA_PLATFORM) uses it, or when that platform needs none (offscreen,
// vnc, ...); always true on Windows. Opens and closes a connection to look.
bool HasDisplay();

// What to tell the user when there is none, for `program`: one line, with
// what each variable holds.
std::string NoDisplayMessage(const std::string &program);
