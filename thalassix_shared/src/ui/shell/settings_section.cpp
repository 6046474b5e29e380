// The settings section: the full sync card, the account, language and
// appearance, and the export and restore of full backups.

#include "ui/shell/home_screen.h"
#include "ui/shell/wrapped_label.h"
#include "ui/shell/widget_helpers.h"
#include "ui/busy_spinner.h"
#include "ui/shell/file_dialog.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "core/worker.h"
#include "ui/shell/icons.h"
#include "ui/sync/sync_panel.h"

#include <QCoro/QCoroSignal>

#include <QComboBox>
#include <QDate>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace thalassix {
namespace {

// Builds the settings page and runs the two backup flows that its buttons start. Changes made on
// the page go through callbacks in `args_`, wrapped in a task and handed to `action()`, so a click
// handler does no slow work itself. Export gets the bytes, asks for a target and writes in a
// worker; restore picks a file, reads and checks it in a worker, asks for confirmation and only
// then runs the mutation. Both flows may outlive the screen, so they hold it through a QPointer
// and test it after a wait before using it. `restoring_` and `restoreProgress_` tie a running
// restore to the page.
constexpr qint64 kMaxBackupBytes = 157'286'400;  // 150 MiB

// Settings that are no object, a missing key and a value that is no string all give "system", so a
// caller needs no case of its own for a snapshot without settings.
QString settingOf(const SharedSnapshot& data, const char* key) {
    const Json& settings = data.settings();
    const Json value = settings.is_object() ? settings.value(key, Json()) : Json();
    return value.is_string() ? toQString(value.get<std::string>()) : QStringLiteral("system");
}

// QSaveFile writes to a temporary file and puts it in place only on commit(), so an older backup
// at `path` survives a failed write. A short write counts as a failure too: the throw then leaves
// before commit() and the temporary file is dropped.
void writeWholeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StorageError("the backup file could not be written");
}

// The file's text as the restore takes it (UTF-8, checked), read and checked on a worker. Only a
// regular file is taken, opened without waiting on it as every file the user chooses is (a FIFO
// without a writer would hold the restore, and the busy screen, for ever). Read straight into the
// one text that the restore takes over, and checked a piece at a time (the decoder carries a
// sequence split between pieces over), so that no second copy of a text of up to 150 MiB, nor its
// UTF-16 form at twice that, is ever held beside it.
std::string readWholeFile(const QString& path) {
    QFile file;
    // The size limit has its own code, "backup_too_large", the same one the read loop below
    // throws; the other two failures are storage errors. Only `none` goes on, with `file` open for
    // reading.
    switch (openChosenFile(path, kMaxBackupBytes, file)) {
    case ChosenFile::Failure::none:
        break;
    case ChosenFile::Failure::tooLarge:
        throw DataValidationException(QStringLiteral("backup_too_large"));
    case ChosenFile::Failure::notAFile:
        throw StorageError("the chosen backup is no regular file");
    case ChosenFile::Failure::unreadable:
        throw StorageError("the backup file could not be read");
    }
    constexpr qint64 kPiece = 1 << 20;
    std::string text;
    // Room for the last, empty read too: growing past it would copy the whole text.
    text.reserve(std::size_t(file.size() + kPiece));
    QStringDecoder decoder(QStringDecoder::Utf8);
    bool invalid = false;
    for (;;) {
        // Each round grows the text by one piece, reads into the new tail and cuts off what was
        // not filled. A file of 2.5 MiB reserves 3.5 MiB and ends at 1, 2 and 2.5 MiB; the last
        // round grows to 3.5 MiB, reads 0 bytes and shrinks back, all inside the reserved room.
        const std::size_t at = text.size();
        text.resize(at + std::size_t(kPiece));
        const qint64 read = file.read(text.data() + at, kPiece);
        if (read < 0) throw StorageError("the backup file could not be read");
        text.resize(at + std::size_t(read));
        // Checked again although the file was opened with the same limit, because a file can still
        // grow while it is read. Exactly 157,286,400 bytes pass, one more throws.
        if (std::int64_t(text.size()) > kMaxBackupBytes)
            throw DataValidationException(QStringLiteral("backup_too_large"));
        if (read == 0) break;
        // The decoded piece is needed only for the decoder's verdict and is freed each round. One
        // decoder must serve the whole file: if a piece ends in C3 and the next starts with BC,
        // the two bytes are joined to "ü" and not reported as errors.
        const QString piece = decoder(QByteArrayView(text.data() + at, read));
        invalid = invalid || decoder.hasError();
    }
    // The bound is checked first, as over the whole text.
    if (invalid) throw FormatError(QStringLiteral("invalid_utf8"));
    return text;
}

}  // namespace

