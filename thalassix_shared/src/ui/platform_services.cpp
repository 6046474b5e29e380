#include "ui/platform_services.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <exception>
#include <stdexcept>
#include <utility>

namespace thalassix {

bool provideRuntimeFolder() {
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return true;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    const uid_t user = ::geteuid();
    const QByteArray folder =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/thalassix-runtime-") + QString::number(user));
    ::mkdir(folder.constData(), 0700);
    // Checked as it is, without following a link: someone else's folder or a link planted under the
    // name is not taken.
    struct stat info {};
    if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user) return false;
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.constData(), 0700) != 0) return false;
    return qputenv("XDG_RUNTIME_DIR", folder);
#else
    return false;
#endif
}

namespace {

// Qt's file dialogs are widgets: they need a widget application.
void setUpFileDialog() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw std::runtime_error("no widget application is running");
}

// The session vault asks the desktop keyring over the session bus; without one
// the session is kept in memory only.
void setUpSecureStore() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        throw std::runtime_error("no session bus for the keyring");
#endif
}

void setUpKnownFolders() {
    if (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).isEmpty())
        throw std::runtime_error("no application data folder");
}

// Links open through the desktop's opener.
void setUpUrlLauncher() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        throw std::runtime_error("xdg-open was not found");
#endif
}

}  // namespace

void registerPlatformServices(const std::function<void(const QString& line)>& report) {
    const std::pair<const char*, void (*)()> services[] = {
        {"file dialog", setUpFileDialog},
        {"secure key-value store", setUpSecureStore},
        {"known folders", setUpKnownFolders},
        {"URL launcher", setUpUrlLauncher},
    };
    for (const auto& [name, setUp] : services) {
        try {
            setUp();
        } catch (const std::exception& error) {
            report(QStringLiteral("Thalassix: the %1 plug-in could not be registered (%2); the application may not "
                                  "work as expected.")
                       .arg(QLatin1String(name), QString::fromUtf8(error.what())));
        }
    }
}

}  // namespace thalassix
