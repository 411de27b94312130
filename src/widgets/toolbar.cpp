#include "widgets/toolbar.h"

#include "widgets/accessible.h"
#include "widgets/imagelist.h"

#include <QPainter>

TToolButton::TToolButton(const QString &caption, QWidget *parent)
    : QToolButton(parent), m_caption(caption)
{
    InstallAccessibleInterfaces();
    setCheckable(true);
    setAutoRaise(false);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFocusPolicy(Qt::NoFocus);
}

void TToolButton::SetEnabled(bool enabled)
{
    // Qt greys a disabled button and draws it raised whatever its state, so
    // the button stays enabled for Qt and only stops taking input.
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
    QAccessible::State changed; // a screen reader's read-only state
    changed.readOnly = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void TToolButton::SetImage(const TImageList &list, int index)
{
    const QPixmap image = list.Image(index);
    QIcon icon;
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
        for (const QIcon::State state : {QIcon::Off, QIcon::On})
            icon.addPixmap(image, mode, state);
    setIcon(icon);
    setIconSize(QSize(list.Width(), list.Height()));
}

void TToolButton::paintEvent(QPaintEvent *)
{
    // Drawn here rather than by the style, whose checked look is too faint to
    // tell a pressed key from a released one: raised when up, sunken with the
    // image one pixel down and right when Down.
    QPainter painter(this);
    const QRect r = rect().adjusted(0, 0, -1, -1);
    painter.fillRect(rect(), ToQColor(clBtnFace));
    const QColor light = ToQColor(clBtnHighlight);
    const QColor shadow = ToQColor(clBtnShadow);
    const bool down = Down();
    painter.setPen(down ? shadow : light);
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(down ? light : shadow);
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
    const QPixmap image = icon().pixmap(iconSize());
    const QPoint at((width() - image.width()) / 2 + (down ? 1 : 0),
                    (height() - image.height()) / 2 + (down ? 1 : 0));
    painter.drawPixmap(at, image);
}

TToolBar::TToolBar(QWidget *parent, int buttonWidth, int buttonHeight)
    : QWidget(parent), m_buttonWidth(buttonWidth), m_buttonHeight(buttonHeight)
{
    InstallAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    m_group.setExclusive(false);
}

TToolButton *TToolBar::AddButton(const QString &caption, int left, int top)
{
    auto *button = new TToolButton(caption, this);
    // A border of one pixel lies around the buttons' area.
    button->setGeometry(1 + left, 1 + top, m_buttonWidth, m_buttonHeight);
    m_buttons.push_back(button);
    m_group.addButton(button);
    return button;
}

void TToolBar::SetColor(TColor color)
{
    m_color = color;
    update();
}

void TToolBar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), ToQColor(m_color));
}
