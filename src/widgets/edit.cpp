#include "widgets/edit.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QValidator>

namespace {

// Accepts only the text the field holds, so that no edit of the user's can
// stand; SetText passes validators by, so code can still change the text.
class LockValidator final : public QValidator {
public:
    explicit LockValidator(const QLineEdit *field)
        : QValidator(const_cast<QLineEdit *>(field)), m_field(field)
    {}
    State validate(QString &input, int &) const override
    {
        return input == m_field->text() ? Acceptable : Invalid;
    }

private:
    const QLineEdit *m_field;
};

} // namespace

TEdit::TEdit(const QString &text, QWidget *parent) : QLineEdit(text, parent)
{
    // Connected after the initial text is in: building the field raises nothing.
    connect(this, &QLineEdit::textChanged, this, [this] { Fire(OnChange, this); });
}

void TEdit::SetText(const QString &newText)
{
    if (newText == text())
        return; // same text: nothing happens, the caret stays where it is
    setText(newText);
}

void TEdit::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    if (readOnly && !m_lock)
        m_lock = new LockValidator(this);
    setValidator(readOnly ? m_lock : nullptr);
    setAcceptDrops(!readOnly);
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

void TEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    if (event->reason() == Qt::PopupFocusReason)
        return; // back from a context menu: the focus never left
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
