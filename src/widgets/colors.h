#pragma once

// Colours as the panel names them: 0x00BBGGRR (blue in the high byte, red in
// the low byte). The three system colours are resolved from the desktop
// palette at the moment they are painted.

#include <QColor>
#include <cstdint>

using TColor = std::uint32_t;

inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clBlack = 0x000000;

// System colours carry the high bit and an index, as the desktop's scheme
// numbers them; they are never a plain 0x00BBGGRR value.
inline constexpr TColor clWindowText = 0x80000008;
inline constexpr TColor clBtnFace = 0x8000000F;
inline constexpr TColor clBtnHighlight = 0x80000014;
inline constexpr TColor clBtnShadow = 0x80000010;

// The colour to paint with; system colours come from the application palette.
QColor ToQColor(TColor color);
// 0x00BBGGRR of a painted colour.
TColor FromQColor(const QColor &color);