// Copies the callback, the dialog hook and the strings before the first wait, so that the flow
// needs the screen itself only as dialog parent and for the final message.
QCoro::Task<void> HomeScreen::exportBackup() {
    const QPointer<HomeScreen> self(this);
    auto backup = args_.backup;
    auto choose = chooseSaveFile;
    const Strings strings = s();
    auto work = [self, backup, choose, strings]() -> QCoro::Task<void> {
        auto making = backup();
        QByteArray bytes = co_await making;
        // The text is as large as the whole backup (up to 150 MiB): the window's thread never frees it.
        if (!self) {
            releaseInWorker(std::move(bytes));
            co_return;
        }
        // The local date: shortly after midnight the UTC date is still the day before.
        const QString name =
            QStringLiteral("Thalassix-") + QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".json");
        std::optional<QString> target;
        // A set `chooseSaveFile` takes the place of the built-in dialog. Both answer with an
        // optional path, and an empty one ends the export below without a message.
        if (choose) {
            auto asking = choose(strings["backup"], name, QStringLiteral("json"));
            target = co_await asking;
        } else {
            auto asking = runFileDialog(QPointer<QWidget>(self.data()), QFileDialog::AcceptSave, strings["backup"],
                                        name, QStringLiteral("json"));
            target = co_await asking;
        }
        if (!target || !self) {
            releaseInWorker(std::move(bytes));
            co_return;
        }
        // The worker takes the text over: it is written and freed there.
        auto writing = runInWorker([path = *target, bytes = std::move(bytes)] { writeWholeFile(path, bytes); });
        co_await writing;
        // Reached only when the write succeeded: a StorageError leaves through the co_await above,
        // so "exported" is never shown for a file that was not written.
        if (self) self->message(strings["exported"]);
    };
    auto running = action(work);
    // Waiting here keeps this frame, and with it `work`, in place until the task is done. A
    // coroutine lambda reads its captures from the closure object, not from its own frame, so the
    // closure must live as long as the coroutine runs.
    co_await running;
}

// The logbook path is taken before the dialogs open and handed to `mutate` at the end.
// ThalassixApp::mutate compares it with the path then shown, so if the logbook changes while a
// dialog is open, the restore is refused with "account_changed" and does not land in the other
// logbook.
QCoro::Task<void> HomeScreen::restoreBackup() {
    const QPointer<HomeScreen> self(this);
    auto choose = chooseOpenFile;
    const Strings strings = s();
    auto mutate = args_.mutate;
    const QString path = args_.path;
    auto work = [self, choose, strings, mutate, path]() -> QCoro::Task<void> {
        std::optional<QString> source;
        if (choose) {
            auto asking = choose(QStringLiteral("json"));
            source = co_await asking;
        } else {
            auto asking = runFileDialog(QPointer<QWidget>(self.data()), QFileDialog::AcceptOpen, strings["restore"],
                                        QString(), QStringLiteral("json"));
            source = co_await asking;
        }
        if (!source || !self) co_return;
        // Read in a worker: a backup may be 150 MiB.
        auto reading = runInWorker([file = *source] { return readWholeFile(file); });
        std::string text = co_await reading;
        if (!self) co_return;
        // Asked only after the file was read and passed the size and UTF-8 checks, so nobody
        // confirms a restore from a file that cannot be read. Up to here nothing in the logbook
        // has changed.
        auto asking = self->confirm(strings["restore_title"], strings["restore_body"], strings["restore_action"]);
        const bool confirmed = co_await asking;
        if (!confirmed || !self) co_return;
        Json args = Json::object();
        // Moved, not copied: the text may be 150 MiB, and it is not needed here again.
        args["json"] = std::move(text);
        self->setRestoring(true);
        // The failure is held back so that the progress row is switched off on both ways out, then
        // thrown on for `action()`. It is thrown even when the screen is gone, and it skips the
        // "restored" message.
        std::exception_ptr failure;
        try {
            auto restoring = mutate("restore", std::move(args), path);
            co_await restoring;
        } catch (...) {
            failure = std::current_exception();
        }
        if (self) self->setRestoring(false);
        if (failure) std::rethrow_exception(failure);
        if (self) self->message(strings["restored"]);
    };
    auto running = action(work);
    co_await running;
}

