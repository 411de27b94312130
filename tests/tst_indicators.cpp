// What shows a value: the indicator shapes, the labels and the progress bars.
//
// Mouse input goes through the window (as a real click does), so that Qt's own
// routing, implicit grab and double-click detection take part. Waits are
// bounded loosely: these are behaviour checks on a shared machine.

#include "boxanswerer.h"
#include "widgettest.h"

#include "widgets/application.h"
#include "widgets/colors.h"
#include "widgets/edit.h"
#include "widgets/form.h"
#include "widgets/image.h"
#include "widgets/imagelist.h"
#include "widgets/label.h"
#include "widgets/panel.h"
#include "widgets/progressbar.h"
#include "widgets/repaintbatch.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/timer.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"

#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionSlider>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>

// Checks indicator widgets by the pixels they draw, the sizes they take and what they tell Qt's
// accessibility interface. Qt Test runs initTestCase first, then the test slots in the order
// declared here, then cleanupTestCase; a slot with a _data twin runs once per row of it and
// fetches the row's columns by name. The tests share only the application object, since each
// builds its own host and puts its widgets on that. Tests of a fixed look compare a rendered image
// at once, while those about repainting show the host and poll with the QTRY macros, because a
// repaint arrives through the event loop.
class TestIndicators : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void shapeOutlineAndFill_data();
    void shapeOutlineAndFill();
    void shapeRepaintsOnBrushChange();
    void readingLabelEmptyIsOpaqueBox();
    void readingLabelGrowsToTheRight();
    void readingLabelCaptionCentredAtBottom();
    void captionLabelTransparentAndSizedToCaption_data();
    void captionLabelTransparentAndSizedToCaption();
    void labelResizesToCaptionsSeenInAnotherFont();
    void labelDrawsAmpersand();
    void progressBarAtStart();
    void batchRepaintsWhatChangedWhenItCloses();
    void accessibleRoles_data();
    void accessibleRoles();
    void labelAccessibleName_data();
    void labelAccessibleName();
    void captionLabelsItsControl();
    void shapeSaysWhatItsColourMeans();

private:
    // Held from initTestCase to cleanupTestCase, so it is gone before the QApplication that
    // QTEST_MAIN puts on the stack of main.
    std::unique_ptr<TApplication> m_application;
};

void TestIndicators::initTestCase()
{
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestIndicators::cleanupTestCase()
{
    m_application.reset();
}

// --- TShape ---------------------------------------------------------------

void TestIndicators::shapeOutlineAndFill_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("figure"); // where the outline lies

    // The side is the smaller of width and height, here 17. The 7 spare rows halve to 3 above the
    // figure and leave 4 below.
    QTest::newRow("LED circle 17 x 24: 17 px across, centred vertically")
        << int(TShape::Kind::Circle) << QSize(17, 24) << QRect(0, 3, 17, 17);
    QTest::newRow("circle in a wide box: centred horizontally")
        << int(TShape::Kind::Circle) << QSize(40, 20) << QRect(10, 0, 20, 20);
    QTest::newRow("light indicator round square 25 x 25")
        << int(TShape::Kind::RoundSquare) << QSize(25, 25) << QRect(0, 0, 25, 25);
    // An odd remainder again: 31 - 20 = 11 spare rows, 5 above and 6 below.
    QTest::newRow("round square in a tall box: the smaller side, centred")
        << int(TShape::Kind::RoundSquare) << QSize(20, 31) << QRect(0, 5, 20, 20);
    // The one kind here that is not reduced to a square.
    QTest::newRow("rectangle fills the control")
        << int(TShape::Kind::Rectangle) << QSize(30, 20) << QRect(0, 0, 30, 20);
}

