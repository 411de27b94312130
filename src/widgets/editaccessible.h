#pragma once

// The accessible interface of a one-line text field (TEdit): its text, caret
// and selection, read item by item (character, word, sentence, line) at
// every offset, the end of the text included.

class QAccessibleInterface;
class TEdit;

// A new interface for `edit`, for the accessibility factory to hand to Qt.
QAccessibleInterface *NewEditAccessible(TEdit *edit);
