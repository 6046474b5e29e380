#pragma once
// What the root state hands the home screen of one logbook: the state it shows
// and the callbacks through which every screen below it reaches the logbook.
// The callbacks carry the logbook path the home screen was built for and
// refuse with "account_changed" once another account or logbook is shown.

#include "account/account_gateway.h"
#include "core/json.h"
#include "core/strings.h"
#include "ui/shell/shared_snapshot.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace thalassix {

class SocialClient;

struct HomeContext {
    using Operation = std::function<QCoro::Task<Json>(std::string op, Json args)>;
    using Mutate = std::function<QCoro::Task<void>(std::string op, Json args, QString path)>;

    Json syncStatus;                                            // the Sync status map
    std::function<void()> onRetry;                              // a manual sync run
    std::function<QCoro::Task<void>(Json conflict)> onResolve;  // a conflict entry with keep_local added
    QString path;                                               // the built path
    Json binding;                                               // the Account binding map
    Operation walletOperation;
    Operation mapOperation;
    std::shared_ptr<SocialClient> social;  // none without a buddies client
    std::function<QCoro::Task<Json>(QString diveId)> confirmedDive;
    SharedSnapshot data;  // the Core snapshot
    Strings strings;
    OptionalSession session;
    std::exception_ptr accountError;
    std::function<QCoro::Task<void>(bool quiet)> refreshAccount;
    Mutate mutate;
    std::function<QCoro::Task<QByteArray>()> backup;  // the full backup text, UTF-8
    std::function<QCoro::Task<void>()> signOut;
};

}  // namespace thalassix
