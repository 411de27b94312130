#pragma once

// A one-line text field.
// - Focus by anything but the mouse first selects the whole text, then raises
//   OnEnter; a click that gives the focus raises OnEnter without selecting.
//   The window becoming active again gives no new focus: nothing happens.
// - OnChange fires when the text changes, and within SetText only when the new
//   text differs; nothing fires while the field is built. On a ReadOnly
//   field, a SetText that shifts the text one character to the left with a
//   new one at the right is told to a screen reader as that: one character
//   out, one in.
// - OnKeyPress sees every typed character (as its 8-bit code) before the field
//   does; a handler that sets the key to 0 keeps it from the field.
// - ReadOnly: the user can change nothing (typing, deleting, cutting, pasting,
//   middle-click pasting, undoing, dropping, input methods), yet the caret
//   stays visible and OnKeyPress still fires. One guard on the text itself
//   takes back any change that did not come through SetText.

#include "widgets/colors.h"
#include "widgets/events.h"
#include "widgets/text8.h"

#include <QLineEdit>
#include <string>

class TEdit : public QLineEdit {
    Q_OBJECT

public:
    TEdit(const QString &text, QWidget *parent);

    QString Text() const { return text(); }
    std::string Text8() const { return To8Bit(text()); }
    void SetText(const QString &text);

    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly);
    void SetSelStart(int position) { setCursorPosition(position); }
    // Disabling the focused field leaves no control focused (the window keeps
    // the keyboard focus), rather than moving the focus to the next tab stop.
    void SetEnabled(bool enabled);
    void SetColor(TColor color);
    void SetFontColor(TColor color);

    TNotifyEvent OnChange;
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TNotifyEvent OnEnter;
    TKeyPressEvent OnKeyPress;

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Runs OnKeyPress for each character; false when a handler swallowed one.
    bool keyPress(const QString &characters);
    static bool isNavigation(QKeyEvent *event);

    void textChangedByAnyRoute();
    void shiftIn(QChar character);

    QString m_ownText; // the text as SetText (or, editable, the user) last left it
    int m_ownCursor = 0;
    bool m_readOnly = false;
    bool m_pressedInside = false;
    bool m_focusKeptInactive = false;
};
