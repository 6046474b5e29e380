#pragma once
// The home screen: nine sections behind a navigation rail (wide windows) or a
// bottom bar (narrow ones), an app bar, the floating "log a dive" button, and
// the shared operations of the sections (actions under the busy count,
// transient messages, confirmations, headings and empty blocks). It holds no
// data of its own: the root state hands it the snapshot, the status map and
// the callbacks through which every change runs.

#include "core/json.h"
#include "core/strings.h"
#include "ui/shell/home_context.h"
#include "ui/sync/conflict_dialog.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace thalassix {

class BusySpinner;
class DiveListModel;
class DiveListView;
class SyncPanel;

// The wallet's online storage line from the sync status map's wallet limits.
QString walletQuotaText(const Json& limits, const Strings& strings);

// The sections, by index.
enum class Section { Overview = 0, Logbook, Equipment, Customize, Settings, Brevets, More, Map, Buddies };

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 900;
    static constexpr int kExtendedWidth = 1150;
    static constexpr int kBodyMaxWidth = 1180;

    explicit HomeScreen(HomeContext context, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // A fresh snapshot, status map or account state from the root state; the
    // section, the search and running actions stay.
    void setContext(HomeContext context);
    // A new Sync status map that differs from the shown one only in what the sync cards show
    // (onlySyncCardChanged): the cards take it in, and nothing else of the screen is touched.
    void setSyncStatus(Json status);
    const HomeContext& context() const { return args_; }
    const Strings& s() const { return args_.strings; }

    Section section() const { return section_; }
    void setSection(Section section);
    const QString& search() const { return search_; }
    void setSearch(const QString& search);
    bool busy() const { return busyCount_ > 0; }

    // Runs a task under the busy count; a failure becomes a transient message.
    QCoro::Task<void> action(std::function<QCoro::Task<void>()> task);
    // Shows a transient message at the bottom of the window.
    void message(const QString& text);
    // A modal question with Cancel and `confirmLabel`; true only for the confirming button.
    QCoro::Task<bool> confirm(QString title, QString body, QString confirmLabel);
    // Deletes one dive ("dives") or equipment item ("equipment") after confirmation.
    QCoro::Task<void> remove(QString table, Json row);
    // Opens the record editor for "equipment", "field" or "profile"; `row` none for a new record.
    QCoro::Task<void> editRecord(QString kind, std::optional<Json> row = std::nullopt);
    // Opens the dive editor (a new completed dive without `dive`).
    void editDive(std::optional<Json> dive = std::nullopt, bool planned = false, std::optional<Json> place = {});

    // The dives the logbook shows: those of the current search once its filter pass has run.
    Json visibleDives() const;
    // The logbook's list, for the screens and tests that look at it.
    DiveListModel* diveList() const { return diveModel_; }

    // Where the editors and pages of later screens hook in; without a dive
    // editor hook `editDive` opens the dive editor as a modal dialog.
    std::function<void(HomeScreen&, std::optional<Json> dive, bool planned, std::optional<Json> place)> diveEditor;
    std::function<void(HomeScreen&, const Json& dive)> observations;
    std::function<void(HomeScreen&, const Json& dive)> shareDive;
    std::function<QCoro::Task<void>(HomeScreen&)> importWorkbook;

    // The platform's file dialogs, replaceable in tests: a target to save to, a file to open; none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QString title, QString suggestedName, QString extension)>
        chooseSaveFile;
    std::function<QCoro::Task<std::optional<QString>>(QString extension)> chooseOpenFile;

    // Writes a full backup file; restores a backup file after a confirmation.
    QCoro::Task<void> exportBackup();
    QCoro::Task<void> restoreBackup();

    // A section's page built by its own screen in place of the "not available yet" block. The
    // function is asked on every rebuild of the section; it answers the same widget while that
    // page lives (handing it the current context) and keeps the page's state in it.
    void setSectionPage(Section section, std::function<QWidget*(HomeScreen&)> page);

    // The shared blocks of the sections.
    QLabel* heading(const QString& text, QWidget* parent) const;
    QWidget* empty(const QString& title, const QString& body, QWidget* parent) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Takes the keyboard when it opens, so that its shortcuts answer before anything is clicked.
    void showEvent(QShowEvent* event) override;

private:
    struct Destination {
        Section section;
        QToolButton* button;
    };

    void refresh();
    void refreshNavigation();
    void refreshAppBar();
    void rebuildPage(Section section);
    void placeOverlays();
    // The height over the end of the body that the floating button covers (none where it is hidden).
    int floatingRoom() const;

    QWidget* overviewPage();
    QWidget* equipmentPage();
    QWidget* customizePage();
    QWidget* morePage();
    QWidget* settingsPage();
    QWidget* unavailablePage(Section section);
    void refreshLogbookList();
    void refreshLogbookEmpty();
    QWidget* diveTile(const Json& dive, QWidget* parent);
    // The menu of one dive: edit, place and sightings, sharing (completed dives only), delete.
    QMenu* diveMenu(const Json& dive, QWidget* parent);
    void fillDiveMenu(QMenu* menu, const Json& dive);
    QWidget* column(QWidget* content);
    // The top-to-bottom column of a section page; a negative spacing keeps the style's own.
    static QVBoxLayout* pageColumn(QWidget* page, int spacing = -1, int top = 8);
    void setPage(Section section, QWidget* content);
    int bodyWidth() const;

    HomeContext args_;
    Section section_ = Section::Overview;
    std::array<std::function<QWidget*(HomeScreen&)>, 9> sectionPages_;
    QString search_;
    int busyCount_ = 0;
    bool wide_ = false;
    bool extended_ = false;

    QFrame* appBar_;
    QLabel* appTitle_;
    BusySpinner* spinner_;
    QFrame* rail_;
    QFrame* bottomBar_;
    std::vector<Destination> railButtons_;
    std::vector<Destination> barButtons_;
    QStackedWidget* pages_;
    std::array<QWidget*, 9> pageOf_{};
    QPushButton* floating_;
    QLabel* toast_;
    QTimer* toastTimer_;

    // The logbook keeps its search field and its list; the list's model follows the data.
    QLineEdit* searchField_ = nullptr;
    DiveListModel* diveModel_ = nullptr;
    DiveListView* diveView_ = nullptr;
    QStackedWidget* logbookStack_ = nullptr;
    QWidget* logbookEmpty_ = nullptr;
    int logbookEmptyKind_ = -1;  // what the empty block says: 0 no dives, 1 no results, with 2 added in German
    // Controls that are disabled while an action runs.
    std::vector<QPointer<QWidget>> busyControls_;
    bool cardsWide_ = false;
    // What the overview page was built for: while it stands, a return to the section finds the
    // page as it was, and a new snapshot or status map only reaches the parts that show them.
    struct OverviewKey {
        bool german = false;
        bool wide = false;
        unsigned highlight = 0;
        unsigned window = 0;
        bool operator==(const OverviewKey& other) const {
            return german == other.german && wide == other.wide && highlight == other.highlight &&
                   window == other.window;
        }
    };
    std::optional<OverviewKey> overviewKey_;
    // The overview's parts that follow the snapshot, all on its page.
    struct OverviewParts {
        QPointer<QWidget> page;
        SyncPanel* sync = nullptr;
        std::array<QLabel*, 3> figures{};  // dives, total time, deepest
        QLabel* runtimeNote = nullptr;
        QVBoxLayout* recent = nullptr;
        QWidget* noDives = nullptr;
        // The recent dives' tiles, each with the row it shows: a tile stays while its row does.
        std::vector<std::pair<CoreSnapshot::Row, QWidget*>> tiles;
        std::optional<SharedSnapshot> shown;
    };
    OverviewParts overview_;
    void refreshOverview();
    // The full sync card of the settings page, while that page stands.
    QPointer<SyncPanel> settingsSync_;
    // A confirmed restore runs (a long logbook takes seconds): the settings page says so below its
    // buttons, with a spinner, until it ends.
    bool restoring_ = false;
    QPointer<QWidget> restoreProgress_;
    void setRestoring(bool restoring);
};

}  // namespace thalassix
