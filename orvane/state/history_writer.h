#pragma once

#include <QObject>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvane/state/persistence.h"

namespace orvane {

// Writes history texts on a thread of its own, one at a time, atomically as
// write_history_text does, so the GUI thread never waits for the disk during
// a run of completions. The owner coalesces: it hands over the next text only
// after `saved` for the previous one.
class HistoryWriter : public QObject {
    Q_OBJECT
public:
    explicit HistoryWriter(QString history_file, QObject *parent = nullptr);
    // Finishes the save in flight, if any.
    ~HistoryWriter() override;

    // Starts writing text in the background; a text handed over while
    // another still waits replaces it. At least one `saved` follows.
    void save_in_background(std::string text);
    // The same for the record texts of the list, written one after the
    // other: a long history's text is tens of megabytes, never held whole.
    // The file is replaced without waiting for the disk to hold it
    // (write_history_texts, not synced): `saved` comes at once even while
    // another program fills the disk's queue.
    void save_in_background(std::vector<RecordText> record_texts);
    void save_in_background(const std::vector<std::shared_ptr<const std::string>> &record_texts);
    // Waits until the writer is idle, then writes text on the calling thread:
    // the file then holds text, and no earlier text can overwrite it.
    bool save_now(const std::string &text);
    bool save_now(const std::vector<RecordText> &record_texts);
    bool save_now(const std::vector<std::shared_ptr<const std::string>> &record_texts);

Q_SIGNALS:
    // After each background save, on the writer's thread; and from save_now
    // for a waiting text it made needless.
    void saved(bool ok);

private:
    void run();
    using Texts = std::vector<RecordText>;
    bool _save_now(const std::string *text, const Texts *record_texts);

    const QString _history_file;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    using Pending = std::variant<std::string, Texts>;
    std::optional<Pending> _waiting;
    bool _writing = false;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace orvane
