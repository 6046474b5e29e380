#pragma once
// The certificate files of one sync run: uploads in 1 MiB slices before a
// push of certification operations, downloads after each pulled page and a
// repair of missing files at the end of the pull. Progress lives on the
// service (its `received`) and in the partial files, so an interrupted run
// resumes where it stopped.

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <string>

namespace thalassix {

class SyncAccountGateway;
class WalletAccountGateway;

class WalletTransfer {
public:
    // Fails with "account_changed" once the run's account or logbook is no longer current.
    using Check = std::function<void()>;
    // Runs one sync operation on the run's logbook.
    using Local = std::function<QCoro::Task<Json>(std::string op, Json args)>;

    // The gateways must outlive the transfer.
    WalletTransfer(QString dbPath, std::string ownerId, SyncAccountGateway& json, WalletAccountGateway& bytes,
                   Check check, Local local);

    // The batch with only the certification operations whose files are on the service.
    QCoro::Task<Json> prepare(Json batch);
    // Fetches the files of the certification changes of one staged page.
    QCoro::Task<void> downloadRecords(Json changes);
    // Fetches every file the service holds that is missing or damaged here.
    QCoro::Task<void> repairMissing();

private:
    QString dbPath_;
    std::string ownerId_;
    SyncAccountGateway& json_;
    WalletAccountGateway& bytes_;
    Check check_;
    Local local_;
};

}  // namespace thalassix
