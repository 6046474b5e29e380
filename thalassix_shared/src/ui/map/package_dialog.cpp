// The region package dialog's state, its three actions and its fixed lines on the included package.

#include "ui/map/package_dialog.h"

#include "color_scheme/color_scheme.h"
#include "core/util.h"
#include "map/region_package.h"
#include "ui/map/flow_layout.h"
#include "ui/map/map_error_text.h"
#include "ui/shell/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace thalassix {

namespace {

// Returns a label that `parent` owns. The dialog's text lines go through here, so the way they
// wrap is decided in this one place.
QLabel* wrappedLine(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    return label;
}

// A size in megabytes with two decimals, as the interface language writes it.
QString megabytes(std::int64_t bytes, bool german) {
    // Megabytes are decimal here: the divisor is 1,000,000, not 1,048,576. So 12,345,678 bytes
    // become 12.35 before localDecimal() writes the number for the language.
    return localDecimal(QString::fromStdString(formatFixed(double(bytes) / 1e6, 2)), german);
}

}  // namespace

// Builds the column from top to bottom: fixed texts, checking bar, state line, progress row, error
// line, actions. Only the widgets refresh() changes later are kept as members; the others live on
// through their Qt parents.
PackageDialog::PackageDialog(std::shared_ptr<MapPackageManager> manager, bool german, QWidget* parent)
    : MapDialog(pick(german, "Offlinegebiete", "Offline regions"), nullptr, true, parent),
      manager_(std::move(manager)),
      german_(german) {
    setObjectName(QStringLiteral("package_dialog"));
    // Has no parent yet; setBody() hands the finished column to the dialog at the end.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // What the included package holds; fixed texts that change with the built-in description.
    auto* region = wrappedLine(QStringLiteral("Sharm el-Sheikh"), body);
    QFont titleFont = region->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    titleFont.setWeight(QFont::DemiBold);
    region->setFont(titleFont);
    column->addWidget(region);
    // The sizes come from the built-in description, so they follow every rebuild of the package.
    const MapPackageSpec included = builtinMapPackageSpec();
    column->addWidget(wrappedLine(pick(german, "Startpaket · Stand 08.10.2026 · ", "Starter package · 8 Oct 2026 · ") +
                                      megabytes(included.zipSize, german) + pick(german, " MB ZIP / ", " MB ZIP / ") +
                                      megabytes(included.bytes(), german) + pick(german, " MB Inhalte", " MB contents"),
                                  body));
    column->addWidget(
        wrappedLine(pick(german,
                         "18 öffentliche Plätze, davon 2 Wracks. 50 Arten aus regionalen Nachweisen. Das Paket "
                         "ist eine begrenzte Auswahl und kein vollständiger Katalog.",
                         "18 public sites including 2 wrecks. 50 species from regional records. The package is "
                         "a limited selection, not a complete catalog."),
                    body));
    auto* credits =
        wrappedLine(pick(german,
                         "Küstenlinien: GSHHG · LGPL-3. Artennachweise: WoRMS (CC BY 4.0), GBIF (CC0 und CC BY). "
                         "Vollständige Quellen nach Aktivierung über die Kartenfußzeile.",
                         "Shorelines: GSHHG · LGPL-3. Species records: WoRMS (CC BY 4.0), GBIF (CC0 and CC BY). "
                         "Full sources are available in the map footer after activation."),
                    body);
    credits->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(credits);

    checkingBar_ = new QProgressBar(body);
    checkingBar_->setObjectName(QStringLiteral("package_checking"));
    // An equal minimum and maximum of 0 turns a QProgressBar into a busy indicator, which fits
    // here because the check reports no progress.
    checkingBar_->setRange(0, 0);
    checkingBar_->setTextVisible(false);
    checkingBar_->setMaximumHeight(6);
    column->addWidget(checkingBar_);
    state_ = wrappedLine(QString(), body);
    state_->setObjectName(QStringLiteral("package_state"));
    QFont stateFont = state_->font();
    stateFont.setWeight(QFont::DemiBold);
    state_->setFont(stateFont);
    column->addWidget(state_);

    // Bar and cancel button share one container, so refresh() shows or hides them with a single
    // call.
    runningRow_ = new QWidget(body);
    auto* runningLayout = new QHBoxLayout(runningRow_);
    runningLayout->setContentsMargins(0, 0, 0, 0);
    progressBar_ = new QProgressBar(runningRow_);
    progressBar_->setObjectName(QStringLiteral("package_progress"));
    progressBar_->setTextVisible(false);
    progressBar_->setMaximumHeight(6);
    runningLayout->addWidget(progressBar_, 1);
    auto* cancelButton = new QPushButton(pick(german, "Abbrechen", "Cancel"), runningRow_);
    cancelButton->setObjectName(QStringLiteral("package_cancel"));
    cancelButton->setFlat(true);
    connect(cancelButton, &QPushButton::clicked, this, &PackageDialog::cancel);
    runningLayout->addWidget(cancelButton);
    column->addWidget(runningRow_);

    errorLine_ = wrappedLine(QString(), body);
    errorLine_->setObjectName(QStringLiteral("package_error"));
    errorLine_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    column->addWidget(errorLine_);

    // The container lets refresh() hide the three actions together while a check or an action
    // runs.
    actions_ = new QWidget(body);
    auto* flow = new FlowLayout(actions_);
    auto* install = new QPushButton(
        pick(german, "Enthaltenes Startpaket aktivieren", "Activate included starter package"), actions_);
    install->setObjectName(QStringLiteral("package_install"));
    install->setProperty(platform::kFilledProperty, true);
    // The task returned by run() is dropped on purpose: a QCoro task starts at once and continues
    // by itself, and run() reports its result through the members and refresh().
    connect(install, &QPushButton::clicked, this, [this] { run(Action::InstallBundled); });
    flow->addWidget(install);
    auto* download = new QPushButton(pick(german, "Von Thalassix laden", "Download from Thalassix"), actions_);
    download->setObjectName(QStringLiteral("package_download"));
    connect(download, &QPushButton::clicked, this, [this] { run(Action::Download); });
    flow->addWidget(download);
    // The only action button kept as a member, because its visibility also depends on whether a
    // package is installed.
    remove_ = new QPushButton(pick(german, "Offlinepaket entfernen", "Remove offline package"), actions_);
    remove_->setObjectName(QStringLiteral("package_remove"));
    remove_->setFlat(true);
    connect(remove_, &QPushButton::clicked, this, [this] { run(Action::Remove); });
    flow->addWidget(remove_);
    column->addWidget(actions_);
    column->addStretch(1);
    setBody(body);

    // Every widget has to exist by now, since refresh() touches them all. It shows the initial
    // checking state first; check() then asks the manager and refreshes again when the answer
    // arrives.
    refresh();
    check();
}

