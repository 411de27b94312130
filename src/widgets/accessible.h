#pragma once

// What a screen reader learns of our widgets through Qt's accessibility layer
// (AT-SPI on Linux). Qt takes most of them for plain widgets, fillers with a
// fixed name; these interfaces say what each one is and what it shows:
// - TForm: a frame, named by its title.
// - TPanel, TToolBar: a grouping of the controls on them.
// - TImage: an image. TShape: an image described by what its colour means.
// - TLabel: a label. A label given an accessible name of its own (a reading
//   named "Temperature") is read as that name and its caption,
//   "Temperature 23.5 °C"; a change of the caption is announced. A label with
//   a FocusControl is the label of that control (label-for / labelled-by).
// - TSpeedButton: a check box, Qt's role for a latching button; its press and
//   toggle actions are a click: Down turns over, then OnClick runs.
// - TToolButton: a check box, checked while Down; one that takes no input is
//   read-only and offers no action.
// - TEdit: a text field with its own text interface, which answers at once
//   for every kind of item (character, word, sentence, line) at every offset,
//   the end of the text included; a ReadOnly field is read-only and offers
//   no editing.
// - TTrackBar: a slider whose value counts from the bottom end up, so that
//   Up and the Increase action raise it whichever end holds the minimum.
// A control of ours without an accessible name takes its label's caption.

#include <QAccessible>

class QObject;

// Installs the interfaces, once; every widget of ours calls it as it is
// built, before anything can ask for its interface.
void InstallAccessibleInterfaces();

// Tells an assistive technology, when one is listening, that `kind`
// (NameChanged, DescriptionChanged, ...) has changed on `object`.
void NotifyAccessible(QObject *object, QAccessible::Event kind);
