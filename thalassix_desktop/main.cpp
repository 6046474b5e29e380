// The desktop entry: reads the command line, sets up the platform services and
// the look, and shows the root window.

#include "heap_settings.h"
#include "ui/shell/app.h"
#include "ui/platform_services.h"
#include "ui/theme.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

QStringList commandLine(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

void printLine(const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); }

}  // namespace

// The root window for the parsed command line.
std::unique_ptr<thalassix::ThalassixApp> desktopApplication(const thalassix::StartArguments& arguments) {
    // The smoke test runs without any account service; otherwise the root state builds the service gateway.
    std::shared_ptr<thalassix::AccountGateway> gateway;
    if (arguments.signedOutSmokeTest) gateway = std::make_shared<thalassix::UnavailableAccountGateway>();
    return std::make_unique<thalassix::ThalassixApp>(arguments.databasePath, std::move(gateway));
}

int main(int argc, char** argv) {
    thalassix::applyHeapSettings();  // before the first allocation that matters
    // Repeated database paths stop start-up before the toolkit starts.
    const thalassix::StartArguments arguments = thalassix::parseStartArguments(commandLine(argc, argv));
    if (!arguments.error.isEmpty()) {
        printLine(arguments.error);
        return 2;
    }

    thalassix::provideRuntimeFolder();  // read by Qt as it starts
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Thalassix"));
    thalassix::PlatformPreferences::current();  // read before our palette replaces the platform's
    thalassix::registerPlatformServices(printLine);
    thalassix::loadInterfaceFont();

    const std::unique_ptr<thalassix::ThalassixApp> root = desktopApplication(arguments);
    root->show();
    return app.exec();
}
