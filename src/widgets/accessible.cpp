#include "widgets/accessible.h"

#include "widgets/edit.h"
#include "widgets/editaccessible.h"
#include "widgets/form.h"
#include "widgets/image.h"
#include "widgets/label.h"
#include "widgets/panel.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"
#include "widgets/widgetaccessible.h"

#include <QRegularExpression>

namespace {

// The labels in `control`'s window whose FocusControl it is. The window is
// searched because a caption need not share its control's parent (the key
// captions stand on the panel, the keys on the tool bar).
QList<TLabel *> labelsOf(const QWidget *control)
{
    QList<TLabel *> labels;
    const QList<TLabel *> all = control->window()->findChildren<TLabel *>();
    for (TLabel *label : all)
        if (label->FocusControl() == control)
            labels.append(label);
    return labels;
}

} // namespace

QString WidgetAccessible::text(QAccessible::Text t) const
{
    QString text = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && text.isEmpty()) {
        const QList<TLabel *> labels = labelsOf(widget());
        if (!labels.isEmpty())
            text = labels.first()->Caption();
    }
    return text;
}

WidgetAccessible::Relations WidgetAccessible::relations(QAccessible::Relation match) const
{
    Relations found = QAccessibleWidget::relations(match);
    if (match & QAccessible::Label) {
        for (TLabel *label : labelsOf(widget()))
            if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(label))
                found.append({iface, QAccessible::Label});
    }
    return found;
}

namespace {

// A unit written against its number ("23.5°C", "100%") set apart by a space,
// as running text writes it, so that speech reads the number and the unit as
// words.
QString spoken(QString text)
{
    static const QRegularExpression unit(QStringLiteral("(\\d)([%\u00B0])"));
    return text.replace(unit, QStringLiteral("\\1 \\2"));
}

class LabelAccessible : public WidgetAccessible {
public:
    explicit LabelAccessible(TLabel *label) : WidgetAccessible(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return WidgetAccessible::text(t);
        const QString own = label()->accessibleName();
        const QString caption = label()->Caption();
        if (own.isEmpty() || own == caption)
            return spoken(caption);
        if (caption.isEmpty())
            return own;
        return own + u' ' + spoken(caption);
    }

    Relations relations(QAccessible::Relation match) const override
    {
        Relations found = WidgetAccessible::relations(match);
        if ((match & QAccessible::Labelled) && label()->FocusControl()) {
            if (QAccessibleInterface *iface =
                    QAccessible::queryAccessibleInterface(label()->FocusControl()))
                found.append({iface, QAccessible::Labelled});
        }
        return found;
    }

private:
    TLabel *label() const { return static_cast<TLabel *>(widget()); }
};

class ShapeAccessible : public WidgetAccessible {
public:
    explicit ShapeAccessible(TShape *shape) : WidgetAccessible(shape, QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override
    {
        const QString meaning = static_cast<TShape *>(widget())->ColorMeaning();
        if (t == QAccessible::Description && !meaning.isEmpty())
            return meaning;
        return WidgetAccessible::text(t);
    }
};

class SpeedButtonAccessible : public WidgetAccessible {
public:
    explicit SpeedButtonAccessible(TSpeedButton *button)
        : WidgetAccessible(button, QAccessible::CheckBox)
    {}

    QString text(QAccessible::Text t) const override
    {
        QString text = WidgetAccessible::text(t);
        if (t == QAccessible::Name && text.isEmpty())
            text = button()->text();
        return text;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = WidgetAccessible::state();
        state.checkable = true;
        state.checked = button()->Down();
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names = WidgetAccessible::actionNames();
        if (button()->isEnabled())
            names << pressAction() << toggleAction();
        return names;
    }

    // Qt's own toggle action only turns the state over, and OnClick never
    // runs. Both actions here are the click the mouse makes: pressed, then
    // released a moment later, Down turned over and OnClick raised. The click
    // comes from the event loop, after the caller has had its answer, so a
    // message box the handler shows does not hold the caller up.
    void doAction(const QString &action) override
    {
        if (action == pressAction() || action == toggleAction()) {
            button()->animateClick();
            return;
        }
        WidgetAccessible::doAction(action);
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    TSpeedButton *button() const { return static_cast<TSpeedButton *>(widget()); }
};

class ToolButtonAccessible : public WidgetAccessible {
public:
    explicit ToolButtonAccessible(TToolButton *button)
        : WidgetAccessible(button, QAccessible::CheckBox)
    {}

    QAccessible::State state() const override
    {
        QAccessible::State state = WidgetAccessible::state();
        state.checkable = true;
        state.checked = button()->Down();
        state.readOnly = !button()->Enabled();
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names = WidgetAccessible::actionNames();
        if (button()->Enabled())
            names << toggleAction();
        return names;
    }

    void doAction(const QString &action) override
    {
        if (action == toggleAction()) {
            if (button()->Enabled())
                button()->animateClick();
            return;
        }
        WidgetAccessible::doAction(action);
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    TToolButton *button() const { return static_cast<TToolButton *>(widget()); }
};

class TrackBarAccessible : public WidgetAccessible, public QAccessibleValueInterface {
public:
    explicit TrackBarAccessible(TTrackBar *trackBar)
        : WidgetAccessible(trackBar, QAccessible::Slider)
    {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return WidgetAccessible::interface_cast(type);
    }

    QVariant currentValue() const override { return trackBar()->FromBottom(); }
    void setCurrentValue(const QVariant &value) override
    {
        trackBar()->SetFromBottom(qRound(value.toDouble()));
    }
    QVariant maximumValue() const override { return trackBar()->Max() - trackBar()->Min(); }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return trackBar()->singleStep(); }

private:
    TTrackBar *trackBar() const { return static_cast<TTrackBar *>(widget()); }
};

template <class Widget, class Interface> QAccessibleInterface *make(QObject *object)
{
    return new Interface(static_cast<Widget *>(object));
}

QAccessibleInterface *plain(QObject *object, QAccessible::Role role)
{
    return new WidgetAccessible(static_cast<QWidget *>(object), role);
}

// Asked once for each class of an object, the most derived first; a class
// derived from ours without a meta-object of its own answers with our name.
QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("TLabel"))
        return make<TLabel, LabelAccessible>(object);
    if (className == QLatin1String("TShape"))
        return make<TShape, ShapeAccessible>(object);
    if (className == QLatin1String("TSpeedButton"))
        return make<TSpeedButton, SpeedButtonAccessible>(object);
    if (className == QLatin1String("TToolButton"))
        return make<TToolButton, ToolButtonAccessible>(object);
    if (className == QLatin1String("TEdit"))
        return NewEditAccessible(static_cast<TEdit *>(object));
    if (className == QLatin1String("TTrackBar"))
        return make<TTrackBar, TrackBarAccessible>(object);
    if (className == QLatin1String("TForm"))
        return plain(object, QAccessible::Window);
    if (className == QLatin1String("TImage"))
        return plain(object, QAccessible::Graphic);
    if (className == QLatin1String("TPanel") || className == QLatin1String("TToolBar"))
        return plain(object, QAccessible::Grouping);
    return nullptr;
}

} // namespace

void InstallAccessibleInterfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

void NotifyAccessible(QObject *object, QAccessible::Event kind)
{
    // Qt drops the event while no screen reader listens, but only after
    // looking the object's interface up, which allocates on every call; a
    // poll tick sends several of these, so they stop here first. An
    // installed update handler counts as a listener (isActive is true).
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(object, kind);
    QAccessible::updateAccessibility(&event);
}