void TestIndicators::shapeOutlineAndFill()
{
    QFETCH(int, kind);
    QFETCH(QSize, size);
    QFETCH(QRect, figure);

    auto host = makeHost();
    auto *shape = new TShape(TShape::Kind(kind), clMaroon, host.get());
    shape->setGeometry(QRect(QPoint(240, 16), size));
    const QImage image = drawn(shape);
    const QColor brush(128, 0, 0);
    const QColor pen(Qt::black);

    // QRect::center rounds down: for the 17 x 24 circle, rows 3 to 19 and columns 0 to 16 give (8,
    // 11), the point the on-screen tests below sample too.
    const QPoint c = figure.center();
    QCOMPARE(pixel(image, c.x(), c.y()), brush);
    // The outline is one pixel wide: black on the edge, brush just inside.
    const QPoint edges[] = {{c.x(), figure.top()},
                            {c.x(), figure.bottom()},
                            {figure.left(), c.y()},
                            {figure.right(), c.y()}};
    // QRect's right() and bottom() are the last column and row inside it, so all four points lie
    // on the outline itself, not one past it.
    for (const QPoint e : edges) {
        QCOMPARE(pixel(image, e.x(), e.y()), pen);
        // Each edge point differs from the centre in one coordinate only, so dividing by the
        // distance leaves a step of one pixel. From (8, 3) towards (8, 11) the difference is (0,
        // 8), the step (0, 1) and the point tested (8, 4). qMax keeps the divisor from being zero.
        const QPoint inside = e + (c - e) / qMax(1, (c - e).manhattanLength());
        QCOMPARE(pixel(image, inside.x(), inside.y()), brush);
    }
    // Nothing is painted outside the figure.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!figure.contains(x, y))
                QVERIFY2(pixel(image, x, y) == HostColor,
                         qPrintable(QStringLiteral("painted at %1,%2").arg(x).arg(y)));
    // Rounded kinds leave the corners of their square bare; a rectangle does not.
    const QColor corner = pixel(image, figure.left(), figure.top());
    // The loop above skips this pixel, because the corner lies within the figure's rectangle even
    // where the rounded outline does not reach it.
    if (TShape::Kind(kind) == TShape::Kind::Rectangle)
        QCOMPARE(corner, pen);
    else
        QCOMPARE(corner, HostColor);
}

void TestIndicators::shapeRepaintsOnBrushChange()
{
    auto host = makeHost();
    auto *shape = new TShape(TShape::Kind::Circle, clMaroon, host.get());
    shape->setGeometry(240, 16, 17, 24);
    QVERIFY(showActive(host.get()));
    // Waits for the first paint in the old colour. Without this the brush could change before
    // anything was painted, and the test would pass with no repaint at all.
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(128, 0, 0));

    shape->SetBrushColor(clLime);
    // The property reads back at once, while the pixels follow when the paint event has been
    // handled.
    QCOMPARE(shape->BrushColor(), clLime);
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(0, 255, 0));
}

// --- RepaintBatch ---------------------------------------------------------

// Controls changed while a batch is open keep their old pixels until it
// closes, then all show their new state; one changed alone repaints at once.
void TestIndicators::batchRepaintsWhatChangedWhenItCloses()
{
    auto host = makeHost();
    auto *shape = new TShape(TShape::Kind::Circle, clMaroon, host.get());
    shape->setGeometry(240, 16, 17, 24);
    auto *bar = new TProgressBar(host.get());
    bar->setGeometry(24, 80, 89, 17);
    auto *label = new TLabel(QString(), host.get());
    label->SetColor(clLime);
    label->setGeometry(24, 120, 60, 20);
    auto *keys = new TToolBar(host.get(), 32, 32);
    keys->setGeometry(24, 160, 64, 32);
    TToolButton *key = keys->AddButton(QStringLiteral("key"), 0, 0);
    QVERIFY(showActive(host.get()));
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(128, 0, 0));
    // Taken after the shape has shown its colour, so that the pictures to compare with come from a
    // host that is already painting.
    const QImage barBefore = onScreen(bar);
    const QImage keyBefore = onScreen(key);
    const auto unlit = [](const QImage &image) { // not the label's own colour: its text
        return image.width() * image.height() - countPixels(image, QColor(0, 255, 0));
    };
    // With no caption the whole label is its lime background, so any count above zero later on
    // means that text has been drawn.
    QCOMPARE(unlit(onScreen(label)), 0);

    {
        // The batch lasts as long as this named object; its destructor at the closing brace ends
        // it. A temporary without a name would end on this same line.
        const RepaintBatch batch(host.get());
        shape->SetBrushColor(clLime);
        bar->SetPosition(100);
        label->SetCaption(QStringLiteral("88"));
        key->SetDown(true);
        // Gives a repaint that was not held back time to arrive. Without running the event loop
        // the old pixels would still be there even if the batch did nothing.
        QCoreApplication::processEvents();
        QTest::qWait(50);
        // (The label grew, which Qt repaints as a move of its own.)
        QCOMPARE(pixel(onScreen(shape), 8, 11), QColor(128, 0, 0));
        QVERIFY(onScreen(bar) == barBefore);
        QVERIFY(onScreen(key) == keyBefore);
    }
    // Polled, not compared once, because the repaints released by the batch may need a turn of the
    // event loop.
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(0, 255, 0));
    QTRY_VERIFY(onScreen(bar) != barBefore);
    QTRY_VERIFY(unlit(onScreen(label)) > 0);
    QTRY_VERIFY(onScreen(key) != keyBefore);

    // No batch open: the control repaints by itself.
    shape->SetBrushColor(clRed);
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(255, 0, 0));
}

