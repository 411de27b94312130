#include "widgets/edit.h"

#include "widgets/accessible.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

TEdit::TEdit(const QString &initial, QWidget *parent)
    : QLineEdit(initial, parent), m_ownText(initial)
{
    InstallAccessibleInterfaces();
    // Connected after the initial text is in: building the field raises nothing.
    connect(this, &QLineEdit::textChanged, this, &TEdit::textChangedByAnyRoute);
    connect(this, &QLineEdit::cursorPositionChanged, this, [this](int, int position) {
        if (text() == m_ownText)
            m_ownCursor = position;
    });
}

void TEdit::SetText(const QString &newText)
{
    if (newText == text())
        return; // same text: nothing happens, the caret stays where it is
    const QString oldText = text();
    m_ownText = newText;
    if (m_readOnly && !oldText.isEmpty() && newText.size() == oldText.size() &&
        QStringView(oldText).mid(1) == QStringView(newText).chopped(1)) {
        shiftIn(newText.back());
        return;
    }
    setText(newText);
}

void TEdit::shiftIn(QChar character)
{
    // Made as the two edits it is, so that a screen reader hears of one
    // character out at the left and one in at the right instead of a whole new
    // text. The field ends as setText leaves it: no selection, the caret at the
    // end, one OnChange. Only a read-only field does it: the edits stay in the
    // undo history, which such a field never lets the user reach, and setText
    // (which would clear it) tells of the whole text again.
    {
        const QSignalBlocker quiet(this);
        setSelection(0, 1);
        insert(QString());
        end(false);
        insert(QString(character));
    }
    m_ownCursor = cursorPosition();
    textChangedByAnyRoute();
}

void TEdit::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    m_ownText = text();
    setAcceptDrops(!readOnly);
}

void TEdit::textChangedByAnyRoute()
{
    // Every change of a QLineEdit's text ends here, whichever way it came:
    // keys, the mouse's paste of the X11 selection, undo and redo, drops,
    // input methods, the context menu, the public slots. A read-only field
    // takes back whatever did not come through SetText, before anyone sees it.
    if (m_readOnly && text() != m_ownText) {
        const QSignalBlocker quiet(this);
        setText(m_ownText);
        setCursorPosition(m_ownCursor);
        return;
    }
    m_ownText = text();
    Fire(OnChange, this);
}

void TEdit::SetColor(TColor color)
{
    QPalette p = palette();
    p.setColor(QPalette::Base, ToQColor(color));
    setPalette(p);
}

void TEdit::SetFontColor(TColor color)
{
    QPalette p = palette();
    p.setColor(QPalette::Text, ToQColor(color));
    setPalette(p);
}

void TEdit::SetEnabled(bool enabled)
{
    // Qt hands the focus of a control being disabled to the next tab stop;
    // here the window keeps it, and no control holds it until the user
    // clicks one or presses Tab.
    if (!enabled && hasFocus())
        window()->setFocus(Qt::OtherFocusReason);
    setEnabled(enabled);
}

void TEdit::focusOutEvent(QFocusEvent *event)
{
    // The window going inactive (another program, a modal box) leaves the
    // field the focus within its window: coming back is no new focus.
    m_focusKeptInactive = event->reason() == Qt::ActiveWindowFocusReason;
    QLineEdit::focusOutEvent(event);
}

void TEdit::focusInEvent(QFocusEvent *event)
{
    const bool reactivated = event->reason() == Qt::ActiveWindowFocusReason && m_focusKeptInactive;
    m_focusKeptInactive = false;
    QLineEdit::focusInEvent(event);
    if (event->reason() == Qt::PopupFocusReason || reactivated)
        return; // the focus never left the field: selection and caret stay
    if (event->reason() != Qt::MouseFocusReason)
        selectAll();
    Fire(OnEnter, this);
}

bool TEdit::keyPress(const QString &characters)
{
    bool passOn = true;
    for (const QChar c : characters) {
        char key = c.unicode() <= 0xFF ? char(c.unicode()) : '?';
        if (OnKeyPress)
            Dispatch([&] { OnKeyPress(this, key); });
        if (key == 0)
            passOn = false;
    }
    return passOn;
}

bool TEdit::isNavigation(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll))
        return true;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        return true;
    default:
        return false;
    }
}

void TEdit::keyPressEvent(QKeyEvent *event)
{
    // Delete comes with the text "\x7f" on X11, yet it types no character.
    const bool typed = !event->text().isEmpty() && event->key() != Qt::Key_Delete;
    const bool passOn = !typed || keyPress(event->text());
    if (!m_readOnly) {
        if (passOn)
            QLineEdit::keyPressEvent(event);
        return;
    }
    // Read-only: the caret may move and the text may be copied, nothing else.
    if (passOn && isNavigation(event))
        QLineEdit::keyPressEvent(event);
    else
        event->accept(); // typed characters stop here, as in any text field
}

void TEdit::inputMethodEvent(QInputMethodEvent *event)
{
    const bool passOn = keyPress(event->commitString());
    if (m_readOnly || !passOn) {
        event->accept();
        return;
    }
    QLineEdit::inputMethodEvent(event);
}

void TEdit::mousePressEvent(QMouseEvent *event)
{
    m_pressedInside = event->button() == Qt::LeftButton;
    QLineEdit::mousePressEvent(event);
}

void TEdit::mouseReleaseEvent(QMouseEvent *event)
{
    QLineEdit::mouseReleaseEvent(event);
    const bool click = event->button() == Qt::LeftButton && m_pressedInside &&
                       rect().contains(event->position().toPoint());
    if (event->button() == Qt::LeftButton)
        m_pressedInside = false;
    if (click)
        Fire(OnClick, this);
}

void TEdit::mouseDoubleClickEvent(QMouseEvent *event)
{
    QLineEdit::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_pressedInside = true; // the double click's own press
        Fire(OnDblClick, this);
    }
}

void TEdit::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_readOnly) {
        QLineEdit::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("&Copy"), this, &QLineEdit::copy);
    copyAction->setEnabled(hasSelectedText() && echoMode() == Normal);
    menu.addAction(tr("Select All"), this, &QLineEdit::selectAll);
    menu.exec(event->globalPos());
}
