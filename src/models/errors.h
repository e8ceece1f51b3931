#pragma once

#include <QString>
#include <stdexcept>

namespace vexlor {

// A failure with a kind name and a short English message. Its description ("Kind: message") is what
// user-facing mappings search, so the kind and the operating system's own words must both be in it.
class VexlorError : public std::runtime_error {
public:
    VexlorError(QString kind, QString message)
        : std::runtime_error((kind + QStringLiteral(": ") + message).toStdString()),
          kind_(std::move(kind)), message_(std::move(message)) {}

    const QString &kind() const { return kind_; }
    const QString &message() const { return message_; }
    QString description() const { return QString::fromStdString(what()); }

private:
    QString kind_;
    QString message_;
};

struct SocketError : VexlorError {
    explicit SocketError(QString message) : VexlorError(QStringLiteral("SocketException"), std::move(message)) {}
};
struct FileSystemError : VexlorError {
    explicit FileSystemError(QString message) : VexlorError(QStringLiteral("FileSystemException"), std::move(message)) {}
};
struct FormatError : VexlorError {
    explicit FormatError(QString message) : VexlorError(QStringLiteral("FormatException"), std::move(message)) {}
};
struct HttpError : VexlorError {
    explicit HttpError(QString message) : VexlorError(QStringLiteral("HttpException"), std::move(message)) {}
};
// The expiry of one of the transfer time limits.
struct TimeoutError : VexlorError {
    explicit TimeoutError(QString message) : VexlorError(QStringLiteral("TimeoutException"), std::move(message)) {}
};
// Raised by the transfer operations themselves ("Transfer paused", "Receiver returned HTTP ...").
struct TransferError : VexlorError {
    explicit TransferError(QString message) : VexlorError(QStringLiteral("Exception"), std::move(message)) {}
};

// Text of an arbitrary exception as it would be described to a user or a log.
inline QString describeError(const std::exception &error) {
    if (auto *own = dynamic_cast<const VexlorError *>(&error)) return own->description();
    return QString::fromUtf8(error.what());
}

} // namespace vexlor