// --- TLabel ---------------------------------------------------------------

void TestIndicators::readingLabelEmptyIsOpaqueBox()
{
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    // Taken from the font in use, not written as a number, since the system may substitute another
    // family for the one asked for; the message below names the one it chose.
    const int line = QFontMetrics(label->font()).height();
    qInfo("reading label height for \"Arial Narrow\" at 32 px (%s): %d px",
          qPrintable(QFontInfo(label->font()).family()), label->height());

    QCOMPARE(label->size(), QSize(90, line));
    const QImage image = drawn(label);
    // Every pixel has to be the background colour, which a transparent label or a stray frame line
    // would fail.
    QCOMPARE(countPixels(image, ToQColor(clBtnHighlight)), 90 * line);
}

void TestIndicators::readingLabelGrowsToTheRight()
{
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    const int line = label->height();
    const QString wide = QStringLiteral("-1234567.8\u00B0C");
    const int needed = QFontMetrics(label->font()).horizontalAdvance(wide);
    // A precondition on the font: were the text no wider than the label's 90 px, the test would
    // show no growth.
    QVERIFY(needed > 90);

    label->SetCaption(wide);
    QCOMPARE(label->pos(), QPoint(24, 40));
    QVERIFY2(label->width() >= needed, qPrintable(QString::number(label->width())));
    QCOMPARE(label->height(), line);

    // A short caption takes the label back to its 90 px, so that width is a minimum and an earlier
    // long reading leaves no trace.
    label->SetCaption(QStringLiteral("100%"));
    QCOMPARE(label->geometry(), QRect(24, 40, 90, line));
}

void TestIndicators::readingLabelCaptionCentredAtBottom()
{
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    label->SetCaption(QStringLiteral("88"));
    const int line = label->height();
    // Twice as high as the caption needs, so the vertical placement shows.
    label->resize(90, 2 * line);

    const QRect ink = inkBox(drawn(label), ToQColor(clBtnHighlight));
    QVERIFY(!ink.isEmpty());
    // 45 is half the width of 90. The 2 px allow for rounding and for glyphs whose ink is not
    // centred in their advance.
    QVERIFY2(qAbs(ink.center().x() - 45) <= 2, qPrintable(QString::number(ink.center().x())));
    // With a line of 36 px the box is 72 high: a line of text at the top would begin at row 0, a
    // centred one at row 18 and one at the bottom at row 36. Ink that starts below row 36
    // therefore fits only the last.
    QVERIFY2(ink.top() > line, qPrintable(QString::number(ink.top())));
}

void TestIndicators::captionLabelTransparentAndSizedToCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("TRIM1") << QStringLiteral("TRIM1");
    QTest::newRow("BARGRAPH") << QStringLiteral("BARGRAPH");
    QTest::newRow("BT0") << QStringLiteral("BT0");
}

