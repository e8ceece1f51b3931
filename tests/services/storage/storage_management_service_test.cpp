/*
 * Tests StorageManagementService, which measures the receive folder and deletes temporary files
 * from it, using a ReceiveDirectoryService on a fake platform. The fixture's folder is the default
 * VexlorReceived under a temporary Downloads. Helpers write files of a given size and list what
 * remains, hidden names included. Only files directly in the folder count, and a missing folder
 * reads as empty without being created.
 */
#include "models/errors.h"
#include "services/storage/storage_management_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vexlor;
using namespace vexlor::test;

namespace {

class StorageManagementTest : public ::testing::Test {
protected:
    StorageManagementTest() {
        platform->appSupport = temp.path() + QStringLiteral("/app");
        platform->downloads = temp.path() + QStringLiteral("/Downloads");
    }

    QString receiveDir() const { return *platform->downloads + QStringLiteral("/VexlorReceived"); }
    void write(const QString &name, qint64 bytes) {
        const QString path = receiveDir() + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
    }
    QStringList namesLeft() const {
        // Hidden files are listed so a leftover name starting with a dot would show up, and
        // sorting by name makes the comparison order-independent.
        return QDir(receiveDir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir temp;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    StorageManagementService service{ReceiveDirectoryService(platform)};
};

TEST_F(StorageManagementTest, CountsFilesAndTemporaryFilesDirectlyInTheFolder) {
    write(QStringLiteral("a.jpg"), 10);
    write(QStringLiteral("b.part"), 5);
    write(QStringLiteral(".pull-x.meta"), 1);
    write(QStringLiteral("B.PART"), 7);              // the suffix test is case-sensitive
    write(QStringLiteral("sub/c.part"), 100);        // below the folder: counts nowhere
    write(QStringLiteral("sub/d.jpg"), 100);

    const StorageUsage usage = runTask(service.usage());
    // The expected numbers follow the files: 10 + 7 = 17 bytes in a.jpg and B.PART, 5 + 1 = 6
    // bytes in b.part and .pull-x.meta, and two files of each kind. Nothing in sub counts.
    EXPECT_EQ(usage, (StorageUsage{receiveDir(), 17, 6, 2, 2}));

    // The two temporary files are removed and counted, while the upper-case B.PART and the nested
    // c.part remain.
    EXPECT_EQ(runTask(service.clearTemporaryFiles()), 2);
    EXPECT_EQ(namesLeft(), (QStringList{QStringLiteral("B.PART"), QStringLiteral("a.jpg")}));
    EXPECT_TRUE(QFileInfo::exists(receiveDir() + QStringLiteral("/sub/c.part")));
    EXPECT_EQ(runTask(service.usage()), (StorageUsage{receiveDir(), 17, 0, 2, 0}));
}

TEST_F(StorageManagementTest, AMissingFolderIsEmptyAndIsNotCreated) {
    EXPECT_EQ(runTask(service.usage()), (StorageUsage{receiveDir(), 0, 0, 0, 0}));
    EXPECT_EQ(runTask(service.clearTemporaryFiles()), 0);
    EXPECT_FALSE(QFileInfo::exists(receiveDir()));
}

TEST_F(StorageManagementTest, DeleteTellsADeletedFileFromOneAlreadyGone) {
    write(QStringLiteral("a.jpg"), 3);
    const QString path = receiveDir() + QStringLiteral("/a.jpg");
    // True means this call removed the file, and false means it was already gone. A missing file
    // does not throw.
    EXPECT_TRUE(runTask(service.deleteFile(path)));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(runTask(service.deleteFile(path)));
}

TEST_F(StorageManagementTest, AFileThatCannotBeDeletedFailsTheCleanUp) {
    if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
    write(QStringLiteral("a.part"), 1);
    // Read and execute only on the folder, so its entries cannot be removed. Both the clean-up and
    // a single delete must throw.
    QFile::setPermissions(receiveDir(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_THROW(runTask(service.clearTemporaryFiles()), FileSystemError);
    EXPECT_THROW(runTask(service.deleteFile(receiveDir() + QStringLiteral("/a.part"))), FileSystemError);
    // Write permission is restored so the temporary folder can remove its contents.
    QFile::setPermissions(receiveDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(StorageNames, TakesTheNameAfterTheLastBackslashOrSlash) {
    // The name after whichever separator comes last is taken, so a mixed path like "/r/x\\y.jpg"
    // gives "y.jpg".
    EXPECT_EQ(StorageManagementService::fileNameOf(QStringLiteral("C:\\r\\a.part")), QStringLiteral("a.part"));
    EXPECT_EQ(StorageManagementService::fileNameOf(QStringLiteral("/r/x\\y.jpg")), QStringLiteral("y.jpg"));
    EXPECT_EQ(StorageManagementService::fileNameOf(QStringLiteral("/r/b.meta")), QStringLiteral("b.meta"));
}

} // namespace
