#include "widgets/form.h"

#include "widgets/accessible.h"

#include <QEvent>
#include <QScreen>
#include <QWindow>

QPoint CentredFramePosition(const QRect &area, const QSize &clientSize, const QMargins &frame)
{
    const QSize outer = clientSize.grownBy(frame);
    return QPoint(area.x() + (area.width() - outer.width()) / 2,
                  area.y() + (area.height() - outer.height()) / 2);
}

TForm::TForm(QWidget *parent) : QWidget(parent, Qt::Window)
{
    InstallAccessibleInterfaces();
    // A system menu with Close and a minimise button; no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
}

void TForm::DoShow()
{
    if (m_shown)
        return;
    m_shown = true;
    Fire(OnShow, this);
}

void TForm::SetFixedClientSize(int width, int height)
{
    setFixedSize(width, height);
}

void TForm::CentreOnScreen()
{
    m_keepCentred = true;
    centreNow();
}

void TForm::centreNow()
{
    const QScreen *on = screen();
    if (!on)
        return;
    m_centredWith = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    // move() places the frame's top-left corner.
    move(CentredFramePosition(on->availableGeometry(), size(), m_centredWith));
}

void TForm::focusFirstTabStopIfNone()
{
    // Qt gives the focus back to whatever last held it within the window,
    // the window itself included (a control disabled while it held the focus
    // leaves it there), and then keys reach no control.
    const QWidget *holder = focusWidget();
    if (holder && holder != this)
        return;
    focusNextPrevChild(true);
}

bool TForm::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate) {
        const bool handled = QWidget::event(event);
        focusFirstTabStopIfNone();
        return handled;
    }
    if (m_keepCentred && (event->type() == QEvent::Move || event->type() == QEvent::Show) &&
        windowHandle()) {
        const QMargins frame = windowHandle()->frameMargins();
        if (frame != m_centredWith)
            centreNow();
        if (!frame.isNull())
            m_keepCentred = false; // framed and centred: from now on the user places it
    }
    return QWidget::event(event);
}
