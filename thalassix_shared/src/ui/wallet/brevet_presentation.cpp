// The gallery window and the presentation of one attachment. Images are
// decoded in a worker at the size they are shown and again, sharper, when the
// user zooms in; PDF pages are rendered by the PDF helper, fitted to the screen
// and never above 180 dpi or the pixel budget of images. The document is opened
// once per presentation and kept in the helper while its pages are turned.

#include "ui/wallet/brevet_presentation.h"
#include "ui/shell/wrapped_label.h"

#include "ui/busy_spinner.h"
#include "ui/shell/icons.h"
#include "ui/wallet/decode_limits.h"
#include "ui/wallet/display_check.h"
#include "ui/wallet/wallet_texts.h"
#include "ui/wallet/zoom_view.h"
#include "wallet/pdf_engine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <cmath>

namespace thalassix {
namespace {

// The texts are UTF-8 literals with umlauts, hence the explicit conversion.
QString galleryPick(bool german, const char* de, const char* en) { return QString::fromUtf8(german ? de : en); }

QString pdfFailureText(bool german) {
    return galleryPick(german,
                       "Dieses PDF kann nicht geöffnet werden. Prüfe die Datei und einen möglichen Passwortschutz.",
                       "This PDF cannot be opened. Check the file and any password protection.");
}

// Rethrowing is how the type inside an exception_ptr is examined. A null pointer, another
// exception type and other error codes all end at the general text.
QString imageFailureText(bool german, const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const BrevetException& e) {
        // A picture past the bounds of what is decoded is not a broken file.
        if (e.code() == QLatin1String("image_too_large") || e.code() == QLatin1String("image_too_large_to_show"))
            return galleryPick(german, "Dieses Bild ist zu groß, um es anzuzeigen.",
                               "This image is too large to show.");
    } catch (...) {}
    return galleryPick(german, "Bild kann nicht geöffnet werden.", "Unable to open image.");
}

// A PDF that cannot be opened; a helper that cannot be started is the app's fault, not the file's.
QString pdfFailureText(bool german, const std::exception_ptr& failure) {
    // Works as imageFailureText does: just one code gets a text of its own, and everything else, a
    // null pointer included, falls through to the text about the file.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const BrevetException& e) {
        if (e.code() == QLatin1String("pdf_viewer_missing")) return brevetErrorText(failure, german);
    } catch (...) {}
    return pdfFailureText(german);
}

QString rowText(const Json& row, const char* key) {
    const auto found = row.is_object() ? row.find(key) : row.end();
    return row.is_object() && found != row.end() && found->is_string() ? toQString(found->get<std::string>())
                                                                       : QString();
}

QToolButton* whiteButton(Glyph glyph, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(glyphIcon(glyph, Qt::white));
    button->setIconSize(QSize(28, 28));
    button->setToolTip(tip);
    // The button shows an icon and no text, so the tip also serves as its name for assistive
    // technology.
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}

// The black title bar with the back control and the file's name.
QWidget* titleBar(const QString& name, bool german, QWidget* parent, const std::function<void()>& back) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("presentation_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 16, 6);
    QToolButton* button = whiteButton(Glyph::ArrowBack, galleryPick(german, "Zurück", "Back"), bar);
    button->setObjectName(QStringLiteral("presentation_back"));
    // The bar is the connection's context: the callback is disconnected when the bar is destroyed.
    QObject::connect(button, &QToolButton::clicked, bar, back);
    row->addWidget(button);
    auto* title = new QLabel(name, bar);
    title->setObjectName(QStringLiteral("presentation_title"));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    title->setFont(font);
    title->setTextInteractionFlags(Qt::NoTextInteraction);
    // The stretch gives the title the width that the button leaves.
    row->addWidget(title, 1);
    return bar;
}

// Used for failures in both classes, which read the message back through failureText.
QLabel* centredText(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    label->setObjectName(QStringLiteral("presentation_failure"));
    label->setAlignment(Qt::AlignCenter);
    label->setMargin(24);
    return label;
}

}  // namespace

// ---- presentation ----

