// The home screen's frame, navigation, shared operations and the overview,
// logbook, equipment, customisation and "more" sections.

#include "ui/shell/home_screen.h"
#include "ui/shell/dialog_barrier.h"
#include "ui/shell/brand_logo.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/util.h"
#include "ui/busy_spinner.h"
#include "ui/logbook/dive_editor.h"
#include "ui/logbook/record_editor.h"
#include "ui/shell/confirm_dialog.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/editor_frame.h"
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"
#include "ui/sync/sync_panel.h"
#include "ui/theme.h"
#include "ui/wallet/wallet_texts.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace thalassix {
namespace {

// Draws the frame around the logbook's sections and routes what the user does there to the
// callbacks in args_. A new context or section goes through refresh(), which reads args_ and
// section_, sets the bars and rebuilds the shown page. Builder methods make the pages and
// setPage() puts them in place, while the logbook page is built once and its list model takes each
// snapshot. Removals and the import run through action(), which counts running tasks in busyCount_
// and keeps busyControls_ disabled meanwhile. Editors save with the path and callback they were
// opened with.
constexpr int kToastMs = 4000;

// A section's scrolling page: the widget that Tab reaches is kept clear of what floats over the
// page's end, as the page's own free space at its end keeps the last part clear for the wheel.
class PageScroll : public QScrollArea {
public:
    // The covered room comes as a function and is asked for at each check, because the floating
    // button moves with the window and is hidden in some sections.
    PageScroll(std::function<int()> bottomRoom, QWidget* parent)
        : QScrollArea(parent), bottomRoom_(std::move(bottomRoom)) {}

protected:
    // The base class already scrolls the newly focused widget into the viewport, but it knows
    // nothing of a button lying above it. The correction therefore comes after the base call and
    // may scroll a little further.
    bool focusNextPrevChild(bool next) override {
        const bool moved = QScrollArea::focusNextPrevChild(next);
        if (moved) keepFocusClear();
        return moved;
    }

    // A lower window keeps it clear too, once the screen has placed the button for its new size.
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // The page is the timer's context object, so the pending call is dropped if setPage()
        // deletes the page before the next turn of the event loop.
        if (isAncestorOf(QApplication::focusWidget())) QTimer::singleShot(0, this, [this] { keepFocusClear(); });
    }

private:
    void keepFocusClear() {
        QWidget* focused = focusWidget();
        // The scroll area itself can hold the focus too. It does not lie within the page, so there
        // is nothing to scroll clear.
        if (!focused || !widget() || !widget()->isAncestorOf(focused)) return;
        const int limit = viewport()->height() - bottomRoom_();
        const QRect at(focused->mapTo(viewport(), QPoint()), focused->size());
        // With a viewport 600 high and 80 of it covered, the limit is 520, and a field whose
        // bottom edge is at 560 moves the page up by 40. A widget at least as tall as the free
        // part is left alone, since bringing its end clear would push its top out of view.
        if (at.bottom() > limit && at.height() < limit)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + at.bottom() - limit);
    }

    std::function<int()> bottomRoom_;
};

struct SectionInfo {
    Section section;
    const char* key;
    Glyph glyph;
};

// infoOf() indexes this table with the enum's number, and pageOf_ and the page stack use the same
// number, so the rows must stand in the order of the Section enumerators. A new section also needs
// a higher page count in the constructor's loop. `key` serves both as the key of the wording and
// as the tail of the buttons' object names.
constexpr SectionInfo kSections[] = {
    {Section::Overview, "overview", Glyph::Dashboard},
    {Section::Logbook, "logbook", Glyph::Book},
    {Section::Equipment, "equipment", Glyph::Backpack},
    {Section::Customize, "customize", Glyph::Tune},
    {Section::Settings, "settings", Glyph::Settings},
    {Section::Brevets, "brevets", Glyph::Badge},
    {Section::More, "more", Glyph::More},
    {Section::Map, "map", Glyph::Map},
    {Section::Buddies, "buddies", Glyph::People},
};

constexpr Section kRailOrder[] = {Section::Overview, Section::Logbook,   Section::Map,       Section::Brevets,
                                  Section::Buddies,  Section::Equipment, Section::Customize, Section::Settings};
// The narrow window's bar has four sections and More, and kMoreOrder lists the other four.
// Together they reach the same eight sections as the rail, so a section added to kRailOrder
// belongs in one of these two as well.
constexpr Section kBarOrder[] = {Section::Overview, Section::Logbook, Section::Map, Section::Brevets, Section::More};
constexpr Section kMoreOrder[] = {Section::Buddies, Section::Equipment, Section::Customize, Section::Settings};

const SectionInfo& infoOf(Section section) { return kSections[static_cast<int>(section)]; }