void TestIndicators::captionLabelTransparentAndSizedToCaption()
{
    QFETCH(QString, caption);
    auto host = makeHost();
    auto *label = new TLabel(caption, host.get());
    label->move(24, 24);
    // The host's font serves for the expected size because the label is given none of its own and
    // inherits it.
    const QFontMetrics metrics(host->font());

    QCOMPARE(label->size(), QSize(metrics.horizontalAdvance(caption), metrics.height()));
    const QImage image = drawn(label);
    QCOMPARE(pixel(image, 0, 0), HostColor);
    // The glyphs cover less than half of the box, so a majority of host-coloured pixels rules out
    // a filled background.
    QVERIFY(countPixels(image, HostColor) > image.width() * image.height() / 2);
    const QRect ink = inkBox(image, HostColor);
    QVERIFY(!ink.isEmpty());
    // The last column is width - 1, so at most two blank columns may follow the ink; they leave
    // room for the last glyph's side bearing.
    QVERIFY2(ink.right() >= image.width() - 3, "caption drawn in full, no space left over");
}

// A label sized to captions it has shown before, once in another font: the
// widths it remembers from the old font must not size it in the new one.
void TestIndicators::labelResizesToCaptionsSeenInAnotherFont()
{
    auto host = makeHost();
    auto *label = new TLabel(QStringLiteral("100%"), host.get());
    // Both captions have now been measured in the first font, so any remembered widths are stale
    // once the font changes.
    label->SetCaption(QStringLiteral("5%"));
    QFont larger = label->font();
    // Three times the old line height makes the sizes differ so much that an old width cannot pass
    // for a new one.
    larger.setPixelSize(3 * QFontMetrics(larger).height());
    label->setFont(larger);
    const QFontMetrics metrics(larger);
    // The new font alone must resize the label; no caption has been set since.
    QCOMPARE(label->size(),
             QSize(metrics.horizontalAdvance(QStringLiteral("5%")), metrics.height()));

    label->SetCaption(QStringLiteral("100%"));
    QCOMPARE(label->size(),
             QSize(metrics.horizontalAdvance(QStringLiteral("100%")), metrics.height()));
}

void TestIndicators::labelDrawsAmpersand()
{
    auto host = makeHost();
    auto *label = new TLabel(QStringLiteral("A&B"), host.get());
    const QFontMetrics metrics(host->font());

    QCOMPARE(label->width(), metrics.horizontalAdvance(QStringLiteral("A&B")));
    const QRect ink = inkBox(drawn(label), HostColor);
    // Qt's mnemonic handling would swallow the ampersand and underline the B. The ink would then
    // be about as wide as "AB", so being wider shows that the character itself is drawn.
    QVERIFY2(ink.width() > metrics.horizontalAdvance(QStringLiteral("AB")),
             qPrintable(QString::number(ink.width())));
}

// --- TProgressBar ---------------------------------------------------------

void TestIndicators::progressBarAtStart()
{
    auto host = makeHost();
    auto *bar = new TProgressBar(host.get());
    bar->setGeometry(24, 80, 89, 17);

    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->Position(), 0);
    QCOMPARE(bar->orientation(), Qt::Horizontal);
    // No text: the empty bar's inside is one colour.
    const QImage empty = bar->grab().toImage();
    // Leaves out a 3 px margin for the style's frame: at a device pixel ratio of 1, 89 x 17
    // becomes 83 x 11.
    const QRect inside = QRect(QPoint(0, 0), empty.size()).adjusted(3, 3, -3, -3);
    // The reference colour comes from the top row of the inside, above where a centred percentage
    // would stand, so such text would count as a different colour.
    QCOMPARE(countPixels(empty.copy(inside), pixel(empty, inside.center().x(), inside.top())),
             inside.width() * inside.height());

    // Half full: the fill covers about the left half, in one piece.
    bar->SetPosition(50);
    const QImage half = bar->grab().toImage();
    const int y = half.height() / 2;
    const QColor fill = pixel(half, inside.left() + 2, y);
    QVERIFY(fill != pixel(empty, inside.left() + 2, y));
    // Counts the columns in the fill's colour from x = 5 rightwards. A fill drawn as separate
    // blocks would end the run at the first gap.
    int run = 0;
    while (inside.left() + 2 + run < half.width() &&
           pixel(half, inside.left() + 2 + run, y) == fill)
        ++run;
    // 5 + run is the first column past the fill. For a bar 89 px wide the middle is 44, so an end
    // from 39 to 49 is accepted, which leaves room for the style's margins.
    QVERIFY2(qAbs(inside.left() + 2 + run - half.width() / 2) <= 5,
             qPrintable(QString::number(run)));
}

