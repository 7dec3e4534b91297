#include <QtTest>
class TestTableDelegates : public QObject {
    Q_OBJECT
};
QTEST_MAIN(TestTableDelegates)
#include "test_table_delegates.moc"
