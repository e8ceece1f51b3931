#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace vexlor::cli {

// Exit statuses a script can rely on.
enum ExitStatus { exitOk = 0, exitTransferFailed = 1, exitUsage = 2, exitTargetNotFound = 3 };

enum class Command { help, serve, devices, send, offers, pull };

struct CliOptions {
    Command command = Command::help;
    bool json = false;
    std::optional<QString> receiveDir;
    std::optional<QString> stateDir;
    quint16 discoveryPort = 40445;
    quint16 transferPort = 40446;
    bool acceptOffers = false;           // serve
    std::optional<double> waitSeconds;   // devices (default 4), send/offers/pull (default 5)
    std::optional<double> timeoutSeconds; // send: how long an offer is served; none = until taken or refused
    int retries = 0;                     // send: resumes of a failed push once the receiver answers again
    QString target;                      // send, offers, pull
    QStringList files;                   // send
    QStringList offerIds;                // pull

    double waitOrDefault() const { return waitSeconds.value_or(command == Command::devices ? 4.0 : 5.0); }
};

struct UsageError : std::runtime_error {
    explicit UsageError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The arguments after the program name. Throws UsageError with a one-line message.
CliOptions parseArguments(const QStringList &arguments);

QString usageText();

} // namespace vexlor::cli
