// A lean cell item must read, change and announce like a plain table item.
#include <QBrush>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <memory>

#include "orvane/downloads/cell_item.h"

using orvane::CellItem;

namespace {
// Puts a lean CellItem and a plain QTableWidgetItem through the same setData steps and requires
// them to read the same after each one. The test table supplies the steps; look() flattens an item
// into one string of values and types, so a single comparison covers five roles. The items live in
// two separate tables, because dataChanged comes from the model and the lean item's signals must
// not mix with the plain one's.
struct Step {
    int role;
    QVariant value;
};
using Steps = QList<Step>;

// A plain item keeps display and edit text as one value, so both roles are read back: a text set
// through one must show through the other.
const int ROLES[] = {Qt::DisplayRole, Qt::EditRole, Qt::BackgroundRole, Qt::ForegroundRole, Qt::ToolTipRole};

// The type name is part of the string, so the number 42 ("0=int:42") differs from the text 42
// ("0=QString:42"). A role without a value gives "none" and an empty text.
QString look(const QTableWidgetItem &item) {
    QStringList parts;
    for (int role : ROLES) {
        const QVariant v = item.data(role);
        QString shown = v.toString();
        // QVariant has no text for a brush, so without this branch two different brushes would
        // look alike. Solid QColor(200, 0, 0) becomes "brush #c80000 1", its Dense4Pattern twin
        // "brush #c80000 5".
        if (v.metaType() == QMetaType::fromType<QBrush>()) {
            const QBrush b = v.value<QBrush>();
            shown = QStringLiteral("brush %1 %2").arg(b.color().name()).arg(int(b.style()));
        }
        parts << QStringLiteral("%1=%2:%3").arg(role).arg(v.isValid() ? v.typeName() : "none", shown);
    }
    return parts.join(u' ');
}
} // namespace

// Lets QVariant carry a list of steps, which is how the test table stores a column and QFETCH
// reads it back. The macro has to stand at global scope.
Q_DECLARE_METATYPE(Steps)

class TestCellItem : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reads_and_announces_like_a_plain_item_data();
    void reads_and_announces_like_a_plain_item();
};

void TestCellItem::reads_and_announces_like_a_plain_item_data() {
    QTest::addColumn<Steps>("steps");
    const QBrush red(QColor(200, 0, 0)), green(QColor(0, 150, 0)), blue(QColor(0, 0, 220));
    const QBrush dotted(QColor(200, 0, 0), Qt::Dense4Pattern);
    QTest::newRow("text, then the same text, then another") << Steps{{Qt::DisplayRole, QStringLiteral("a")},
                                                                     {Qt::DisplayRole, QStringLiteral("a")},
                                                                     {Qt::EditRole, QStringLiteral("b")}};
    QTest::newRow("a text that is no string") << Steps{{Qt::DisplayRole, QStringLiteral("a")},
                                                       {Qt::DisplayRole, 42},
                                                       {Qt::DisplayRole, QStringLiteral("c")}};
    QTest::newRow("both colours, then each changed") << Steps{{Qt::BackgroundRole, red},
                                                              {Qt::ForegroundRole, green},
                                                              {Qt::BackgroundRole, blue},
                                                              {Qt::ForegroundRole, red}};
    QTest::newRow("a colour set twice") << Steps{{Qt::BackgroundRole, red}, {Qt::BackgroundRole, red}};
    // Red and dotted share one colour and differ in style alone, and the green foreground must
    // survive all three background changes.
    QTest::newRow("a patterned brush after a solid one, and back") << Steps{{Qt::ForegroundRole, green},
                                                                            {Qt::BackgroundRole, red},
                                                                            {Qt::BackgroundRole, dotted},
                                                                            {Qt::BackgroundRole, blue}};
    QTest::newRow("colours cleared") << Steps{{Qt::BackgroundRole, red},
                                              {Qt::ForegroundRole, green},
                                              {Qt::BackgroundRole, QVariant()},
                                              {Qt::ForegroundRole, QVariant()}};
    // A plain item keeps a bare QColor as a QColor; turning it into a brush would show up in the
    // type name.
    QTest::newRow("a colour that is no brush")
        << Steps{{Qt::BackgroundRole, QColor(1, 2, 3)}, {Qt::BackgroundRole, red}};
    QTest::newRow("other roles beside the text") << Steps{{Qt::DisplayRole, QStringLiteral("x")},
                                                          {Qt::ToolTipRole, QStringLiteral("tip")},
                                                          {Qt::BackgroundRole, red}};
}

// Each step goes to a plain item and to a lean one in two tables: after each
// the two read the same, a change is announced for the lean one's cell, and
// a copy reads the same as its original.
void TestCellItem::reads_and_announces_like_a_plain_item() {
    QFETCH(Steps, steps);
    QTableWidget plain_table(2, 2), lean_table(2, 2);
    auto *plain = new QTableWidgetItem(QStringLiteral("t"));
    auto *lean = new CellItem(QStringLiteral("t"));
    // The table takes ownership of its item. Cell (1, 1) is used so that an announcement for the
    // first cell cannot pass by chance.
    plain_table.setItem(1, 1, plain);
    lean_table.setItem(1, 1, lean);
    QSignalSpy plain_changes(plain_table.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy lean_changes(lean_table.model(), &QAbstractItemModel::dataChanged);
    for (const Step &step : steps) {
        const QString before = look(*plain);
        plain->setData(step.role, step.value);
        lean->setData(step.role, step.value);
        QCOMPARE(look(*lean), look(*plain));
        // An announcement is required when the plain item reads differently than before; for a
        // repeated value either behaviour passes.
        if (look(*plain) != before) {
            QVERIFY(!lean_changes.isEmpty());
            const QModelIndex cell = lean_table.model()->index(1, 1);
            QCOMPARE(lean_changes.last().at(0).toModelIndex(), cell);
            QCOMPARE(lean_changes.last().at(1).toModelIndex(), cell);
        }
        // Emptied after each step, or a signal from an earlier step could satisfy the next check.
        plain_changes.clear();
        lean_changes.clear();
        // A clone belongs to no table, so the pointer here has to delete it. Cloning after each
        // step tests the copy in each state the item goes through.
        std::unique_ptr<QTableWidgetItem> copy(lean->clone());
        QCOMPARE(look(*copy), look(*lean));
    }
}

QTEST_MAIN(TestCellItem)
#include "test_cell_item.moc"