BrevetPresentation::BrevetPresentation(QByteArray bytes, QString mimeType, QString name, bool german,
                                       QWidget* navigation, QWidget* parent)
    : QWidget(parent),
      bytes_(std::move(bytes)),
      pdf_(mimeType == QLatin1String("application/pdf")),
      german_(german),
      navigation_(navigation) {
    setObjectName(QStringLiteral("brevet_presentation"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(titleBar(name, german_, this, [this] { emit backRequested(); }));

    // The stack holds the spinner, the failure text and the picture. The spinner is added first
    // and so is the current page until a result or a failure arrives.
    stack_ = new QStackedWidget(this);
    auto* waiting = new QWidget(stack_);
    auto* waitingLayout = new QVBoxLayout(waiting);
    spinner_ = new BusySpinner(48, waiting);
    waitingLayout->addWidget(spinner_, 0, Qt::AlignCenter);
    stack_->addWidget(waiting);
    failure_ = centredText(QString(), stack_);
    stack_->addWidget(failure_);
    view_ = new ZoomView(stack_);
    stack_->addWidget(view_);
    layout_->addWidget(stack_, 1);
    // The keyboard is the presentation's from its opening, not the back button's (the first in the
    // tab order): it hands it on to the picture as soon as that shows, so +, −, 0 and the arrows work.
    setFocusPolicy(Qt::ClickFocus);
    // The filter catches the moment the stack first shows the view, which is when the focus can be
    // passed on.
    view_->installEventFilter(this);

    pageRow_ = new QWidget(this);
    pageRow_->setObjectName(QStringLiteral("presentation_pages"));
    auto* row = new QHBoxLayout(pageRow_);
    row->setContentsMargins(0, 4, 0, 8);
    row->addStretch();
    previous_ = whiteButton(Glyph::ChevronLeft, galleryPick(german_, "Vorherige Seite", "Previous page"), pageRow_);
    previous_->setObjectName(QStringLiteral("presentation_previous"));
    row->addWidget(previous_);
    pageLabel_ = new QLabel(pageRow_);
    pageLabel_->setObjectName(QStringLiteral("presentation_page"));
    row->addWidget(pageLabel_);
    next_ = whiteButton(Glyph::ChevronRight, galleryPick(german_, "Nächste Seite", "Next page"), pageRow_);
    next_->setObjectName(QStringLiteral("presentation_next"));
    row->addWidget(next_);
    row->addStretch();
    layout_->addWidget(pageRow_);
    // Stays hidden for images, and for a PDF until it has opened with an acceptable page count.
    pageRow_->hide();
    // No range check is needed here, since setPage ignores numbers outside 1 to the page count.
    connect(previous_, &QToolButton::clicked, this, [this] { setPage(page_ - 1); });
    connect(next_, &QToolButton::clicked, this, [this] { setPage(page_ + 1); });

    if (navigation_) {
        // The caller's widget becomes a child and is destroyed with the presentation; it may be
        // null.
        navigation_->setParent(this);
        layout_->addWidget(navigation_);
    }

    // A request for another resolution takes the same path as the first one, so it gets a newer
    // request number and replaces whatever is still running.
    connect(view_, &ZoomView::resolutionWanted, this, [this](QSize devicePixels) {
        if (pdf_)
            requestPage(devicePixels);
        else
            decodeImage(devicePixels);
    });
    // A PDF starts to open before the window shows, as opening needs no view size. An image waits
    // for start().
    if (pdf_) openPdf();
}

BrevetPresentation::~BrevetPresentation() {
    // A render under way is dropped: the helper is killed, not waited for; a decode stops.
    ++request_;
    // The running decode holds its own copy of this handle, so the flag stays valid for the worker
    // after the presentation is gone.
    decodeCancel_->store(true);
    // Deleted here instead of with the other children, which go after this class's members have
    // been destroyed. For an image the pointer is null and this does nothing.
    delete engine_;
    engine_ = nullptr;
}

// Empty unless the failure page is the one on display.
QString BrevetPresentation::failureText() const {
    return stack_->currentWidget() == failure_ ? failure_->text() : QString();
}

// Also takes the page buttons away, so a document that failed offers no pages to turn.
void BrevetPresentation::showFailure(const QString& text) {
    failure_->setText(text);
    stack_->setCurrentWidget(failure_);
    pageRow_->hide();
}

QSize BrevetPresentation::viewDevicePixels() const {
    // Until the view is shown it is never laid out; the stack it is shown in is, to the view's size.
    QSize box = stack_->currentWidget() == view_ ? view_->size() : stack_->contentsRect().size();
    // A box under 64 either way is taken as not laid out yet. The screen's available size stands
    // in for it, or 1280 by 800 without a screen.
    if (box.width() < 64 || box.height() < 64) {
        const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        box = screen ? screen->availableSize() : QSize(1280, 800);
    }
    const double ratio = devicePixelRatioF();
    // Converts to device pixels and rounds up: 800 by 600 at a ratio of 1.5 asks for 1200 by 900.
    return QSize(int(std::ceil(box.width() * ratio)), int(std::ceil(box.height() * ratio)));
}

QSize BrevetPresentation::fitDevicePixels(QSize natural) const {
    // Fits the natural size into the view without enlarging it. In a view of 1000 by 1000, 4000 by
    // 3000 becomes 1000 by 750, while 200 by 100 is first scaled up and then bounded back to 200
    // by 100. The last step keeps a very thin picture from rounding to a side of 0.
    return natural.scaled(viewDevicePixels(), Qt::KeepAspectRatio).boundedTo(natural).expandedTo(QSize(1, 1));
}

bool BrevetPresentation::eventFilter(QObject* watched, QEvent* event) {
    // The focus moves on just while the presentation itself holds it, so a user who has already
    // tabbed to another control keeps that place. The event is not consumed.
    if (watched == view_ && event->type() == QEvent::Show && window()->focusWidget() == this) view_->setFocus();
    return QWidget::eventFilter(watched, event);
}

void BrevetPresentation::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // While the spinner is up the view is hidden and the presentation takes the focus; the event
    // filter hands it over later.
    if (view_->isVisible())
        view_->setFocus();
    else
        setFocus();
    // A widget is shown again after being hidden or restored, and the loading must not start over
    // then.
    if (started_) return;
    started_ = true;
    // The first decode or render waits until the window has laid out the view's real size.
    QTimer::singleShot(0, this, &BrevetPresentation::start);
}

void BrevetPresentation::start() {
    if (pdf_) {
        // The opening and the first show may finish in either order. If the document was ready
        // first, this shows page 1; otherwise pdfOpened finds started_ set and does it. Should
        // both run, the second request replaces the first.
        if (pageCount_ > 0) setPage(1);
        return;
    }
    // The checks and the header come first, in the worker: a bad or oversized file never reaches
    // the decoder, and nothing of it is read here.
    decodeImage(viewDevicePixels());
}

// Runs in the decode pool and reports back through a watcher. A call makes earlier ones obsolete
// in two ways: their cancel flag is set, and their request number no longer matches.
void BrevetPresentation::decodeImage(QSize devicePixels) {
    struct Decoded {
        QImage image;
        QSize natural;
    };
    const int request = ++request_;
    // Only the newest decode is shown: the one before it stops, and gives its room back.
    decodeCancel_->store(true);
    // A fresh flag for each decode: clearing the old one could revive the worker that was just
    // told to stop.
    decodeCancel_ = newDecodeCancel();
    // The worker gets its own QByteArray, which shares the data without copying it, and so does
    // not touch the members of this object.
    const QByteArray bytes = bytes_;
    auto* watcher = new QFutureWatcher<Decoded>(this);
    connect(watcher, &QFutureWatcher<Decoded>::finished, this, [this, watcher, request] {
        // Comes before the check for a newer request, so the watchers of dropped results are freed
        // too.
        watcher->deleteLater();
        if (request != request_) return;
        Decoded decoded;
        std::exception_ptr failure;
        try {
            // result() rethrows what the worker threw, here in the thread of the user interface.
            decoded = watcher->result();
        } catch (...) {
            failure = std::current_exception();
        }
        // Covers a thrown error and a decoder that returned no image. In the second case the
        // failure is null and the general text is shown.
        if (decoded.image.isNull()) {
            // A sharper decode that fails keeps the picture already shown.
            if (view_->image().isNull()) showFailure(imageFailureText(german_, failure));
            return;
        }
        // The natural size goes along because the decoded image may be smaller than the original.
        view_->setImage(std::move(decoded.image), decoded.natural);
        stack_->setCurrentWidget(view_);
    });
    // The future is set after the signal is connected; the other way round, a quick result could
    // finish unnoticed.
    watcher->setFuture(QtConcurrent::run(decodePool(), [bytes, devicePixels, cancel = decodeCancel_] {
        Decoded decoded;
        DecodeControl control;
        // A plain pointer is enough here, as the lambda's own copy of the handle lives through the
        // decode.
        control.cancel = cancel.get();
        decoded.image = decodeBrevetImage(bytes, devicePixels, control, &decoded.natural);
        return decoded;
    }));
}

void BrevetPresentation::openPdf() {
    engine_ = new PdfEngine(this);
    auto* watcher = new QFutureWatcher<PdfOpened>(this);
    connect(watcher, &QFutureWatcher<PdfOpened>::finished, this, [this, watcher] {
        watcher->deleteLater();
        // result() throws when the opening failed, and the reason decides between the helper's
        // message and the one about the file.
        try {
            pdfOpened(watcher->result());
        } catch (...) {
            showFailure(pdfFailureText(german_, std::current_exception()));
        }
    });
    watcher->setFuture(engine_->open(bytes_));
}

// Runs once the helper has opened the document. A page count outside the bounds ends here, with
// pageCount_ not taken over, so setPage finds no page to show.
void BrevetPresentation::pdfOpened(const PdfOpened& opened) {
    // The same page bound as the display check.
    if (opened.pages < 1 || opened.pages > kBrevetMaxPdfPages) return showFailure(pdfFailureText(german_));
    pageCount_ = opened.pages;
    pointSizes_ = opened.pointSizes;
    refreshPageRow();
    pageRow_->show();
    // Posted instead of called, so that the layout can make room for the page row before the
    // view's size is measured.
    if (started_) QTimer::singleShot(0, this, [this] { setPage(1); });
}

// The page at 180 dpi, within the pixel budget of images.
QSize BrevetPresentation::pageNatural(int page) const {
    // The index starts at 0 here, unlike page_. An unknown page gives an invalid size, which ends
    // at the fallback below.
    const QSizeF points = page >= 0 && page < pointSizes_.size() ? pointSizes_[page] : QSizeF();
    // Points are 1/72 inch: a page of 595 by 842 at 180 dpi gives 1488 by 2105 after rounding up,
    // which is also the fallback for an empty size. The bound of 1e7 keeps the product within the
    // range of int for a page with an absurd size.
    const QSize natural(int(std::ceil(std::min(points.width(), 1e7) * kBrevetPdfMaxDpi / 72.0)),
                        int(std::ceil(std::min(points.height(), 1e7) * kBrevetPdfMaxDpi / 72.0)));
    return withinPixelBudget(natural.isEmpty() ? QSize(1488, 2105) : natural);
}

// Pages count from 1. Before the document has opened the page count stops the call, and for an
// image the missing engine does.
void BrevetPresentation::setPage(int page) {
    if (!engine_ || page < 1 || page > pageCount_) return;
    page_ = page;
    // Each page starts fitted, without the previous page's zoom.
    view_->reset();
    // Clearing the picture matters for failures too: requestPage reports one just when the view
    // has no image, so a page that fails is not hidden behind the previous one.
    view_->setImage(QImage(), QSize());
    refreshPageRow();
    requestPage(fitDevicePixels(pageNatural(page_ - 1)));
}

void BrevetPresentation::requestPage(QSize devicePixels) {
    if (!engine_ || pageCount_ < 1) return;
    // The newest request is the only one shown; zooming never asks past the page's natural size,
    // which is within the pixel budget.
    const int request = ++request_;
    // The page and its natural size are captured by value, as page_ may have moved on when the
    // render finishes.
    const int page = page_;
    const QSize natural = pageNatural(page - 1);
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, request, page, natural] {
        watcher->deleteLater();
        // A render overtaken by a newer request or another page is dropped, whether it succeeded
        // or not.
        if (request != request_ || page != page_) return;
        QImage image;
        try {
            // An error leaves the image null, and the check below treats that like a render that
            // returned nothing.
            image = watcher->result();
        } catch (...) {}
        if (image.isNull()) {
            // A sharper render that fails keeps the page already shown.
            if (view_->image().isNull()) showFailure(pdfFailureText(german_));
            return;
        }
        view_->setImage(std::move(image), natural);
        stack_->setCurrentWidget(view_);
    });
    // Caps what zooming may ask for: with a natural size of 1488 by 2105, a request for 3000 by
    // 4244 renders at 1488 by 2105. The helper counts pages from 0.
    watcher->setFuture(engine_->render(page - 1, devicePixels.boundedTo(natural)));
}

