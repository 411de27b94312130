#pragma once

// The panel works in 8-bit text (Latin-1, the degree sign as 0xB0); Qt in
// Unicode. These turn one into the other.

#include <QString>

#include <string>

// A text as the 8-bit characters the panel works in: Latin-1, with '?' for
// what has no 8-bit form.
std::string To8Bit(const QString &text);
QString From8Bit(const std::string &text);
