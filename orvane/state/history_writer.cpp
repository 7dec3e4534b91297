#include "orvane/state/history_writer.h"

#include <string_view>

namespace orvane {

HistoryWriter::HistoryWriter(QString history_file, QObject *parent)
    : QObject(parent)
    , _history_file(std::move(history_file))
    , _thread([this] { run(); }) {}

HistoryWriter::~HistoryWriter() {
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void HistoryWriter::save_in_background(std::string text) {
    {
        const std::lock_guard lock(_mutex);
        _waiting = Pending(std::move(text));
    }
    _wake.notify_all();
}

void HistoryWriter::save_in_background(Texts record_texts) {
    {
        const std::lock_guard lock(_mutex);
        _waiting = Pending(std::move(record_texts));
    }
    _wake.notify_all();
}

namespace {
std::vector<RecordText> shared(const std::vector<std::shared_ptr<const std::string>> &texts) {
    std::vector<RecordText> out;
    out.reserve(texts.size());
    for (const auto &text : texts) {
        struct Held {
            std::shared_ptr<const std::string> text;
            std::string_view view;
        };
        auto held = std::make_shared<Held>(Held{text, *text});
        out.emplace_back(held, &held->view);
    }
    return out;
}
} // namespace

void HistoryWriter::save_in_background(const std::vector<std::shared_ptr<const std::string>> &record_texts) {
    save_in_background(shared(record_texts));
}

bool HistoryWriter::save_now(const std::string &text) {
    return _save_now(&text, nullptr);
}

bool HistoryWriter::save_now(const Texts &record_texts) {
    return _save_now(nullptr, &record_texts);
}

bool HistoryWriter::save_now(const std::vector<std::shared_ptr<const std::string>> &record_texts) {
    const Texts texts = shared(record_texts);
    return _save_now(nullptr, &texts);
}

bool HistoryWriter::_save_now(const std::string *text, const Texts *record_texts) {
    std::unique_lock lock(_mutex);
    // A text still waiting is older than this one: it is not written at all,
    // but its owner still gets its `saved`, as after any background save.
    const bool dropped = _waiting.has_value();
    _waiting.reset();
    _idle.wait(lock, [this] { return !_writing; });
    const bool ok =
        text ? write_history_text(*text, _history_file) : write_history_texts(*record_texts, _history_file);
    lock.unlock();
    if (dropped) Q_EMIT saved(ok);
    return ok;
}

void HistoryWriter::run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || _waiting.has_value(); });
        // Stopping still writes what was handed over: it may be the only
        // copy of a finished download's record.
        if (!_waiting) return;
        Pending pending = std::move(*_waiting);
        _waiting.reset();
        _writing = true;
        lock.unlock();
        // Not synced: a run of completions must not wait behind another
        // program's writes; the file is replaced whole all the same.
        const bool ok = std::holds_alternative<std::string>(pending)
                            ? write_history_text(std::get<std::string>(pending), _history_file)
                            : write_history_texts(std::get<1>(pending), _history_file, false);
        pending = std::string();
        lock.lock();
        _writing = false;
        _idle.notify_all();
        lock.unlock();
        Q_EMIT saved(ok);
        lock.lock();
    }
}

} // namespace orvane
