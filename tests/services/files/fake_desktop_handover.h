/*
 * Test double for DesktopHandover that launches nothing. Each request appends one Call to calls.
 * The two requests that return a bool answer from fileManagerAnswers and portalAnswers, so tests
 * can force the callers' fallback paths and compare the recorded calls by equality.
 */
#pragma once

#include "platform/desktop_handover.h"

#include <QList>
#include <QStringList>

namespace vexlor::test {

// Records what would have been launched; launches nothing.
class FakeDesktopHandover : public DesktopHandover {
public:
    struct Call {
        QString what; // "run", "fileManager", "chooser", "shareWindow"
        QString name; // program or method
        QStringList arguments;
        bool operator==(const Call &) const = default;
    };

    // Set false to make the reveal request report no answer.
    bool fileManagerAnswers = true;
    bool portalAnswers = true;
    QList<Call> calls;

    QCoro::Task<void> runProgram(QString program, QStringList arguments) override {
        calls.append({QStringLiteral("run"), program, arguments});
        co_return;
    }
    QCoro::Task<bool> showInFileManager(QString method, QStringList uris) override {
        calls.append({QStringLiteral("fileManager"), method, uris});
        co_return fileManagerAnswers;
    }
    QCoro::Task<bool> openWithChooser(QString path) override {
        // Chooser and share-window calls carry no method name, so the path is the only argument.
        calls.append({QStringLiteral("chooser"), QString(), {path}});
        co_return portalAnswers;
    }
    QCoro::Task<void> showShareWindow(QString path) override {
        calls.append({QStringLiteral("shareWindow"), QString(), {path}});
        co_return;
    }
};

} // namespace vexlor::test
