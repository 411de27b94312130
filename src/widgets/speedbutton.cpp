#include "widgets/speedbutton.h"

TSpeedButton::TSpeedButton(const QString &caption, QWidget *parent) : QPushButton(caption, parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
    // QAbstractButton turns the checked state over before it emits clicked.
    connect(this, &QPushButton::clicked, this, [this] { Fire(OnClick, this); });
}
