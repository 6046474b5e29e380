// The wallet page. State lives here (data, selection, busy, generation, byte
// cache); one refresh() brings the widgets in line with it. Every answer that
// arrives after a co_await is applied only while the page exists and its
// generation is unchanged, so an identity change or closing drops it.

#include "ui/wallet/brevet_wallet.h"
#include "ui/shell/dialog_barrier.h"

#include "ui/shell/clickable_frame.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/fingerprint.h"
#include "core/json_bytes.h"
#include "ui/busy_spinner.h"
#include "ui/shell/confirm_dialog.h"
#include "ui/shell/file_dialog.h"
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"
#include "ui/wallet/brevet_presentation.h"
#include "ui/wallet/certificate_editor.h"
#include "ui/wallet/decode_limits.h"
#include "ui/wallet/display_check.h"
#include "ui/wallet/wallet_texts.h"
#include "wallet/attachment_checks.h"

#include <QCoro/QCoroFuture>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace thalassix {
namespace {

constexpr int kGap = 16;
// One width serves the 156 high cover and the 210 high attachment card alike, so a picture decoded
// for one page can be reused on the other.
constexpr int kPreviewWidth = 700;

// A row that is no object, a missing key and a value that is no string all give an empty text.
// Callers test isEmpty() and cannot tell these cases from a field stored empty.
QString walletText(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? toQString(found->get<std::string>()) : QString();
}
std::string walletId(const Json& row, const char* key = "id") {
    if (!row.is_object()) return {};
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}
// Only a JSON boolean counts: the number 1 or the text "true" reads as false, as does a missing
// key.
bool walletFlag(const Json& row, const char* key) {
    if (!row.is_object()) return false;
    const auto found = row.find(key);
    return found != row.end() && found->is_boolean() && found->get<bool>();
}
bool isImage(const Json& attachment) { return walletText(attachment, "mime_type").startsWith(QLatin1String("image/")); }
// A preview stands for an attachment's content: the same id with the same bytes.
std::string previewKey(const Json& attachment) { return walletId(attachment) + '/' + walletId(attachment, "sha256"); }

// Works on the point size, so the font must have one; Qt reports -1 for a font sized in pixels. A
// 10 point font with factor 1.35 becomes 13.5 points. Without a weight the font keeps its own.
QFont scaled(QFont font, double factor, int weight = -1) {
    font.setPointSizeF(font.pointSizeF() * factor);
    if (weight > 0) font.setWeight(QFont::Weight(weight));
    return font;
}

QLabel* primaryLabel(const QString& text, QWidget* parent) {
    QLabel* label = wrappedLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: palette(highlight);"));
    label->setFont(scaled(label->font(), 1.0, QFont::DemiBold));
    return label;
}
QLabel* mutedText(const QString& text, QWidget* parent) {
    QLabel* label = wrappedLabel(text, parent);
    label->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    return label;
}

// The reading of one attachment's bytes behind the byte cache's shared future.
QCoro::Task<void> readInto(BrevetWalletConfig::Operation operation, std::string id,
                           std::shared_ptr<QPromise<QByteArray>> promise) {
    // The parameters are held by value, because the coroutine goes on after bytes() has returned.
    // A failure is stored in the promise instead of thrown, so that everyone who awaits the shared
    // future receives it, and finish() follows on both paths so that no one waits forever.
    try {
        auto reading = operation("file", Json{{"id", id}});
        const Json answer = co_await reading;
        promise->addResult(bytesOf(answer));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

// The tinted box of a preview: the attachment's image when there is one, else a PDF or card glyph.
class PreviewBox : public QWidget {
public:
    PreviewBox(bool pdf, int height, QWidget* parent) : QWidget(parent), pdf_(pdf) {
        setObjectName(QStringLiteral("brevet_preview"));
        setFixedHeight(height);
        setMinimumWidth(120);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // A null image brings the glyph back. The "picture" property tells from outside whether an
    // image is shown, since the type itself is private to this source.
    void setImage(QImage image) {
        image_ = std::move(image);
        setProperty("picture", !image_.isNull());
        update();
    }
    // Called once, when the box is first drawn: a box scrolled out of sight is never drawn, and its
    // picture is not decoded until it comes into view.
    void whenShown(std::function<void()> wanted) { wanted_ = std::move(wanted); }

protected:
    void paintEvent(QPaintEvent*) override {
        // The exchange empties wanted_ before the callback runs, so the repaint that setImage()
        // causes does not ask again. The zero timer moves the work out of the paint event, and
        // with the box as its context it is dropped if the box is destroyed first.
        if (wanted_) QTimer::singleShot(0, this, std::exchange(wanted_, nullptr));
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        painter.setClipPath(clip);
        const QPalette pal = palette();
        QColor tint = pal.color(QPalette::Highlight);
        tint.setAlphaF(0.14);
        // The base colour goes down first and the highlight at 14 percent over it. Both lie inside
        // the rounded clip, as do the picture and the glyph.
        painter.fillRect(rect(), pal.color(QPalette::AlternateBase));
        painter.fillRect(rect(), tint);
        if (!image_.isNull()) {
            // The picture covers the box, centred, cut at the edges.
            const QSizeF size = QSizeF(image_.size()).scaled(QSizeF(size_()), Qt::KeepAspectRatioByExpanding);
            // Expanding keeps the aspect ratio and lets one side stick out. A 700x500 picture in a
            // 340x156 box is scaled by 340/700 to about 340x243, so the target starts at y = (156
            // - 243) / 2, about -43, and the clip cuts equal strips above and below.
            const QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
            painter.drawImage(target, image_);
            return;
        }
        // Half the box height, at most 64: the heights 156 and 210 both give 64, and only a box
        // lower than 128 gets a smaller glyph.
        painter.setFont(iconFont(std::min(64, height() / 2)));
        painter.setPen(pal.color(QPalette::Highlight));
        painter.drawText(rect(), Qt::AlignCenter, glyphText(pdf_ ? Glyph::PictureAsPdf : Glyph::CreditCard));
    }

private:
    // Needed because paintEvent() has a local named size, which already hides QWidget::size()
    // inside its own initializer.
    QSize size_() const { return size(); }
    const bool pdf_;
    QImage image_;
    std::function<void()> wanted_;
};

// A card that selects something when clicked or when Enter or Space is pressed on it.
class ClickCard : public ClickableFrame {
public:
    ClickCard(std::function<void()> onClick, QWidget* parent) : ClickableFrame(std::move(onClick), parent) {
        setProperty(platform::kCardProperty, true);
    }
};

QPushButton* textButton(const QString& text, const char* name, QWidget* parent, bool filled = false) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    if (filled) button->setProperty(platform::kFilledProperty, true);
    return button;
}

QToolButton* iconButton(Glyph glyph, const QString& tip, const char* name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tip);
    // The button carries an icon and no text, so the tip is also the name that assistive
    // technology reads out.
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

// Creates the widgets that live as long as the page. What the scroll area holds is not among them:
// refresh() builds that anew for every state. refresh() comes before load() so that the page has a
// defined look while the first read runs.
BrevetWallet::BrevetWallet(BrevetWalletConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), decodeCancel_(newDecodeCancel()) {
    setObjectName(QStringLiteral("brevet_wallet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);

    loading_ = new QWidget(stack_);
    auto* loadingLayout = new QVBoxLayout(loading_);
    loadingLayout->addStretch();
    auto* spinner = new BusySpinner(40, loading_);
    // refresh() finds the spinner by this name and uses the result without a test, so the name
    // must be the same in both places. The same holds for the retry button.
    spinner->setObjectName(QStringLiteral("wallet_spinner"));
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    loadErrorText_ = wrappedLabel(QString(), loading_);
    loadErrorText_->setObjectName(QStringLiteral("wallet_load_error"));
    loadErrorText_->setAlignment(Qt::AlignCenter);
    loadingLayout->addWidget(loadErrorText_);
    auto* retry = textButton(QString(), "wallet_retry", loading_);
    loadingLayout->addWidget(retry, 0, Qt::AlignCenter);
    loadingLayout->addStretch();
    // The returned task is not kept; load() runs on by itself. As there is no data while this
    // button is visible, load() clears the error first and the spinner replaces the message.
    connect(retry, &QPushButton::clicked, this, [this] { load(); });
    stack_->addWidget(loading_);

    // Must be added to the stack second, because refresh() selects it by index 1.
    auto* shown = new QWidget(stack_);
    auto* shownLayout = new QVBoxLayout(shown);
    shownLayout->setContentsMargins(0, 0, 0, 0);
    shownLayout->setSpacing(0);
    progress_ = new QProgressBar(shown);
    progress_->setObjectName(QStringLiteral("wallet_progress"));
    // An empty range makes Qt show a moving bar without a percentage; an operation reports no
    // progress that could be shown.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    shownLayout->addWidget(progress_);
    scroll_ = new QScrollArea(shown);
    scroll_->setObjectName(QStringLiteral("wallet_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    shownLayout->addWidget(scroll_, 1);
    stack_->addWidget(shown);

    // Belongs to the page but to no layout, so it floats over the content; message() gives it its
    // width and position.
    toast_ = new WrappedLabel(QString(), this);
    toast_->setObjectName(QStringLiteral("wallet_toast"));
    toast_->setProperty(platform::kRoleProperty, QStringLiteral("toast"));
    toast_->hide();
    toastTimer_ = new QTimer(this);
    toastTimer_->setSingleShot(true);
    toastTimer_->setInterval(4000);
    connect(toastTimer_, &QTimer::timeout, toast_, &QLabel::hide);

    refresh();
    load();
}

BrevetWallet::~BrevetWallet() {
    // Coroutines still waiting compare this number before they apply an answer, so raising it
    // drops their results. The gallery needs closing of its own, since it is a child of window()
    // and not of this page.
    ++generation_;
    cancelDecodes();
    closePresentation();
}

void BrevetWallet::cancelDecodes() {
    // The flag is replaced and not reset: decodes under way share the old one and must go on
    // seeing true, while decodes started from now on take the new one. Setting the old flag back
    // to false could let a cancelled decode continue.
    decodeCancel_->store(true);
    decodeCancel_ = newDecodeCancel();
}

QString BrevetWallet::pick(const char* de, const char* en) const { return QString::fromUtf8(config_.german ? de : en); }

// One column per full 340 pixels, from 1 to 4: 339 gives 0 and is raised to 1, 680 gives 2, 1019
// still 2, 1020 gives 3, and from 1360 on it stays at 4. The lower bound also keeps the grids from
// dividing by zero.
int BrevetWallet::columnsFor(int width) { return std::clamp(width / 340, 1, 4); }

// Two lines of text: three attachments of which two are local and none is online give "Available
// offline: 2/3" and below it "Not backed up online yet". Anything that is no array counts as
// having no attachments.
QString BrevetWallet::availabilityText(const Json& attachments, bool german) {
    const std::size_t total = attachments.is_array() ? attachments.size() : 0;
    if (total == 0)
        return german ? QStringLiteral("Noch kein Nachweis hinterlegt") : QStringLiteral("No attachment yet");
    std::size_t local = 0, online = 0;
    for (const Json& attachment : attachments) {
        local += walletFlag(attachment, "local_available") ? 1 : 0;
        online += walletFlag(attachment, "online_available") ? 1 : 0;
    }
    const QString count = QStringLiteral("/") + QString::number(total);
    QString text = (german ? QStringLiteral("Offline verfügbar") : QStringLiteral("Available offline")) +
                   QStringLiteral(": ") + QString::number(local) + count + QLatin1Char('\n');
    if (online > 0)
        text += (german ? QStringLiteral("Online bestätigt") : QStringLiteral("Confirmed online")) +
                QStringLiteral(": ") + QString::number(online) + count;
    else
        text += german ? QStringLiteral("Noch nicht online gesichert") : QStringLiteral("Not backed up online yet");
    return text;
}

void BrevetWallet::setConfig(BrevetWalletConfig config) {
    // The three comparisons have to be made before config is moved into config_, which ends the
    // old values.
    const bool identity = config.ownerId != config_.ownerId || config.databasePath != config_.databasePath ||
                          config.attachmentsFolder != config_.attachmentsFolder;
    const bool reload = config.refreshValue != config_.refreshValue;
    const bool shownChanged = config.editable != config_.editable || config.german != config_.german;
    // The operation is the shell's current one, also when nothing else changed.
    config_ = std::move(config);
    // Another owner, database or folder makes everything held here stale. The early return skips
    // the two tests below, because a full redraw and a fresh read have been started already.
    if (identity) {
        resetForIdentity();
        refresh();
        load();
        return;
    }
    if (shownChanged) refresh();
    if (reload) load();
}

void BrevetWallet::resetForIdentity() {
    ++generation_;
    closePresentation();
    data_.reset();
    selected_.reset();
    loadError_.reset();
    // Reads still running own their promise through readInto(), so dropping the futures here does
    // not break them.
    cache_.clear();
    previews_.clear();
    cancelDecodes();
    // Has to be cleared here: the mutate() that set it finds another generation when it resumes
    // and returns before its own reset, which would leave the new wallet locked.
    busy_ = false;
}

void BrevetWallet::select(std::optional<std::string> certificateId) {
    selected_ = std::move(certificateId);
    // refresh() carries the scroll position over to the new content, so it is set to the top
    // first; otherwise a page would open as far down as the one just left.
    scroll_->verticalScrollBar()->setValue(0);
    refresh();
}

// ---- operations ----

QCoro::Task<void> BrevetWallet::load() {
    const QPointer<BrevetWallet> self(this);
    const int generation = generation_;
    // With data on the page a reload runs unseen: the old content stays, without a spinner. Only a
    // page that has nothing to show yet goes back to the loading state.
    if (!data_) {
        loadError_.reset();
        refresh();
    }
    try {
        auto reading = config_.operation("read", Json::object());
        Json answer = co_await reading;
        // The pointer is tested first, because the generation can only be read from a page that
        // still exists.
        if (!self || self->generation_ != generation) co_return;
        data_ = std::move(answer);
        loadError_.reset();
        keepPreviewsOfData();
    } catch (...) {
        if (!self || self->generation_ != generation) co_return;
        // refresh() shows this text only while there is no data. When a reload fails, the content
        // loaded before stays on the page.
        loadError_ = brevetErrorText(std::current_exception(), config_.german);
    }
    refresh();
}

// Runs one change at a time, with busy_ as the lock. The result is true only if the answer was
// applied; it is false when the page is read-only or busy, when the operation fails, and when the
// wallet changed in the meantime. Failures are reported here through message(), so callers need no
// handler of their own.
QCoro::Task<bool> BrevetWallet::mutate(std::string op, Json args) {
    if (!config_.editable || busy_) co_return false;
    const QPointer<BrevetWallet> self(this);
    const int generation = generation_;
    busy_ = true;
    refresh();
    bool done = false;
    try {
        auto running = config_.operation(op, std::move(args));
        Json answer = co_await running;
        if (self && self->generation_ == generation) {
            // The answer takes the place of the whole data_, so an operation that changes
            // something must answer with the complete wallet and not only with the changed row.
            data_ = std::move(answer);
            loadError_.reset();
            // The byte cache is keyed by id alone and would not notice new content under the same
            // id. The previews have the hash in their key and may stay where it still matches.
            cache_.clear();
            keepPreviewsOfData();
            done = true;
        }
    } catch (...) {
        if (self && self->generation_ == generation) message(brevetErrorText(std::current_exception(), config_.german));
    }
    // This test must come before the reset below. After a change of identity busy_ may already
    // belong to a newer operation, and clearing it would let a second one run beside that.
    if (!self || self->generation_ != generation) co_return false;
    busy_ = false;
    refresh();
    co_return done;
}

// All who ask for the same attachment share one read, whether it is still running or finished;
// previews, the presentation and its chips all come through here.
QFuture<QByteArray> BrevetWallet::bytes(const Json& attachment) {
    const std::string id = walletId(attachment);
    const auto found = cache_.find(id);
    if (found != cache_.end()) return found->second;
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    QFuture<QByteArray> future = promise->future();
    // Stored before the reading begins, because the coroutine runs at once up to its first wait,
    // and a second request has to find the future already there.
    cache_.emplace(id, future);
    readInto(config_.operation, id, promise);
    return future;
}

// Takes the page as a QPointer and not as this, since the editor may call it when the page is
// gone. Unlike mutate() it throws, so the failure reaches whoever awaits the save and not the
// page's toast.
QCoro::Task<void> BrevetWallet::saveCertificate(QPointer<BrevetWallet> self, int generation, std::string expected,
                                                Json fields) {
    // The page that opened the editor must still show the same wallet, editable.
    if (!self || self->generation_ != generation || !self->config_.editable)
        throw DataValidationException(QStringLiteral("account_changed"));
    Json args = std::move(fields);
    // The fingerprint from the time the editor opened travels with the fields, so the operation
    // learns which state the edit started from.
    args["_expected_base"] = expected;
    auto saving = self->config_.operation("certificate", std::move(args));
    Json answer = co_await saving;
    // By now the operation has run. What is refused here is showing its answer on a page that has
    // moved on to another wallet, or touching a page that no longer exists.
    if (!self || self->generation_ != generation) throw DataValidationException(QStringLiteral("account_changed"));
    self->data_ = std::move(answer);
    self->cache_.clear();
    self->keepPreviewsOfData();
    self->loadError_.reset();
    self->refresh();
}

QCoro::Task<void> BrevetWallet::edit(std::optional<Json> certification) {
    const QPointer<BrevetWallet> self(this);
    const int generation = generation_;
    // The base is the certification as the user saw it, taken before the editor opens.
    const std::string id = certification ? walletId(*certification) : std::string();
    // For a new certification the id is empty, and without data an empty object stands in, so a
    // base exists in every case.
    const std::string expected = editFingerprint(data_.value_or(Json::object()), "certificate", id);
    // Captures no this. The lambda is not a coroutine itself: it copies its captures into the
    // parameters of saveCertificate(), so a running save does not depend on the lambda staying
    // alive.
    auto save = [self, generation, expected](Json fields) {
        return saveCertificate(self, generation, expected, std::move(fields));
    };
    auto* editor = new CertificateEditor(config_.german, std::move(certification), save, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // Asked for before open(), so that the wait is prepared before the dialog can finish.
    auto finished = dialogFinished(editor);
    editor->open();
    co_await finished;
}

// An empty result means that no path was chosen; a chosen file that cannot be used is thrown.
// addFile() relies on this difference to stay silent in the first case and show a message in the
// second. If chooseFile is set, it replaces the dialog.
QCoro::Task<std::optional<BrevetPickedFile>> BrevetWallet::pickNativeFile() {
    std::optional<QString> path;
    if (chooseFile) {
        auto choosing = chooseFile();
        path = co_await choosing;
    } else {
        const QString kind = QStringLiteral("attachment");
        // The patterns are given in small and capital letters for file systems and dialogs that
        // tell them apart. The filter only narrows the list; the type is decided later from the
        // bytes, in addFile().
        QFileDialog* dialog = makeFileDialog(
            this, QFileDialog::AcceptOpen, pick("Nachweis hinzufügen", "Add attachment"), QString(), kind,
            QStringLiteral("PDF, JPG, PNG (*.pdf *.jpg *.jpeg *.png *.PDF *.JPG *.JPEG *.PNG)"), QString());
        auto choosing = runFileDialog(dialog, kind);
        path = co_await choosing;
    }
    if (!path) co_return std::nullopt;
    // Opened and read in a worker: a name typed into the dialog may be a FIFO or a device, and 20 MiB
    // take their time. Only a regular file is taken.
    auto reading = onEventLoop(QtConcurrent::run([file = *path] { return readChosenFile(file, kBrevetMaxFileBytes); }));
    ChosenFile chosen = co_await reading;
    // Has no default, so that a compiler can warn when a new kind of failure is added and not
    // handled here.
    switch (chosen.failure) {
    case ChosenFile::Failure::none:
        break;
    case ChosenFile::Failure::tooLarge:
        throw BrevetException("file_too_large");
    case ChosenFile::Failure::notAFile:
    case ChosenFile::Failure::unreadable:
        throw BrevetException("file_unavailable");
    }
    // Only the file name goes on, without its folder; it becomes the attachment's original_name.
    co_return BrevetPickedFile{QFileInfo(*path).fileName(), std::move(chosen.bytes)};
}

QCoro::Task<std::optional<QString>> BrevetWallet::chooseRole() {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("wallet_role_dialog"));
    pressFocusedButtonOnReturn(dialog);
    const QString title = pick("Art des Nachweises", "Attachment type");
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    // The buttons alone would make it narrower than the window manager's title bar needs to show
    // the title beside its own buttons.
    dialog->setMinimumWidth(titledDialogWidth(title, dialog->font()));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    auto* heading = new QLabel(title, dialog);
    heading->setFont(scaled(heading->font(), 1.3));
    layout->addWidget(heading);
    // Shared between the click handlers and this coroutine, so the handlers can write to it
    // however long the dialog and its connections last.
    auto chosen = std::make_shared<std::optional<QString>>();
    for (const char* role : kBrevetRoles) {
        auto* button = new QPushButton(brevetRoleText(QLatin1String(role), config_.german), dialog);
        button->setObjectName(QStringLiteral("role_") + QLatin1String(role));
        // Qt makes push buttons in a dialog auto-default, so one of the roles could become the
        // button that Enter presses. Switched off, a role is taken only when its own button is
        // pressed.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, dialog, [dialog, chosen, role] {
            *chosen = QLatin1String(role);
            dialog->accept();
        });
        layout->addWidget(button);
    }
    auto* cancel = new QPushButton(pick("Abbrechen", "Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("role_cancel"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(cancel);
    layout->addLayout(row);
    // The dialog is a child of the page and can be destroyed with it during the wait. Afterwards
    // it is removed with deleteLater(), because the coroutine may have been resumed from one of
    // the dialog's own signals.
    const QPointer<QDialog> guard(dialog);
    auto finished = dialogFinished(dialog);
    openClosingBeside(dialog);
    const int result = co_await finished;
    if (guard) guard->deleteLater();
    co_return result == QDialog::Accepted ? *chosen : std::nullopt;
}

QCoro::Task<bool> BrevetWallet::confirm(QString question) {
    QDialog* dialog = makeConfirmDialog(question,
                                        pick("Der Nachweis wird aus deiner Wallet entfernt.",
                                             "The certificate or attachment will be removed from your wallet."),
                                        pick("Abbrechen", "Cancel"), pick("Entfernen", "Remove"), this);
    dialog->setObjectName(QStringLiteral("wallet_confirm"));
    const QPointer<QDialog> guard(dialog);
    auto finished = dialogFinished(dialog);
    openClosingBeside(dialog);
    const int result = co_await finished;
    if (guard) guard->deleteLater();
    // Only the accepting button counts as yes; any other way the dialog finishes leaves the wallet
    // as it is.
    co_return result == QDialog::Accepted;
}

// Whether a change is allowed is tested twice: here, so that no question is asked in vain, and
// again in mutate(), because it may have changed while the question was open. The generation is
// compared too, since the id belongs to the wallet for which the question was asked.
QCoro::Task<void> BrevetWallet::confirmRemoval(QString question, std::string op, std::string id) {
    if (busy_ || !config_.editable) co_return;
    const QPointer<BrevetWallet> self(this);
    const int generation = generation_;
    auto asking = confirm(std::move(question));
    const bool yes = co_await asking;
    if (!yes || !self || self->generation_ != generation) co_return;
    auto removing = mutate(op, Json{{"id", id}});
    co_await removing;
}

// The order is pick, detect the type, test that it can be displayed, ask for the role, store. A
// file that will not do is thus refused before the user is asked about its role, and nothing is
// stored until every step has passed.
QCoro::Task<void> BrevetWallet::addFile(Json certification) {
    if (busy_ || !config_.editable) co_return;
    const QPointer<BrevetWallet> self(this);
    const int generation = generation_;
    // To be asked after every wait. It also covers the page having become read-only, which does
    // not change the generation.
    const auto still = [self, generation] { return self && self->generation_ == generation && self->config_.editable; };
    std::optional<QString> role;
    std::optional<BrevetPickedFile> picked;
    try {
        auto picking = pickNativeFile();
        picked = co_await picking;
        if (!still() || !picked) co_return;
        // Up to 20 MiB are walked through: in a worker, not on the window's thread.
        auto detecting = onEventLoop(QtConcurrent::run([bytes = picked->bytes] { return detectBrevetMime(bytes); }));
        const std::string detected = co_await detecting;
        if (!still()) co_return;
        const QString mime = toQString(detected);
        // The result is not used: a file that cannot be displayed ends the process by an
        // exception, which the handler below turns into a message.
        auto checking = validateBrevetDisplay(picked->bytes, mime);
        co_await checking;
        if (!still()) co_return;
        auto choosing = chooseRole();
        role = co_await choosing;
        if (!still() || !role) co_return;
    } catch (...) {
        if (self && self->generation_ == generation) message(brevetErrorText(std::current_exception(), config_.german));
        co_return;
    }
    // Stands outside the try block, because mutate() reports its own failures.
    auto adding = mutate("attachment", Json{{"certificate_id", walletId(certification)},
                                            {"original_name", toStd(picked->name)},
                                            {"bytes", jsonBytes(picked->bytes)},
                                            {"role", toStd(*role)}});
    co_await adding;
}

QCoro::Task<void> BrevetWallet::show(Json attachment) {
    const QPointer<BrevetWallet> self(this);
    const int generation = generation_;
    QByteArray content;
    try {
        // A cached read has finished already; its bytes still arrive from the event loop.
        auto reading = onEventLoop(bytes(attachment));
        content = co_await reading;
    } catch (...) {
        if (self && self->generation_ == generation) message(brevetErrorText(std::current_exception(), config_.german));
        co_return;
    }
    if (!self || self->generation_ != generation) co_return;
    // The gallery is offered only the attachments whose file is on this device, in the order of
    // the cards. The shown one comes from the same certification as the others.
    Json present = Json::array();
    for (const Json& other : attachmentsOf(walletId(attachment, "certificate_id")))
        if (walletFlag(other, "local_available")) present.push_back(other);
    closePresentation();
    // The gallery may outlive the page, so the reader holds it weakly. Once the page is gone a
    // chip gets a failed future and not a call into a destroyed object.
    auto reader = [self](const Json& row) -> QFuture<QByteArray> {
        if (self) return self->bytes(row);
        return QtFuture::makeExceptionalFuture<QByteArray>(DataValidationException(QStringLiteral("account_changed")));
    };
    // The window is the parent, so the gallery is not tied to the page in the object tree. It
    // deletes itself on closing, and presentation_, a weak pointer, then becomes null by itself.
    auto* gallery = new BrevetGallery(attachment, content, present, reader, config_.german, window());
    gallery->setAttribute(Qt::WA_DeleteOnClose);
    presentation_ = gallery;
    gallery->showFullScreen();
    gallery->activateWindow();
}

BrevetGallery* BrevetWallet::presentation() const { return presentation_.data(); }

void BrevetWallet::closePresentation() {
    // A copy is needed because the member is cleared at once, so that presentation() answers null
    // from now on although the window closes only later. The timer hangs on the gallery and not on
    // the page, so it also fires when the page is being destroyed.
    const QPointer<BrevetGallery> gallery = presentation_;
    presentation_ = nullptr;
    // Removed after the current frame, if it is still open then.
    if (gallery)
        QTimer::singleShot(0, gallery.data(), [gallery] {
            if (gallery) gallery->close();
        });
}

// If onMessage is set it gets the text and the toast stays out of use.
void BrevetWallet::message(const QString& text) {
    if (onMessage) {
        onMessage(text);
        return;
    }
    toast_->setText(text);
    toast_->adjustSize();
    // Leaves 16 pixels on each side, within 200 and 560. A page 800 wide gives 560 at x = 120, one
    // 300 wide gives 268 at x = 16, and one 220 wide would give 188 but gets 200 at x = 10.
    const int w = std::min(width() - 32, 560);
    toast_->setFixedWidth(std::max(200, w));
    // Once more after the width is fixed: the wrapped text now has its final height, which the
    // next line needs to place the toast 16 pixels above the lower edge.
    toast_->adjustSize();
    toast_->move((width() - toast_->width()) / 2, height() - toast_->height() - 16);
    toast_->raise();
    toast_->show();
    // Starting a running timer begins its interval again, so a message that replaces another stays
    // for the full time too.
    toastTimer_->start();
}

// ---- what the page shows ----

Json BrevetWallet::attachmentsOf(const std::string& certificateId) const {
    // The result is a copy, so cards and click handlers can keep it after data_ has been replaced.
    // Without data or without attachments it is an empty array.
    Json list = Json::array();
    if (!data_ || !data_->is_object() || !data_->contains("attachments")) return list;
    for (const Json& attachment : (*data_)["attachments"])
        if (walletId(attachment, "certificate_id") == certificateId) list.push_back(attachment);
    // By position, then id, as the store answers them.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        // A row without a position counts as 0 and comes before those with a higher one.
        const auto order = [](const Json& row) { return row.value("sort_order", std::int64_t(0)); };
        // The rows (1, "b"), (0, "c") and (1, "a") come out as c, a, b. Ids are compared as text,
        // so "10" comes before "9".
        return order(a) != order(b) ? order(a) < order(b) : walletId(a) < walletId(b);
    });
    return list;
}

// The 24 on each side are the content margins set in refresh(); both must change together. Before
// the viewport has been laid out its width is not usable, and the page's own width is taken. A
// viewport of 1000 leaves 952, which makes two columns.
int BrevetWallet::availableWidth() const {
    const int viewport = scroll_->viewport()->width();
    return std::max(1, (viewport > 1 ? viewport : width()) - 2 * 24);
}

void BrevetWallet::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Every refresh builds the whole content again, so resizing does so only when the number of
    // columns changes: a viewport growing from 1000 to 1067 keeps two columns, and at 1068 the
    // third appears.
    if (data_ && columnsFor(availableWidth()) != columns_) refresh();
}

// Can be called at any time and as often as wanted, since it derives everything from the members.
// Changes to the state have to be followed by it, or the page goes on showing the old one.
void BrevetWallet::refresh() {
    if (!data_) {
        stack_->setCurrentWidget(loading_);
        loading_->findChild<BusySpinner*>(QStringLiteral("wallet_spinner"))->setVisible(!loadError_);
        loadErrorText_->setVisible(loadError_.has_value());
        loadErrorText_->setText(loadError_.value_or(QString()));
        auto* retry = loading_->findChild<QPushButton*>(QStringLiteral("wallet_retry"));
        // The label is set here and not in the constructor, so that a change of language reaches a
        // button that already exists.
        retry->setText(pick("Erneut versuchen", "Retry"));
        retry->setVisible(loadError_.has_value());
        return;
    }
    stack_->setCurrentIndex(1);
    progress_->setVisible(busy_);
    // Set before the content is built, because overview() and details() place their cards by this
    // number.
    columns_ = columnsFor(availableWidth());
    // Read before the old content is taken out, since the bar's range changes with the widget it
    // scrolls.
    const int scrolled = scroll_->verticalScrollBar()->value();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("wallet_content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(12);
    std::optional<Json> shown;
    // If the selected certification is no longer in the data, as after its removal, nothing is
    // found and the overview appears. No one has to clear the selection for that.
    if (selected_ && data_->is_object() && data_->contains("certifications"))
        for (const Json& certification : (*data_)["certifications"])
            if (walletId(certification) == *selected_) shown = certification;
    column->addWidget(shown ? details(*shown, content) : overview(content));
    column->addStretch();
    // The old content may hold the control whose signal is running: it goes after this event.
    if (QWidget* old = scroll_->takeWidget()) {
        // takeWidget() hands the old content to the caller, so it has to be deleted here. It is
        // hidden at once because it would otherwise still exist as a visible widget until the
        // event loop deletes it.
        old->hide();
        old->deleteLater();
    }
    scroll_->setWidget(content);
    // The scroll bar limits the value to its range, so shorter content ends at its lower edge.
    scroll_->verticalScrollBar()->setValue(scrolled);
}

QWidget* BrevetWallet::overview(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("wallet_overview"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    QLabel* heading = wrappedLabel(pick("Deine Brevets", "Your certifications"), page);
    heading->setObjectName(QStringLiteral("wallet_heading"));
    heading->setFont(scaled(heading->font(), 1.6, QFont::DemiBold));
    titles->addWidget(heading);
    titles->addWidget(mutedText(
        pick("Deine Nachweise. Auch ohne Netz vorzeigbar.", "Your certificates. Ready to show offline."), page));
    header->addLayout(titles, 1);
    auto* add = textButton(pick("Brevet hinzufügen", "Add certification"), "wallet_add", page, true);
    add->setIcon(glyphIcon(Glyph::Add, palette().color(QPalette::HighlightedText)));
    // Fixed when the button is built. It follows busy_ and editable because mutate() and
    // setConfig() call refresh() when these change.
    add->setEnabled(config_.editable && !busy_);
    connect(add, &QPushButton::clicked, this, [this] { edit(std::nullopt); });
    header->addWidget(add, 0, Qt::AlignTop);
    layout->addLayout(header);

    const Json certifications = data_->is_object() ? data_->value("certifications", Json::array()) : Json::array();
    if (certifications.empty()) {
        auto* empty = new QFrame(page);
        empty->setObjectName(QStringLiteral("wallet_empty"));
        empty->setProperty(platform::kCardProperty, true);
        auto* box = new QVBoxLayout(empty);
        box->setContentsMargins(24, 32, 24, 32);
        box->setSpacing(8);
        auto* icon = new QLabel(glyphText(Glyph::CreditCard), empty);
        icon->setFont(iconFont(64));
        icon->setAlignment(Qt::AlignCenter);
        icon->setStyleSheet(QStringLiteral("color: palette(highlight);"));
        box->addWidget(icon);
        QLabel* title = wrappedLabel(pick("Deine erste Brevetkarte", "Your first certification card"), empty);
        title->setFont(scaled(title->font(), 1.25, QFont::DemiBold));
        title->setAlignment(Qt::AlignCenter);
        box->addWidget(title);
        QLabel* body = mutedText(pick("Füge Verband und Brevet sowie Fotos oder ein PDF hinzu.",
                                      "Add an organization, certification and photos or a PDF."),
                                 empty);
        body->setAlignment(Qt::AlignCenter);
        box->addWidget(body);
        layout->addWidget(empty);
        return page;
    }
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(kGap);
    grid->setVerticalSpacing(kGap);
    int index = 0;
    for (const Json& certification : certifications) {
        // Filled row by row: with three columns the card of index 4 lands in row 1, column 1.
        grid->addWidget(certificationCard(certification, page), index / columns_, index % columns_, Qt::AlignTop);
        ++index;
    }
    // Columns without a card get their share as well, so a single card stays one column wide and
    // does not fill the page.
    for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
    layout->addLayout(grid);
    return page;
}

QWidget* BrevetWallet::certificationCard(const Json& certification, QWidget* parent) {
    const std::string id = walletId(certification);
    // The card carries just the id; the certification is looked up in data_ when the card is
    // clicked.
    auto* card = new ClickCard([this, id] { select(id); }, parent);
    card->setObjectName(QStringLiteral("brevet_card"));
    card->setProperty("certificate_id", toQString(id));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 12, 12, 14);
    layout->setSpacing(6);
    const Json list = attachmentsOf(id);
    const std::string cover = walletId(certification, "cover_attachment_id");
    // Points into the local list, which is enough because preview() copies the row it needs later.
    // It stays null without a cover, or when the cover is not among this certification's
    // attachments, and the card then shows a glyph.
    const Json* coverRow = nullptr;
    for (const Json& attachment : list)
        if (!cover.empty() && walletId(attachment) == cover) coverRow = &attachment;
    layout->addWidget(preview(coverRow, 156, card));
    layout->addWidget(primaryLabel(walletText(certification, "organization"), card));
    QLabel* title = wrappedLabel(walletText(certification, "title"), card);
    title->setObjectName(QStringLiteral("brevet_card_title"));
    title->setFont(scaled(title->font(), 1.35, QFont::DemiBold));
    layout->addWidget(title);
    const QString issued = walletText(certification, "issued_on");
    if (!issued.isEmpty())
        layout->addWidget(mutedText(pick("Ausgestellt", "Issued") + QStringLiteral(": ") + issued, card));
    QLabel* availability = mutedText(availabilityText(list, config_.german), card);
    availability->setObjectName(QStringLiteral("brevet_card_availability"));
    layout->addWidget(availability);
    card->setAccessibleName(walletText(certification, "organization") + QLatin1Char(' ') +
                            walletText(certification, "title"));
    return card;
}

QWidget* BrevetWallet::preview(const Json* attachment, int height, QWidget* parent) {
    const bool pdf = attachment && walletText(*attachment, "mime_type") == QLatin1String("application/pdf");
    auto* box = new PreviewBox(pdf, height, parent);
    // Only an image whose file is on this device gets a picture. A PDF keeps its glyph, and
    // everything else, including no attachment at all, shows the card glyph.
    if (!attachment || !walletFlag(*attachment, "local_available") || !isImage(*attachment)) return box;
    const auto found = previews_.find(previewKey(*attachment));
    // A picture already decoded goes in directly, so rebuilding the page does not flash the glyph
    // first. A failed decode is finished too but has no result, and asking it for one would throw.
    if (found != previews_.end() && found->second.isFinished() && found->second.resultCount() > 0) {
        box->setImage(found->second.result());
        return box;
    }
    // Read and decoded (in a worker, at 700 wide) once the box is drawn, and then only once.
    box->whenShown([this, box, row = *attachment] {
        // Runs when the box is first drawn, so generation_ is the one of that moment. The raw box
        // pointer holds because the box itself owns the callback and posts it with itself as the
        // context.
        showPreview(QPointer<BrevetWallet>(this), QPointer<QWidget>(box), generation_, previewOf(row));
    });
    return box;
}

QFuture<QImage> BrevetWallet::previewOf(const Json& attachment) {
    const std::string key = previewKey(attachment);
    // Boxes with the same content share one decode, whether it is running, finished or failed.
    if (const auto found = previews_.find(key); found != previews_.end()) return found->second;
    auto promise = std::make_shared<QPromise<QImage>>();
    promise->start();
    QFuture<QImage> future = promise->future();
    previews_.emplace(key, future);
    // Started after the future is in the map, because decodePreview() looks its own entry up there
    // at the end. It gets the cancel flag valid now; a later replacement of the flag does not
    // reach this decode, but setting the old one does.
    decodePreview(QPointer<BrevetWallet>(this), key, bytes(attachment), decodeCancel_, promise);
    return future;
}

QCoro::Task<void> BrevetWallet::decodePreview(QPointer<BrevetWallet> self, std::string key, QFuture<QByteArray> reading,
                                              std::shared_ptr<std::atomic<bool>> cancel,
                                              std::shared_ptr<QPromise<QImage>> promise) {
    // A shared read is awaited through its own watcher: a QFuture keeps only one continuation.
    bool read = false;
    try {
        auto readingBytes = onEventLoop(std::move(reading));
        const QByteArray content = co_await readingBytes;
        read = true;
        // Asked again after the read, which may have taken a while, so that no worker is occupied
        // for a page that has dropped the picture.
        if (cancel->load()) throw BrevetException("decode_cancelled");
        // The decode waits for room in the app's decode budget in its worker, and stops when the
        // page no longer wants it.
        auto decoding = onEventLoop(QtConcurrent::run(decodePool(), [content, cancel] {
            DecodeControl control;
            // The control holds a bare pointer. The flag stays alive because the worker's lambda
            // has its own share of it, even after the page has let go.
            control.cancel = cancel.get();
            return decodeBrevetImage(content, QSize(kPreviewWidth, 0), control);
        }));
        promise->addResult(co_await decoding);
    } catch (...) {
        promise->setException(std::current_exception());
    }
    // Must come before the test below, which looks for a finished entry.
    promise->finish();
    // A file that could not be read is asked for again the next time it is shown; a picture that
    // could not be decoded stays as it is while its content does.
    if (!read && self) {
        // The map may meanwhile hold a newer request under the same key. That one is either
        // unfinished or has a result, so only a finished entry without a picture is removed.
        const auto found = self->previews_.find(key);
        if (found != self->previews_.end() && found->second.isFinished() && found->second.resultCount() == 0)
            self->previews_.erase(found);
    }
}

QCoro::Task<void> BrevetWallet::showPreview(QPointer<BrevetWallet> self, QPointer<QWidget> target, int generation,
                                            QFuture<QImage> preview) {
    QImage image;
    try {
        auto decoded = onEventLoop(std::move(preview));
        image = co_await decoded;
    } catch (...) {
        co_return;  // the placeholder stays
    }
    // A refresh may have replaced the box while the picture was being decoded; the decoded picture
    // stays in previews_ and the new box takes it from there.
    if (!self || self->generation_ != generation || image.isNull() || !target) co_return;
    // The cast holds because preview() is the caller and passes its own PreviewBox. The parameter
    // is a plain QWidget since that type is known in this source alone.
    static_cast<PreviewBox*>(target.data())->setImage(image);
}

// Called after data_ has been replaced. An entry survives while its id and hash still appear in
// the data and its file is on this device, so changed content is decoded anew and removed
// attachments free their pictures. Without data nothing is kept.
void BrevetWallet::keepPreviewsOfData() {
    std::map<std::string, QFuture<QImage>> kept;
    if (data_ && data_->is_object() && data_->contains("attachments"))
        for (const Json& attachment : (*data_)["attachments"]) {
            const auto found = previews_.find(previewKey(attachment));
            if (found != previews_.end() && walletFlag(attachment, "local_available")) kept.insert(*found);
        }
    previews_ = std::move(kept);
}

QWidget* BrevetWallet::details(const Json& certification, QWidget* parent) {
    const std::string id = walletId(certification);
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("wallet_details"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* back = textButton(pick("Alle Brevets", "All certifications"), "wallet_back", page);
    back->setIcon(glyphIcon(Glyph::ArrowBack));
    back->setFlat(true);
    connect(back, &QPushButton::clicked, this, [this] { select(std::nullopt); });
    layout->addWidget(back, 0, Qt::AlignLeft);

    layout->addWidget(primaryLabel(walletText(certification, "organization"), page));
    QLabel* title = wrappedLabel(walletText(certification, "title"), page);
    title->setObjectName(QStringLiteral("wallet_details_title"));
    title->setFont(scaled(title->font(), 1.8, QFont::DemiBold));
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto* addFileButton = textButton(pick("Nachweis hinzufügen", "Add attachment"), "wallet_add_file", page, true);
    addFileButton->setIcon(glyphIcon(Glyph::AttachFile, palette().color(QPalette::HighlightedText)));
    addFileButton->setEnabled(config_.editable && !busy_);
    // Captured by copy: the reference points to a local of refresh() and is gone when the button
    // is clicked.
    connect(addFileButton, &QPushButton::clicked, this, [this, certification] { addFile(certification); });
    actions->addWidget(addFileButton);
    auto* editButton = textButton(pick("Angaben bearbeiten", "Edit details"), "wallet_edit", page);
    editButton->setIcon(glyphIcon(Glyph::Edit));
    editButton->setEnabled(config_.editable && !busy_);
    connect(editButton, &QPushButton::clicked, this, [this, certification] { edit(certification); });
    actions->addWidget(editButton);
    // Left out entirely on a read-only page, while the two buttons before it stay visible and are
    // only disabled.
    if (config_.editable) {
        auto* remove = textButton(pick("Entfernen", "Remove"), "wallet_remove", page);
        remove->setIcon(glyphIcon(Glyph::Delete));
        remove->setEnabled(!busy_);
        connect(remove, &QPushButton::clicked, this, [this, id] {
            confirmRemoval(pick("Brevet entfernen?", "Remove certification?"), "remove_certificate", id);
        });
        actions->addWidget(remove);
    }
    actions->addStretch();
    layout->addLayout(actions);

    struct Line {
        const char* key;
        const char* de;
        const char* en;
    };
    static const Line kLines[] = {{"issued_on", "Ausgestellt", "Issued"},
                                  {"valid_until", "Gültig bis", "Valid until"},
                                  {"certificate_number", "Brevetnummer", "Certificate number"},
                                  {"issuer", "Aussteller / Instructor", "Issuer / instructor"},
                                  {"notes", "Notizen", "Notes"}};
    // The table fixes which fields are shown and in what order; an empty or missing one gets no
    // line.
    for (const Line& line : kLines) {
        const QString value = walletText(certification, line.key);
        if (value.isEmpty()) continue;
        QLabel* label = wrappedLabel(pick(line.de, line.en) + QStringLiteral(": ") + value, page);
        label->setObjectName(QStringLiteral("wallet_field_") + QLatin1String(line.key));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(label);
    }
    const Json list = attachmentsOf(id);
    QLabel* availability = mutedText(availabilityText(list, config_.german), page);
    availability->setObjectName(QStringLiteral("wallet_details_availability"));
    layout->addWidget(availability);

    layout->addSpacing(8);
    QLabel* attachmentsHeading = wrappedLabel(pick("Selbst hinterlegte Nachweise", "Self-provided certificates"), page);
    attachmentsHeading->setFont(scaled(attachmentsHeading->font(), 1.25, QFont::DemiBold));
    layout->addWidget(attachmentsHeading);
    layout->addWidget(mutedText(
        pick("PDF, JPG und PNG · maximal 20 MiB pro Datei", "PDF, JPG and PNG · up to 20 MiB per file"), page));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(kGap);
    grid->setVerticalSpacing(kGap);
    // Each card gets the whole list and its own position, because moving an attachment up sends
    // the complete new order.
    for (std::size_t i = 0; i < list.size(); ++i)
        grid->addWidget(attachmentCard(certification, list, i, page), int(i) / columns_, int(i) % columns_,
                        Qt::AlignTop);
    for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
    layout->addLayout(grid);
    return page;
}

QWidget* BrevetWallet::attachmentCard(const Json& certification, const Json& list, std::size_t index, QWidget* parent) {
    const Json attachment = list[index];
    const std::string id = walletId(attachment);
    const std::string certificateId = walletId(certification);
    const bool present = walletFlag(attachment, "local_available");
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("attachment_card"));
    card->setProperty("attachment_id", toQString(id));
    card->setProperty(platform::kCardProperty, true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 12, 12, 10);
    layout->setSpacing(6);
    layout->addWidget(preview(&attachment, 210, card));
    QLabel* name = wrappedLabel(walletText(attachment, "original_name"), card);
    name->setObjectName(QStringLiteral("attachment_name"));
    name->setFont(scaled(name->font(), 1.1, QFont::DemiBold));
    layout->addWidget(name);
    QLabel* role = mutedText(brevetRoleText(walletText(attachment, "role"), config_.german), card);
    role->setObjectName(QStringLiteral("attachment_role_label"));
    layout->addWidget(role);
    if (!present) {
        QLabel* missing = wrappedLabel(pick("Datei fehlt oder ist beschädigt. Bitte erneut hinzufügen.",
                                            "File is missing or damaged. Please add it again."),
                                       card);
        missing->setObjectName(QStringLiteral("attachment_missing"));
        missing->setProperty(platform::kRoleProperty, QStringLiteral("error"));
        layout->addWidget(missing);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    auto* presentButton = textButton(pick("Vorzeigen", "Present"), "attachment_present", card);
    presentButton->setProperty(platform::kTonalProperty, true);
    presentButton->setIcon(glyphIcon(Glyph::Slideshow));
    // Depends on the file alone, so attachments can be presented from a read-only wallet and while
    // a change is running.
    presentButton->setEnabled(present);
    connect(presentButton, &QPushButton::clicked, this, [this, attachment] { show(attachment); });
    row->addWidget(presentButton);
    row->addStretch();
    if (config_.editable) {
        // Other files are not offered as the card image, since preview() draws pictures of images
        // only.
        if (isImage(attachment)) {
            const bool isCover = walletId(certification, "cover_attachment_id") == id;
            auto* cover = new QToolButton(card);
            cover->setObjectName(QStringLiteral("attachment_cover"));
            cover->setText(pick("Kartenbild", "Card image"));
            cover->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            cover->setIcon(glyphIcon(isCover ? Glyph::Star : Glyph::StarBorder));
            cover->setIconSize(QSize(20, 20));
            cover->setAutoRaise(true);
            // The star shows what the data says and does not flip on the click; it changes when
            // the answer of the operation has been applied and the card is built again.
            cover->setCheckable(false);
            cover->setProperty("cover", isCover);
            cover->setEnabled(!busy_);
            connect(cover, &QToolButton::clicked, this, [this, certificateId, id] {
                mutate("cover", Json{{"certificate_id", certificateId}, {"attachment_id", id}});
            });
            row->addWidget(cover);
        }
        const QString changeType = pick("Art ändern", "Change type");
        auto* type = iconButton(Glyph::Tune, changeType, "attachment_role", card);
        type->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(type);
        menu->setObjectName(QStringLiteral("attachment_role_menu"));
        menu->setTitle(changeType);
        // Sent along unchanged when the type is changed, because the update carries role and
        // position together and the attachment should keep its place.
        const std::int64_t order = attachment.value("sort_order", std::int64_t(0));
        for (const char* value : kBrevetRoles) {
            QAction* action = menu->addAction(brevetRoleText(QLatin1String(value), config_.german));
            action->setData(QLatin1String(value));
            connect(action, &QAction::triggered, this, [this, id, value, order] {
                mutate("attachment_update", Json{{"id", id}, {"role", value}, {"sort_order", order}});
            });
        }
        // setMenu() does not take ownership; the menu goes with the button because the button is
        // its parent.
        type->setMenu(menu);
        type->setEnabled(!busy_);
        row->addWidget(type);
        auto* up = iconButton(Glyph::ArrowUpward, pick("Nach oben", "Move up"), "attachment_up", card);
        up->setEnabled(!busy_ && index > 0);
        connect(up, &QToolButton::clicked, this, [this, list, index, certificateId] {
            // The button is disabled for the first card, and this guards the unsigned index - 1
            // below, which would wrap around at 0.
            if (index == 0) return;
            Json ids = Json::array();
            for (const Json& row : list) ids.push_back(walletId(row));
            // With the ids a, b, c a click on the third card sends a, c, b. The list is the one
            // the card was built from, so the order matches what the user saw.
            std::swap(ids[index], ids[index - 1]);
            mutate("attachment_order", Json{{"certificate_id", certificateId}, {"ids", ids}});
        });
        row->addWidget(up);
        auto* remove =
            iconButton(Glyph::Delete, pick("Nachweis entfernen", "Remove attachment"), "attachment_remove", card);
        remove->setEnabled(!busy_);
        connect(remove, &QToolButton::clicked, this, [this, id] {
            confirmRemoval(pick("Nachweis entfernen?", "Remove attachment?"), "remove_attachment", id);
        });
        row->addWidget(remove);
    }
    layout->addLayout(row);
    return card;
}

}  // namespace thalassix