// The parent can destroy the dialog even while done() refuses to close it. The coroutine in run()
// holds its own references and would go on, so the operation is asked to stop here.
PackageDialog::~PackageDialog() {
    if (cancellation_) cancellation_->cancel();
}

// QDialog's accept() and reject() both end in done(), so returning here also stops Escape and the
// close button while an action runs.
void PackageDialog::done(int result) {
    if (running_) return;
    if (cancellation_) cancellation_->cancel();
    MapDialog::done(result);
}

// Only requests the stop. running_ stays true and the progress row stays visible until the awaited
// operation ends and run() has read the package state again.
void PackageDialog::cancel() {
    if (cancellation_) cancellation_->cancel();
}

// Derives the whole display from the state members. Code that changes one of them calls this
// afterwards; no widget is updated on its own.
void PackageDialog::refresh() {
    setClosable(!running_);
    checkingBar_->setVisible(checking_);
    state_->setVisible(!checking_);
    // Installed wins over partial: when both flags are set, the line reads "Available offline".
    if (installed_)
        state_->setText(pick(german_, "Offline verfügbar", "Available offline"));
    else if (partial_)
        state_->setText(pick(german_, "Teilweise geladen · Fortsetzen möglich", "Partially downloaded · can resume"));
    else
        state_->setText(pick(german_, "Noch nicht aktiviert", "Not activated yet"));
    runningRow_->setVisible(running_);
    // Progress is a fraction shown in thousandths, rounded to the nearest: 1 of 3 bytes gives
    // 0.3333, so 333 of 1000. Without a value the bar falls back to the busy indicator.
    if (progress_) {
        progressBar_->setRange(0, 1000);
        progressBar_->setValue(int(*progress_ * 1000.0 + 0.5));
    } else {
        progressBar_->setRange(0, 0);
    }
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
    actions_->setVisible(!running_ && !checking_);
    // remove_ is a child of actions_, so making it visible here has no effect on screen while the
    // container is hidden.
    remove_->setVisible(installed_);
    // The constructor calls refresh() before the dialog is shown, when there is no visible size to
    // adjust.
    if (isVisible()) fitToContent();
}

