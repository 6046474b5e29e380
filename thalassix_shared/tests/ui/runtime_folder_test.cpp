// The runtime folder named before the toolkit starts, where the session names none.

#include "ui/platform_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace thalassix;

namespace {

// Sets the environment for one case and puts back what was there.
class Environment {
public:
    explicit Environment(const QString& temporary)
        : runtime_(qgetenv("XDG_RUNTIME_DIR")),
          hadRuntime_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")),
          tmp_(qgetenv("TMPDIR")),
          hadTmp_(qEnvironmentVariableIsSet("TMPDIR")) {
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(temporary));
    }
    ~Environment() {
        hadRuntime_ ? qputenv("XDG_RUNTIME_DIR", runtime_) : qunsetenv("XDG_RUNTIME_DIR");
        hadTmp_ ? qputenv("TMPDIR", tmp_) : qunsetenv("TMPDIR");
    }

private:
    QByteArray runtime_;
    bool hadRuntime_;
    QByteArray tmp_;
    bool hadTmp_;
};

mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

}  // namespace

TEST(RuntimeFolder, APrivateFolderOfItsOwnWhereTheSessionNamesNone) {
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString expected = temporary.path() + QStringLiteral("/thalassix-runtime-") + QString::number(::geteuid());
    {
        const Environment environment(temporary.path());
        ASSERT_TRUE(provideRuntimeFolder());
        EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), expected);
        EXPECT_TRUE(S_ISDIR(modeOf(expected)));
        EXPECT_EQ(modeOf(expected) & 0777, 0700u);
    }
    {
        // A folder of this user with wider rights is made private again.
        ASSERT_EQ(::chmod(QFile::encodeName(expected).constData(), 0755), 0);
        const Environment environment(temporary.path());
        ASSERT_TRUE(provideRuntimeFolder());
        EXPECT_EQ(modeOf(expected) & 0777, 0700u);
    }
    {
        // A link planted under the name is not followed: the variable stays unset.
        ASSERT_TRUE(QDir(expected).removeRecursively());
        QTemporaryDir elsewhere;
        ASSERT_TRUE(QFile::link(elsewhere.path(), expected));
        const Environment environment(temporary.path());
        EXPECT_FALSE(provideRuntimeFolder());
        EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"));
        EXPECT_EQ(modeOf(elsewhere.path()) & 0777, 0700u);  // QTemporaryDir's own, untouched
    }
    {
        // A session's own folder is kept.
        const Environment environment(temporary.path());
        qputenv("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_TRUE(provideRuntimeFolder());
        EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/1000"));
    }
}
