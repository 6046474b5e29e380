#pragma once
// The region package dialog: installs the included starter package, downloads it from the
// service, cancels a running installation or download and removes the installed package,
// showing the package's state, the progress and the last failure. It cannot be closed while an
// operation runs; closing it cancels what runs at its next check point.

#include "map/region_package_manager.h"
#include "ui/map/map_dialog.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace thalassix {

class PackageDialog : public MapDialog {
    Q_OBJECT
public:
    enum class Action { InstallBundled, Download, Remove };

    PackageDialog(std::shared_ptr<MapPackageManager> manager, bool german, QWidget* parent = nullptr);
    ~PackageDialog() override;

    bool running() const { return running_; }
    bool installed() const { return installed_; }
    bool partial() const { return partial_; }
    bool checking() const { return checking_; }
    const std::optional<double>& progress() const { return progress_; }
    const std::optional<QString>& error() const { return error_; }

    // Runs one action unless one runs already.
    QCoro::Task<void> run(Action action);
    // Asks the manager for the package's state.
    QCoro::Task<void> check();
    void cancel();

    bool leavingBlocked() const override { return running_; }

protected:
    void done(int result) override;

private:
    void refresh();

    std::shared_ptr<MapPackageManager> manager_;
    bool german_;
    bool running_ = false;
    bool installed_ = false;
    bool partial_ = false;
    bool checking_ = true;
    std::optional<double> progress_;
    std::optional<QString> error_;
    std::shared_ptr<MapPackageCancellation> cancellation_;

    QLabel* state_;
    QProgressBar* checkingBar_;
    QWidget* runningRow_;
    QProgressBar* progressBar_;
    QLabel* errorLine_;
    QWidget* actions_;
    QPushButton* remove_;
};

}  // namespace thalassix
