/*
 * Builds a private network from Linux namespaces and re-runs this test binary inside each host.
 * The outer test needs root. It makes a hub namespace with a bridge and two host namespaces, each
 * joined to the bridge by a veth pair. It then starts a child per host through `ip netns exec`,
 * with a gtest filter that selects only the node test and an environment variable giving the
 * child's addresses and support folder. Parent and child talk by lines: the child prints NODE
 * lines that the parent reads as merged process output, and the parent writes "go" and "stop" to
 * the child's standard input. TestNetwork deletes every namespace it managed to add when it goes
 * out of scope.
 */
#include "platform/platform.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/discovery/udp_discovery_service.h"
#include "services/security/encryption_service.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstdio>
#include <unistd.h>

// Two hosts on one private bridge, each in its own network namespace, run discovery with the real ports,
// the real interface listing and real broadcasts. The test re-runs its own binary inside each namespace;
// nothing is sent in the machine's own namespace.

using namespace vexlor;
using namespace std::chrono_literals;
using vexlor::test::runTask;
using vexlor::test::waitUntil;

namespace {

// The node test splits this value on spaces and skips itself unless it finds exactly three parts.
constexpr char nodeVariable[] = "VEXLOR_DISCOVERY_NODE"; // "<own address> <peer address> <support folder>"
// Both host addresses and the subnet broadcast address are built from this /24 prefix.
const QString subnet = QStringLiteral("10.213.7");

// The real platform, with the remembered devices kept in a folder of the test.
class NodePlatform final : public Platform {
public:
    // Only the name, the device word and the support folder are overridden. Everything else,
    // including interface listing, comes from the real Platform.
    explicit NodePlatform(QString support) : support_(std::move(support)) {}
    QString platformName() const override { return QStringLiteral("linux"); }
    QString deviceNameWord() const override { return QStringLiteral("Linux"); }
    QString applicationSupportDirectory() const override { return support_; }

private:
    QString support_;
};

// Spins the event loop until the word arrives on standard input (or input ends).
bool waitForInput(const QByteArray &word, std::chrono::milliseconds deadline) {
    // Watches standard input through the event loop. Each activation reads at most 256 bytes, so a
    // word split across reads still matches once the buffer holds all of it.
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray buffer;
    bool ended = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A read of zero means end of input and a negative value means an error. The notifier is
        // switched off so it stops firing on a dead descriptor.
        if (count <= 0) {
            notifier.setEnabled(false);
            ended = true;
            return;
        }
        buffer.append(chunk, count);
    });
    // Returns true only when the word has actually arrived. End of input and the deadline both
    // give false.
    return waitUntil([&] { return ended || buffer.contains(word); }, deadline) && buffer.contains(word);
}