// Has to run after each change of page_ or pageCount_, since the buttons and the label are derived
// from both.
void BrevetPresentation::refreshPageRow() {
    previous_->setEnabled(page_ > 1);
    next_->setEnabled(page_ < pageCount_);
    // The glyphs are drawn in a fixed colour, so a disabled button needs a new grey icon.
    previous_->setIcon(
        glyphIcon(Glyph::ChevronLeft, previous_->isEnabled() ? QColor(Qt::white) : QColor(0x66, 0x66, 0x66)));
    next_->setIcon(glyphIcon(Glyph::ChevronRight, next_->isEnabled() ? QColor(Qt::white) : QColor(0x66, 0x66, 0x66)));
    pageLabel_->setText(galleryPick(german_, "Seite", "Page") + QLatin1Char(' ') + QString::number(page_) +
                        QStringLiteral(" / ") + QString::number(pageCount_));
}

// ---- gallery ----

BrevetGallery::BrevetGallery(Json initial, QByteArray initialBytes, Json attachments, ByteReader reader, bool german,
                             QWidget* parent)
    : QWidget(parent, Qt::Window),
      attachments_(std::move(attachments)),
      reader_(std::move(reader)),
      german_(german),
      active_(std::move(initial)),
      bytes_(QtFuture::makeReadyFuture(std::move(initialBytes))) {
    setObjectName(QStringLiteral("brevet_gallery"));
    setWindowTitle(rowText(active_, "original_name"));
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // sets.
    setAttribute(Qt::WA_StyledBackground);
    // The highlight colours are read here once and written into the sheet as names; they fill the
    // checked chip.
    const QPalette palette = QApplication::palette();
    setStyleSheet(
        QStringLiteral("#brevet_gallery, #brevet_gallery QStackedWidget, #brevet_gallery QScrollArea,"
                       " #brevet_gallery #gallery_chips_body { background: #000000; }"
                       " #brevet_gallery QLabel { color: #ffffff; }"
                       " #brevet_gallery QToolButton { background: transparent; border: none; border-radius: 20px;"
                       " padding: 4px; }"
                       " #brevet_gallery QToolButton:hover { background: #2a2a2a; }"
                       " #brevet_gallery QToolButton:focus { border: 2px solid #ffffff; }"
                       " #brevet_gallery QPushButton[chip=\"true\"] { color: #ffffff; background: #1c1c1c;"
                       " border: 1px solid #6f6f6f; border-radius: 8px; padding: 6px 14px; }"
                       " #brevet_gallery QPushButton[chip=\"true\"]:checked { background: %1; color: %2;"
                       " border-color: %1; }"
                       " #brevet_gallery QPushButton[chip=\"true\"]:focus { border: 2px solid #ffffff; }")
            .arg(palette.color(QPalette::Highlight).name(), palette.color(QPalette::HighlightedText).name()));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The constructor wraps the given bytes in a finished future, so this first call builds the
    // presentation at once, without a spinner.
    refresh();
}

