#pragma once

// A one-line text field.
// - Focus by anything but the mouse first selects the whole text, then raises
//   OnEnter; a click that gives the focus raises OnEnter without selecting.
// - OnChange fires when the text changes, and within SetText only when the new
//   text differs; nothing fires while the field is built.
// - OnKeyPress sees every typed character (as its 8-bit code) before the field
//   does; a handler that sets the key to 0 keeps it from the field.
// - ReadOnly: the user can change nothing (typing, deleting, cutting, pasting,
//   undoing, dropping), yet the caret stays visible and OnKeyPress still fires.

#include "widgets/colors.h"
#include "widgets/events.h"

#include <QLineEdit>
#include <string>

class QValidator;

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
    void SetColor(TColor color);
    void SetFontColor(TColor color);

    TNotifyEvent OnChange;
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TNotifyEvent OnEnter;
    TKeyPressEvent OnKeyPress;

protected:
    void focusInEvent(QFocusEvent *event) override;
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

    QValidator *m_lock = nullptr;
    bool m_readOnly = false;
    bool m_pressedInside = false;
};
