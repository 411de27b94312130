#pragma once

// A caption in one line. Caption labels are transparent and as large as their
// caption; reading labels are opaque in their own colour, at least MinWidth
// wide (growing to the right), one font line high, the caption centred and
// set against the bottom edge. No character is taken as an accelerator.
// A label with a FocusControl is, for a screen reader, that control's label.

#include "widgets/colors.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class TLabel : public QWidget {
    Q_OBJECT

public:
    TLabel(const QString &caption, QWidget *parent);

    QString Caption() const { return m_caption; }
    void SetCaption(const QString &caption);

    // Opaque in `color`; transparent (the parent's colour) by default.
    void SetColor(TColor color);
    bool Transparent() const { return m_transparent; }
    TColor Color() const { return m_color; }
    void SetFontColor(TColor color);
    void SetAlignment(Qt::Alignment alignment);
    void SetMinWidth(int width);
    QWidget *FocusControl() const { return m_focusControl; }
    void SetFocusControl(QWidget *control) { m_focusControl = control; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void autoSize();

    QString m_caption;
    TColor m_color = clBtnFace;
    TColor m_fontColor = clWindowText;
    bool m_transparent = true;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignTop;
    int m_minWidth = 0;
    QPointer<QWidget> m_focusControl;
    // Each caption's width in the current font: a reading label shows the
    // same few captions again and again, and measuring one shapes its text.
    mutable QHash<QString, int> m_widths;
};
