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
#include <optional>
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
    // `check`, one JSON request of the account, `check`.
    QCoro::Task<Json> json(QString method, QString path, std::optional<Json> body = std::nullopt);
    // `check`, one file operation on {row, the entries of extra}, `check`.
    QCoro::Task<Json> file(std::string operation, Json row, Json extra = Json::object());
    // An upload status of the service that must describe exactly this attachment ("sync_response_invalid").
    static void status(const Json& answer, const Json& row);
    // Brings one attachment's file to the service, resuming at what it already holds.
    QCoro::Task<void> upload(Json row);
    // Fetches one attachment's file; a failure that only concerns this file is
    // recorded and swallowed, so the rest of the pull still lands.
    QCoro::Task<void> download(Json row);
    // The download itself: resumes at the partial file and installs the checked file.
    QCoro::Task<void> fetch(Json row);

    QString dbPath_;
    std::string ownerId_;
    SyncAccountGateway& json_;
    WalletAccountGateway& bytes_;
    Check check_;
    Local local_;
};

}  // namespace thalassix
