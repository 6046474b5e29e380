// The import hook of the home screen: opens the import dialog and waits until it closes.

#include "ui/import/import_entry.h"

#include "ui/import/import_wizard.h"
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/home_screen.h"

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
    // Closed either way: answered, or taken down with the home screen.
    auto closed = dialogFinished(wizard);
    wizard->open();
    co_await closed;
}

}  // namespace

void installImportDialog(HomeScreen& home) { home.importWorkbook = openImport; }

}  // namespace thalassix
