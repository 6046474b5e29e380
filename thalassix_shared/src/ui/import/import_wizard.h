#pragma once
// The import dialog: three pages that choose a workbook, its sheet and header
// rows, edit the column mapping (with mapping templates), and review the
// prepared import before it is handed to the logbook. Reading the workbook,
// cutting its table and the column recognition, the preview with its counts,
// and the copy of the plan handed to the commit run in background workers, and
// what the dialog lets go of is freed there too; the dialog stays responsive and
// shows what it is doing.

#include "core/json.h"
#include "ui/shell/shared_snapshot.h"
#include "core/strings.h"
#include "import/column_recognition.h"
#include "import/import_preview.h"
#include "import/workbook_reader.h"
#include "ui/shell/guarded_dialog.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace thalassix {

class BusySpinner;
class ImportRowList;
class MappingCard;
struct ImportTarget;

// The largest workbook file the dialog reads, and the largest mapping template.
inline constexpr qint64 kMaxImportFileBytes = 26'214'400;
inline constexpr qint64 kMaxMappingTemplateBytes = 524'288;

// The suggested first header row (one-based) and number of header rows of a sheet.
std::pair<int, int> suggestImportHeader(const ImportSheet& sheet);

// The proposals of a mapping template read against the current ones: rule
// errors "invalid_import_mapping"; text that is not JSON, or an unknown kind,
// a FormatError.
std::vector<ImportColumnProposal> mappingFromTemplate(const QByteArray& bytes,
                                                      const std::vector<ImportColumnProposal>& current);

class ImportWizard : public GuardedDialog {
    Q_OBJECT
public:
    // Stores the plan; completes once it is stored, fails with the error otherwise.
    using CommitCallback = std::function<QCoro::Task<void>(Json plan)>;
    using ChooseOpenFile = std::function<QCoro::Task<std::optional<QString>>(QString extension)>;
    using ChooseSaveFile =
        std::function<QCoro::Task<std::optional<QString>>(QString title, QString suggestedName, QString extension)>;

    static constexpr int kListedRows = 150;

    ImportWizard(SharedSnapshot snapshot, const Strings& strings, CommitCallback onCommit, QWidget* parent = nullptr);
    ~ImportWizard() override;

    // The platform's file dialogs unless replaced (tests, the home screen's own choosers).
    ChooseOpenFile chooseOpenFile;
    ChooseSaveFile chooseSaveFile;

    int step() const { return step_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    bool hasWorkbook() const { return workbook_ != nullptr; }
    const QString& fileName() const { return fileName_; }
    const QString& fileSha256() const { return fileSha256_; }
    int sheetIndex() const { return sheetIndex_; }
    int cardGeneration() const { return cardGeneration_; }
    const std::vector<ImportColumnProposal>& proposals() const { return proposals_; }
    // The preview shown on page 3, or none.
    const ImportPreview* preview() const { return preview_.get(); }
    const std::vector<ImportTarget>& targets() const { return targets_; }
    // Whether the confirmation may run now (the dialog not being busy aside).
    bool readyToConfirm() const;

    // The actions behind the dialog's buttons.
    QCoro::Task<void> pickWorkbook();
    QCoro::Task<void> saveTemplate();
    QCoro::Task<void> loadTemplate();
    QCoro::Task<void> primary();

    bool leavingBlocked() const override { return busy_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeButtons();
    QCoro::Task<void> work(std::function<QCoro::Task<void>()> action, QString progress);
    QCoro::Task<void> readAndLoad(QString path);
    QCoro::Task<void> analyze();
    QCoro::Task<void> review();
    QCoro::Task<void> confirm();
    void suggestHeader();
    void chooseSheet(int index);
    void chooseProfile(int index);

    void refresh();
    void refreshSource();
    void refreshMapping();
    void refreshReview();
    void rebuildRowsPreview();
    void rebuildCards();
    void rebuildReview();

    QWidget* sourcePage();
    QWidget* mappingPage();
    QWidget* reviewPage();

    const SharedSnapshot snapshot_;
    const Strings strings_;
    const CommitCallback onCommit_;
    const std::vector<ImportTarget> targets_;

    // The workbook, its table and the preview are shared with the workers that read them
    // beside the window, and freed on a worker once the dialog lets go of them.
    std::shared_ptr<const ImportWorkbook> workbook_;
    std::shared_ptr<const ImportTable> table_;
    std::vector<ImportColumnProposal> proposals_;
    // Per column of the table, the values that decide how it reads two-part elapsed texts.
    std::vector<std::vector<ImportValue>> elapsedValues_;
    std::shared_ptr<const ImportPreview> preview_;
    // The preview's row counts by state, counted by the worker that made it.
    struct Counts {
        int ready = 0;
        int invalid = 0;
        int missingDate = 0;
        int duplicate = 0;
    };
    Counts counts_;
    QString fileName_;
    QString fileSha256_;
    int sheetIndex_ = 0;
    int step_ = 0;
    int cardGeneration_ = 0;
    std::optional<QString> profileId_;
    std::optional<QString> error_;
    bool busy_ = false;
    QString progress_;
    bool includeDuplicates_ = false;
    bool skipInvalid_ = false;
    bool warningsReviewed_ = false;

    // What the shown widgets were built from, so refresh rebuilds only what changed.
    int workbookGeneration_ = 0;
    int builtWorkbook_ = -1;
    int builtSheet_ = -1;
    int builtCards_ = -1;
    int previewGeneration_ = 0;
    int builtPreview_ = -1;

    QLabel* title_;
    QLabel* errorLine_;
    QWidget* progressRow_;
    QLabel* progressText_;
    QStackedWidget* pages_;
    QBoxLayout* buttons_;
    QPushButton* cancel_;
    QPushButton* back_;
    QPushButton* primary_;
    BusySpinner* primarySpinner_;

    // Page 1.
    QPushButton* choose_;
    QWidget* loaded_;
    QLabel* fileLabel_;
    QComboBox* sheet_;
    QLineEdit* firstHeaderRow_;
    QLineEdit* headerDepth_;
    QVBoxLayout* rowsPreview_;

    // Page 2.
    QComboBox* profile_;
    QWidget* profileNameBlock_;
    QLineEdit* profileName_;
    QPushButton* saveTemplate_;
    QPushButton* loadTemplate_;
    QVBoxLayout* cards_;

    // Page 3.
    QWidget* reviewBody_ = nullptr;
    QVBoxLayout* reviewLayout_;
    QCheckBox* duplicates_ = nullptr;
    QCheckBox* skipInvalidBox_ = nullptr;
    QCheckBox* warningsBox_ = nullptr;
    ImportRowList* rows_ = nullptr;
};

}  // namespace thalassix
