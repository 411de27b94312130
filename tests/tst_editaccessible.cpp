// The one-line text field as a screen reader reads it: its text item by item
// at every offset, its caret and selection, what it lets a reader change; and
// a text shifted in from the right, which is made as two edits so that a
// reader hears of one character out and one in (the events themselves are
// checked on the real bus by tests/accessibility/test_orca.py: Qt hands them
// on only while a screen reader listens).
//
// The items a reader asks for are given here by hand for each text; the
// expected answer at, before and after each offset follows from them. A
// question that never returns ends the program through QtTest's watchdog
// (QTEST_FUNCTION_TIMEOUT, set in tests/CMakeLists.txt).

#include "widgettest.h"

#include "widgets/application.h"
#include "widgets/edit.h"

#include <QtTest>

#include <QAccessible>

#include <memory>

namespace {

struct Boundary {
    QAccessible::TextBoundaryType type;
    const char *name;
};

const Boundary boundaries[] = {
    {QAccessible::CharBoundary, "char"},         {QAccessible::WordBoundary, "word"},
    {QAccessible::SentenceBoundary, "sentence"}, {QAccessible::ParagraphBoundary, "paragraph"},
    {QAccessible::LineBoundary, "line"},         {QAccessible::NoBoundary, "none"},
};

// One answer: the text and its offsets, printed as `'text' start-end`.
QString answer(const QString &text, int start, int end)
{
    return QStringLiteral("'%1' %2-%3").arg(text).arg(start).arg(end);
}

// The items of `text` for `type`: the starts of the items after the first,
// which starts at 0. Characters are items of one; words, sentences and lines
// cover the text.
QList<int> starts(const QString &text, QAccessible::TextBoundaryType type, const QList<int> &words)
{
    QList<int> found{0};
    if (type == QAccessible::CharBoundary)
        for (int i = 1; i < text.size(); ++i)
            found << i;
    if (type == QAccessible::WordBoundary)
        found << words;
    return found;
}

// What a reader must be told for `which` (-1 before, 0 at, 1 after) at
// `offset`, from the items.
QString expected(const QString &text, const QList<int> &itemStarts, bool characters, int which,
                 int offset)
{
    const int length = int(text.size());
    auto holding = [&](int at) {
        int start = 0;
        for (int s : itemStarts)
            if (s <= at)
                start = s;
        const qsizetype next = itemStarts.indexOf(start) + 1;
        return std::pair<int, int>{start, next < itemStarts.size() ? itemStarts[next] : length};
    };
    std::pair<int, int> item;
    if (characters && offset == length)
        item = {length, length}; // no character at the end
    else if (length == 0)
        item = {0, 0};
    else
        item = holding(std::min(offset, length - 1));
    if (which < 0)
        item = item.first > 0 ? holding(item.first - 1) : std::pair<int, int>{0, 0};
    if (which > 0)
        item = item.second < length ? holding(item.second) : std::pair<int, int>{length, length};
    return answer(text.mid(item.first, item.second - item.first), item.first, item.second);
}

} // namespace

class TestEditAccessible : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void everyItemAtEveryOffset_data();
    void everyItemAtEveryOffset();
    void caretSelectionAndEditing_data();
    void caretSelectionAndEditing();
    void shiftedTextEndsAsAnyNewText_data();
    void shiftedTextEndsAsAnyNewText();

private:
    std::unique_ptr<TApplication> m_application;
};

void TestEditAccessible::initTestCase()
{
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestEditAccessible::cleanupTestCase()
{
    m_application.reset();
}

void TestEditAccessible::everyItemAtEveryOffset_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("wordStarts"); // after the first, at 0

    const struct {
        const char *text;
        QList<int> words;
    } texts[] = {
        {"", {}},
        {"x", {}},
        {"localhost", {}},
        {"1234", {}},
        {"12 4", {3}}, // the space belongs to the word before it
        {"192.168.0.10", {}},
    };
    for (bool readOnly : {false, true})
        for (const auto &row : texts)
            QTest::addRow("%s '%s'", readOnly ? "display" : "address", row.text)
                << readOnly << QString::fromLatin1(row.text) << row.words;
}

