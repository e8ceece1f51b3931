/*
 * Pins down the naming helpers used when receiving. safeFileName turns a name from a peer into one
 * plain file name, and safeTransferId filters ids. uniquePath picks a free numbered path, while
 * peerLabel and sameHostAddress normalise peer addresses. Most tests are tables of input and
 * expected output, and each failure prints its input. uniquePath cases each build their own
 * temporary folder so files from one case cannot affect the next.
 */
#include "services/transfer/receive_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace vexlor;

namespace {

// Canonical UUID text is 36 characters; the braced form is 38 and fails the length test.
bool isUuid(const QString &text) { return text.size() == 36 && !QUuid::fromString(text).isNull(); }

// Creates an empty file. The ASSERT only returns from this helper, so the calling test goes on
// after a failure.
void touch(const QString &path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

TEST(SafeFileName, SanitisesEveryNameToOneFileInsideTheDirectory) {
    struct Case {
        QString in;
        QString out;
    };
    // With the non-Windows rules, separators and reserved characters become underscores. Names
    // that reduce to nothing, blanks or dots become received-file. Device names such as CON are
    // kept, and the ideographic space becomes a plain blank.
    const QList<Case> cases = {
        {QStringLiteral("../x:y*z.txt"), QStringLiteral(".._x_y_z.txt")},
        {QStringLiteral("a\\b/c<d>e|f?g\"h.txt"), QStringLiteral("a_b_c_d_e_f_g_h.txt")},
        {QStringLiteral("   "), QStringLiteral("received-file")},
        {QString(), QStringLiteral("received-file")},
        {QStringLiteral("."), QStringLiteral("received-file")},
        {QStringLiteral(".."), QStringLiteral("received-file")},
        {QStringLiteral(" .. "), QStringLiteral("received-file")},
        // Decoded once more: an escaped slash is still a slash, escaped dots are still dots.
        {QStringLiteral("a%2Fb.txt"), QStringLiteral("a_b.txt")},
        {QStringLiteral("%2E%2E"), QStringLiteral("received-file")},
        {QStringLiteral("%2e"), QStringLiteral("received-file")},
        // Control characters are removed, white space ones become blanks.
        {QStringLiteral("a%00b.txt"), QStringLiteral("ab.txt")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b") + QChar(0x1b) + QChar(0x7f) + QStringLiteral(".txt"),
         QStringLiteral("ab.txt")},
        {QStringLiteral(".%00."), QStringLiteral("received-file")},
        {QStringLiteral("%00"), QStringLiteral("received-file")},
        {QStringLiteral("tab\there  and\nnew\r\nline "), QStringLiteral("tab here and new line")},
        {QStringLiteral("照片　旅行.jpg"), QStringLiteral("照片 旅行.jpg")},
        {QStringLiteral("%E7%85%A7%E7%89%87.jpg"), QStringLiteral("照片.jpg")},
        // A "%" that is not a valid escape, or escapes that are not UTF-8: the name stays as it came.
        {QStringLiteral("50% off %41.txt"), QStringLiteral("50% off %41.txt")},
        {QStringLiteral("%FF.txt"), QStringLiteral("%FF.txt")},
        {QStringLiteral("100%"), QStringLiteral("100%")},
        {QStringLiteral("CON.txt"), QStringLiteral("CON.txt")},
        {QStringLiteral(".env"), QStringLiteral(".env")},
    };
    for (const Case &c : cases) {
        // false selects the non-Windows rules; the next test passes true.
        EXPECT_EQ(safeFileName(c.in, false), c.out) << c.in.toStdString();
    }
}

TEST(SafeFileName, WindowsRulesMakeDeviceNamesAndTrailingDotsSafe) {
    struct Case {
        QString in;
        QString out;
    };
    // With the Windows rules, a reserved device name gets a leading underscore whether or not an
    // extension follows, in any letter case, and after blanks before the extension are set aside,
    // as aux .log shows. COM10 and CONSOLE are not reserved. Trailing dots and blanks are stripped
    // first, so nul. becomes nul and is then prefixed, and ... reduces to received-file.
    const QList<Case> cases = {
        {QStringLiteral("CON"), QStringLiteral("_CON")},
        {QStringLiteral("con.txt"), QStringLiteral("_con.txt")},
        {QStringLiteral("nul"), QStringLiteral("_nul")},
        {QStringLiteral("Com1.tar.gz"), QStringLiteral("_Com1.tar.gz")},
        {QStringLiteral("LPT9"), QStringLiteral("_LPT9")},
        {QStringLiteral("aux .log"), QStringLiteral("_aux .log")},
        {QStringLiteral("CONIN$"), QStringLiteral("_CONIN$")},
        {QStringLiteral("COM10.txt"), QStringLiteral("COM10.txt")},
        {QStringLiteral("CONSOLE.txt"), QStringLiteral("CONSOLE.txt")},
        {QStringLiteral("report. . "), QStringLiteral("report")},
        {QStringLiteral("nul."), QStringLiteral("_nul")},
        {QStringLiteral("..."), QStringLiteral("received-file")},
        {QStringLiteral("a:b"), QStringLiteral("a_b")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(safeFileName(c.in, true), c.out) << c.in.toStdString();
    }
}

TEST(SafeFileName, LongNamesAreShortenedKeepingTheExtension) {
    // 300 x plus .txt is 304 bytes; the stem is cut so the whole name is exactly maxFileNameBytes
    // and still ends in .txt.
    const QString ascii = safeFileName(QString(300, QLatin1Char('x')) + QStringLiteral(".txt"), false);
    EXPECT_EQ(ascii.toUtf8().size(), maxFileNameBytes);
    EXPECT_TRUE(ascii.endsWith(QStringLiteral("xx.txt")));

    // Three bytes a character: cut at a character boundary, never inside one.
    const QString wide = safeFileName(QString(100, QChar(0x7167)) + QStringLiteral(".jpg"), false);
    EXPECT_LE(wide.toUtf8().size(), maxFileNameBytes);
    EXPECT_GT(wide.toUtf8().size(), maxFileNameBytes - 3);
    EXPECT_TRUE(wide.endsWith(QStringLiteral("照.jpg")));
    // Round-tripping through UTF-8 proves no character was cut in half.
    EXPECT_EQ(QString::fromUtf8(wide.toUtf8()), wide);

    // Four-byte characters are surrogate pairs in UTF-16; a pair is never split.
    const QString emoji = safeFileName(QString::fromUtf8("\xF0\x9F\x98\x80").repeated(80), false);
    // 80 four-byte characters are 320 bytes. 63 whole characters fit, 252 bytes, since 64 would
    // make 256.
    EXPECT_EQ(emoji.toUtf8().size(), 252);
    EXPECT_FALSE(emoji.back().isHighSurrogate());

    // Without an extension the name is simply cut to 255 characters.
    EXPECT_EQ(safeFileName(QString(400, QLatin1Char('y')), false), QString(255, QLatin1Char('y')));
    // An "extension" too long to keep is cut with the rest.
    EXPECT_EQ(safeFileName(QStringLiteral("a.") + QString(300, QLatin1Char('z')), false).toUtf8().size(), maxFileNameBytes);
}

TEST(SafeTransferId, KeepsOnlyLettersDigitsUnderscoreAndDash) {
    // Disallowed characters are dropped, not replaced.
    EXPECT_EQ(safeTransferId(QStringLiteral("a b/c?")), QStringLiteral("abc"));
    EXPECT_EQ(safeTransferId(QStringLiteral("abc-DEF_9")), QStringLiteral("abc-DEF_9"));
    // The percent sign goes but the escape's digits stay, so nothing is decoded here.
    EXPECT_EQ(safeTransferId(QStringLiteral("../..%2F")), QStringLiteral("2F"));
    // When nothing is left, or no id is given, a new UUID is made, and each call yields a
    // different one.
    EXPECT_TRUE(isUuid(safeTransferId(QStringLiteral("!?./"))));
    EXPECT_TRUE(isUuid(safeTransferId(QString())));
    EXPECT_TRUE(isUuid(safeTransferId(std::nullopt)));
    EXPECT_NE(safeTransferId(std::nullopt), safeTransferId(std::nullopt));
}

TEST(UniquePath, TakesTheFirstFreeNumberedName) {
    QTemporaryDir dir;
    const QString d = dir.path();
    struct Case {
        QStringList present;
        QString name;
        QString expected;
    };
    // The number goes before the last extension only, so archive.tar.gz becomes archive.tar-1.gz.
    // A leading-dot name such as .env and a name without a dot take the suffix at the end.
    // Counting starts at 1 and takes the first free number.
    const QList<Case> cases = {
        {{}, QStringLiteral("photo.jpg"), QStringLiteral("photo.jpg")},
        {{QStringLiteral("photo.jpg")}, QStringLiteral("photo.jpg"), QStringLiteral("photo-1.jpg")},
        {{QStringLiteral("photo.jpg"), QStringLiteral("photo-1.jpg")}, QStringLiteral("photo.jpg"), QStringLiteral("photo-2.jpg")},
        {{QStringLiteral("archive.tar.gz")}, QStringLiteral("archive.tar.gz"), QStringLiteral("archive.tar-1.gz")},
        {{QStringLiteral(".env")}, QStringLiteral(".env"), QStringLiteral(".env-1")},
        {{QStringLiteral("README")}, QStringLiteral("README"), QStringLiteral("README-1")},
    };
    for (const Case &c : cases) {
        QTemporaryDir caseDir;
        for (const QString &name : c.present) touch(caseDir.path() + QLatin1Char('/') + name);
        EXPECT_EQ(uniquePath(caseDir.path(), c.name), caseDir.path() + QLatin1Char('/') + c.expected) << c.name.toStdString();
    }

    // A folder or a dangling link holding the name counts as taken: moving a file there would fail or escape.
    ASSERT_TRUE(QDir(d).mkdir(QStringLiteral("dir.txt")));
    EXPECT_EQ(uniquePath(d, QStringLiteral("dir.txt")), d + QStringLiteral("/dir-1.txt"));
    // The link target is never created, so the link dangles.
    ASSERT_TRUE(QFile::link(d + QStringLiteral("/missing-target"), d + QStringLiteral("/link.txt")));
    EXPECT_EQ(uniquePath(d, QStringLiteral("link.txt")), d + QStringLiteral("/link-1.txt"));

    // A numbered name still fits the file system when the name was already as long as allowed.
    const QString longName = QString(251, QLatin1Char('n')) + QStringLiteral(".bin");
    touch(d + QLatin1Char('/') + longName);
    const QString next = uniquePath(d, longName);
    EXPECT_TRUE(next.endsWith(QStringLiteral("-1.bin")));
    EXPECT_EQ(next.mid(d.size() + 1).toUtf8().size(), maxFileNameBytes);
}

TEST(PeerAddresses, LabelsAndComparesCanonically) {
    // IPv4-mapped IPv6 addresses are labelled in dotted IPv4 form; a null address is labelled
    // Unknown.
    EXPECT_EQ(peerLabel(QHostAddress(QStringLiteral("::ffff:192.168.1.20"))), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(peerLabel(QHostAddress(QStringLiteral("fe80::1"))), QStringLiteral("fe80::1"));
    EXPECT_EQ(peerLabel(QHostAddress()), QStringLiteral("Unknown"));
    // Comparison is by address value: a mapped form equals plain IPv4, the two loopbacks differ,
    // and a string that does not parse matches nothing.
    EXPECT_TRUE(sameHostAddress(QStringLiteral("192.168.1.20"), QHostAddress(QStringLiteral("::ffff:192.168.1.20"))));
    EXPECT_TRUE(sameHostAddress(QStringLiteral("127.0.0.1"), QHostAddress(QHostAddress::LocalHost)));
    EXPECT_FALSE(sameHostAddress(QStringLiteral("127.0.0.1"), QHostAddress(QHostAddress::LocalHostIPv6)));
    EXPECT_FALSE(sameHostAddress(QStringLiteral("127.0.0.2"), QHostAddress(QHostAddress::LocalHost)));
    EXPECT_FALSE(sameHostAddress(QStringLiteral("not-an-address"), QHostAddress(QHostAddress::LocalHost)));
}

} // namespace
