#include "orvane/downloads/cell_item.h"

#include <QAbstractItemModel>
#include <QBrush>
#include <QTableWidget>
#include <algorithm>
#include <deque>
#include <new>
#include <vector>

namespace orvane {

struct CellItem::Tint {
    QBrush background, foreground;
    bool has_background = false, has_foreground = false;
    bool operator==(const Tint &o) const {
        return has_background == o.has_background && has_foreground == o.has_foreground &&
               background == o.background && foreground == o.foreground;
    }
};

namespace {

// A few pairs ever exist (one per status and theme), so a list will do.
std::deque<CellItem::Tint> &tints() {
    static auto *list = new std::deque<CellItem::Tint>;
    return *list;
}

constexpr int NO_ROOM = -1;

// 0 for no colours, else 1 + the pair's index; NO_ROOM once the list is full.
int intern(const CellItem::Tint &tint) {
    if (!tint.has_background && !tint.has_foreground) return 0;
    std::deque<CellItem::Tint> &list = tints();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == tint) return int(i) + 1;
    if (list.size() >= UINT16_MAX) return NO_ROOM;
    list.push_back(tint);
    return int(list.size());
}

// Solid colours only: anything else stays with the base class as it came.
bool plain_brush(const QVariant &value, QBrush *brush) {
    if (value.metaType() != QMetaType::fromType<QBrush>()) return false;
    *brush = value.value<QBrush>();
    return (brush->style() == Qt::SolidPattern || brush->style() == Qt::NoBrush) &&
           brush->transform().isIdentity();
}

// Fixed-size blocks in slabs, never given back: rows come and go by the
// thousand, and the slabs must outlive items the process leaves behind.
class Pool {
public:
    Pool(std::size_t size, std::size_t align)
        : _object_size(size)
        , _size((std::max(size, sizeof(Free)) + align - 1) / align * align) {}
    void *take() {
        if (!_free) {
            constexpr std::size_t PER_SLAB = 4096;
            char *slab = static_cast<char *>(::operator new(_size *PER_SLAB));
            for (std::size_t i = PER_SLAB; i-- > 0;)
                give(slab + i * _size);
        }
        Free *block = _free;
        _free = block->next;
        return block;
    }
    void give(void *pointer) {
        auto *block = static_cast<Free *>(pointer);
        block->next = _free;
        _free = block;
    }
    // The object size the pool serves.
    std::size_t size() const { return _object_size; }

private:
    struct Free {
        Free *next;
    };
    std::size_t _object_size, _size;
    Free *_free = nullptr;
};

Pool &pool() {
    static auto *p = new Pool(sizeof(CellItem), alignof(CellItem));
    return *p;
}

bool is_text_role(int role) {
    return role == Qt::DisplayRole || role == Qt::EditRole;
}

} // namespace

void *CellItem::operator new(std::size_t size) {
    if (size != pool().size()) return ::operator new(size);
    return pool().take();
}

void CellItem::operator delete(void *pointer, std::size_t size) {
    if (!pointer) return;
    if (size != pool().size()) {
        ::operator delete(pointer);
        return;
    }
    pool().give(pointer);
}

CellItem::CellItem(const QString &text)
    : QTableWidgetItem(Type)
    , _text(text) {}

CellItem::CellItem(const CellItem &other)
    : QTableWidgetItem(other)
    , _tint(other._tint)
    , _text_in_base(other._text_in_base)
    , _text(other._text) {}

QTableWidgetItem *CellItem::clone() const {
    return new CellItem(*this);
}

const CellItem::Tint *CellItem::_tint_pair() const {
    return _tint ? &tints()[_tint - 1u] : nullptr;
}

QVariant CellItem::data(int role) const {
    if (is_text_role(role)) return _text_in_base ? QTableWidgetItem::data(Qt::DisplayRole) : QVariant(_text);
    if (const Tint *tint = _tint_pair()) {
        if (role == Qt::BackgroundRole && tint->has_background) return tint->background;
        if (role == Qt::ForegroundRole && tint->has_foreground) return tint->foreground;
    }
    return QTableWidgetItem::data(role);
}

void CellItem::setData(int role, const QVariant &value) {
    if (is_text_role(role)) {
        if (value.metaType() == QMetaType::fromType<QString>() && !_text_in_base) {
            const QString text = value.toString();
            if (text == _text) return;
            _text = text;
            _notify(Qt::DisplayRole);
            return;
        }
        // Anything else as the base class keeps it; the text goes there for good.
        _text_in_base = true;
        _text.clear();
        QTableWidgetItem::setData(role, value);
        return;
    }
    if (role == Qt::BackgroundRole || role == Qt::ForegroundRole) {
        const bool background = role == Qt::BackgroundRole;
        QBrush brush;
        const bool in_base = QTableWidgetItem::data(role).isValid();
        const Tint *current = _tint_pair();
        if (!in_base && plain_brush(value, &brush)) {
            Tint tint = current ? *current : Tint();
            (background ? tint.background : tint.foreground) = brush;
            (background ? tint.has_background : tint.has_foreground) = true;
            const int interned = intern(tint);
            if (interned != NO_ROOM) {
                if (interned == _tint) return;
                _tint = std::uint16_t(interned);
                _notify(role);
                return;
            }
        }
        if (current && (background ? current->has_background : current->has_foreground)) {
            // Kept by the base class from now on.
            Tint tint = *current;
            (background ? tint.has_background : tint.has_foreground) = false;
            (background ? tint.background : tint.foreground) = QBrush();
            const int interned = intern(tint);
            // A pair without this colour may find no room: the other colour
            // then goes to the base class too.
            if (interned == NO_ROOM) {
                const int other = background ? Qt::ForegroundRole : Qt::BackgroundRole;
                const QBrush kept = background ? current->foreground : current->background;
                const bool had_other = background ? current->has_foreground : current->has_background;
                _tint = 0;
                if (had_other) QTableWidgetItem::setData(other, kept);
            } else {
                _tint = std::uint16_t(interned);
            }
        }
    }
    QTableWidgetItem::setData(role, value);
}

// As the base class tells its table: one dataChanged for the cell, unless the
// item is in no table or the table's model is quiet.
void CellItem::_notify(int role) {
    QTableWidget *table = tableWidget();
    // Finding the cell may walk the whole table after rows moved: not for a
    // signal nobody would get.
    if (!table || table->model()->signalsBlocked()) return;
    const int row = table->row(this);
    const int column = table->column(this);
    if (row < 0 || column < 0) return;
    QAbstractItemModel *model = table->model();
    const QModelIndex index = model->index(row, column);
    const QList<int> roles =
        role == Qt::DisplayRole ? QList<int>{Qt::DisplayRole, Qt::EditRole} : QList<int>{role};
    Q_EMIT model->dataChanged(index, index, roles);
}

} // namespace orvane
