// The catalog search dialog: query, wrecks filter, pages, the snapshot check and the debounce.

#include "ui/map/catalog_search_dialog.h"

#include "account/service_transport.h"
#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "ui/map/flow_layout.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace thalassix {

namespace {

// Searches an online catalog for dive sites and keeps the one the user picks. Edits and the wrecks
// chip go through changed(), which drops the old results and, once a first search has run, starts
// a timer that leads to search(). search() awaits the catalog client, stores a page or an error in
// the fields, and refresh() brings the widgets in line with those fields. generation_ ties this
// together: a new search, an edit or closing raises it, and an answer that finds a different
// number on return is dropped.
bool isWreck(const MapCatalogSite& site) {
    for (const std::string& kind : site.features())
        if (kind == "wreck") return true;
    return false;
}

}  // namespace

MapCatalogSearchDialog::MapCatalogSearchDialog(bool german, SourceFactory source, QWidget* parent)
    : MapDialog(pick(german, "Platzkatalog online", "Online site catalog"), nullptr, true, parent),
      german_(german),
      factory_(std::move(source)) {
    setObjectName(QStringLiteral("catalog_dialog"));
    setPreferredSize(QSize(680, 760));
    // An empty factory is replaced here, so source() can call factory_ without a check.
    if (!factory_) factory_ = [] { return std::make_unique<MapCatalogSearch>(configuredServiceUrl()); };
    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    debounce_->setInterval(kDebounceMs);
    connect(debounce_, &QTimer::timeout, this, [this] { search(); });

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* note =
        new WrappedLabel(pick(german,
                              "Suche in veröffentlichten Kataloggebieten. Die Abdeckung ist begrenzt; derzeit Sharm "
                              "el-Sheikh.",
                              "Search published catalog regions. Coverage is limited; currently Sharm el-Sheikh."),
                         body);
    column->addWidget(note);

    query_ = new QLineEdit(body);
    query_->setObjectName(QStringLiteral("catalog_query"));
    query_->setPlaceholderText(pick(german, "Name des Tauchplatzes", "Dive site name"));
    query_->setAccessibleName(query_->placeholderText());
    query_->setMaxLength(100);
    query_->addAction(glyphIcon(Glyph::Search), QLineEdit::LeadingPosition);
    // textEdited reports typing only; text set by code does not pass through changed().
    connect(query_, &QLineEdit::textEdited, this, [this] { changed(); });
    connect(query_, &QLineEdit::returnPressed, this, [this] { search(); });
    column->addWidget(query_);

    auto* row = new QHBoxLayout;
    wrecks_ = new QPushButton(pick(german, "Nur Wracks", "Wrecks only"), body);
    wrecks_->setObjectName(QStringLiteral("catalog_wrecks"));
    wrecks_->setCheckable(true);
    connect(wrecks_, &QPushButton::toggled, this, [this](bool on) {
        wrecksOnly_ = on;
        changed();
    });
    row->addWidget(wrecks_);
    searchButton_ = new QPushButton(pick(german, "Suchen", "Search"), body);
    searchButton_->setObjectName(QStringLiteral("catalog_search"));
    searchButton_->setProperty(platform::kFilledProperty, true);
    searchButton_->setAutoDefault(false);
    connect(searchButton_, &QPushButton::clicked, this, [this] { search(); });
    row->addWidget(searchButton_);
    row->addStretch(1);
    column->addLayout(row);

    progress_ = new QProgressBar(body);
    // A range of 0 to 0 makes Qt show a moving busy bar, as the length of a request is not known.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    column->addWidget(progress_);
    errorLine_ = new WrappedLabel(QString(), body);
    errorLine_->setObjectName(QStringLiteral("catalog_error"));
    errorLine_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    column->addWidget(errorLine_);
    summary_ = new WrappedLabel(QString(), body);
    summary_->setObjectName(QStringLiteral("catalog_summary"));
    column->addWidget(summary_);

    list_ = new QListWidget(body);
    list_->setObjectName(QStringLiteral("catalog_results"));
    list_->setIconSize(QSize(22, 22));
    list_->setSpacing(2);
    list_->setMinimumHeight(160);
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { choose(list_->row(item)); });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(list_->row(item)); });
    column->addWidget(list_, 1);
    // "Load more" stands in the list after its entries, and scrolls with them.
    auto* holder = new QWidget;
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(4, 2, 4, 2);
    more_ = new QPushButton(pick(german, "Weitere laden", "Load more"), holder);
    more_->setObjectName(QStringLiteral("catalog_more"));
    more_->setFlat(true);
    connect(more_, &QPushButton::clicked, this, [this] { search(true); });
    line->addWidget(more_);
    line->addStretch(1);
    // This entry is created before there are any sites and must stay last: refresh() counts the
    // site rows as count() - 1 and inserts in front of it. It has no flags, so the row itself
    // cannot be selected; the button inside takes the click.
    moreItem_ = new QListWidgetItem(list_);
    moreItem_->setFlags(Qt::NoItemFlags);
    moreItem_->setSizeHint(holder->sizeHint());
    list_->setItemWidget(moreItem_, holder);
    none_ = new WrappedLabel(
        pick(german, "Keine passenden Plätze im verfügbaren Bestand.", "No matching sites in the available catalog."),
        body);
    none_->setObjectName(QStringLiteral("catalog_none"));
    column->addWidget(none_);

    auto* footer = new QLabel(QStringLiteral("© OpenStreetMap contributors · ODbL-1.0"), body);
    // Small type: eleven points where the body is fourteen.
    QFont small = footer->font();
    small.setPointSizeF(small.pointSizeF() * 11.0 / 14.0);
    footer->setFont(small);
    footer->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(footer);
    setBody(body);
    // Needs all the widgets above, since refresh() touches them without null checks.
    refresh();
}

