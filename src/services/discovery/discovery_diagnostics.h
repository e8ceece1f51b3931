#pragma once

#include <QMetaType>
#include <QString>
#include <optional>

namespace vexlor {

// Counters and last events of the discovery socket, shown in the settings panel.
struct DiscoveryDiagnostics {
    int sentPackets = 0;
    int receivedPackets = 0;
    std::optional<QString> lastSentTarget;
    std::optional<QString> lastReceivedFrom;
    std::optional<QString> lastError;

    struct Changes {
        std::optional<int> sentPackets = std::nullopt;
        std::optional<int> receivedPackets = std::nullopt;
        std::optional<QString> lastSentTarget = std::nullopt;
        std::optional<QString> lastReceivedFrom = std::nullopt;
        std::optional<QString> lastError = std::nullopt;
    };

    // A value that is not given keeps the current one, so a field once set is never cleared.
    DiscoveryDiagnostics copyWith(const Changes &changes) const {
        DiscoveryDiagnostics copy = *this;
        if (changes.sentPackets) copy.sentPackets = *changes.sentPackets;
        if (changes.receivedPackets) copy.receivedPackets = *changes.receivedPackets;
        if (changes.lastSentTarget) copy.lastSentTarget = changes.lastSentTarget;
        if (changes.lastReceivedFrom) copy.lastReceivedFrom = changes.lastReceivedFrom;
        if (changes.lastError) copy.lastError = changes.lastError;
        return copy;
    }
};

} // namespace vexlor
