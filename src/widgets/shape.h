#pragma once

// A filled outline: a one-pixel black pen around the brush colour. Circles and
// rounded squares fit the square of the smaller side, centred in the control.

#include "widgets/colors.h"

#include <QWidget>

class TShape : public QWidget {
    Q_OBJECT

public:
    enum class Kind { Rectangle, Circle, RoundSquare };

    TShape(Kind kind, TColor brush, QWidget *parent);

    TColor BrushColor() const { return m_brush; }
    void SetBrushColor(TColor color); // repaints when the colour changes

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind;
    TColor m_brush;
};
