#pragma once

// One digit of the kit's display, drawn from the segment code the panel sent:
// bit 0 lights segment a (top), bit 1 b (upper right), bit 2 c (lower right),
// bit 3 d (bottom), bit 4 e (lower left), bit 5 f (upper left), bit 6 g
// (middle). Any code shows, also one that no character produces.

#include <QWidget>

#include <cstdint>

class SevenSegmentDigit : public QWidget {
    Q_OBJECT

public:
    explicit SevenSegmentDigit(QWidget *parent = nullptr);

    void setCode(std::uint8_t code);
    std::uint8_t code() const { return m_code; }

    // Where the digit is drawn in the widget, and the outline of segment 0 (a)
    // to 6 (g) inside such a box.
    QRectF digitBox() const;
    static QPolygonF segmentShape(int segment, const QRectF &box);

    static QColor litColor();
    static QColor darkColor();
    static QColor backgroundColor();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::uint8_t m_code = 0;
};
