#include "widgets/speedbutton.h"

#include "widgets/accessible.h"
#include "widgets/colors.h"

#include <QPainter>

TSpeedButton::TSpeedButton(const QString &caption, QWidget *parent) : QPushButton(caption, parent)
{
    InstallAccessibleInterfaces();
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
    // QAbstractButton turns the checked state over before it emits clicked.
    connect(this, &QPushButton::clicked, this, [this] { Fire(OnClick, this); });
}

void TSpeedButton::paintEvent(QPaintEvent *event)
{
    if (!Down()) {
        QPushButton::paintEvent(event);
        return;
    }
    // Latched down: the style's checked look is barely darker than up, so the
    // button draws it itself, as a latched speed button reads at a glance: a
    // sunken double bevel, a face checkered with the highlight colour and the
    // caption one pixel down and right.
    QPainter painter(this);
    const QColor light = ToQColor(clBtnHighlight);
    const QColor shadow = ToQColor(clBtnShadow);
    const QColor dark = ToQColor(clWindowText);
    painter.fillRect(rect(), ToQColor(clBtnFace));
    painter.fillRect(rect().adjusted(2, 2, -2, -2), QBrush(light, Qt::Dense4Pattern));

    // One-pixel edges as filled rectangles: exact pixels, whatever the pen.
    auto bevel = [&](const QRect &box, const QColor &topLeft, const QColor &bottomRight) {
        painter.fillRect(QRect(box.left(), box.top(), box.width(), 1), topLeft);
        painter.fillRect(QRect(box.left(), box.top(), 1, box.height()), topLeft);
        painter.fillRect(QRect(box.left() + 1, box.bottom(), box.width() - 1, 1), bottomRight);
        painter.fillRect(QRect(box.right(), box.top() + 1, 1, box.height() - 1), bottomRight);
    };
    bevel(rect(), shadow, light);
    bevel(rect().adjusted(1, 1, -1, -1), dark, ToQColor(clBtnFace));

    painter.setPen(palette().color(QPalette::ButtonText));
    painter.setFont(font());
    painter.drawText(rect().translated(1, 1), Qt::AlignCenter, text());
}
