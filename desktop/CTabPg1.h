#pragma once

#include "LogLineQueue.h"

#include <QWidget>

class QPlainTextEdit;
class QTimer;

// The log page: the server log as it is written, newest line last. Lines arrive through the
// queue from any thread and are taken in batches on the window's thread; the view keeps the
// last kMaxLines lines, dropping whole lines from the top.
class CTabPg1 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 5000;
    static constexpr size_t kQueueCapacity = 20000; // lines waiting for the window
    static constexpr size_t kBatchLines = 2000;     // lines taken per tick
    static constexpr int kTickMilliseconds = 100;

    explicit CTabPg1(QWidget* parent = nullptr);

    // Where the log sink puts its lines; safe from any thread.
    LogLineQueue& queue() noexcept { return mQueue; }
    // Shows what has arrived (the timer does this on its own).
    void takeLines();

private:
    LogLineQueue mQueue{kQueueCapacity};
    QPlainTextEdit* mView;
    QTimer* mTimer;
};