void TestEditAccessible::everyItemAtEveryOffset()
{
    QFETCH(bool, readOnly);
    QFETCH(QString, text);
    QFETCH(QList<int>, wordStarts);

    auto host = makeHost();
    auto *edit = new TEdit(text, host.get());
    edit->setGeometry(24, 16, 129, 21);
    edit->SetReadOnly(readOnly);
    host->show();
    QAccessibleTextInterface *reader = accessible(edit)->textInterface();
    QVERIFY(reader);
    QCOMPARE(reader->characterCount(), int(text.size()));
    QCOMPARE(reader->text(0, int(text.size())), text);

    QStringList wrong;
    for (const Boundary &boundary : boundaries) {
        const QList<int> items = starts(text, boundary.type, wordStarts);
        const bool characters = boundary.type == QAccessible::CharBoundary;
        // The end last: there Qt's own interface never returned.
        for (int offset = 0; offset <= text.size(); ++offset) {
            const struct {
                int which;
                const char *name;
            } questions[] = {{-1, "before"}, {0, "at"}, {1, "after"}};
            for (const auto &question : questions) {
                int start = -9;
                int end = -9;
                QString got;
                if (question.which < 0)
                    got = reader->textBeforeOffset(offset, boundary.type, &start, &end);
                else if (question.which == 0)
                    got = reader->textAtOffset(offset, boundary.type, &start, &end);
                else
                    got = reader->textAfterOffset(offset, boundary.type, &start, &end);
                const QString want = expected(text, items, characters, question.which, offset);
                if (answer(got, start, end) != want)
                    wrong << QStringLiteral("%1 %2 %3: %4, expected %5")
                                 .arg(QLatin1String(boundary.name), QLatin1String(question.name))
                                 .arg(offset)
                                 .arg(answer(got, start, end), want);
            }
        }
    }
    QCOMPARE(wrong, QStringList());

    // Outside the text: nothing, and no offsets.
    int start = 0;
    int end = 0;
    const QString beyond =
        reader->textAtOffset(int(text.size()) + 1, QAccessible::WordBoundary, &start, &end);
    QCOMPARE(answer(beyond, start, end), answer(QString(), -1, -1));
}

void TestEditAccessible::caretSelectionAndEditing_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("textAfterReplace");

    QTest::newRow("address: editable") << false << QStringLiteral("127.0.20.1");
    QTest::newRow("display: read-only, keeps its text") << true << QStringLiteral("localhost");
}

void TestEditAccessible::caretSelectionAndEditing()
{
    QFETCH(bool, readOnly);
    QFETCH(QString, textAfterReplace);

    auto host = makeHost();
    auto *edit = new TEdit(QStringLiteral("localhost"), host.get());
    edit->setGeometry(24, 16, 129, 21);
    edit->SetReadOnly(readOnly);
    edit->setAccessibleName(QStringLiteral("Device address"));
    QVERIFY(showActive(host.get()));
    edit->setFocus(Qt::TabFocusReason); // selects the whole text, the caret at the end

    QAccessibleInterface *iface = accessible(edit);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Device address"));
    QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("localhost"));
    QCOMPARE(bool(iface->state().readOnly), readOnly);
    QCOMPARE(bool(iface->state().editable), !readOnly);
    QCOMPARE(iface->editableTextInterface() != nullptr, !readOnly);

    QAccessibleTextInterface *reader = iface->textInterface();
    QCOMPARE(reader->cursorPosition(), 9);
    QCOMPARE(reader->selectionCount(), 1);
    int start = -1;
    int end = -1;
    reader->selection(0, &start, &end);
    QCOMPARE(answer(reader->text(start, end), start, end), answer("localhost", 0, 9));

    reader->setSelection(0, 2, 5);
    QCOMPARE(edit->selectedText(), QStringLiteral("cal"));
    reader->removeSelection(0);
    QCOMPARE(reader->selectionCount(), 0);
    reader->setCursorPosition(4);
    QCOMPARE(edit->cursorPosition(), 4);

    // A character stands where the field draws it, and its point finds it.
    const QRect third = reader->characterRect(3);
    QVERIFY(!third.isEmpty());
    QCOMPARE(reader->offsetAtPoint(third.center()), 3);
    QVERIFY(reader->characterRect(2).right() < third.center().x());

    // What a reader may change: the text of the editable field only.
    iface->setText(QAccessible::Value, QStringLiteral("127.0.20.1"));
    QCOMPARE(edit->Text(), textAfterReplace);
}

void TestEditAccessible::shiftedTextEndsAsAnyNewText_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("assigned");

    QTest::newRow("shifted left, one in at the right") << "1234"
                                                       << "2345";
    QTest::newRow("shifted, the same character in") << "1111"
                                                    << "1112";
    QTest::newRow("shifted, a space in") << "AB C"
                                         << "B C ";
    QTest::newRow("one character") << "1"
                                   << "2";
    QTest::newRow("another text") << "1234"
                                  << "ABCD";
}

// However it is made, the new text leaves the read-only field as setText
// does: one OnChange with the whole new text, no selection, the caret at the
// end; and nothing, not even Qt's undo, takes the field back to a text of its
// own.
void TestEditAccessible::shiftedTextEndsAsAnyNewText()
{
    QFETCH(QString, initial);
    QFETCH(QString, assigned);

    auto host = makeHost();
    auto *edit = new TEdit(initial, host.get());
    edit->setGeometry(240, 40, 121, 55);
    edit->SetReadOnly(true);
    QVERIFY(showActive(host.get()));
    edit->setFocus(Qt::TabFocusReason);
    QStringList changes;
    edit->OnChange = [&](QObject *) { changes << edit->Text(); };

    edit->SetText(assigned);

    QCOMPARE(changes, QStringList{assigned});
    QCOMPARE(edit->Text(), assigned);
    QVERIFY(!edit->hasSelectedText());
    QCOMPARE(edit->cursorPosition(), int(assigned.size()));
    edit->undo();
    QCOMPARE(edit->Text(), assigned);
    QCOMPARE(changes, QStringList{assigned});
    QCOMPARE(accessible(edit)->text(QAccessible::Value), assigned);
}

QTEST_MAIN(TestEditAccessible)
#include "tst_editaccessible.moc"
