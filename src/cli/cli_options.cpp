/*
 * Turns the argument list into CliOptions in one pass. The first non-option word picks the
 * command, and later words are positional. Options are applied as they are met, with a value
 * written inline as --name=value or given as the next argument. Once the command is known, every
 * option seen is checked against it, the positional words are given out according to that command,
 * and equal discovery and transfer ports are rejected. Every problem throws UsageError. A request
 * for help returns early and skips these checks.
 */
#include "cli/cli_options.h"

#include <QHash>
#include <cmath>

namespace vexlor::cli {

namespace {

// Maps the command words to commands. key() on this table gives the word back for error messages.
const QHash<QString, Command> commandNames = {
    {QStringLiteral("serve"), Command::serve},   {QStringLiteral("devices"), Command::devices},
    {QStringLiteral("send"), Command::send},     {QStringLiteral("offers"), Command::offers},
    {QStringLiteral("pull"), Command::pull},     {QStringLiteral("help"), Command::help},
};

// Port 0 and anything above 65535 are rejected, and so is text that is not a plain unsigned
// number, such as "-1". For example, "8080" is accepted and "70000" throws.
quint16 portValue(const QString &option, const QString &text) {
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        throw UsageError(QStringLiteral("%1 needs a port between 1 and 65535, not \"%2\"").arg(option, text));
    return quint16(value);
}

// Accepts any finite value from 0 upward, including fractions such as "0.5". "inf" and "nan"
// parse, but isfinite rejects them.
double secondsValue(const QString &option, const QString &text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        throw UsageError(QStringLiteral("%1 needs a number of seconds, not \"%2\"").arg(option, text));
    return value;
}

// Zero is allowed, and for --retries it means a failed push is never resumed.
int countValue(const QString &option, const QString &text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0) throw UsageError(QStringLiteral("%1 needs a count, not \"%2\"").arg(option, text));
    return value;
}

// Which command accepts which option; an option given to another command is a usage error.
bool allowed(const QString &option, Command command) {
    if (option == QStringLiteral("--accept-offers")) return command == Command::serve;
    if (option == QStringLiteral("--wait"))
        return command == Command::devices || command == Command::send || command == Command::offers || command == Command::pull;
    if (option == QStringLiteral("--timeout") || option == QStringLiteral("--retries")) return command == Command::send;
    // Options not named above apply to every command.
    return true;
}

} // namespace