void say(const QString &line) {
    // Flushed at once because the parent polls the child's output while the child is still
    // running, and stdout into a pipe is fully buffered.
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

struct CommandResult {
    int exitCode = -1;
    QString output;
};

CommandResult ip(const QStringList &arguments) {
    QProcess process;
    // Merging the channels returns the command's error text in the output used for failure
    // messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    // If ip cannot start, the call returns −1 with a message of its own, and the caller treats it
    // like any failed command.
    if (!process.waitForStarted(10000)) return {-1, QStringLiteral("ip could not be started")};
    process.waitForFinished(20000);
    // A process that did not exit normally counts as −1, whatever exit code it left behind.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll()).trimmed()};
}

// Namespaces made for one test run, removed with it (removing a namespace removes its links and bridge).
class TestNetwork {
public:
    // The process id goes into every name, so separate runs of the test do not reuse each other's
    // namespaces.
    TestNetwork() : tag_(QStringLiteral("vxdisc%1").arg(::getpid())) {}
    ~TestNetwork() {
        // Removal errors are ignored. Deleting a namespace also removes the links and the bridge
        // inside it.
        for (const QString &name : namespaces_) ip({"netns", "del", name});
    }

    QString name(const char *role) const { return tag_ + QLatin1Char('-') + QLatin1String(role); }

    // Fails with the command and its output.
    std::optional<QString> addNamespace(const QString &name) {
        const auto result = ip({"netns", "add", name});
        // A namespace is recorded for deletion only after it was really created.
        if (result.exitCode != 0) return QStringLiteral("ip netns add ") + name + QStringLiteral(": ") + result.output;
        namespaces_.append(name);
        return std::nullopt;
    }

    std::optional<QString> run(const QStringList &arguments) {
        const auto result = ip(arguments);
        if (result.exitCode != 0) return QStringLiteral("ip ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + result.output;
        return std::nullopt;
    }

    // A hub namespace holds the bridge, so the machine's own namespace gains no links at all.
    std::optional<QString> build(const QList<std::pair<QString, QString>> &hosts) {
        const QString hub = name("hub");
        if (auto failure = addNamespace(hub)) return failure;
        // The bridge lives only in the hub namespace, and every host port is attached to it.
        if (auto failure = run({"-n", hub, "link", "add", "br0", "type", "bridge"})) return failure;
        if (auto failure = run({"-n", hub, "link", "set", "br0", "up"})) return failure;
        int index = 0;
        for (const auto &[host, address] : hosts) {
            // Host ports are named p0, p1, … on the hub side. The other end of each veth pair is
            // moved into the host and named eth0.
            const QString port = QStringLiteral("p%1").arg(index++);
            const QList<QStringList> steps = {
                {"-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host},
                {"-n", hub, "link", "set", port, "master", "br0"},
                {"-n", hub, "link", "set", port, "up"},
                {"-n", host, "link", "set", "lo", "up"},
                {"-n", host, "addr", "add", address + "/24", "broadcast", subnet + ".255", "dev", "eth0"},
                {"-n", host, "link", "set", "eth0", "up"},
                // As on a real network: 255.255.255.255 needs a route to leave by.
                {"-n", host, "route", "add", "default", "dev", "eth0"},
            };
            for (const QStringList &step : steps) {
                // Stops at the first step that fails and returns its command and output.
                if (auto failure = run(step)) return failure;
            }
        }
        return std::nullopt;
    }

private:
    QString tag_;
    QStringList namespaces_;
};

// One host's run of this binary inside its namespace.
class Node {
public:
    Node(const QString &networkNamespace, const QString &address, const QString &peer, const QString &support) {
        auto environment = QProcessEnvironment::systemEnvironment();
        // The child reads its own address, its peer's address and its support folder from this
        // variable, in that order.
        environment.insert(QString::fromLatin1(nodeVariable), address + QLatin1Char(' ') + peer + QLatin1Char(' ') + support);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Output is gathered only while the event loop runs, so every wait on a child's output
        // must spin the loop, as waitUntil does.
        QObject::connect(&process, &QProcess::readyRead, [this] { output += QString::fromUtf8(process.readAll()); });
        process.start(QStringLiteral("ip"), {"netns", "exec", networkNamespace, QCoreApplication::applicationFilePath(),
                                             "--gtest_filter=DiscoveryNamespaceNode.*"});
    }
    ~Node() {
        // Kills a child that is still running, for example when an assertion ended the test early.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool said(const QString &text) const { return output.contains(text); }
    // The newline ends the word, but the child matches on the buffer's contents, so only the word
    // itself matters.
    void tell(const QByteArray &word) { process.write(word + '\n'); }

    QProcess process;
    QString output;
};

} // namespace

TEST(DiscoveryNamespaces, TwoHostsFindEachOtherByBroadcastWithinASecond) {
    // Skips rather than fails when not root, because namespaces cannot be made without it.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; this run is not root";
    TestNetwork network;
    const QString hostA = network.name("a"), hostB = network.name("b");
    // The first namespace doubles as the check that namespaces are allowed at all. Refusal skips
    // the test, while a failure on the second namespace is a real failure.
    if (auto failure = network.addNamespace(hostA)) GTEST_SKIP() << "network namespaces are not permitted here: " << failure->toStdString();
    ASSERT_EQ(network.addNamespace(hostB), std::nullopt);
    const QString addressA = subnet + ".1", addressB = subnet + ".2";
    const auto failure = network.build({{hostA, addressA}, {hostB, addressB}});
    // The optional holds the first failing ip command and its output.
    ASSERT_FALSE(failure) << failure->toStdString();

    QTemporaryDir supportA, supportB;
    Node a(hostA, addressA, addressB, supportA.path());
    Node b(hostB, addressB, addressA, supportB.path());
    // Builds both children's full output for the message of every later assertion.
    auto report = [&] { return ("host a:\n" + a.output + "\nhost b:\n" + b.output).toStdString(); };
    // Thirty seconds covers starting both child processes and their test setup.
    ASSERT_TRUE(waitUntil([&] { return a.said("NODE ready") && b.said("NODE ready"); }, 30s)) << report();
    // Both children start discovery only after both are ready, so their one-second windows
    // overlap.
    a.tell("go");
    b.tell("go");
    ASSERT_TRUE(waitUntil([&] { return a.said("NODE done") && b.said("NODE done"); }, 30s)) << report();
    // Stop is sent only after both children are done, because each needs the other still running
    // to be heard.
    a.tell("stop");
    b.tell("stop");
    ASSERT_TRUE(waitUntil([&] { return a.process.state() == QProcess::NotRunning && b.process.state() == QProcess::NotRunning; }, 30s))
        << report();
    EXPECT_EQ(a.process.exitCode(), 0) << report();
    EXPECT_EQ(b.process.exitCode(), 0) << report();
    EXPECT_TRUE(a.said("NODE found") && b.said("NODE found")) << report();
    // Each child's own gtest summary shows that its assertions passed inside the namespace.
    EXPECT_TRUE(a.said("[  PASSED  ] 1 test") && b.said("[  PASSED  ] 1 test")) << report();
    for (const Node *node : {&a, &b}) {
        for (const QString &line : node->output.split(QLatin1Char('\n'))) {
            // Copies the children's timing lines into the parent's own output.
            if (line.startsWith(QStringLiteral("NODE found"))) say(line);
        }
    }
}

// Runs only inside a namespace made by the test above.
TEST(DiscoveryNamespaceNode, FindsThePeerByBroadcast) {
    // In a normal run the variable is unset, the list is empty and the test skips.
    const QStringList setting = qEnvironmentVariable(nodeVariable).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (setting.size() != 3) GTEST_SKIP() << "runs only as a host of DiscoveryNamespaces.TwoHostsFindEachOtherByBroadcastWithinASecond";
    const QString own = setting[0], peer = setting[1];

    DiagnosticLogService log;
    EncryptionService encryption;
    UdpDiscoveryOptions options; // the production ports and intervals
    // Only the platform, encryption and log are set. Ports and intervals keep the defaults of
    // UdpDiscoveryOptions.
    options.platform = std::make_shared<NodePlatform>(setting[2]);
    options.encryption = &encryption;
    options.log = &log;
    UdpDiscoveryService service(std::move(options));
    std::optional<NearbyDevice> found;
    QObject::connect(&service, &DiscoveryService::devicesChanged, [&](const QList<NearbyDevice> &devices) {
        for (const NearbyDevice &device : devices) {
            // Only a real announcement from the peer's address counts. Entries whose id starts
            // with "manual-" are ignored.
            if (device.host == peer && !device.deviceId.startsWith(QStringLiteral("manual-"))) found = device;
        }
    });

    say(QStringLiteral("NODE ready"));
    ASSERT_TRUE(waitForInput("go", 30s));
    QElapsedTimer sinceStart;
    // Timing starts before start(), so it covers binding as well as the first exchange.
    sinceStart.start();
    runTask(service.start());
    const bool heard = waitUntil([&] { return found.has_value(); }, 1000ms);
    const qint64 elapsed = sinceStart.elapsed();
    say(heard ? QStringLiteral("NODE found %1 after %2 ms").arg(own, QString::number(elapsed)) : QStringLiteral("NODE missing"));
    say(QStringLiteral("NODE done"));
    // Keeps answering until the other host is done too.
    waitForInput("stop", 30s);
    runTask(service.stop());

    ASSERT_TRUE(heard) << "no announcement from " << peer.toStdString() << " within a second";
    EXPECT_LE(elapsed, 1000);
    EXPECT_EQ(found->platform, DevicePlatform::linux);
    // The peer runs with default options, so this is the port it announced.
    EXPECT_EQ(found->port, 40446);
    EXPECT_TRUE(found->name.startsWith(QStringLiteral("Vexlor Linux")));
    EXPECT_TRUE(found->publicKey.has_value());
    // Fails on any send failure the service logged during the run inside the namespace.
    for (const auto &entry : log.snapshot()) {
        EXPECT_NE(entry.message, QStringLiteral("Discovery send failed")) << entry.format().toStdString();
    }
}
