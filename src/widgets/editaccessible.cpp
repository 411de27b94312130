#include "widgets/editaccessible.h"

#include "widgets/edit.h"
#include "widgets/widgetaccessible.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace {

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

} // namespace

QAccessibleInterface *NewEditAccessible(TEdit *edit)
{
    return new EditAccessible(edit);
}
