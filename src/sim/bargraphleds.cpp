#include "sim/bargraphleds.h"

#include "sim/sevensegmentdigit.h"

#include <QPainter>

#include <algorithm>

BargraphLeds::BargraphLeds(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void BargraphLeds::setLevel(int level)
{
    if (level == m_level)
        return;
    m_level = level;
    update();
}

int BargraphLeds::litCount() const
{
    return std::clamp(m_level, 0, LedCount);
}

QRectF BargraphLeds::ledRect(int index) const
{
    const double pitch = double(width()) / LedCount;
    const double gap = pitch * 0.22;
    return QRectF(index * pitch + gap / 2, 4, pitch - gap, height() - 8);
}

QColor BargraphLeds::ledColor(int index, bool lit)
{
    const QColor on = index < 6   ? QColor(0x3C, 0xE0, 0x4A)
                      : index < 8 ? QColor(0xFF, 0xC8, 0x1E)
                                  : QColor(0xFF, 0x3B, 0x1F);
    return lit ? on : on.darker(420);
}

QSize BargraphLeds::sizeHint() const
{
    return {300, 30};
}

QSize BargraphLeds::minimumSizeHint() const
{
    return {120, 30};
}

void BargraphLeds::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), SevenSegmentDigit::backgroundColor());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int lit = litCount();
    for (int i = 0; i < LedCount; ++i) {
        painter.setBrush(ledColor(i, i < lit));
        painter.drawRoundedRect(ledRect(i), 2, 2);
    }
}