// While this destructor runs, a QPointer to the dialog is not yet null, so a search resumed by
// cancel() or close() is stopped by the raised generation and not by its pointer check.
MapCatalogSearchDialog::~MapCatalogSearchDialog() {
    ++generation_;
    debounce_->stop();
    if (source_) {
        source_->cancel();
        source_->close();
    }
}

// Accepting and rejecting both end here, so a late answer cannot change a dialog that has closed.
// The client is only cancelled; the destructor closes it.
void MapCatalogSearchDialog::done(int result) {
    ++generation_;
    debounce_->stop();
    if (source_) source_->cancel();
    MapDialog::done(result);
}

MapCatalogSearch& MapCatalogSearchDialog::source() {
    if (!source_) source_ = factory_();
    return *source_;
}

bool MapCatalogSearchDialog::debouncePending() const { return debounce_->isActive(); }

void MapCatalogSearchDialog::fireDebounce() {
    if (!debounce_->isActive()) return;
    debounce_->stop();
    search();
}

void MapCatalogSearchDialog::choose(int index) {
    // The "Load more" entry has the row number sites_.size(), so this check also keeps it from
    // being chosen.
    if (index < 0 || index >= int(sites_.size())) return;
    chosen_ = sites_[std::size_t(index)];
    accept();
}

