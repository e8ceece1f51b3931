/*
 * Stands in for the system Platform. Each override returns a public field the test sets directly,
 * so tests fix folders, names, environment and network interfaces without touching the real
 * machine. The optional folders stay nullopt until a test fills them. ipv4Interfaces alone is
 * defined out of line because it can throw.
 */
#pragma once

#include "platform/platform.h"

#include <QMap>

namespace vexlor::test {

// The system platform with folders, environment and interfaces set by the test.
class FakePlatform : public Platform {
public:
    QString platform = QStringLiteral("linux");
    QString word = QStringLiteral("Linux");
    QString host = QStringLiteral("test-host");
    QString version = QStringLiteral("Test OS 1.0");
    // Empty until set; tests that need a temporary folder assign one.
    QString temp;
    QString appSupport;
    QMap<QString, QString> environment;
    // Left as nullopt, the platform reports no downloads folder.
    std::optional<QString> downloads;
    std::optional<QString> documents;
    std::optional<QString> home;
    QList<NetworkInterfaceAddresses> interfaces;
    // When true, ipv4Interfaces throws instead of returning interfaces.
    bool failInterfaceListing = false;

    QString platformName() const override { return platform; }
    QString deviceNameWord() const override { return word; }
    QString hostName() const override { return host; }
    QString osVersion() const override { return version; }
    QString temporaryDirectory() const override { return temp; }
    QString applicationSupportDirectory() const override { return appSupport; }
    // Unset names return an empty string, not an error.
    QString environmentVariable(const QString &name) const override { return environment.value(name); }
    std::optional<QString> downloadsDirectory() const override { return downloads; }
    std::optional<QString> documentsDirectory() const override { return documents; }
    std::optional<QString> homeDirectory() const override { return home; }
    QList<NetworkInterfaceAddresses> ipv4Interfaces() const override;
};

} // namespace vexlor::test