// --- What a screen reader is told ------------------------------------------

namespace {

// Lets a table row name a widget type without building one, as no host exists yet when the rows
// are made.
enum class Made { Form, Panel, ToolBar, Image, Label, Shape, TrackBar, SpeedButton };

// The widget gets the host as its parent, which deletes it, so the caller must not.
QWidget *makeWidget(Made made, QWidget *host)
{
    switch (made) {
    case Made::Form:
        return new TForm(host);
    case Made::Panel:
        return new TPanel(host);
    case Made::ToolBar:
        return new TToolBar(host, 32, 32);
    case Made::Image:
        return new TImage(host);
    case Made::Label:
        return new TLabel(QStringLiteral("TEMP"), host);
    case Made::Shape:
        return new TShape(TShape::Kind::Circle, clGreen, host);
    case Made::TrackBar:
        return new TTrackBar(0, 10, 10, host);
    // Leaves the switch for the return at the end, so that every path returns a widget without a
    // default label that would hide a missing enumerator from the compiler.
    case Made::SpeedButton:
        break;
    }
    return new TSpeedButton(QStringLiteral("Connect"), host);
}

} // namespace

// Makes Made known to Qt's meta-type system so that it can be a test column. The macro specialises
// a Qt template, so it stands outside the unnamed namespace and before the first addColumn<Made>.
Q_DECLARE_METATYPE(Made)

void TestIndicators::accessibleRoles_data()
{
    QTest::addColumn<Made>("made");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::newRow("form: a frame") << Made::Form << QAccessible::Window;
    QTest::newRow("panel: a grouping") << Made::Panel << QAccessible::Grouping;
    QTest::newRow("tool bar: a grouping") << Made::ToolBar << QAccessible::Grouping;
    QTest::newRow("image") << Made::Image << QAccessible::Graphic;
    QTest::newRow("label") << Made::Label << QAccessible::StaticText;
    QTest::newRow("shape: an image") << Made::Shape << QAccessible::Graphic;
    QTest::newRow("track bar: a slider") << Made::TrackBar << QAccessible::Slider;
    QTest::newRow("speed button: a check box") << Made::SpeedButton << QAccessible::CheckBox;
}

void TestIndicators::accessibleRoles()
{
    QFETCH(Made, made);
    QFETCH(QAccessible::Role, role);
    auto host = makeHost();
    QWidget *widget = makeWidget(made, host.get());
    // QVERIFY leaves the test function on failure, so the next line does not call through a null
    // interface.
    QVERIFY(accessible(widget));
    QCOMPARE(accessible(widget)->role(), role);
}

void TestIndicators::labelAccessibleName_data()
{
    // What is set as the accessible name, what the label shows, and the text a screen reader
    // should get from the two.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("read");
    QTest::newRow("caption alone")
        << QString() << QStringLiteral("TRIM1") << QStringLiteral("TRIM1");
    // Equal texts are read once, not as "TRIM1 TRIM1".
    QTest::newRow("caption named as itself")
        << QStringLiteral("TRIM1") << QStringLiteral("TRIM1") << QStringLiteral("TRIM1");
    // An empty caption adds nothing, not even a trailing space.
    QTest::newRow("reading before any reply")
        << QStringLiteral("Temperature") << QString() << QStringLiteral("Temperature");
    // The name comes first, then the reading with a space put between number and unit.
    QTest::newRow("temperature") << QStringLiteral("Temperature") << QStringLiteral("23.5°C")
                                 << QStringLiteral("Temperature 23.5 °C");
    QTest::newRow("temperature below zero")
        << QStringLiteral("Temperature") << QStringLiteral("-0.5°C")
        << QStringLiteral("Temperature -0.5 °C");
    QTest::newRow("percent") << QStringLiteral("Trimmer 1") << QStringLiteral("100%")
                             << QStringLiteral("Trimmer 1 100 %");
    QTest::newRow("unnamed reading") << QString() << QStringLiteral("7%") << QStringLiteral("7 %");
}

