#pragma once

#include <QHostAddress>
#include <QString>
#include <optional>

namespace vexlor {

// Longest file name, in UTF-8 bytes, that the file systems of every supported platform accept.
inline constexpr qsizetype maxFileNameBytes = 255;

// The name a received file is stored under: decoded once more, path and reserved characters replaced,
// control characters removed, white space collapsed, never "." or "..", at most maxFileNameBytes long with
// its extension kept. With windowsRules, device names (CON, NUL, COM1, ...) and trailing dots and blanks are
// made safe too; the rule is portable so it is tested on every platform.
QString safeFileName(const QString &name, bool windowsRules);

// Only letters, digits, "_" and "-"; an absent or empty result is a fresh random UUID.
QString safeTransferId(const std::optional<QString> &id);

// The first free name in the directory: the name itself, then stem-1.ext, stem-2.ext, ...
QString uniquePath(const QString &directory, const QString &fileName);

// True when something (a file, a folder, even a dangling link) already has this name.
bool pathTaken(const QString &path);

// The peer label of a connection: its address as text (IPv4-mapped addresses as IPv4), or "Unknown".
QString peerLabel(const QHostAddress &address);

// Whether a device's host text and a connection's address are the same host, an IPv4-mapped IPv6 address
// being its IPv4 address.
bool sameHostAddress(const QString &host, const QHostAddress &address);

} // namespace vexlor
