#pragma once
// The online site catalog search: a site name, a wrecks filter, pages of results with "load
// more", and the chosen site as the dialog's answer. After the first search every change
// searches again 450 ms after the last one; answers of abandoned searches are dropped.

#include "map/map_catalog_search.h"
#include "ui/map/map_dialog.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTimer;

namespace thalassix {

class MapCatalogSearchDialog : public MapDialog {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 450;
    using SourceFactory = std::function<std::unique_ptr<MapCatalogSearch>()>;

    // `source` makes the dialog's catalog client at first use (by default on the service's base URL).
    explicit MapCatalogSearchDialog(bool german, SourceFactory source = {}, QWidget* parent = nullptr);
    ~MapCatalogSearchDialog() override;

    // The site chosen; none until one is tapped.
    const std::optional<MapCatalogSite>& chosen() const { return chosen_; }

    QCoro::Task<void> search(bool next = false);
    void changed();

    bool loading() const { return loading_; }
    bool searched() const { return searched_; }
    const std::optional<QString>& error() const { return error_; }
    const std::vector<MapCatalogSite>& sites() const { return sites_; }
    const std::optional<QString>& nextCursor() const { return nextCursor_; }
    bool debouncePending() const;
    // Runs the pending debounced search now (what the timer does when it fires).
    void fireDebounce();

    bool leavingBlocked() const override { return false; }

protected:
    void done(int result) override;

private:
    void refresh();
    MapCatalogSearch& source();
    void choose(int index);

    bool german_;
    SourceFactory factory_;
    std::unique_ptr<MapCatalogSearch> source_;
    bool loading_ = false;
    bool wrecksOnly_ = false;
    bool searched_ = false;
    std::optional<QString> error_;
    std::optional<QString> nextCursor_;
    std::optional<QString> snapshot_;
    std::vector<MapCatalogSite> sites_;
    Json coverage_ = Json::array();
    std::int64_t generation_ = 0;
    std::optional<MapCatalogSite> chosen_;

    QTimer* debounce_;
    QLineEdit* query_;
    QPushButton* wrecks_;
    QPushButton* searchButton_;
    QProgressBar* progress_;
    QLabel* errorLine_;
    QLabel* summary_;
    QListWidget* list_;
    QPushButton* more_;
    QLabel* none_;
    // The list's last entry, after the sites, holding "Load more".
    QListWidgetItem* moreItem_;
};

}  // namespace thalassix
