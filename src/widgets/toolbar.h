#pragma once

// One row of fixed-size buttons showing images of an image list. A disabled
// button takes no mouse input and no focus, yet shows its image unchanged
// (its disabled image list is the same list), sunken exactly while Down; a
// screen reader finds it a read-only indicator, checked while Down.

#include "widgets/colors.h"
#include "widgets/repaintbatch.h"

#include <QButtonGroup>
#include <QToolButton>
#include <QWidget>
#include <vector>

class TImageList;

class TToolButton : public QToolButton {
    Q_OBJECT

public:
    TToolButton(const QString &caption, QWidget *parent);

    bool Down() const { return isChecked(); }
    void SetDown(bool down)
    {
        if (down == isChecked())
            return;
        const RepaintHold repaint(this);
        setChecked(down);
    }

    bool Enabled() const { return m_enabled; }
    void SetEnabled(bool enabled);
    void SetImage(const TImageList &list, int index);
    QString Caption() const { return m_caption; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption; // kept, not shown: the bar shows images only
    bool m_enabled = true;
};

class TToolBar : public QWidget {
    Q_OBJECT

public:
    TToolBar(QWidget *parent, int buttonWidth, int buttonHeight);

    // Places a button at the next place in the row (index 0 at the left).
    TToolButton *AddButton(const QString &caption, int left, int top);
    int ButtonCount() const { return int(m_buttons.size()); }
    TToolButton *Buttons(int index) const { return m_buttons.at(std::size_t(index)); }

    void SetColor(TColor color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_buttonWidth;
    int m_buttonHeight;
    TColor m_color = clBtnFace;
    std::vector<TToolButton *> m_buttons;
    // Not exclusive: each button is down or up on its own. Being in a group
    // spares Qt from listing the bar's children each time a button goes up.
    QButtonGroup m_group{this};
};
