// The import hook of the home screen: opens the import dialog and waits until it closes.

#include "ui/import/import_entry.h"

#include "ui/import/import_wizard.h"
#include "ui/shell/home_screen.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

#include <memory>

namespace thalassix {
namespace {

QCoro::Task<void> runImport(QString path, HomeContext::Mutate mutate, Json plan) {
    auto running = mutate("import", std::move(plan), std::move(path));
    co_await running;
}

QCoro::Task<void> openImport(HomeScreen& home) {
    const HomeContext& context = home.context();
    auto onCommit = [mutate = context.mutate, path = context.path](Json plan) {
        return runImport(path, mutate, std::move(plan));
    };
    auto* wizard = new ImportWizard(context.data, context.strings, onCommit, &home);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->chooseOpenFile = home.chooseOpenFile;
    wizard->chooseSaveFile = home.chooseSaveFile;
    // Closed either way: answered, or taken down with the home screen. The promise's future
    // resumes this action on a later turn of the event loop, never inside a destructor.
    auto closed = std::make_shared<QPromise<void>>();
    closed->start();
    auto finish = [closed] {
        if (!closed->future().isFinished()) closed->finish();
    };
    QObject::connect(wizard, &QDialog::finished, wizard, finish);
    QObject::connect(wizard, &QObject::destroyed, finish);
    QFuture<void> done = closed->future();
    wizard->open();
    co_await done;
}

}  // namespace

void installImportDialog(HomeScreen& home) { home.importWorkbook = openImport; }

}  // namespace thalassix
