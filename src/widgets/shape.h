#pragma once

// A filled outline: a one-pixel black pen around the brush colour. Circles and
// rounded squares fit the square of the smaller side, centred in the control.
// What the colour means ("sending", "no reply") is said in words to a screen
// reader, which sees no colour: set it with the colour. A colour set alone
// clears it, the old meaning holding no longer.

#include "widgets/colors.h"

#include <QWidget>

class TShape : public QWidget {
    Q_OBJECT

public:
    enum class Kind { Rectangle, Circle, RoundSquare };

    TShape(Kind kind, TColor brush, QWidget *parent);

    TColor BrushColor() const { return m_brush; }
    void SetBrushColor(TColor color); // repaints when the colour changes
    void SetBrushColor(TColor color, const QString &meaning);
    QString ColorMeaning() const { return m_meaning; }
    void SetColorMeaning(const QString &meaning);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind;
    TColor m_brush;
    QString m_meaning;
};
