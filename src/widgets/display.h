#pragma once

// Whether a window can be opened at all: Qt aborts the program when its
// platform finds no display server, so the programs ask first and say what
// is missing in one line.

#include <string>

// True when a display is named ($DISPLAY, $WAYLAND_DISPLAY) or the Qt
// platform chosen needs none (offscreen, vnc, ...); always true on Windows.
bool HasDisplay();

// What to tell the user when there is none, for `program`.
std::string NoDisplayMessage(const std::string &program);
