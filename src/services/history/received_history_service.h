#pragma once

#include "models/received_file.h"
#include "platform/platform.h"

#include <QList>
#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>

namespace vexlor {

class DiagnosticLogService;

// The files this device has received, newest first, at most 200, kept in received_history.json in the
// application-support folder and published as a whole list on `files` after every change.
class ReceivedHistoryService : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maxEntries = 200;

    explicit ReceivedHistoryService(std::shared_ptr<const Platform> platform = systemPlatform(),
                                    DiagnosticLogService *log = nullptr, QObject *parent = nullptr);

    // Loads the file, then publishes the list (also when it is empty).
    QCoro::Task<void> start();
    // Nothing is published afterwards.
    QCoro::Task<void> stop();
    // Each completes after the file is written and the list published; a write error fails it.
    QCoro::Task<void> add(ReceivedFile file);
    QCoro::Task<void> removeByPath(QString path);
    QCoro::Task<void> clear();

    QList<ReceivedFile> entries() const { return entries_; }
    QString storageFile() const;

Q_SIGNALS:
    // Delivered queued, newest first.
    void files(const QList<ReceivedFile> &files);

private:
    void load();
    void keepUnreadableCopy(const QString &reason);
    void save();
    void publish();

    std::shared_ptr<const Platform> platform_;
    DiagnosticLogService *log_;
    QList<ReceivedFile> entries_;
    bool stopped_ = false;
};

} // namespace vexlor