// The flag is stored apart from the widget, so the state is kept even when there is no progress
// row to show it.
void HomeScreen::setRestoring(bool restoring) {
    restoring_ = restoring;
    if (restoreProgress_) restoreProgress_->setVisible(restoring);
}

// Each call builds a new page from the present `args_` and points `settingsSync_` and
// `restoreProgress_` at its widgets. The page is returned without a parent, so the caller has to
// take it over.
QWidget* HomeScreen::settingsPage() {
    auto* page = new QWidget;
    auto* layout = pageColumn(page, 12);
    layout->addWidget(heading(s().pick(QStringLiteral("Konto & Abgleich"), QStringLiteral("Account & sync")), page));

    auto* sync = new SyncPanel(s(), args_.onRetry, args_.onResolve, false, page);
    sync->setStatus(args_.syncStatus, args_.data);
    layout->addWidget(sync);
    settingsSync_ = sync;

    auto* account = new QFrame(page);
    account->setObjectName(QStringLiteral("account_card"));
    account->setProperty(platform::kCardProperty, true);
    auto* accountRow = new QHBoxLayout(account);
    accountRow->setContentsMargins(16, 10, 10, 10);
    auto* person = new QLabel(account);
    person->setPixmap(glyphIcon(Glyph::Person).pixmap(24, 24));
    accountRow->addWidget(person);
    auto* email = new QLabel(args_.session ? args_.session->email : QString(), account);
    email->setObjectName(QStringLiteral("account_email"));
    accountRow->addWidget(email, 1);
    auto* signOut = new QPushButton(s().pick(QStringLiteral("Abmelden"), QStringLiteral("Sign out")), account);
    signOut->setObjectName(QStringLiteral("sign_out"));
    signOut->setFlat(true);
    // The callback is looked up at the click and copied into the task, which therefore does not
    // reach back into `args_` while it runs. An empty callback makes the click do nothing.
    connect(signOut, &QPushButton::clicked, this, [this] {
        if (auto signingOut = args_.signOut) action([signingOut] { return signingOut(); });
    });
    accountRow->addWidget(signOut);
    layout->addWidget(account);
    if (args_.accountError) {
        auto* error =
            new WrappedLabel(s().pick(QStringLiteral("Das Konto konnte nicht aktualisiert werden. Lokale Daten und "
                                                     "Sicherungen bleiben verfügbar."),
                                      QStringLiteral("The account could not be updated. Local data and backups "
                                                     "remain available.")),
                             page);
        error->setObjectName(QStringLiteral("account_error"));
        layout->addWidget(error);
    }
    auto* refreshButton =
        new QPushButton(glyphIcon(Glyph::Refresh),
                        s().pick(QStringLiteral("Konto aktualisieren"), QStringLiteral("Refresh account")), page);
    refreshButton->setObjectName(QStringLiteral("refresh_account"));
    refreshButton->setProperty(platform::kTonalProperty, true);
    connect(refreshButton, &QPushButton::clicked, this, [this] {
        // The `false` is the `quiet` argument: this refresh was asked for by the user.
        if (auto refreshing = args_.refreshAccount) action([refreshing] { return refreshing(false); });
    });
    busyControls_.emplace_back(refreshButton);
    auto* refreshRow = new QHBoxLayout;
    refreshRow->addWidget(refreshButton);
    refreshRow->addStretch();
    layout->addLayout(refreshRow);

    layout->addWidget(heading(s()["settings"], page));
    // `key` serves three times: as the string key of the label, as the object name of the box and
    // as the name of the setting written. Each entry pairs the stored value with the text shown;
    // "system" must stay first, because index 0 is the fallback below.
    struct Choice {
        const char* key;
        std::vector<std::pair<const char*, QString>> entries;
    };
    const Choice choices[] = {
        {"language", {{"system", s()["system"]}, {"de", QStringLiteral("Deutsch")}, {"en", QStringLiteral("English")}}},
        {"theme", {{"system", s()["system"]}, {"light", s()["light"]}, {"dark", s()["dark"]}}},
    };
    for (const Choice& choice : choices) {
        auto* label = new QLabel(s()[choice.key], page);
        layout->addWidget(label);
        auto* box = new QComboBox(page);
        box->setObjectName(QString::fromLatin1(choice.key));
        for (const auto& [value, text] : choice.entries) box->addItem(text, QString::fromLatin1(value));
        // findData() gives -1 for a value that is not in the list, which max() turns into 0. A
        // stored "de" selects index 1, while an unlisted "fr" shows "system" without changing what
        // is stored.
        box->setCurrentIndex(std::max(0, box->findData(settingOf(args_.data, choice.key))));
        label->setBuddy(box);
        const std::string key = choice.key;
        // `activated` fires only when the user picks an entry, not on setCurrentIndex(), so
        // building the page writes no setting. Picking "Deutsch" sends the key "language" with the
        // value "de"; ThalassixApp::mutate does not report a "setting" to the sync coordinator.
        connect(box, &QComboBox::activated, this, [this, box, key](int index) {
            const std::string value = box->itemData(index).toString().toStdString();
            auto mutate = args_.mutate;
            const QString path = args_.path;
            action([mutate, key, value, path] {
                return mutate("setting", Json{{"key", key}, {"value", value}}, path);
            });
        });
        busyControls_.emplace_back(box);
        layout->addWidget(box);
    }

    layout->addWidget(heading(s().pick(QStringLiteral("Daten & Sicherung"), QStringLiteral("Data & backup")), page));
    auto* note = new WrappedLabel(
        s().pick(
            QStringLiteral("Sichert Logbuch, Konfigurationen, Equipment, Felder, Profile, Einstellungen, eigene "
                           "Plätze, Sichtungen, historische Buddy-Angaben und alle Brevet-Originaldateien dieses "
                           "Kontos. JSON-Dateien sind unverschlüsselt."),
            QStringLiteral("Backs up this account’s logbook, configurations, equipment, fields, profiles, settings, "
                           "personal places, sightings, historical buddy details and all original certification "
                           "files. JSON files are not encrypted.")),
        page);
    layout->addWidget(note);
    auto* exportButton = new QPushButton(glyphIcon(Glyph::Download), s()["backup"], page);
    exportButton->setObjectName(QStringLiteral("export_backup"));
    exportButton->setProperty(platform::kTonalProperty, true);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(exportButton, &QPushButton::clicked, this, [this] { exportBackup(); });
    auto* restoreButton = new QPushButton(glyphIcon(Glyph::Restore), s()["restore"], page);
    restoreButton->setObjectName(QStringLiteral("restore_backup"));
    connect(restoreButton, &QPushButton::clicked, this, [this] { restoreBackup(); });
    busyControls_.emplace_back(exportButton);
    busyControls_.emplace_back(restoreButton);
    auto* backupRow = new QHBoxLayout;
    backupRow->addWidget(exportButton);
    backupRow->addWidget(restoreButton);
    backupRow->addStretch();
    layout->addLayout(backupRow);
    auto* progress = new QWidget(page);
    progress->setObjectName(QStringLiteral("restore_progress"));
    auto* progressRow = new QHBoxLayout(progress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->addWidget(new BusySpinner(20, progress));
    progressRow->addWidget(wrappedLabel(s().pick(QStringLiteral("Die Sicherung wird wiederhergestellt …"),
                                                 QStringLiteral("Restoring the backup …")),
                                        progress, "restore_progress_text"),
                           1);
    // Taken from the flag and not simply hidden, so a page built again in the middle of a restore
    // still shows the progress row.
    progress->setVisible(restoring_);
    restoreProgress_ = progress;
    layout->addWidget(progress);

    auto* version = new WrappedLabel(
        QStringLiteral("Thalassix 0.4.0 · ") +
            s().pick(QStringLiteral("Interne Testversion"), QStringLiteral("Internal test build")) + QLatin1Char('\n') +
            s().pick(QStringLiteral("Geräteimport und Dekompressionsplanung sind noch nicht enthalten."),
                     QStringLiteral("Device import and decompression planning are not included yet.")),
        page);
    version->setObjectName(QStringLiteral("version_line"));
    version->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    layout->addWidget(version);
    // Takes up the spare height, so the cards stay together at the top of a tall window.
    layout->addStretch();
    return page;
}

}  // namespace thalassix
