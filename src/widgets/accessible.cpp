#include "widgets/accessible.h"

#include "widgets/edit.h"
#include "widgets/form.h"
#include "widgets/image.h"
#include "widgets/label.h"
#include "widgets/panel.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"

#include <QAccessibleWidget>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using Relations = QList<QPair<QAccessibleInterface *, QAccessible::Relation>>;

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

// A unit written against its number ("23.5°C", "100%") set apart by a space,
// as running text writes it, so that speech reads the number and the unit as
// words.
QString spoken(QString text)
{
    static const QRegularExpression unit(QStringLiteral("(\\d)([%\u00B0])"));
    return text.replace(unit, QStringLiteral("\\1 \\2"));
}

// Every interface of ours: named by its label's caption when it has no name
// of its own, and labelled by the labels that name it as their FocusControl.
class WidgetAccessible : public QAccessibleWidget {
public:
    WidgetAccessible(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override
    {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty()) {
            const QList<TLabel *> labels = labelsOf(widget());
            if (!labels.isEmpty())
                text = labels.first()->Caption();
        }
        return text;
    }

    Relations relations(QAccessible::Relation match) const override
    {
        Relations found = QAccessibleWidget::relations(match);
        if (match & QAccessible::Label) {
            for (TLabel *label : labelsOf(widget()))
                if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(label))
                    found.append({iface, QAccessible::Label});
        }
        return found;
    }
};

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

// Where each item of `boundary` kind begins in `text`, 0 first: every
// character; each word (a run of spaces belongs to the word before it, as a
// word-start boundary counts); each sentence; one line for the whole field.
std::vector<int> itemStarts(const QString &text, QAccessible::TextBoundaryType boundary)
{
    std::vector<int> starts{0};
    QTextBoundaryFinder::BoundaryType kind = QTextBoundaryFinder::Grapheme;
    switch (boundary) {
    case QAccessible::CharBoundary:
        break;
    case QAccessible::WordBoundary:
        kind = QTextBoundaryFinder::Word;
        break;
    case QAccessible::SentenceBoundary:
        kind = QTextBoundaryFinder::Sentence;
        break;
    default: // line, paragraph, none: a one-line field is one item
        return starts;
    }
    // Each step moves strictly forward and stops at the end: at most one step
    // per character.
    QTextBoundaryFinder finder(kind, text);
    for (int at = finder.toNextBoundary(); at > 0 && at < text.size();
         at = finder.toNextBoundary()) {
        if (kind != QTextBoundaryFinder::Word ||
            finder.boundaryReasons().testFlag(QTextBoundaryFinder::StartOfItem))
            starts.push_back(int(at));
    }
    return starts;
}

// The item of `starts` that holds `offset`: [start, end).
std::pair<int, int> itemHolding(const std::vector<int> &starts, int length, int offset)
{
    const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
    const int start = *std::prev(next);
    return {start, next == starts.end() ? length : *next};
}

