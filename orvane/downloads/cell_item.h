#pragma once

#include <QString>
#include <QTableWidgetItem>
#include <cstddef>
#include <cstdint>

namespace orvane {

// A table cell's item at about half the cost of a plain one: a history of
// 100,000 records has 800,000 of them. The text and the row colours, which
// every cell has, live in the item itself instead of in a list of role
// values, the colours as one shared pair; items come from a pool instead of
// one allocation each. Every other role, and a text that is no string, goes
// to the base class, so the item reads and changes like a plain one.
// GUI thread only.
class CellItem final : public QTableWidgetItem {
public:
    explicit CellItem(const QString &text = QString());
    CellItem(const CellItem &other);
    CellItem &operator=(const CellItem &) = delete;

    QTableWidgetItem *clone() const override;
    QVariant data(int role) const override;
    void setData(int role, const QVariant &value) override;

    static void *operator new(std::size_t size);
    static void operator delete(void *pointer, std::size_t size);

    struct Tint;

private:
    void _notify(int role);

    const Tint *_tint_pair() const;

    // The two small fields first: they fit in the base class's tail padding,
    // so an item is 88 bytes instead of 104.
    std::uint16_t _tint = 0; // 1 + index of a pair interned for the life of the process; 0 for none
    bool _text_in_base = false;
    QString _text;
};

} // namespace orvane
