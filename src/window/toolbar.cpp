#include "toolbar.h"

#include "imagelist.h"

#include <QPainter>

TToolButton::TToolButton(const QString &caption, QWidget *parent)
    : QToolButton(parent), m_caption(caption)
{
    setCheckable(true);
    setAutoRaise(false);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFocusPolicy(Qt::NoFocus);
}

void TToolButton::SetEnabled(bool enabled)
{
    // Qt greys a disabled button and draws it raised whatever its state, so
    // the button stays enabled for Qt and only stops taking input.
    m_enabled = enabled;
    setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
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

TToolBar::TToolBar(QWidget *parent, int buttonWidth, int buttonHeight)
    : QWidget(parent), m_buttonWidth(buttonWidth), m_buttonHeight(buttonHeight)
{
    setFocusPolicy(Qt::NoFocus);
}

TToolButton *TToolBar::AddButton(const QString &caption, int left, int top)
{
    auto *button = new TToolButton(caption, this);
    // A border of one pixel lies around the buttons' area.
    button->setGeometry(1 + left, 1 + top, m_buttonWidth, m_buttonHeight);
    m_buttons.push_back(button);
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
