#pragma once

// Inputs that move by themselves, so that a demonstration shows a live panel:
// the temperature drifts slowly around where it started, the light and both
// trimmers sweep up and down over their whole range at different paces, and
// one key at a time is held down, walking along the keypad.

#include "sim/kitinputs.h"

// The inputs `seconds` after the animation started from `start`; at 0 seconds
// they equal `start`, except that only key 0 is down. Every value stays in its range.
KitInputs AnimatedInputs(const KitInputs &start, double seconds);