CliOptions parseArguments(const QStringList &arguments) {
    CliOptions options;
    std::optional<Command> command;
    QStringList positional;
    QStringList given; // options seen, checked against the command once it is known
    bool helpAsked = false;
    bool optionsEnded = false;

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString argument = arguments.at(i);
        // A word is treated as positional once options have ended, when it lacks the "--" prefix,
        // or when it is a bare "--". The first bare "--" ends option parsing, so in "send host --
        // --a.txt" the last word is a file name.
        if (optionsEnded || !argument.startsWith(QStringLiteral("--")) || argument == QStringLiteral("--")) {
            if (!optionsEnded && argument == QStringLiteral("--")) {
                optionsEnded = true;
                continue;
            }
            // Only a known command word can come first among the non-option words. Options may
            // still come before it.
            if (!command) {
                const auto found = commandNames.constFind(argument);
                if (found == commandNames.cend()) throw UsageError(QStringLiteral("unknown command \"%1\"").arg(argument));
                command = *found;
            } else {
                positional.append(argument);
            }
            continue;
        }
        QString name = argument;
        std::optional<QString> inlineValue;
        // The split happens at the first '=' only when a name comes before it. "--wait=2" gives
        // name --wait and value "2", while "--wait=" gives an empty value.
        if (const qsizetype equals = argument.indexOf(QLatin1Char('=')); equals > 0) {
            name = argument.left(equals);
            inlineValue = argument.mid(equals + 1);
        }
        // Consumes the next argument by advancing i, even when that argument starts with "--". For
        // example, "--receive-dir --json" sets the folder to "--json".
        const auto value = [&]() -> QString {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= arguments.size()) throw UsageError(QStringLiteral("%1 needs a value").arg(name));
            return arguments.at(++i);
        };
        // Flags reject an inline value, so "--json=1" throws.
        const auto flag = [&] {
            if (inlineValue) throw UsageError(QStringLiteral("%1 takes no value").arg(name));
        };
        if (name == QStringLiteral("--help")) {
            flag();
            helpAsked = true;
        } else if (name == QStringLiteral("--json")) {
            flag();
            options.json = true;
        } else if (name == QStringLiteral("--accept-offers")) {
            flag();
            options.acceptOffers = true;
        } else if (name == QStringLiteral("--receive-dir")) {
            options.receiveDir = value();
            if (options.receiveDir->isEmpty()) throw UsageError(QStringLiteral("--receive-dir needs a folder"));
        } else if (name == QStringLiteral("--state-dir")) {
            options.stateDir = value();
            if (options.stateDir->isEmpty()) throw UsageError(QStringLiteral("--state-dir needs a folder"));
        } else if (name == QStringLiteral("--discovery-port")) {
            options.discoveryPort = portValue(name, value());
        } else if (name == QStringLiteral("--transfer-port")) {
            options.transferPort = portValue(name, value());
        } else if (name == QStringLiteral("--wait")) {
            options.waitSeconds = secondsValue(name, value());
        } else if (name == QStringLiteral("--timeout")) {
            options.timeoutSeconds = secondsValue(name, value());
        } else if (name == QStringLiteral("--retries")) {
            options.retries = countValue(name, value());
        } else {
            throw UsageError(QStringLiteral("unknown option %1").arg(name));
        }
        // Recorded for the command check later. A repeated option is applied again, so its last
        // value wins.
        given.append(name);
    }

    // A help request anywhere wins over everything else. It is returned before the option,
    // positional and port checks, so "send --help" with no target still shows help.
    if (helpAsked || !command || *command == Command::help) {
        options.command = Command::help;
        return options;
    }
    options.command = *command;
    for (const QString &option : std::as_const(given)) {
        if (!allowed(option, options.command))
            throw UsageError(QStringLiteral("%1 does not apply to %2").arg(option, commandNames.key(options.command)));
    }

    switch (options.command) {
    case Command::serve:
    case Command::devices:
        if (!positional.isEmpty()) throw UsageError(QStringLiteral("unexpected argument \"%1\"").arg(positional.first()));
        break;
    // The first positional word is the target and the rest are files, so "send host" alone is an
    // error.
    case Command::send:
        if (positional.size() < 2) throw UsageError(QStringLiteral("send needs a target and at least one file"));
        options.target = positional.takeFirst();
        options.files = positional;
        break;
    case Command::offers:
        if (positional.size() != 1) throw UsageError(QStringLiteral("offers needs exactly one target"));
        options.target = positional.first();
        break;
    case Command::pull:
        if (positional.isEmpty()) throw UsageError(QStringLiteral("pull needs a target"));
        options.target = positional.takeFirst();
        // An empty list is left as it is; runOffers then pulls every offer.
        options.offerIds = positional;
        break;
    case Command::help:
        break;
    }
    // This is checked after all options are applied, so "--discovery-port 5000 --transfer-port
    // 5000" is rejected. So is setting one port to the other's default value.
    if (options.discoveryPort == options.transferPort)
        throw UsageError(QStringLiteral("the discovery and transfer ports must differ"));
    return options;
}

// Fixed help text. The defaults it names are written into the string, not read from CliOptions.
QString usageText() {
    return QStringLiteral(
        "Usage: vexlor-cli COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  serve [--accept-offers]        announce, receive pushes and serve offers until stopped;\n"
        "                                 --accept-offers also polls known devices every 3 s and\n"
        "                                 downloads what they offer\n"
        "  devices [--wait SECONDS]       listen and announce for SECONDS (default 4), list the devices\n"
        "  send TARGET FILE...            send files to a device id, a device name or an IPv4 address\n"
        "      --wait SECONDS             how long to wait for the target's announcement (default 5)\n"
        "      --timeout SECONDS          how long an offer is served (default: until taken or refused)\n"
        "      --retries N                resume a failed push up to N times once the receiver is back\n"
        "  offers TARGET [--wait S]       list the offers a device holds for this device\n"
        "  pull TARGET [OFFER_ID...]      download offers from a device (all of them when no id is given)\n"
        "\n"
        "Common options:\n"
        "  --json                         one JSON object per line instead of text\n"
        "  --receive-dir DIR              receive into DIR for this run (created when missing)\n"
        "  --state-dir DIR                folder of the history and the remembered devices\n"
        "  --discovery-port PORT          UDP port (default 40445)\n"
        "  --transfer-port PORT           TCP port of the receiver (default 40446)\n"
        "  --help                         this text\n"
        "\n"
        "Exit status: 0 everything completed, 1 a transfer failed or was refused, 2 usage error,\n"
        "3 target not found.\n");
}

} // namespace vexlor::cli
