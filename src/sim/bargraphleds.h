#pragma once

// The kit's ten-LED bargraph: the first `level` LEDs lit, left to right. The
// panel sends 0 to 10; a higher level lights all ten.

#include <QWidget>

class BargraphLeds : public QWidget {
    Q_OBJECT

public:
    static constexpr int LedCount = 10;

    explicit BargraphLeds(QWidget *parent = nullptr);

    void setLevel(int level);
    int level() const { return m_level; }
    int litCount() const;

    QRectF ledRect(int index) const;
    // Green, then yellow, then red towards the top of the scale.
    static QColor ledColor(int index, bool lit);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_level = 0;
};