QCoro::Task<void> MapCatalogSearchDialog::search(bool next) {
    debounce_->stop();
    // Example: a search takes number 5, an edit raises the count to 6, and the answer to 5 is
    // thrown away when it arrives.
    const std::int64_t g = ++generation_;
    const QPointer<MapCatalogSearchDialog> self(this);
    loading_ = true;
    error_.reset();
    searched_ = true;
    // A further page keeps the sites and the cursor, so if it fails the list stays and "Load more"
    // can be pressed again.
    if (!next) {
        sites_.clear();
        nextCursor_.reset();
    }
    refresh();
    const std::optional<QString> cursor = next ? nextCursor_ : std::nullopt;
    std::optional<MapCatalogResult> answer;
    std::exception_ptr failure;
    bool expired = false;
    try {
        // source() is called inside the try, so a factory that throws ends in the error line like
        // a failed request.
        auto task = source().search(cursor, query_->text(), wrecksOnly_);
        answer = co_await task;
    } catch (const CodedError& e) {
        expired = e.code() == QLatin1String("catalog_cursor_expired");
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // The pointer is tested first because generation_ is a member and the dialog may be gone after
    // the await. Leaving here does not touch loading_: whoever raised the generation has already
    // set it for the new state.
    if (!self || generation_ != g) co_return;
    // A cursor continues one snapshot of the catalog. If the next page comes from another one,
    // appending it could repeat or skip sites, so the page is discarded and handled like an
    // expired cursor.
    if (answer && next && answer->snapshot != snapshot_) {
        answer.reset();
        expired = true;
        failure = std::make_exception_ptr(DataValidationException(QStringLiteral("catalog_cursor_expired")));
    }
    if (answer) {
        if (next)
            sites_.insert(sites_.end(), answer->sites.begin(), answer->sites.end());
        else
            sites_ = answer->sites;
        nextCursor_ = answer->nextCursor;
        snapshot_ = answer->snapshot;
        coverage_ = answer->coverage;
    } else if (expired) {
        sites_.clear();
        nextCursor_.reset();
        error_ = pick(german_, "Der Katalog wurde aktualisiert. Suche erneut starten.",
                      "The catalog changed. Start a new search.");
    } else if (failure) {
        error_ = pick(german_, "Die Onlinequelle ist gerade nicht verfügbar. Offlinepakete bleiben nutzbar.",
                      "The online source is unavailable. Offline packages remain usable.");
    }
    loading_ = false;
    refresh();
}

// Clears results that no longer match the query or filter. Before the first search no timer
// starts, so typing alone sends nothing. Afterwards each edit restarts the wait: edits at 0, 200
// and 400 ms give one search at 850 ms.
void MapCatalogSearchDialog::changed() {
    debounce_->stop();
    if (source_) source_->cancel();
    ++generation_;
    sites_.clear();
    nextCursor_.reset();
    // The abandoned search returns without resetting this, so it has to happen here or the busy
    // bar would stay and the search button remain disabled.
    loading_ = false;
    error_.reset();
    if (searched_) debounce_->start();
    refresh();
}

void MapCatalogSearchDialog::refresh() {
    searchButton_->setEnabled(!loading_);
    // setChipSelected() calls setChecked(), whose toggled signal would lead back into changed()
    // and wipe the results; the signals are blocked around it.
    wrecks_->blockSignals(true);
    setChipSelected(wrecks_, wrecksOnly_);
    wrecks_->blockSignals(false);
    progress_->setVisible(loading_);
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
    const bool summary = searched_ && !loading_ && !error_;
    summary_->setVisible(summary);
    if (summary) {
        QStringList regions;
        for (const Json& entry : coverage_) regions << QString::fromStdString(entry.value("region", std::string()));
        // The number counts the sites loaded so far, not the matches in the whole catalog. Three
        // sites and the regions A and B read "3 results · A, B".
        summary_->setText(QString::number(sites_.size()) + QLatin1Char(' ') + pick(german_, "Treffer", "results") +
                          QStringLiteral(" · ") + regions.join(QStringLiteral(", ")));
    }
    // The list keeps the entries that are still shown and adds the new ones, before its last.
    const auto siteEntries = [this] { return list_->count() - 1; };
    while (siteEntries() > int(sites_.size())) delete list_->takeItem(siteEntries() - 1);
    // Rows are matched to sites by position, and a row whose text is unchanged is left alone. With
    // 20 rows and 35 sites after a further page, rows 0 to 19 are compared and 20 to 34 are
    // inserted.
    for (std::size_t i = 0; i < sites_.size(); ++i) {
        const MapCatalogSite& site = sites_[i];
        const QString text = QString::fromStdString(site.name()) + QLatin1Char('\n') +
                             QString::fromStdString(site.data().value("region", std::string()));
        const QIcon icon = glyphIcon(isWreck(site) ? Glyph::Anchor : Glyph::Place);
        if (int(i) < siteEntries()) {
            QListWidgetItem* item = list_->item(int(i));
            if (item->text() != text) {
                item->setText(text);
                item->setIcon(icon);
            }
        } else {
            // siteEntries() is the row of "Load more", so the new entry goes just before it and
            // pushes it down by one.
            list_->insertItem(siteEntries(), new QListWidgetItem(icon, text));
        }
    }
    const bool more = !loading_ && nextCursor_.has_value();
    const bool none = searched_ && !loading_ && !error_ && sites_.empty();
    more_->setVisible(more);
    // True only when the entry's state differs from the wanted one, which saves a new list layout
    // on the other refreshes.
    if (moreItem_->isHidden() == more) {
        moreItem_->setHidden(!more);
        // Laid out at once, so that the button's row shows (or goes) with it.
        list_->doItemsLayout();
    }
    none_->setVisible(none);
}

}  // namespace thalassix