// Gives no value for a row that is not an object, a missing key, null, text or a boolean. Callers
// can thus tell an unknown figure from a real 0, as refreshOverview() does when it counts dives
// without a runtime.
std::optional<double> numberOf(const Json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find(key);
    if (found == row.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

QLabel* mutedLabel(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    label->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    return label;
}

// `parent` may be null where a layout adopts the label afterwards, as listCard() does with its
// leading and trailing widgets.
QLabel* glyphLabel(Glyph glyph, int size, QWidget* parent, QColor color = QColor()) {
    auto* label = new QLabel(parent);
    label->setPixmap(glyphIcon(glyph, color).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// Works on point sizes: a font sized in pixels reports -1 from pointSizeF, so the base must be set
// in points. The weight is replaced as well, and a call that names none sets Normal even on a bold
// base. A 10 pt base with factor 1.4 becomes 14 pt.
QFont scaledFont(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// A card that reports a click (and Return or Space while it has the focus).
class ClickCard : public QFrame {
public:
    ClickCard(std::function<void()> onClick, QWidget* parent) : QFrame(parent), onClick_(std::move(onClick)) {
        setProperty(platform::kCardProperty, true);
        // An empty callback makes a plain card: no hand cursor, no stop for Tab, and neither
        // handler below reacts.
        if (onClick_) {
            setCursor(Qt::PointingHandCursor);
            setFocusPolicy(Qt::StrongFocus);
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The click counts on release and inside the card, so a user who drags off the card before
        // letting go has cancelled it.
        if (onClick_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (onClick_ &&
            (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
            onClick_();
            return;
        }
        // Other keys go to the base class, which leaves them unaccepted, so they travel on to the
        // parent widget.
        QFrame::keyPressEvent(event);
    }

private:
    std::function<void()> onClick_;
};

// The overview's banner: a dark blue horizontal gradient.
class Banner : public QFrame {
public:
    using QFrame::QFrame;

protected:
    // Paints without calling the base class, so no frame line of QFrame appears. The gradient is
    // laid over the current width at each paint, which keeps both end colours at the edges when
    // the banner grows.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, QColor(0x06, 0x2A, 0x4F));
        gradient.setColorAt(1, QColor(0x0B, 0x4F, 0x8A));
        painter.setBrush(gradient);
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(rect(), 16, 16);
    }
};

// A card with a leading glyph, a title, subtitle lines and an optional trailing widget.
QFrame* listCard(QWidget* parent, std::function<void()> onClick, QWidget* leading, const QString& title,
                 const QStringList& subtitles, QWidget* trailing) {
    // `leading` and `trailing` may be null, and may come without a parent: the layout hands them
    // to the card when they are added. A click on the texts passes through the labels to the card,
    // while a button as `trailing` takes its own clicks and does not set off onClick.
    auto* card = new ClickCard(std::move(onClick), parent);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(14);
    if (leading) row->addWidget(leading, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = new QLabel(title, card);
    name->setObjectName(QStringLiteral("card_title"));
    name->setFont(scaledFont(name->font(), 1.05, QFont::DemiBold));
    texts->addWidget(name);
    for (const QString& line : subtitles) {
        // An empty line is skipped instead of leaving a blank row. Equipment without category,
        // serial and notes arrives here with one empty subtitle.
        if (line.isEmpty()) continue;
        auto* sub = mutedLabel(line, card);
        sub->setObjectName(QStringLiteral("card_subtitle"));
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
    return card;
}

// A free coroutine owns copies of its arguments, so the callback outlives any
// rebuild of the screen that handed it out.
QCoro::Task<void> runMutate(HomeContext::Mutate mutate, QString op, Json args, QString path) {
    // The task is held in a local, so it lives in this frame until the await is over. `args` and
    // `path` are spent after this call, and an error passes on to whoever awaits runMutate().
    auto running = mutate(op.toStdString(), std::move(args), std::move(path));
    co_await running;
}

}  // namespace

// Builds the frame once: the app bar, the rail beside the page stack, the bottom bar, the two
// overlays that belong to no layout, and the logbook page. Wording, visibility and enabled state
// are left to refresh(), which touches these widgets and so has to be the last call.
HomeScreen::HomeScreen(HomeContext context, QWidget* parent) : QWidget(parent), args_(std::move(context)) {
    setObjectName(QStringLiteral("home_screen"));
    loadIconFont();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    appBar_ = new QFrame(this);
    appBar_->setObjectName(QStringLiteral("app_bar"));
    auto* bar = new QHBoxLayout(appBar_);
    bar->setContentsMargins(20, 10, 20, 10);
    appTitle_ = new QLabel(appBar_);
    appTitle_->setObjectName(QStringLiteral("app_title"));
    appTitle_->setFont(scaledFont(appTitle_->font(), 1.45, QFont::Medium));
    // The logo is drawn 36 high in refreshAppBar(). The same minimum height keeps the bar from
    // shrinking when a section with a plain text title follows.
    appTitle_->setMinimumHeight(36);
    bar->addWidget(appTitle_, 1);
    spinner_ = new BusySpinner(22, appBar_);
    spinner_->setObjectName(QStringLiteral("app_spinner"));
    bar->addWidget(spinner_);
    outer->addWidget(appBar_);

    auto* middle = new QHBoxLayout;
    middle->setSpacing(0);
    rail_ = new QFrame(this);
    rail_->setObjectName(QStringLiteral("navigation_rail"));
    rail_->setProperty(platform::kBarProperty, true);
    auto* railLayout = new QVBoxLayout(rail_);
    railLayout->setContentsMargins(10, 12, 10, 12);
    railLayout->setSpacing(6);
    for (Section section : kRailOrder) {
        auto* button = new QToolButton(rail_);
        button->setObjectName(QStringLiteral("rail_") + QLatin1String(infoOf(section).key));
        button->setProperty(platform::kNavigationProperty, true);
        // A click toggles a checkable button by itself, so clicking the current section would
        // uncheck it. setSection() leads to refreshNavigation(), which sets each button's state
        // from section_ again.
        button->setCheckable(true);
        button->setIcon(glyphIcon(infoOf(section).glyph));
        button->setIconSize(QSize(24, 24));
        // Tab reaches the button, but a click does not take the keyboard away from the page.
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QToolButton::clicked, this, [this, section] { setSection(section); });
        railLayout->addWidget(button);
        railButtons_.push_back({section, button});
    }
    railLayout->addStretch();
    middle->addWidget(rail_);

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("section_pages"));
    // One holder for each row of kSections, added in the same order, so a section's number is also
    // its index in the stack. The holders stay for the life of the screen and their contents are
    // exchanged.
    for (int i = 0; i < 9; ++i) {
        pageOf_[i] = new QWidget(pages_);
        auto* holder = new QVBoxLayout(pageOf_[i]);
        holder->setContentsMargins(0, 0, 0, 0);
        pages_->addWidget(pageOf_[i]);
    }
    middle->addWidget(pages_, 1);
    outer->addLayout(middle, 1);

    bottomBar_ = new QFrame(this);
    bottomBar_->setObjectName(QStringLiteral("bottom_bar"));
    bottomBar_->setProperty(platform::kBarProperty, true);
    auto* barLayout = new QHBoxLayout(bottomBar_);
    barLayout->setContentsMargins(8, 6, 8, 6);
    for (Section section : kBarOrder) {
        auto* button = new QToolButton(bottomBar_);
        button->setObjectName(QStringLiteral("bar_") + QLatin1String(infoOf(section).key));
        button->setProperty(platform::kNavigationProperty, true);
        button->setCheckable(true);
        button->setIcon(glyphIcon(infoOf(section).glyph));
        button->setIconSize(QSize(24, 24));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        // Expanding makes the buttons share the whole width of the bar.
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QToolButton::clicked, this, [this, section] { setSection(section); });
        barLayout->addWidget(button);
        barButtons_.push_back({section, button});
    }
    outer->addWidget(bottomBar_);

    // The button is in no layout. placeOverlays() gives it its place and size, and has to run
    // again after a change of its text, the window's size or the bottom bar.
    floating_ = new QPushButton(this);
    floating_->setObjectName(QStringLiteral("add_dive"));
    floating_->setProperty(platform::kFilledProperty, true);
    floating_->setIcon(glyphIcon(Glyph::Add, QColor(Qt::white)));
    floating_->setIconSize(QSize(22, 22));
    connect(floating_, &QPushButton::clicked, this, [this] { editDive(); });
    // Its own shortcut, not the button's: a button's new text replaces the button's shortcut.
    auto* newDive = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    connect(newDive, &QShortcut::activated, this, [this] {
        // The shortcut belongs to the whole screen and fires in the other sections too, so it
        // checks that the button could be pressed at this moment: shown in this section and not
        // disabled by a running action.
        if (floating_->isVisible() && floating_->isEnabled()) floating_->click();
    });

    toast_ = new WrappedLabel(QString(), this);
    toast_->setObjectName(QStringLiteral("toast"));
    toast_->setProperty(platform::kRoleProperty, QStringLiteral("toast"));
    toast_->hide();
    toastTimer_ = new QTimer(this);
    toastTimer_->setSingleShot(true);
    connect(toastTimer_, &QTimer::timeout, toast_, &QWidget::hide);

    // The logbook page: the search field stays, only the list follows the data.
    {
        // Index 1 is the logbook's row in kSections. rebuildPage() leaves this page alone, so the
        // search text and the caret in it survive each new snapshot.
        auto* page = new QWidget(pageOf_[1]);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* top = new QWidget(page);
        auto* topLayout = new QHBoxLayout(top);
        topLayout->setContentsMargins(20, 12, 20, 4);
        searchField_ = new QLineEdit(top);
        searchField_->setObjectName(QStringLiteral("search"));
        searchField_->setClearButtonEnabled(true);
        searchField_->addAction(glyphIcon(Glyph::Search), QLineEdit::LeadingPosition);
        // The 40 stands for the two side margins of 20 in the row above, so field and margins
        // together are no wider than a page's body.
        searchField_->setMaximumWidth(kBodyMaxWidth - 40);
        connect(searchField_, &QLineEdit::textChanged, this, &HomeScreen::setSearch);
        topLayout->addWidget(searchField_);
        layout->addWidget(top);
        logbookStack_ = new QStackedWidget(page);
        diveModel_ = new DiveListModel(this);
        diveView_ = new DiveListView(logbookStack_);
        diveView_->setModel(diveModel_);
        logbookStack_->addWidget(diveView_);
        layout->addWidget(logbookStack_, 1);
        pageOf_[1]->layout()->addWidget(page);
        // setSearch() does not choose between the list and the empty note itself. This signal does
        // it after the model has exchanged its rows.
        connect(diveModel_, &DiveListModel::rowsReplaced, this, &HomeScreen::refreshLogbookEmpty);
        // The row number is turned into its dive at once, because it counts in the present order
        // of the model and a later snapshot or search may give it to another dive.
        connect(diveView_, &DiveListView::openRequested, this, [this](int row) { editDive(diveModel_->dive(row)); });
        connect(diveView_, &DiveListView::menuRequested, this, [this](int row, QPoint at) {
            QMenu* menu = diveMenu(diveModel_->dive(row), diveView_);
            // Each request makes a new menu with the list as its parent. Without deletion on close
            // they would pile up for as long as the list lives.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(at);
        });
    }

    // The width is still that of a widget not yet laid out, so the choice between rail and bar
    // made here is provisional and resizeEvent() corrects it.
    refresh();
}

HomeScreen::~HomeScreen() = default;

// Replaces data, wording and callbacks in one go and then brings the shown page up to date; the
// other sections follow when they are opened. Writes under way hold copies of their callback and
// path, so they finish against the logbook they started with.
void HomeScreen::setContext(HomeContext context) {
    args_ = std::move(context);
    refresh();
}

// Sync status can change without new logbook data, so this tells the sync panels alone and leaves
// the pages, the list and the scroll positions as they are.
void HomeScreen::setSyncStatus(Json status) {
    args_.syncStatus = std::move(status);
    if (overview_.page && overview_.sync) overview_.sync->setStatus(args_.syncStatus, args_.data);
    if (settingsSync_) settingsSync_->setStatus(args_.syncStatus, args_.data);
}

// section_ has to be set first, since refresh() takes the title, the checked buttons and the page
// to build from it. Choosing the current section again runs the same full refresh.
void HomeScreen::setSection(Section section) {
    section_ = section;
    refresh();
}

// A page set for the section on display appears at once, others when the user goes there. The
// builder is consulted for the map, brevets and buddies; the remaining sections have their own
// case in rebuildPage(), which does not ask for one.
void HomeScreen::setSectionPage(Section section, std::function<QWidget*(HomeScreen&)> page) {
    sectionPages_[static_cast<std::size_t>(section)] = std::move(page);
    if (section == section_) refresh();
}

void HomeScreen::setSearch(const QString& search) {
    // The same text does not filter the list again.
    if (search == search_) return;
    search_ = search;
    diveModel_->setSearch(search_);
}

// The 40 is the left and right margin that column() puts around the content. A window 600 wide
// with the bottom bar leaves a body of 560, enough for three statistic cards in a row; at 580 the
// body is 540 and they stand one below the other. A window narrower than the margins gives 0, not
// a negative width.
int HomeScreen::bodyWidth() const {
    const int available = width() - (wide_ ? rail_->sizeHint().width() : 0) - 40;
    return std::max(0, std::min(kBodyMaxWidth, available));
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideWidth;
    const bool extended = width() >= kExtendedWidth;
    // Resizing sends many events, so the navigation is redone when a threshold was crossed. Both
    // flags are stored before bodyWidth() is asked below, because it takes the rail off the width
    // while wide_ is set.
    if (wide != wide_ || extended != extended_) {
        wide_ = wide;
        extended_ = extended;
        refreshNavigation();
    }
    // The statistic cards stand three in a row from a body width of 550.
    if ((bodyWidth() >= 550) != cardsWide_ && section_ == Section::Overview) rebuildPage(Section::Overview);
    // Comes after refreshNavigation(), since the height of a visible bottom bar decides how far up
    // the button and the toast stand.
    placeOverlays();
}

void HomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The screen it replaced took the keyboard with it: the window has nothing that holds it.
    const QWidget* focused = window()->focusWidget();
    // A spontaneous show comes from the window system, such as a window restored from the task
    // bar, and leaves the focus as it was.
    if (!event->spontaneous() && (!focused || !focused->isVisible())) setFocus(Qt::OtherFocusReason);
}

// Brings the frame, the list and the shown page in line with args_ and section_. The width flags
// come first because the navigation and bodyWidth() read them, and the overlays come last because
// their places depend on the new texts and on which bar is visible.
void HomeScreen::refresh() {
    wide_ = width() >= kWideWidth;
    extended_ = width() >= kExtendedWidth;
    refreshAppBar();
    refreshNavigation();
    for (const SectionInfo& info : kSections) {
        // Buttons are matched by section, not by position, as the rail has no More and the bar
        // lacks four sections. Qt reads a single & in a button's text as a shortcut mark, so it is
        // doubled: "A && B" is shown as "A & B".
        for (auto* list : {&railButtons_, &barButtons_})
            for (Destination& d : *list)
                if (d.section == info.section) d.button->setText(QString(s()[info.key]).replace('&', "&&"));
    }
    searchField_->setPlaceholderText(s()["search"]);
    // The field differs when the search was set by code and not typed. Leaving an equal text alone
    // keeps the caret in its place, and the blocker keeps the write from coming back through
    // setSearch().
    if (searchField_->text() != search_) {
        const QSignalBlocker block(searchField_);
        searchField_->setText(search_);
    }
    floating_->setText(s()["add_dive"]);
    floating_->setVisible(section_ == Section::Overview || section_ == Section::Logbook);
    // The list follows every new snapshot, shown or not: its model only swaps the rows it points at.
    refreshLogbookList();
    // The new page is built before the stack turns to it, so the old content of that section does
    // not appear first.
    rebuildPage(section_);
    pages_->setCurrentIndex(static_cast<int>(section_));
    for (const QPointer<QWidget>& control : busyControls_)
        if (control) control->setEnabled(!busy());
    // The button is not in busyControls_ and needs its own line wherever those are switched.
    // Asking busy() here keeps a refresh in the middle of an action from enabling it early.
    floating_->setEnabled(!busy());
    placeOverlays();
}

void HomeScreen::refreshAppBar() {
    if (section_ == Section::Overview) {
        // Judged by the lightness of the window colour, on a scale from 0 to 255, so the logo
        // follows the palette in use and not a setting.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        // Drawn for the screen's pixel ratio: a scaled bitmap would blur beside the sharp text.
        appTitle_->setPixmap(brandLogo(36, devicePixelRatioF(), dark));
        appTitle_->setAccessibleName(QStringLiteral("Thalassix"));
    } else {
        appTitle_->setPixmap(QPixmap());
        appTitle_->setText(s()[infoOf(section_).key]);
    }
    spinner_->setVisible(busy());
}

// Shows either the rail or the bottom bar, yet sets the buttons of both, so the hidden one is
// already right when the window crosses the threshold.
void HomeScreen::refreshNavigation() {
    rail_->setVisible(wide_);
    bottomBar_->setVisible(!wide_);
    for (Destination& d : railButtons_) {
        d.button->setToolButtonStyle(extended_ ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextUnderIcon);
        d.button->setSizePolicy(extended_ ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
        d.button->setMinimumWidth(extended_ ? 200 : 80);
        d.button->setChecked(d.section == section_);  // "more" selects nothing on the rail
    }
    // The bar has no buttons for these four sections, so it marks More, through which they are
    // reached. In Equipment the rail marks Equipment and the bar marks More.
    const bool underMore = section_ == Section::Buddies || section_ == Section::Equipment ||
                           section_ == Section::Customize || section_ == Section::Settings;
    for (Destination& d : barButtons_)
        d.button->setChecked(d.section == section_ || (underMore && d.section == Section::More));
}

// The button keeps 24 from the right edge and 24 from the bottom bar, or from the window's edge
// while the rail is used. On a screen 1000 by 700 without the bar, a button of 140 by 44 lands at
// x 836, y 632.
void HomeScreen::placeOverlays() {
    const int bottom = bottomBar_->isVisible() ? bottomBar_->height() : 0;
    floating_->adjustSize();
    floating_->move(width() - floating_->width() - 24, height() - bottom - floating_->height() - 24);
    floating_->raise();
    // The list's end keeps room for the button and its margin, so the last tile's menu button stays free.
    if (diveView_) diveView_->setBottomRoom(floating_->height() + 24 + 16);
    if (toast_->isVisible()) {
        // The width is fixed before adjustSize(), so that the height follows from the text as
        // wrapped at that width. A screen 400 wide gives a toast of 352 with 24 on each side. It
        // is raised after the button and thus lies above it.
        const int w = std::min(560, width() - 48);
        toast_->setFixedWidth(w);
        toast_->adjustSize();
        toast_->move((width() - w) / 2, height() - bottom - toast_->height() - 16);
        toast_->raise();
    }
}

// Measured from the bottom of the whole screen, so a visible bottom bar is included, and
// PageScroll's callback has to take it off again. A screen 700 high with the button's top at 632
// gives 84.
int HomeScreen::floatingRoom() const {
    // From the button's top edge, with the same margin above it as the logbook's list keeps.
    return floating_->isVisible() ? height() - floating_->geometry().top() + 16 : 0;
}

QWidget* HomeScreen::column(QWidget* content) {
    // The body: at most 1180 wide, at the top, centred horizontally.
    auto* host = new QWidget;
    // The content has stretch 100 against none for the spaces beside it, so it grows first. Once
    // it has reached its maximum width, the two spaces share the rest evenly and it stands in the
    // middle.
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(20, 8, 20, 96);  // free space at the end, so the floating button covers nothing
    row->addStretch();
    content->setMaximumWidth(kBodyMaxWidth);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(content, 100);
    row->addStretch();
    return host;
}

// A negative spacing leaves the style's own in place. The side margins are 0 because column() adds
// them around the page. Builders end with a stretch, which collects spare height below the
// content.
QVBoxLayout* HomeScreen::pageColumn(QWidget* page, int spacing, int top) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, top, 0, 0);
    if (spacing >= 0) layout->setSpacing(spacing);
    return layout;
}

// Takes over `content` and deletes what the section showed before. Plain pointers into the old
// page are invalid from here on, which is why overviewPage() starts with a fresh overview_ and
// busyControls_ holds QPointers.
void HomeScreen::setPage(Section section, QWidget* content) {
    QWidget* holder = pageOf_[static_cast<int>(section)];
    QLayout* layout = holder->layout();
    // takeAt() hands over the layout item but does not delete the widget in it, so both are
    // deleted here.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* scroll = new PageScroll(
        [this, holder] {
            // What the button covers of this page, seen from the page's own bottom edge.
            const int below = height() - holder->mapTo(this, QPoint(0, holder->height())).y();
            // In a screen 700 high with a bottom bar of 60 the button's top may be at 572, which
            // makes floatingRoom() 144. The page ends 60 above the screen's edge, so 84 of it are
            // covered. A page that ends above the button gives 0.
            return std::max(0, floatingRoom() - below);
        },
        holder);
    // The page takes the viewport's width, so wrapped labels break their lines instead of making
    // the page scroll sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(column(content));
    layout->addWidget(scroll);
}

void HomeScreen::rebuildPage(Section section) {
    // Controls of deleted pages are null by now. Without this the list would grow with each
    // rebuild of a page that registers controls.
    busyControls_.erase(std::remove_if(busyControls_.begin(), busyControls_.end(),
                                       [](const QPointer<QWidget>& w) { return w.isNull(); }),
                        busyControls_.end());
    switch (section) {
    case Section::Overview: {
        // Language, card arrangement and the two colours are fixed into the page when it is built,
        // so a change in one of them calls for a new page. New data alone go through
        // refreshOverview(), which keeps the page, its scroll position and the tiles still wanted.
        const OverviewKey key{s().german(), bodyWidth() >= 550, palette().color(QPalette::Highlight).rgba(),
                              palette().color(QPalette::Window).rgba()};
        if (!overviewKey_ || !(*overviewKey_ == key) || !overview_.page) {
            overviewKey_ = key;
            setPage(section, overviewPage());
        }
        refreshOverview();
        break;
    }
    // This page was built by the constructor and its list has already been fed by refresh().
    case Section::Logbook:
        break;
    // This page and the next few are made anew from args_ at each refresh. They hold no state of
    // their own, so whatever should outlast a refresh has to live elsewhere.
    case Section::Equipment:
        setPage(section, equipmentPage());
        break;
    case Section::Customize:
        setPage(section, customizePage());
        break;
    case Section::More:
        setPage(section, morePage());
        break;
    case Section::Settings:
        setPage(section, settingsPage());
        break;
    default: {
        const auto& page = sectionPages_[static_cast<std::size_t>(section)];
        // The builder is called at each refresh of its section. Returning the widget already in
        // place leaves it untouched, a different one replaces and deletes the old, and null or no
        // builder at all leads to the placeholder page.
        QWidget* hosted = page ? page(*this) : nullptr;
        QWidget* holder = pageOf_[static_cast<int>(section)];
        if (hosted) {
            // A hosted page keeps its own state: it is built once and told about new data by its host.
            if (holder->layout()->count() == 0 || holder->layout()->itemAt(0)->widget() != hosted) {
                while (QLayoutItem* item = holder->layout()->takeAt(0)) {
                    delete item->widget();
                    delete item;
                }
                // The holder becomes the owner, so the hosted page goes away with the screen.
                hosted->setParent(holder);
                holder->layout()->addWidget(hosted);
            }
        } else {
            setPage(section, unavailablePage(section));
        }
    }
    }
    // Controls just built start enabled. If an action is running, they have to join the disabled
    // ones.
    for (const QPointer<QWidget>& control : busyControls_)
        if (control) control->setEnabled(!busy());
}

// ---- shared operations ----

QCoro::Task<void> HomeScreen::action(std::function<QCoro::Task<void>()> task) {
    // The screen can be deleted while the task is awaited. The coroutine's own frame survives
    // that, but no member may be touched afterwards until `self` has been checked.
    const QPointer<HomeScreen> self(this);
    // Overlapping actions each hold the busy state until the last one ends.
    ++busyCount_;
    refreshAppBar();
    for (const QPointer<QWidget>& control : busyControls_)
        if (control) control->setEnabled(false);
    floating_->setEnabled(false);
    std::exception_ptr failure;
    // The call stands inside the try as well, so an error thrown before the task exists is
    // reported in the same way as one that comes out of the await.
    try {
        auto running = task();
        co_await running;
    } catch (...) {
        // The error is kept until `self` has been checked, because showing it needs the screen. It
        // is not thrown on: whoever awaits action() sees it end normally, and if the screen is
        // gone the error is dropped.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) message(errorMessage(failure, s()));
    --busyCount_;
    refreshAppBar();
    // With two actions running, the first to end brings the count from 2 to 1, busy() still holds
    // and the controls stay disabled. The second brings it to 0 and frees them.
    for (const QPointer<QWidget>& control : busyControls_)
        if (control) control->setEnabled(!busy());
    floating_->setEnabled(!busy());
}

void HomeScreen::message(const QString& text) {
    toast_->setText(text);
    // The toast has to be visible before placeOverlays(), which passes over a hidden one.
    toast_->show();
    placeOverlays();
    // Starting a running timer begins it anew, so a second message gets the full 4000 ms and not
    // the rest of the first one's.
    toastTimer_->start(kToastMs);
}

QCoro::Task<bool> HomeScreen::confirm(QString title, QString body, QString confirmLabel) {
    const QPointer<HomeScreen> self(this);
    // The same question as every other screen's: Enter alone never deletes or replaces.
    auto* dialog = makeConfirmDialog(title, body, s()["cancel"], confirmLabel, this);
    // The dialog is a child of the screen and may be deleted with it during the wait, so it is
    // reached through this guard afterwards.
    const QPointer<QDialog> guard(dialog);
    auto finished = dialogFinished(dialog);
    openClosingBeside(dialog);
    const int result = co_await finished;
    if (guard) guard->deleteLater();
    // A screen that went away counts as a no, so callers do not go on with what was asked.
    co_return self&& result == QDialog::Accepted;
}

// Asks first and then sends the removal through action(), which shows a failure as a toast. `row`
// is a copy, so the question still concerns the same record if the data change while it is open.
QCoro::Task<void> HomeScreen::remove(QString table, Json row) {
    const QPointer<HomeScreen> self(this);
    // Tables other than dives are treated as equipment. The callers here pass "dives" and
    // "equipment", so a third table would need its own kind.
    const std::string kind = table == QLatin1String("dives") ? "dive" : "equipment";
    const std::string id = row.value("id", std::string());
    // The base is taken from the snapshot the user saw, before anything is asked.
    const std::string expected = editFingerprint(args_.data, kind, id);
    auto asking = confirm(s()["remove_title"], s()["remove_body"], s()["delete"]);
    const bool confirmed = co_await asking;
    if (!self || !confirmed) co_return;
    // Callback and path are copied into the closure that action() keeps, so the running removal
    // does not depend on args_, which setContext() may replace meanwhile.
    const HomeContext::Mutate mutate = args_.mutate;
    const Json args{{"table", toStd(table)}, {"id", id}, {"_expected_base", expected}};
    auto removing =
        action([mutate, args, path = args_.path] { return runMutate(mutate, QStringLiteral("remove"), args, path); });
    co_await removing;
}

QCoro::Task<void> HomeScreen::editRecord(QString kind, std::optional<Json> row) {
    const HomeContext::Mutate mutate = args_.mutate;
    // The editor can stay open while the context changes. Its save keeps the path it was opened
    // with, so the record is not written to a logbook shown later. `kind` is also the name of the
    // operation that mutate receives.
    auto onSave = [mutate, kind, path = args_.path](Json payload) {
        return runMutate(mutate, kind, std::move(payload), path);
    };
    auto* editor = new RecordEditor(kind, args_.data, std::move(row), s(), onSave, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
    // Returns as soon as the editor is open and does not wait for it to close; the editor deletes
    // itself then.
    co_return;
}

void HomeScreen::editDive(std::optional<Json> dive, bool planned, std::optional<Json> place) {
    // A diveEditor hook takes the place of the built-in editor entirely, saving included, so the
    // closure below is not made for it.
    if (diveEditor) {
        diveEditor(*this, std::move(dive), planned, std::move(place));
        return;
    }
    // As in editRecord(), the save is bound to the path and callback of this moment. The add
    // button passes no dive, the banner passes none but sets `planned`, and tiles and menus pass
    // their own.
    const HomeContext::Mutate mutate = args_.mutate;
    auto onSave = [mutate, path = args_.path](Json payload) {
        return runMutate(mutate, QStringLiteral("dive"), std::move(payload), path);
    };
    auto* editor = new DiveEditor(args_.data, std::move(dive), planned, std::move(place), s(), onSave, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
}

QLabel* HomeScreen::heading(const QString& text, QWidget* parent) const {
    auto* label = new WrappedLabel(text, parent);
    label->setObjectName(QStringLiteral("heading"));
    label->setFont(scaledFont(label->font(), 1.4, QFont::Medium));
    return label;
}

// `parent` may be null when a layout adopts the block later, as on the logbook page.
QWidget* HomeScreen::empty(const QString& title, const QString& body, QWidget* parent) const {
    auto* block = new QWidget(parent);
    block->setObjectName(QStringLiteral("empty_block"));
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(16, 32, 16, 32);
    layout->setSpacing(8);
    auto* icon = glyphLabel(Glyph::Waves, 48, block, palette().color(QPalette::Highlight));
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = new WrappedLabel(title, block);
    heading->setObjectName(QStringLiteral("empty_title"));
    heading->setFont(scaledFont(heading->font(), 1.4, QFont::Medium));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* text = new WrappedLabel(body, block);
    text->setObjectName(QStringLiteral("empty_body"));
    text->setAlignment(Qt::AlignCenter);
    // An empty body is hidden, so the layout leaves no gap for it below the title.
    text->setVisible(!body.isEmpty());
    layout->addWidget(text);
    return block;
}

// ---- overview ----

QWidget* HomeScreen::overviewPage() {
    auto* page = new QWidget;
    auto* layout = pageColumn(page, 14, 4);
    // Pointers to the previous page's parts are dropped before new ones are stored; the old
    // widgets themselves go when setPage() replaces the page. `shown` is empty again too, so the
    // next refreshOverview() fills the new page even if the data are the same.
    overview_ = OverviewParts{};
    overview_.page = page;

    auto* sync = new SyncPanel(s(), args_.onRetry, args_.onResolve, true, page);
    layout->addWidget(sync);
    overview_.sync = sync;

    auto* banner = new Banner(page);
    banner->setObjectName(QStringLiteral("banner"));
    auto* bannerLayout = new QVBoxLayout(banner);
    bannerLayout->setContentsMargins(24, 20, 24, 20);
    bannerLayout->setSpacing(6);
    // The banner is dark in either colour scheme, so its texts must not take their colour from the
    // palette. The button below has fixed colours for the same reason.
    auto white = [](QLabel* label) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(palette);
        return label;
    };
    auto* kicker = white(new WrappedLabel(s().pick(QStringLiteral("ORT. KONFIGURATION. BEDINGUNGEN."),
                                                   QStringLiteral("SITE. CONFIGURATION. CONDITIONS.")),
                                          banner));
    QFont kickerFont = scaledFont(kicker->font(), 0.85, QFont::DemiBold);
    kickerFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    kicker->setFont(kickerFont);
    bannerLayout->addWidget(kicker);
    auto* title = white(new WrappedLabel(s().pick(QStringLiteral("Deine Erfahrung fürs nächste Mal."),
                                                  QStringLiteral("Your experience for the next dive.")),
                                         banner));
    title->setFont(scaledFont(title->font(), 1.8, QFont::Bold));
    bannerLayout->addWidget(title);
    bannerLayout->addWidget(
        white(new WrappedLabel(s().pick(QStringLiteral("Halte fest, was sich bei deinen Tauchgängen bewährt hat."),
                                        QStringLiteral("Record what has worked for you on previous dives.")),
                               banner)));
    auto* prepare =
        new QPushButton(glyphIcon(Glyph::Explore, QColor(0x06, 0x2A, 0x4F)),
                        s().pick(QStringLiteral("Tauchgang vorbereiten"), QStringLiteral("Prepare a dive")), banner);
    prepare->setObjectName(QStringLiteral("prepare_dive"));
    prepare->setStyleSheet(
        QStringLiteral("QPushButton { background: white; color: #062A4F; border: none; border-radius: 18px;"
                       " padding: 8px 20px; font-weight: 600; }"
                       "QPushButton:disabled { background: rgba(255,255,255,0.5); }"));
    // The true marks the dive as planned, which is what sets this button apart from the add
    // button.
    connect(prepare, &QPushButton::clicked, this, [this] { editDive(std::nullopt, true); });
    busyControls_.emplace_back(prepare);
    auto* prepareRow = new QHBoxLayout;
    prepareRow->addWidget(prepare);
    prepareRow->addStretch();
    bannerLayout->addSpacing(6);
    bannerLayout->addLayout(prepareRow);
    layout->addWidget(banner);

    // Statistics of the completed dives, filled in by refreshOverview.
    cardsWide_ = bodyWidth() >= 550;
    // cardsWide_ records the arrangement built here so that resizeEvent() can notice when it no
    // longer fits. The threshold of 550 stands there and in the overview's key as well, and the
    // three must stay equal.
    auto* stats = new QWidget(page);
    stats->setObjectName(QStringLiteral("statistics"));
    auto* statsLayout = cardsWide_ ? static_cast<QBoxLayout*>(new QHBoxLayout(stats))
                                   : static_cast<QBoxLayout*>(new QVBoxLayout(stats));
    statsLayout->setContentsMargins(0, 0, 0, 0);
    statsLayout->setSpacing(12);
    struct Stat {
        const char* key;
        Glyph glyph;
    };
    // The order decides which label lands in which place of overview_.figures. refreshOverview()
    // writes the count to 0, the hours to 1 and the depth to 2.
    const Stat statList[] = {{"dives", Glyph::WaterDrop}, {"total_time", Glyph::Clock}, {"deepest", Glyph::ArrowDown}};
    for (std::size_t i = 0; i < std::size(statList); ++i) {
        const Stat& stat = statList[i];
        auto* card = new QFrame(stats);
        card->setObjectName(QStringLiteral("stat_") + QLatin1String(stat.key));
        card->setProperty(platform::kCardProperty, true);
        auto* value = new QLabel(card);
        value->setObjectName(QStringLiteral("stat_value"));
        overview_.figures[i] = value;
        auto* label = mutedLabel(s()[stat.key], card);
        label->setObjectName(QStringLiteral("stat_label"));
        auto* icon = glyphLabel(stat.glyph, 26, card, palette().color(QPalette::Highlight));
        if (cardsWide_) {
            value->setFont(scaledFont(value->font(), 2.0, QFont::Medium));
            auto* v = new QVBoxLayout(card);
            v->setContentsMargins(16, 14, 16, 14);
            v->addWidget(icon);
            v->addWidget(value);
            v->addWidget(label);
            // Equal stretch makes the three cards equally wide, whatever the length of their
            // figures.
            statsLayout->addWidget(card, 1);
        } else {
            value->setFont(scaledFont(value->font(), 1.4, QFont::Medium));
            auto* h = new QHBoxLayout(card);
            h->setContentsMargins(16, 12, 16, 12);
            h->setSpacing(14);
            h->addWidget(icon);
            auto* v = new QVBoxLayout;
            v->setSpacing(0);
            v->addWidget(value);
            v->addWidget(label);
            h->addLayout(v, 1);
            statsLayout->addWidget(card);
        }
    }
    layout->addWidget(stats);
    auto* note = mutedLabel(QString(), page);
    note->setObjectName(QStringLiteral("runtime_note"));
    note->setFont(scaledFont(note->font(), 0.9));
    note->hide();
    layout->addWidget(note);
    overview_.runtimeNote = note;
    layout->addWidget(heading(s()["recent"], page));
    // Stays empty here. refreshOverview() puts the tiles or the empty note into it, which lets the
    // tiles change without a new page.
    auto* recent = new QVBoxLayout;
    recent->setContentsMargins(0, 0, 0, 0);
    recent->setSpacing(layout->spacing());
    layout->addLayout(recent);
    overview_.recent = recent;
    layout->addStretch();
    return page;
}

void HomeScreen::refreshOverview() {
    OverviewParts& parts = overview_;
    // The panel is told before the comparison below, since its status may be new while the data
    // are the same.
    parts.sync->setStatus(args_.syncStatus, args_.data);
    // Equal data leave figures and tiles untouched. This relies on a new language making a new
    // page, because the texts written below depend on the language too.
    if (parts.shown && parts.shown->sameAs(args_.data)) return;
    parts.shown = args_.data;

    const auto dives = args_.data.rows("dives");
    int count = 0;
    int withoutRuntime = 0;
    double seconds = 0;
    std::optional<double> deepest;
    for (const Json& dive : dives) {
        const Json& status = jsonMember(dive, "status");
        // Dives with another status, or with none that is text, count for none of the figures. The
        // type is checked first because get_ref throws on a value that is not a string.
        if (!status.is_string() || status.get_ref<const std::string&>() != "completed") continue;
        ++count;
        if (const auto duration = numberOf(dive, "duration_s"))
            seconds += *duration;
        else
            ++withoutRuntime;
        // The first known depth is compared with itself, so no invented starting value can win.
        // Depths of 18.3 and 31 give 31, and no known depth at all gives the dash.
        if (const auto depth = numberOf(dive, "max_depth_m")) deepest = std::max(deepest.value_or(*depth), *depth);
    }
    parts.figures[0]->setText(QString::number(count));
    const bool german = s().german();
    // Two dives of 3000 s and 2400 s make 5400 s and show as 1.5 hours. Dives without a runtime
    // add nothing here, which is what the note below tells the user.
    parts.figures[1]->setText(localDecimal(toQString(formatFixed(seconds / 3600.0, 1)), german) + QStringLiteral(" h"));
    parts.figures[2]->setText(deepest ? localDecimal(toQString(formatFixed(*deepest, 1)), german) + QStringLiteral(" m")
                                      : QStringLiteral("—"));
    parts.runtimeNote->setText(withoutRuntime > 0 ? QString::number(withoutRuntime) + QLatin1Char(' ') +
                                                        s().pick(QStringLiteral("Tauchgänge ohne bekannte Runtime."),
                                                                 QStringLiteral("dives have no recorded runtime."))
                                                  : QString());
    parts.runtimeNote->setVisible(withoutRuntime > 0);

    // The five most recent dives: a tile whose row is still among them stays as it is.
    std::vector<std::pair<CoreSnapshot::Row, QWidget*>> tiles;
    // Nothing is sorted here: the first five rows that are objects are taken in the snapshot's
    // order, whatever their status, so planned dives appear too.
    for (std::size_t i = 0; i < dives.size() && tiles.size() < 5; ++i) {
        if (!dives[i].is_object()) continue;
        const CoreSnapshot::Row& row = dives.shared(i);
        const auto kept = std::find_if(parts.tiles.begin(), parts.tiles.end(),
                                       [&](const auto& tile) { return tile.first == row && tile.second; });
        QWidget* page = parts.page;
        // A reused tile is taken out of the old list by leaving null in its place, so it cannot be
        // taken twice and the loop below does not delete it. If F arrives in front of A to E, a
        // tile is made for F, A to D keep theirs, and E's is deleted.
        tiles.emplace_back(row,
                           kept != parts.tiles.end() ? std::exchange(kept->second, nullptr) : diveTile(*row, page));
    }
    // What is still in the old list was not reused, and deleting the nulls does nothing. The
    // layout is then emptied of its items alone, so the kept tiles can be added again in their new
    // order.
    for (const auto& [row, tile] : parts.tiles) delete tile;
    while (QLayoutItem* item = parts.recent->takeAt(0)) delete item;
    parts.tiles = std::move(tiles);
    // The empty note is made once and stays through further refreshes without dives, until the
    // first tile replaces it.
    if (parts.tiles.empty() && !parts.noDives) parts.noDives = empty(s()["no_dives"], s()["no_dives_body"], parts.page);
    if (!parts.tiles.empty()) {
        delete parts.noDives;
        parts.noDives = nullptr;
    }
    // Each part is shown now, not on a later turn, so the page takes its new height in one step.
    if (parts.noDives) {
        parts.recent->addWidget(parts.noDives);
        parts.noDives->show();
    }
    for (const auto& [row, tile] : parts.tiles) {
        parts.recent->addWidget(tile);
        tile->show();
    }
}

// ---- logbook ----

Json HomeScreen::visibleDives() const {
    // Returns copies of the rows the list model holds at present, in its order, so a search
    // narrows the result.
    Json visible = Json::array();
    for (int row = 0; row < diveModel_->rowCount(); ++row) visible.push_back(diveModel_->dive(row));
    return visible;
}

void HomeScreen::refreshLogbookList() {
    diveModel_->setStrings(s());
    diveModel_->setSnapshot(args_.data);
    // Called directly as well as through rowsReplaced, so a change of language reaches the empty
    // note even when the rows stay the same.
    refreshLogbookEmpty();
}

void HomeScreen::refreshLogbookEmpty() {
    if (diveModel_->rowCount() > 0) {
        logbookStack_->setCurrentWidget(diveView_);
        return;
    }
    // Two independent choices in one number: 1 for a logbook that has dives but shows none, 2 for
    // German. 3 is thus a German search without a match, and 0 an English logbook without dives.
    // The note is rebuilt when the number changes.
    const int kind = (diveModel_->diveCount() > 0 ? 1 : 0) + (s().german() ? 2 : 0);
    if (kind != logbookEmptyKind_ || !logbookEmpty_) {
        // Deleting the widget also removes it from the stack, so no stale page stays behind.
        delete logbookEmpty_;
        auto* block = kind % 2 ? empty(s()["no_results"], QString(), nullptr)
                               : empty(s()["no_dives"], s()["no_dives_body"], nullptr);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(block);
        layout->addStretch();
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(column(content));
        logbookEmpty_ = scroll;
        logbookEmptyKind_ = kind;
        logbookStack_->addWidget(logbookEmpty_);
    }
    logbookStack_->setCurrentWidget(logbookEmpty_);
}

// `dive` is copied into the menu, so its entries still work on that dive after the snapshot has
// been replaced.
QMenu* HomeScreen::diveMenu(const Json& dive, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("dive_menu_entries"));
    fillDiveMenu(menu, dive);
    // A tile made before the sections set their hooks (the overview's, at sign-in) keeps its
    // menu: the entries follow the hooks each time it opens.
    connect(menu, &QMenu::aboutToShow, this, [this, menu, dive] { fillDiveMenu(menu, dive); });
    return menu;
}

void HomeScreen::fillDiveMenu(QMenu* menu, const Json& dive) {
    // clear() deletes the actions the menu owns together with their connections, so filling it
    // again neither doubles an entry nor runs a command twice.
    menu->clear();
    const QString status = textMember(dive, "status");
    QAction* edit = menu->addAction(literalText(s()["edit"]));
    edit->setObjectName(QStringLiteral("edit"));
    connect(edit, &QAction::triggered, this, [this, dive] { editDive(dive); });
    // The entry exists while the hook is set, and the hook itself is looked up when the entry is
    // chosen.
    if (observations) {
        QAction* entry = menu->addAction(literalText(s()["observations"]));
        entry->setObjectName(QStringLiteral("observations"));
        connect(entry, &QAction::triggered, this, [this, dive] { observations(*this, dive); });
    }
    // Sharing is offered for completed dives, so a planned one has no such entry even with the
    // hook in place.
    if (shareDive && status == QLatin1String("completed")) {
        QAction* entry =
            menu->addAction(s().pick(QStringLiteral("Mit Freunden teilen"), QStringLiteral("Share with friends")));
        entry->setObjectName(QStringLiteral("share"));
        connect(entry, &QAction::triggered, this, [this, dive] { shareDive(*this, dive); });
    }
    QAction* del = menu->addAction(literalText(s()["delete"]));
    del->setObjectName(QStringLiteral("delete"));
    // The task is not awaited. A QCoro task starts at once and runs to its end by itself, and
    // remove() puts its question before anything is changed.
    connect(del, &QAction::triggered, this, [this, dive] { remove(QStringLiteral("dives"), dive); });
}

// The click handler and the menu each hold their own copy of the dive. refreshOverview() counts on
// this, as it keeps a tile over many snapshots while its row stays among the five shown.
QWidget* HomeScreen::diveTile(const Json& dive, QWidget* parent) {
    const DiveTileTexts texts = diveTileTexts(dive, s());

    auto* avatar = new QLabel;
    avatar->setFixedSize(40, 40);
    avatar->setAlignment(Qt::AlignCenter);
    // A radius of 20 on a fixed size of 40 makes the background a full circle.
    avatar->setStyleSheet(QStringLiteral("QLabel { background: palette(highlight); border-radius: 20px; }"));
    avatar->setPixmap(glyphIcon(texts.planned ? Glyph::Event : Glyph::Waves, palette().color(QPalette::HighlightedText))
                          .pixmap(22, 22));

    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("dive_menu"));
    menuButton->setIcon(glyphIcon(Glyph::MoreVert));
    menuButton->setIconSize(QSize(22, 22));
    menuButton->setAutoRaise(true);
    // The menu opens on a press of any part of the button, which has no action of its own. The
    // style below hides the arrow that Qt would add.
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    menuButton->setToolTip(s()["edit"]);
    menuButton->setMenu(diveMenu(dive, menuButton));

    QFrame* card = listCard(
        parent, [this, dive] { editDive(dive); }, avatar, texts.title, {texts.dateLine, texts.measureLine}, menuButton);
    card->setObjectName(QStringLiteral("dive_tile"));
    card->setProperty("dive_id", textMember(dive, "id"));
    return card;
}

// ---- equipment and customisation ----

QWidget* HomeScreen::equipmentPage() {
    auto* page = new QWidget;
    auto* layout = pageColumn(page, 10);
    auto* top = new QHBoxLayout;
    top->addWidget(heading(s()["equipment"], page), 1);
    auto* add = new QPushButton(glyphIcon(Glyph::Add), s()["add_equipment"], page);
    add->setObjectName(QStringLiteral("add_equipment"));
    add->setProperty(platform::kTonalProperty, true);
    connect(add, &QPushButton::clicked, this, [this] { editRecord(QStringLiteral("equipment")); });
    top->addWidget(add);
    layout->addLayout(top);
    for (const Json& row : records(args_.data, "equipment")) {
        // Empty values are left out before joining, so no separator stands alone: a category and
        // notes without a serial give "category · notes".
        QStringList parts;
        for (const char* key : {"category", "serial", "notes"})
            if (!textMember(row, key).isEmpty()) parts << textMember(row, key);
        auto* bin = new QToolButton;
        bin->setObjectName(QStringLiteral("delete_equipment"));
        bin->setIcon(glyphIcon(Glyph::Delete));
        bin->setIconSize(QSize(22, 22));
        bin->setAutoRaise(true);
        bin->setToolTip(s()["delete"]);
        bin->setAccessibleName(s()["delete"]);
        // The row is captured by value, since this page and the records it was built from can be
        // replaced while the button is in use.
        connect(bin, &QToolButton::clicked, this, [this, row] { remove(QStringLiteral("equipment"), row); });
        QFrame* card = listCard(
            page, [this, row] { editRecord(QStringLiteral("equipment"), row); },
            glyphLabel(Glyph::Backpack, 24, nullptr), textMember(row, "name"), {parts.join(QStringLiteral(" · "))},
            bin);
        card->setObjectName(QStringLiteral("equipment_card"));
        layout->addWidget(card);
    }
    layout->addStretch();
    return page;
}

QWidget* HomeScreen::customizePage() {
    auto* page = new QWidget;
    auto* layout = pageColumn(page, 10);
    auto* importButton = new QPushButton(glyphIcon(Glyph::Table), QStringLiteral("Import · Excel"), page);
    importButton->setObjectName(QStringLiteral("import_workbook"));
    importButton->setProperty(platform::kTonalProperty, true);
    connect(importButton, &QPushButton::clicked, this, [this] {
        // Without the hook the button does nothing, and the screen does not become busy.
        if (!importWorkbook) return;
        // The copy goes into the closure that action() holds until the import has ended, so
        // setting the hook anew meanwhile does not take the running function away.
        auto opening = importWorkbook;
        action([this, opening] { return opening(*this); });
    });
    busyControls_.emplace_back(importButton);
    auto* importRow = new QHBoxLayout;
    importRow->addWidget(importButton);
    importRow->addStretch();
    layout->addLayout(importRow);

    // `tooltip` is the key of the wording and also the button's object name. The lambda captures
    // locals by reference, so it may be used within this method but not kept.
    auto addHeader = [&](const char* key, const char* tooltip, const QString& kind) {
        auto* row = new QHBoxLayout;
        row->addWidget(heading(s()[key], page), 1);
        auto* add = new QToolButton(page);
        add->setObjectName(QString::fromLatin1(tooltip));
        add->setIcon(glyphIcon(Glyph::AddCircle));
        add->setIconSize(QSize(24, 24));
        add->setAutoRaise(true);
        add->setToolTip(s()[tooltip]);
        add->setAccessibleName(s()[tooltip]);
        // `kind` is copied, because the string passed to addHeader() is gone long before the
        // click.
        connect(add, &QToolButton::clicked, this, [this, kind] { editRecord(kind); });
        row->addWidget(add);
        layout->addLayout(row);
    };
    addHeader("fields", "add_field", QStringLiteral("field"));
    for (const Json& field : records(args_.data, "fields")) {
        const QString kind = textMember(field, "kind");
        // The date type has its wording under "date_type"; the other kinds use their own name as
        // the key.
        QString type = kind == QLatin1String("date") ? s()["date_type"] : s()[kind];
        if (!textMember(field, "unit").isEmpty()) type += QStringLiteral(" · ") + textMember(field, "unit");
        // The flag is the number 1. A missing value, a boolean or another number reads as inactive
        // and gets the pause icon.
        const bool active = numberOf(field, "active").value_or(0) == 1;
        QLabel* state = glyphLabel(active ? Glyph::CheckCircle : Glyph::PauseCircle, 22, nullptr);
        state->setObjectName(active ? QStringLiteral("field_active") : QStringLiteral("field_inactive"));
        QFrame* card = listCard(
            page, [this, field] { editRecord(QStringLiteral("field"), field); }, nullptr, textMember(field, "name"),
            {type}, state);
        card->setObjectName(QStringLiteral("field_card"));
        layout->addWidget(card);
    }
    addHeader("profiles", "add_profile", QStringLiteral("profile"));
    for (const Json& profile : records(args_.data, "profiles")) {
        const bool all = numberOf(profile, "show_all").value_or(0) == 1;
        QFrame* card = listCard(
            page, [this, profile] { editRecord(QStringLiteral("profile"), profile); }, nullptr,
            textMember(profile, "name"),
            {all ? s()["all_fields"]
                 : s().pick(QStringLiteral("Individuelle Feldauswahl"), QStringLiteral("Custom field selection"))},
            nullptr);
        card->setObjectName(QStringLiteral("profile_card"));
        layout->addWidget(card);
    }
    layout->addStretch();
    return page;
}

QWidget* HomeScreen::morePage() {
    auto* page = new QWidget;
    auto* layout = pageColumn(page, 8);
    // Gives the bottom bar a way to the sections it has no button for. A card leads to the same
    // setSection() as a rail button.
    for (Section section : kMoreOrder) {
        QFrame* card = listCard(
            page, [this, section] { setSection(section); }, glyphLabel(infoOf(section).glyph, 24, nullptr),
            s()[infoOf(section).key], {}, glyphLabel(Glyph::ChevronRight, 22, nullptr));
        card->setObjectName(QStringLiteral("more_") + QLatin1String(infoOf(section).key));
        layout->addWidget(card);
    }
    layout->addStretch();
    return page;
}

QString walletQuotaText(const Json& limits, const Strings& strings) {
    auto bytes = [&limits](const char* key) {
        // A limit that is missing or not an integer counts as 0, so the line still reads complete
        // when the status holds part of the figures.
        const Json value = limits.is_object() ? limits.value(key, Json()) : Json();
        return value.is_number_integer() ? static_cast<double>(value.get<std::int64_t>()) : 0.0;
    };
    // 1048576 bytes are one MiB. 13107200 reserved bytes of 104857600 give 12.5 of 100 MiB; the
    // total is shown without decimals.
    const QString reserved =
        localDecimal(toQString(formatFixed(bytes("reserved_bytes") / 1048576.0, 1)), strings.german());
    const QString total = localDecimal(toQString(formatFixed(bytes("account_bytes") / 1048576.0, 0)), strings.german());
    QString line = strings.pick(QStringLiteral("Wallet-Onlinespeicher: "), QStringLiteral("Online wallet storage: ")) +
                   reserved + QStringLiteral(" / ") + total + QStringLiteral(" MiB · ") +
                   strings.pick(QStringLiteral("inklusive ausstehender Uploads. Stand: "),
                                QStringLiteral("including pending uploads. As of: ")) +
                   textMember(limits, "checked_at");
    // More room online than the logbook's backup carries: the line names the bound that a new
    // attachment meets first.
    if (bytes("account_bytes") > double(kBrevetBackupFileBytes))
        line += QLatin1Char('\n') + strings.pick(QStringLiteral("Ein Logbuch nimmt höchstens 75 MiB an Nachweisen auf, "
                                                                "so viel trägt seine Sicherung."),
                                                 QStringLiteral("A logbook holds at most 75 MiB of attachments, as "
                                                                "much as its backup carries."));
    // The comparison uses kBrevetBackupFileBytes, but the 75 MiB in both sentences is plain text.
    // Whoever changes the constant has to change the wording in both languages too.
    return line;
}

// Stands in for the map, brevets and buddies when no page was set for them or the builder returned
// null.
QWidget* HomeScreen::unavailablePage(Section section) {
    auto* page = new QWidget;
    auto* layout = pageColumn(page);
    layout->addWidget(heading(s()[infoOf(section).key], page));
    // A status that is not an object, or one without limits, gives null here, and the brevets page
    // then leaves out the storage line.
    const Json limits = args_.syncStatus.is_object() ? args_.syncStatus.value("wallet_limits", Json()) : Json();
    if (section == Section::Brevets && limits.is_object()) {
        auto* quota = mutedLabel(walletQuotaText(limits, s()), page);
        quota->setObjectName(QStringLiteral("wallet_quota"));
        layout->addWidget(quota);
    }
    layout->addWidget(empty(s().pick(QStringLiteral("Noch nicht verfügbar"), QStringLiteral("Not available yet")),
                            s().pick(QStringLiteral("Dieser Bereich folgt in einer der nächsten Versionen."),
                                     QStringLiteral("This section follows in one of the next versions.")),
                            page));
    layout->addStretch();
    return page;
}

}  // namespace thalassix