void TestIndicators::labelAccessibleName()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, read);
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    label->setAccessibleName(name);
    label->SetCaption(caption);
    QCOMPARE(accessible(label)->text(QAccessible::Name), read);
    QCOMPARE(label->Caption(), caption); // what the screen shows stays as it was
}

void TestIndicators::captionLabelsItsControl()
{
    auto host = makeHost();
    auto *caption = new TLabel(QStringLiteral("PHOTO"), host.get());
    auto *other = new TLabel(QStringLiteral("TEMP"), host.get());
    auto *group = new QWidget(host.get()); // the control need not be the caption's sibling
    auto *light = new TShape(TShape::Kind::RoundSquare, clOlive, group);
    caption->SetFocusControl(light);

    // The link has to be found from both ends: the caption lists the control it labels, and the
    // control lists the caption that labels it.
    QCOMPARE(related(caption, QAccessible::Labelled), QList<QObject *>{light});
    QCOMPARE(related(light, QAccessible::Label), QList<QObject *>{caption});
    QVERIFY(related(other, QAccessible::Labelled).isEmpty());
    // Without a name of its own the control is named by its caption.
    QCOMPARE(accessible(light)->text(QAccessible::Name), QStringLiteral("PHOTO"));
    // A name set on the control takes precedence over the caption's text.
    light->setAccessibleName(QStringLiteral("Light"));
    QCOMPARE(accessible(light)->text(QAccessible::Name), QStringLiteral("Light"));

    // The caption outlives its control here and must drop the relation instead of handing out a
    // dangling pointer. Deleting a child also removes it from its parent, so the group does not
    // delete it again.
    delete light;
    QVERIFY(related(caption, QAccessible::Labelled).isEmpty());
}

void TestIndicators::shapeSaysWhatItsColourMeans()
{
    auto host = makeHost();
    auto *led = new TShape(TShape::Kind::Circle, clGreen, host.get());
    led->setAccessibleName(QStringLiteral("Receive indicator"));
    led->SetColorMeaning(QStringLiteral("idle"));
    // Asks the interface afresh on each call, so every check sees the state after the latest
    // change.
    const auto description = [&] { return accessible(led)->text(QAccessible::Description); };
    QCOMPARE(description(), QStringLiteral("idle"));

    led->SetBrushColor(clLime, QStringLiteral("reply received"));
    QCOMPARE(led->BrushColor(), clLime);
    QCOMPARE(description(), QStringLiteral("reply received"));
    // Dark green says "idle" at start and "no reply" after a poll: the same
    // colour, another meaning.
    led->SetBrushColor(clGreen, QStringLiteral("idle"));
    // The colour stays the same and only the meaning changes, so a setter that returned early on
    // an equal colour would fail here.
    led->SetBrushColor(clGreen, QStringLiteral("no reply"));
    QCOMPARE(description(), QStringLiteral("no reply"));
    QCOMPARE(led->BrushColor(), clGreen);
    led->SetBrushColor(clRed); // a colour alone: the old meaning holds no longer
    QCOMPARE(description(), QString());
    // The name is kept apart from the meaning, so clearing the description leaves it alone.
    QCOMPARE(accessible(led)->text(QAccessible::Name), QStringLiteral("Receive indicator"));
}

// Supplies main with a QApplication, which widgets need. The moc output is included below because
// the Q_OBJECT class is defined in this source file, and it has to come after that class.
QTEST_MAIN(TestIndicators)
#include "tst_indicators.moc"