void BrevetGallery::choose(const Json& attachment) {
    active_ = attachment;
    setWindowTitle(rowText(active_, "original_name"));
    // A cached read answers at once; another attachment gets a fresh presentation.
    bytes_ = reader_(attachment);
    // Makes the watcher of an earlier read stale. It has to happen before refresh(), which
    // remembers the number for the new read.
    ++generation_;
    refresh();
}

// Reports a failed read of the attachment. A failure to display it belongs to the presentation,
// which has its own text.
QString BrevetGallery::failureText() const { return failure_ ? failure_->text() : QString(); }

QWidget* BrevetGallery::chipRow(QWidget* parent) {
    // With fewer than two attachments there is nothing to choose; the callers accept null.
    if (!attachments_.is_array() || attachments_.size() < 2) return nullptr;
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("gallery_chips"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The body grows to the width of the scroll area, so the stretches at both ends centre a short
    // row, while a long one scrolls sideways.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("gallery_chips_body"));
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(16, 8, 16, 12);
    row->setSpacing(8);
    row->addStretch();
    const std::string activeId = active_.value("id", std::string());
    for (const Json& attachment : attachments_) {
        auto* chip = new QPushButton(brevetRoleText(rowText(attachment, "role"), german_) + QStringLiteral(" · ") +
                                         rowText(attachment, "original_name"),
                                     body);
        chip->setObjectName(QStringLiteral("gallery_chip"));
        chip->setProperty("chip", true);
        chip->setProperty("attachment_id", rowText(attachment, "id"));
        chip->setCheckable(true);
        chip->setChecked(attachment.value("id", std::string()) == activeId);
        // The attachment is captured by value, because the loop's reference does not last until
        // the click.
        connect(chip, &QPushButton::clicked, this, [this, attachment] { choose(attachment); });
        row->addWidget(chip);
    }
    row->addStretch();
    scroll->setWidget(body);
    // Measured after the chips are in, since the height comes from the body's size hint.
    scroll->setFixedHeight(body->sizeHint().height() + 4);
    return scroll;
}

// The frame for the waiting and failure screens. It takes over both widgets; chips may be null.
QWidget* BrevetGallery::plainScreen(QWidget* centre, QWidget* chips) {
    auto* screen = new QWidget(this);
    auto* column = new QVBoxLayout(screen);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(titleBar(rowText(active_, "original_name"), german_, screen, [this] { close(); }));
    centre->setParent(screen);
    column->addWidget(centre, 1);
    if (chips) {
        chips->setParent(screen);
        column->addWidget(chips);
    }
    return screen;
}

// Rebuilds the window's content from active_ and bytes_. While the read is running it shows a
// spinner and comes back here when the read ends; after that it shows the presentation or the
// error.
void BrevetGallery::refresh() {
    // The old content may hold the chip whose click runs now: it goes after this event.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    // Both pointed into the content that is going away, so they are cleared before the new content
    // sets one of them or neither.
    failure_ = nullptr;
    presentation_ = nullptr;
    // Parented to the window for now; the screen or the presentation built below adopts the row.
    QWidget* chips = chipRow(this);
    if (!bytes_.isFinished()) {
        auto* centre = new QWidget;
        auto* centreLayout = new QVBoxLayout(centre);
        centreLayout->addWidget(new BusySpinner(48, centre), 0, Qt::AlignCenter);
        content_ = plainScreen(centre, chips);
        const int generation = generation_;
        auto* watcher = new QFutureWatcher<QByteArray>(this);
        connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher, generation] {
            watcher->deleteLater();
            // If another attachment was chosen or the window was closed meanwhile, the number
            // differs and the result is ignored.
            if (generation == generation_) refresh();
        });
        watcher->setFuture(bytes_);
    } else {
        // An optional keeps an empty file apart from a failed read: the empty file still goes to
        // the presentation.
        std::optional<QByteArray> bytes;
        std::exception_ptr failure;
        try {
            bytes = bytes_.result();
        } catch (...) {
            failure = std::current_exception();
        }
        if (bytes) {
            presentation_ = new BrevetPresentation(*bytes, rowText(active_, "mime_type"),
                                                   rowText(active_, "original_name"), german_, chips, this);
            connect(presentation_, &BrevetPresentation::backRequested, this, &QWidget::close);
            content_ = presentation_.data();
        } else {
            // Built without a parent, as plainScreen gives it one.
            failure_ = centredText(brevetErrorText(failure, german_), nullptr);
            content_ = plainScreen(failure_, chips);
        }
    }
    layout_->addWidget(content_);
    // In the constructor the window is not visible yet and showEvent deals with the focus. This is
    // for a switch of attachment in an open window.
    if (presentation_ && presentation_->zoomView() && isVisible()) presentation_->zoomView()->setFocus();
}

void BrevetGallery::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BrevetGallery::closeEvent(QCloseEvent* event) {
    // A read still under way must not rebuild the content of a window that has been closed.
    ++generation_;
    emit closed();
    QWidget::closeEvent(event);
}

}  // namespace thalassix