// Reads both flags into locals and stores them only when both calls succeed. If hasPartial()
// throws after isInstalled() has answered, the members keep their old values and the error line
// shows the failure.
QCoro::Task<void> PackageDialog::check() {
    const QPointer<PackageDialog> self(this);
    // The local copy keeps the manager alive across the awaits even if the dialog, and with it
    // manager_, is gone.
    auto manager = manager_;
    std::exception_ptr failure;
    bool installed = installed_;
    bool partial = partial_;
    try {
        installed = co_await manager->isInstalled();
        partial = co_await manager->hasPartial();
    } catch (...) {
        failure = std::current_exception();
    }
    // The event loop runs during the awaits and may have destroyed the dialog, so no member may be
    // touched before this test.
    if (!self) co_return;
    // checking_ starts as true and is cleared here. It is not set again, so the check at the end
    // of run() does not bring the checking bar back.
    checking_ = false;
    if (failure) {
        error_ = mapErrorText(failure, german_);
    } else {
        installed_ = installed;
        partial_ = partial;
    }
    refresh();
}

// Runs one action from start to end: marks the dialog busy, awaits the manager, keeps a failure as
// text, reads the package state again and only then releases the dialog. A second call during that
// time returns at once.
QCoro::Task<void> PackageDialog::run(Action action) {
    if (running_) co_return;
    const QPointer<PackageDialog> self(this);
    running_ = true;
    progress_.reset();
    error_.reset();
    // Each action gets a fresh token, so an earlier cancel cannot stop a later action. The local
    // copy keeps it alive if the dialog goes away.
    auto cancellation = std::make_shared<MapPackageCancellation>();
    cancellation_ = cancellation;
    refresh();

    auto manager = manager_;
    const bool german = german_;
    // Captures the QPointer rather than `this`: the manager may still report progress after the
    // dialog is destroyed, and the call then does nothing.
    MapPackageManager::Progress update = [self](std::int64_t done, std::int64_t total) {
        if (!self) return;
        // A total of 0 means the size is unknown; this avoids dividing by zero and leaves the bar
        // as a busy indicator.
        if (total == 0)
            self->progress_.reset();
        else
            self->progress_ = double(done) / double(total);
        self->refresh();
    };
    std::exception_ptr failure;
    try {
        switch (action) {
        case Action::Download: {
            auto task = manager->download(cancellation, update);
            co_await task;
            break;
        }
        // Removal takes neither a token nor a progress callback, so progress_ stays empty and the
        // bar stays busy.
        case Action::Remove: {
            auto task = manager->remove();
            co_await task;
            break;
        }
        case Action::InstallBundled: {
            auto task = manager->installBundled(cancellation, update);
            co_await task;
            break;
        }
        }
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the exception is carried out and
        // handled before check() is awaited below.
        failure = std::current_exception();
    }
    if (self && failure) self->error_ = mapErrorText(failure, german);
    if (self) {
        // The state is read again after failures and cancellations too, because a stopped download
        // may have left a partial package. running_ is still true, so the actions stay hidden
        // meanwhile. If this check fails, its error replaces the one set above.
        auto checking = self->check();
        co_await checking;
    }
    // check() awaits as well, so the dialog may have gone since the last test.
    if (!self) co_return;
    running_ = false;
    refresh();
}

}  // namespace thalassix
