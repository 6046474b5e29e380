#pragma once
// The certification wallet page of the home screen: the card grid, one
// certification's details with its attachment cards, and the add, edit,
// type, order, card-image and remove controls for the logbook's owner. It
// holds no connection and no files: every read and change is one wallet
// operation, and every change answers the fresh wallet data it then shows.

#include "core/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QImage>
#include <QPointer>
#include <QPromise>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace thalassix {

class BrevetGallery;

// What the home screen builds the page with.
struct BrevetWalletConfig {
    using Operation = std::function<QCoro::Task<Json>(std::string op, Json args)>;

    QString databasePath;
    QString attachmentsFolder;
    QString ownerId;  // also the page's identity: another owner gets a fresh page
    bool editable = false;
    bool german = true;
    Operation operation;
    Json refreshValue;  // the sync status map's wallet_refresh; a new value reloads
};

// A file chosen in the file dialog: its name without folders and its content.
struct BrevetPickedFile {
    QString name;
    QByteArray bytes;
};

class BrevetWallet : public QWidget {
    Q_OBJECT
public:
    explicit BrevetWallet(BrevetWalletConfig config, QWidget* parent = nullptr);
    ~BrevetWallet() override;

    // A rebuild of the home screen: another identity starts afresh, a new refresh value reloads.
    void setConfig(BrevetWalletConfig config);
    const BrevetWalletConfig& config() const { return config_; }

    // Grid columns for an available width: one per 340, from 1 to 4.
    static int columnsFor(int width);
    // The availability lines of a certification's attachments.
    static QString availabilityText(const Json& attachments, bool german);

    const std::optional<Json>& data() const { return data_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& selected() const { return selected_; }
    void select(std::optional<std::string> certificateId);
    BrevetGallery* presentation() const;

    // The page's actions, also reached from its controls.
    QCoro::Task<void> load();
    QCoro::Task<bool> mutate(std::string op, Json args);
    QCoro::Task<void> edit(std::optional<Json> certification);
    QCoro::Task<void> addFile(Json certification);
    QCoro::Task<void> show(Json attachment);
    using QWidget::show;
    void closePresentation();
    // The attachment's bytes, read once and shared until the cache is emptied.
    QFuture<QByteArray> bytes(const Json& attachment);

    // Replaceable in tests: the platform's open-file dialog (a path, none when
    // cancelled) and the place where transient messages go.
    std::function<QCoro::Task<std::optional<QString>>()> chooseFile;
    std::function<void(const QString&)> onMessage;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void message(const QString& text);
    QCoro::Task<bool> confirm(QString question);
    QCoro::Task<void> confirmRemoval(QString question, std::string op, std::string id);
    static QCoro::Task<void> saveCertificate(QPointer<BrevetWallet> self, int generation, std::string expected,
                                             Json fields);
    QCoro::Task<std::optional<BrevetPickedFile>> pickNativeFile();
    QCoro::Task<std::optional<QString>> chooseRole();
    void resetForIdentity();
    QString pick(const char* de, const char* en) const;

    QWidget* overview(QWidget* parent);
    QWidget* details(const Json& certification, QWidget* parent);
    QWidget* certificationCard(const Json& certification, QWidget* parent);
    QWidget* attachmentCard(const Json& certification, const Json& list, std::size_t index, QWidget* parent);
    QWidget* preview(const Json* attachment, int height, QWidget* parent);
    // The attachment's preview, decoded once for as long as its content stays the same.
    QFuture<QImage> previewOf(const Json& attachment);
    static QCoro::Task<void> decodePreview(QPointer<BrevetWallet> self, std::string key, QFuture<QByteArray> reading,
                                           std::shared_ptr<std::atomic<bool>> cancel,
                                           std::shared_ptr<QPromise<QImage>> promise);
    static QCoro::Task<void> showPreview(QPointer<BrevetWallet> self, QPointer<QWidget> target, int generation,
                                         QFuture<QImage> preview);
    // Drops the previews of attachments that the data no longer holds with the same content.
    void keepPreviewsOfData();
    void cancelDecodes();
    Json attachmentsOf(const std::string& certificateId) const;
    int availableWidth() const;

    BrevetWalletConfig config_;
    std::optional<Json> data_;
    std::optional<std::string> selected_;
    std::optional<QString> loadError_;
    bool busy_ = false;
    int generation_ = 0;
    int columns_ = 0;
    QPointer<BrevetGallery> presentation_;
    std::map<std::string, QFuture<QByteArray>> cache_;
    // Previews by attachment id and content, decoded or on their way; kept while the data holds
    // the attachment with the same content, so a change elsewhere decodes nothing again.
    std::map<std::string, QFuture<QImage>> previews_;
    // Set when the page stops wanting the decodes it asked for (another identity, or it goes).
    std::shared_ptr<std::atomic<bool>> decodeCancel_;

    QStackedWidget* stack_;
    QWidget* loading_;
    QLabel* loadErrorText_;
    QProgressBar* progress_;
    QScrollArea* scroll_;
    QLabel* toast_;
    QTimer* toastTimer_;
};

}  // namespace thalassix
