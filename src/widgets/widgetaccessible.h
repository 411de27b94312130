#pragma once

// The base of every accessible interface of ours (accessible.cpp,
// editaccessible.cpp): a control without a name of its own is named by its
// label's caption, and the labels that name it as their FocusControl are its
// label relations.

#include <QAccessibleWidget>

class WidgetAccessible : public QAccessibleWidget {
public:
    using Relations = QList<QPair<QAccessibleInterface *, QAccessible::Relation>>;

    WidgetAccessible(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override;
    Relations relations(QAccessible::Relation match) const override;
};