// A one-line text field: its text, caret and selection, read item by item.
// Qt's own interface for a line edit never returns when asked for the word
// or sentence at the end of the text, and freezes the program with it; this
// one answers every question at once. The field that takes no edits from the
// user (ReadOnly) is read-only here too and offers no editing.
class EditAccessible : public WidgetAccessible,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    explicit EditAccessible(TEdit *edit) : WidgetAccessible(edit, QAccessible::EditableText) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface && !edit()->ReadOnly())
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return WidgetAccessible::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = WidgetAccessible::state();
        state.readOnly = edit()->ReadOnly();
        state.editable = !edit()->ReadOnly();
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return edit()->text();
        return WidgetAccessible::text(t);
    }

    void setText(QAccessible::Text t, const QString &text) override
    {
        if (t != QAccessible::Value) {
            WidgetAccessible::setText(t, text);
            return;
        }
        if (!edit()->ReadOnly())
            edit()->setText(text);
    }

    // The text interface. Offsets count characters from 0; the end of the
    // text, where no character stands, is a valid offset.
    QString text(int startOffset, int endOffset) const override
    {
        const QString all = edit()->text();
        startOffset = std::clamp(startOffset, 0, int(all.size()));
        endOffset =
            endOffset < 0 ? int(all.size()) : std::clamp(endOffset, startOffset, int(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }

    int characterCount() const override { return int(edit()->text().size()); }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }

    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !edit()->hasSelectedText())
            return;
        *startOffset = edit()->selectionStart();
        *endOffset = edit()->selectionEnd();
    }

    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }

    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            edit()->deselect();
    }

    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            edit()->setSelection(startOffset, endOffset - startOffset);
    }

    // The item at, before and after `offset`. Character items are one
    // character each, and at the end of the text there is none: an empty item
    // there. Word, sentence and line items cover the whole text, so the item at
    // the end is the last one. Before the first item and after the last comes
    // an empty item at 0 and at the end. An offset outside the text gives an
    // empty text and the offsets -1; -1 stands for the end and -2 for the caret.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                         int *endOffset) const override
    {
        return answer(item(offset, boundary), startOffset, endOffset);
    }

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                             int *endOffset) const override
    {
        std::pair<int, int> found = item(offset, boundary);
        if (found.first > 0)
            found = itemHolding(itemStarts(edit()->text(), boundary), characterCount(),
                                found.first - 1);
        else if (found.first == 0)
            found = {0, 0};
        return answer(found, startOffset, endOffset);
    }

    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                            int *endOffset) const override
    {
        std::pair<int, int> found = item(offset, boundary);
        const int length = characterCount();
        if (found.first >= 0 && found.second < length)
            found = itemHolding(itemStarts(edit()->text(), boundary), length, found.second);
        else if (found.first >= 0)
            found = {length, length};
        return answer(found, startOffset, endOffset);
    }

    // Where a character stands on the screen: measured from the caret, which
    // Qt places with the field's scrolling and margins taken into account.
    QRect characterRect(int offset) const override
    {
        const QString all = edit()->text();
        if (offset < 0 || offset >= all.size())
            return {};
        const QFontMetrics metrics = edit()->fontMetrics();
        const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const int caretX = caret.center().x();
        const int left = caretX + metrics.horizontalAdvance(all.left(offset)) -
                         metrics.horizontalAdvance(all.left(edit()->cursorPosition()));
        const QRect local(left, caret.top(), metrics.horizontalAdvance(all.at(offset)),
                          caret.height());
        return QRect(edit()->mapToGlobal(local.topLeft()), local.size());
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint local = edit()->mapFromGlobal(point);
        if (!edit()->rect().contains(local))
            return -1;
        return edit()->cursorPositionAt(local);
    }

    void scrollToSubstring(int, int) override {} // a one-line field shows its caret's part

    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        // One run without attributes of its own over the whole text.
        const bool inside = offset >= 0 && offset <= characterCount();
        *startOffset = inside ? 0 : -1;
        *endOffset = inside ? characterCount() : -1;
        return {};
    }

    // The editable text interface, for a field that takes the user's edits.
    void deleteText(int startOffset, int endOffset) override
    {
        replaceText(startOffset, endOffset, QString());
    }

    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }

    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        if (edit()->ReadOnly())
            return;
        QString all = edit()->text();
        startOffset = std::clamp(startOffset, 0, int(all.size()));
        endOffset = std::clamp(endOffset, startOffset, int(all.size()));
        edit()->setText(all.replace(startOffset, endOffset - startOffset, text));
    }

private:
    TEdit *edit() const { return static_cast<TEdit *>(widget()); }

    // [start, end) of the item at `offset`, or {-1, -1} for an offset outside
    // the text.
    std::pair<int, int> item(int offset, QAccessible::TextBoundaryType boundary) const
    {
        const QString all = edit()->text();
        const int length = int(all.size());
        if (offset == -2)
            offset = edit()->cursorPosition();
        else if (offset == -1)
            offset = length;
        if (offset < 0 || offset > length)
            return {-1, -1};
        if (boundary == QAccessible::CharBoundary && offset == length)
            return {length, length};
        if (length == 0)
            return {0, 0};
        return itemHolding(itemStarts(all, boundary), length, std::min(offset, length - 1));
    }

    QString answer(std::pair<int, int> found, int *startOffset, int *endOffset) const
    {
        *startOffset = found.first;
        *endOffset = found.second;
        if (found.first < 0)
            return {};
        return edit()->text().mid(found.first, found.second - found.first);
    }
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
        return make<TEdit, EditAccessible>(object);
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
    // Qt drops the event at once while no screen reader listens.
    QAccessibleEvent event(object, kind);
    QAccessible::updateAccessibility(&event);
}
